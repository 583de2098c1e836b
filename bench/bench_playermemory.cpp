// Resident memory of the ostrel program under X with 8 cameras (1280 x 720, 15 fps test cameras
// behind the go2rtc stand-in) and the panel collapsed, before any player opens; then the same once
// one camera's player has opened. Also says whether the web engine (libQt6WebEngineCore) and the
// OpenGL stack (libLLVM) are mapped at each stage.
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
#include <QFile>
#include <QProcess>
#include <QTest>

#include "BenchSupport.h"
#include "support/Go2rtcStandIn.h"
#include "support/RtspTestCamera.h"
#include "support/TestHome.h"

namespace {

constexpr int Cameras = 8;
constexpr int SettleSeconds = 30;
constexpr int SampleSeconds = 30;

QByteArray maps(qint64 pid)
{
    QFile file(QStringLiteral("/proc/%1/maps").arg(pid));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

struct Sample
{
    double mean = 0;
    double max = 0;
};

Sample sampleRss(qint64 pid, int seconds)
{
    Sample sample;
    int count = 0;
    for (int i = 0; i < seconds; ++i) {
        QTest::qWait(1000);
        const double rss = BenchSupport::residentMiB(pid);
        if (rss < 0)
            break;
        sample.mean += rss;
        sample.max = std::max(sample.max, rss);
        ++count;
    }
    sample.mean = count > 0 ? sample.mean / count : -1;
    return sample;
}

void report(const char* stage, qint64 pid, const Sample& sample)
{
    const QByteArray mapped = maps(pid);
    std::printf("%-28s RSS mean %6.1f MiB, max %6.1f MiB; web engine %s, libLLVM %s\n", stage, sample.mean, sample.max,
        mapped.contains("libQt6WebEngineCore") ? "mapped" : "absent", mapped.contains("libLLVM") ? "mapped" : "absent");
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
    report("before any player", ostrel.processId(), sampleRss(ostrel.processId(), SampleSeconds));

    QDBusInterface bus(QStringLiteral("app.ostrel.Ostrel"), QStringLiteral("/app/ostrel/Ostrel"),
        QStringLiteral("app.ostrel.Ostrel"), QDBusConnection::sessionBus());
    bus.call(QStringLiteral("ShowCamera"), QStringLiteral("cam1"));
    QTest::qWait(10000);
    report("with one player open", ostrel.processId(), sampleRss(ostrel.processId(), 20));

    ostrel.terminate();
    if (!ostrel.waitForFinished(15000))
        ostrel.kill();
    return 0;
}
