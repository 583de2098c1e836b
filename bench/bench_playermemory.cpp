// Memory of the ostrel program under X with 8 cameras (1280 x 720, 15 fps test cameras behind
// the go2rtc stand-in) and the panel collapsed: before any player opens, while one camera's player
// is open, and one and two minutes after it closed (the panel collapsed). Each stage gives the
// program's resident memory (RSS) and its anonymous part (RssAnon), whether the web engine
// (libQt6WebEngineCore) and the OpenGL stack (libLLVM) are mapped, and the web engine's helper
// processes (QtWebEngineProcess, by type) with their resident memory. Memory is the mean of the
// 20 s before each mark; the helpers are counted at the mark.
//
//   xvfb-run -a -s "-screen 0 1920x1080x24" tests/support/run-in-netns.sh
//       tests/support/run-with-session-bus.sh build/bench/bench_playermemory [ostrel-executable]
//   (one command line)
//
// The optional argument runs another build of the program (for a before/after comparison).

#include <cstdio>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusInterface>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QTest>

#include "BenchSupport.h"
#include "support/Go2rtcStandIn.h"
#include "support/RtspTestCamera.h"
#include "support/TestHome.h"

namespace {

constexpr int Cameras = 8;
constexpr int SettleSeconds = 30;
constexpr int SampleSeconds = 20;

// A field of /proc/<pid>/status in MiB; -1 once the process is gone.
double statusMiB(qint64 pid, const QByteArray& field)
{
    return BenchSupport::procFieldMiB(pid, "status", field);
}

// Proportional set size in MiB (shared pages split among their users): what a helper really costs,
// since the helpers share the web engine's library with each other and with the program.
double pssMiB(qint64 pid)
{
    return BenchSupport::procFieldMiB(pid, "smaps_rollup", "Pss");
}

struct Helper
{
    qint64 pid = 0;
    QByteArray type;
    double rss = 0;
    double pss = 0;
};

// The web engine's helper processes below `root`, with their memory.
QList<Helper> helpersOf(qint64 root)
{
    QList<Helper> helpers;
    for (const ProcessTree::WebEngineHelper& found : ProcessTree::webEngineHelpers(root))
        helpers.append({ found.pid, found.type, statusMiB(found.pid, "VmRSS"), pssMiB(found.pid) });
    return helpers;
}

struct Sample
{
    double rss = 0;
    double rssMax = 0;
    double anon = 0;
};

Sample sample(qint64 pid, int seconds)
{
    Sample result;
    int count = 0;
    for (int i = 0; i < seconds; ++i) {
        QTest::qWait(1000);
        const double rss = statusMiB(pid, "VmRSS");
        const double anon = statusMiB(pid, "RssAnon");
        if (rss < 0)
            break;
        result.rss += rss;
        result.anon += anon;
        result.rssMax = std::max(result.rssMax, rss);
        ++count;
    }
    result.rss = count > 0 ? result.rss / count : -1;
    result.anon = count > 0 ? result.anon / count : -1;
    return result;
}

void report(const char* stage, qint64 pid, int seconds)
{
    const Sample memory = sample(pid, seconds);
    const QByteArray mapped = BenchSupport::maps(pid);
    std::printf("%-30s RSS mean %6.1f MiB (max %6.1f), RssAnon %6.1f MiB, PSS %6.1f MiB; web engine %s, libLLVM %s\n",
        stage, memory.rss, memory.rssMax, memory.anon, pssMiB(pid), mapped.contains("libQt6WebEngineCore") ? "mapped" : "absent",
        mapped.contains("libLLVM") ? "mapped" : "absent");
    const QList<Helper> helpers = helpersOf(pid);
    double total = 0;
    double totalPss = 0;
    for (const Helper& helper : helpers) {
        total += helper.rss;
        totalPss += helper.pss;
    }
    std::printf("%-30s web-engine helper processes: %lld, RSS %.1f MiB, PSS %.1f MiB", "", qint64(helpers.size()),
        total, totalPss);
    for (const Helper& helper : helpers)
        std::printf("; %s RSS %.1f PSS %.1f", helper.type.isEmpty() ? "?" : helper.type.constData(), helper.rss,
            helper.pss);
    std::printf("\n");
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QString executable = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(OSTREL_EXECUTABLE);
    TestHome home;
    RtspTestCamera camera;
    RtspTestCamera::Options options;
    options.size = QStringLiteral("1280x720");
    options.fps = 15;
    const QString url = camera.start(options);
    if (url.isEmpty() || Go2rtcStandIn::installInto(home).isEmpty()) {
        std::fprintf(stderr, "cannot start the test camera or install the go2rtc stand-in\n");
        return 1;
    }
    QDir().mkpath(home.applicationSupport());
    if (!BenchSupport::writeCameras(home.applicationSupport() + QStringLiteral("/cameras.json"), url, Cameras))
        return 1;

    // The pointer away from the top edge: the panel stays collapsed.
    QProcess::execute(QStringLiteral("xdotool"), { QStringLiteral("mousemove"), QStringLiteral("960"), QStringLiteral("800") });
    QProcess ostrel;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    // The web engine's own switch, so that a player can open as root too.
    environment.insert(QStringLiteral("QTWEBENGINE_DISABLE_SANDBOX"), QStringLiteral("1"));
    ostrel.setProcessEnvironment(environment);
    ostrel.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    ostrel.start(executable, {});
    if (!ostrel.waitForStarted())
        return 1;
    std::printf("%s, %d cameras 1280x720 15 fps, panel collapsed; settling %d s\n", qPrintable(executable), Cameras,
        SettleSeconds);
    QTest::qWait(SettleSeconds * 1000);
    report("before any player", ostrel.processId(), SampleSeconds);

    QDBusInterface bus(QStringLiteral("app.ostrel.Ostrel"), QStringLiteral("/app/ostrel/Ostrel"),
        QStringLiteral("app.ostrel.Ostrel"), QDBusConnection::sessionBus());
    bus.call(QStringLiteral("ShowCamera"), QStringLiteral("cam1"));
    // The player's page up (the engine loaded, its renderer running), then playing a while.
    const qint64 pid = ostrel.processId();
    BenchSupport::waitForLivePage(pid);
    QTest::qWait(10000);
    report("with one player open", ostrel.processId(), SampleSeconds);

    // The panel collapses (the pointer is away from it), which closes the player.
    bus.call(QStringLiteral("ToggleGrid"));
    QTest::qWait(60000 - SampleSeconds * 1000);
    report("1 min after it closed", ostrel.processId(), SampleSeconds);
    QTest::qWait(60000 - SampleSeconds * 1000);
    report("2 min after it closed", ostrel.processId(), SampleSeconds);

    ostrel.terminate();
    if (!ostrel.waitForFinished(15000))
        ostrel.kill();
    return 0;
}
