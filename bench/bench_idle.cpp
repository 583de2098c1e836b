// The ostrel program when nothing happens, under X with the panel collapsed and the pointer still,
// on 1280 x 720 15 fps test cameras behind the go2rtc stand-in:
//
// 1. With 1 and then 8 cameras, over 60 s once the program has settled: its CPU (in cores) and its
//    wake-ups per second, by thread: the voluntary and involuntary context switches of each of its
//    threads (/proc/<pid>/task/*/status), threads of one name (comm) added together. From the two
//    counts a straight line gives the fixed part of the CPU and the part per camera.
// 2. With 8 cameras, memory (RSS and RssAnon of the program, the mean of 20 s) before a player
//    opens, while one camera's player plays, and 2 minutes after it closed (the panel collapsed),
//    once for an HLS player and once for a WebRTC player (each in a program of its own: running as
//    root, the program without QTWEBENGINE_DISABLE_SANDBOX has no web engine and plays HLS; with
//    it, WebRTC). During the 2 minutes the wake-ups are counted again.
//
//   cmake --build build/tests --target bench_idle
//   xvfb-run -a -s "-screen 0 1920x1080x24" tests/support/run-with-window-manager.sh
//       tests/support/run-in-netns.sh tests/support/run-with-session-bus.sh build/tests/bench/bench_idle
//       [ostrel-executable]   (one command line, as root; about 11 minutes)
//
// The optional argument runs another build of the program (for a before/after comparison).
// OSTREL_BENCH_STAGES picks stages: "cpu", "hls", "webrtc" (comma-separated; all by default), and
// "grid" (only when named): the panel opened for 20 s and closed, without a player.

#include <algorithm>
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

using namespace BenchSupport;

constexpr int SettleSeconds = 30;
constexpr int WindowSeconds = 60;
constexpr int SampleSeconds = 20;
constexpr int PlaySeconds = 20;
constexpr int AfterCloseSeconds = 120;

QString s_executable;
QString s_url;

// The program with `cameras` cameras in a home of its own, the pointer away from the top edge.
class Program
{
public:
    Program(int cameras, bool webEngine)
    {
        Go2rtcStandIn::installInto(m_home);
        QDir().mkpath(m_home.applicationSupport());
        writeCameras(m_home.applicationSupport() + QStringLiteral("/cameras.json"), s_url, cameras);
        QProcess::execute(
            QStringLiteral("xdotool"), { QStringLiteral("mousemove"), QStringLiteral("960"), QStringLiteral("800") });
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        if (webEngine)
            environment.insert(QStringLiteral("QTWEBENGINE_DISABLE_SANDBOX"), QStringLiteral("1"));
        else
            environment.remove(QStringLiteral("QTWEBENGINE_DISABLE_SANDBOX"));
        m_process.setProcessEnvironment(environment);
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(s_executable, {});
        m_process.waitForStarted();
    }
    ~Program()
    {
        m_process.terminate();
        if (!m_process.waitForFinished(15000))
            m_process.kill();
    }
    qint64 pid() const { return m_process.processId(); }
    bool running() const { return m_process.state() == QProcess::Running; }

private:
    TestHome m_home;
    QProcess m_process;
};

// CPU and wake-ups of the program over `seconds`, printed by thread name; returns the cores.
double measureWakeups(const char* stage, qint64 pid, int seconds)
{
    const QHash<qint64, ThreadUsage> before = threadUsage(pid);
    const double cpuBefore = processCpuSeconds(pid);
    QElapsedTimer wall;
    wall.start();
    QTest::qWait(seconds * 1000);
    const QHash<qint64, ThreadUsage> after = threadUsage(pid);
    const double cores = (processCpuSeconds(pid) - cpuBefore) / (wall.elapsed() / 1000.0);
    const double wallSeconds = wall.elapsed() / 1000.0;

    // Threads by name: switches and CPU within the window (threads that ended within it are lost;
    // threads that began within it count from zero).
    struct ByName
    {
        int threads = 0;
        double switches = 0;
        double cpu = 0;
    };
    QMap<QByteArray, ByName> byName;
    double total = 0;
    for (auto it = after.cbegin(); it != after.cend(); ++it) {
        const ThreadUsage earlier = before.value(it.key());
        ByName& entry = byName[it->name];
        ++entry.threads;
        entry.switches += double(it->switches - earlier.switches);
        entry.cpu += it->cpuSeconds - earlier.cpuSeconds;
        total += double(it->switches - earlier.switches);
    }
    std::printf("%s, %d s: CPU %.4f cores, wake-ups %.1f /s\n", stage, seconds, cores, total / wallSeconds);
    QList<std::pair<QByteArray, ByName>> sorted;
    for (auto it = byName.cbegin(); it != byName.cend(); ++it)
        sorted.append({ it.key(), it.value() });
    std::sort(sorted.begin(), sorted.end(),
        [](const auto& a, const auto& b) { return a.second.switches > b.second.switches; });
    for (const auto& [name, entry] : sorted) {
        if (entry.switches <= 0 && entry.cpu <= 0)
            continue;
        std::printf("    %-24s x%-2d %6.2f wake-ups/s  CPU %.4f cores\n", name.constData(), entry.threads,
            entry.switches / wallSeconds, entry.cpu / wallSeconds);
    }
    std::fflush(stdout);
    return cores;
}

void reportMemory(const char* stage, qint64 pid, int seconds)
{
    double rss = 0;
    double anon = 0;
    int count = 0;
    for (int i = 0; i < seconds; ++i) {
        QTest::qWait(1000);
        const double r = procFieldMiB(pid, "status", "VmRSS");
        const double a = procFieldMiB(pid, "status", "RssAnon");
        if (r < 0)
            break;
        rss += r;
        anon += a;
        ++count;
    }
    const QByteArray mapped = maps(pid);
    std::printf("%-34s RSS %6.1f MiB, RssAnon %6.1f MiB; threads %lld; web engine %s, libLLVM %s, GStreamer %s\n",
        stage, count ? rss / count : -1, count ? anon / count : -1, qint64(threadUsage(pid).size()),
        mapped.contains("libQt6WebEngineCore") ? "mapped" : "absent", mapped.contains("libLLVM") ? "mapped" : "absent",
        mapped.contains("libgstreamer") ? "mapped" : "absent");
    std::fflush(stdout);
}

// The camera's player opened, played, closed, and what stays after 2 minutes.
void playerStage(const char* kind, bool webEngine)
{
    std::printf("\n-- 8 cameras, one %s player --\n", kind);
    Program program(8, webEngine);
    QTest::qWait(SettleSeconds * 1000);
    const qint64 pid = program.pid();
    reportMemory("before the player", pid, SampleSeconds);

    QDBusInterface bus(QStringLiteral("app.ostrel.Ostrel"), QStringLiteral("/app/ostrel/Ostrel"),
        QStringLiteral("app.ostrel.Ostrel"), QDBusConnection::sessionBus());
    bus.call(QStringLiteral("ShowCamera"), QStringLiteral("cam1"));
    if (webEngine)
        waitForLivePage(pid);
    QTest::qWait(10000);
    reportMemory("player open", pid, PlaySeconds);

    // The panel collapses (the pointer is away from it), which closes the player.
    bus.call(QStringLiteral("ToggleGrid"));
    QTest::qWait(10000);
    measureWakeups("after it closed (10-70 s)", pid, WindowSeconds);
    QTest::qWait((AfterCloseSeconds - 10 - WindowSeconds - SampleSeconds) * 1000);
    reportMemory("2 min after it closed", pid, SampleSeconds);
}

// The panel opened and closed without a player: what the grid alone leaves behind.
void gridStage()
{
    std::printf("\n-- 8 cameras, the grid opened for 20 s, no player --\n");
    Program program(8, false);
    QTest::qWait(SettleSeconds * 1000);
    const qint64 pid = program.pid();
    reportMemory("before the grid", pid, SampleSeconds);
    QDBusInterface bus(QStringLiteral("app.ostrel.Ostrel"), QStringLiteral("/app/ostrel/Ostrel"),
        QStringLiteral("app.ostrel.Ostrel"), QDBusConnection::sessionBus());
    bus.call(QStringLiteral("ToggleGrid"));
    reportMemory("grid open", pid, PlaySeconds);
    bus.call(QStringLiteral("ToggleGrid"));
    QTest::qWait((AfterCloseSeconds - SampleSeconds) * 1000);
    reportMemory("2 min after it closed", pid, SampleSeconds);
}

bool wanted(const char* stage)
{
    const QString stages = qEnvironmentVariable("OSTREL_BENCH_STAGES");
    return stages.isEmpty() || stages.split(QLatin1Char(',')).contains(QLatin1String(stage));
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    s_executable = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(OSTREL_EXECUTABLE);
    RtspTestCamera camera;
    RtspTestCamera::Options options;
    options.size = QStringLiteral("1280x720");
    options.fps = 15;
    s_url = camera.start(options);
    if (s_url.isEmpty()) {
        std::fprintf(stderr, "cannot start the test camera\n");
        return 1;
    }
    std::printf("%s, cameras 1280x720 15 fps, panel collapsed, pointer still\n", qPrintable(s_executable));

    if (wanted("cpu")) {
        QMap<int, double> cores;
        for (int cameras : { 1, 8 }) {
            std::printf("\n-- %d camera%s --\n", cameras, cameras == 1 ? "" : "s");
            Program program(cameras, false);
            QTest::qWait(SettleSeconds * 1000);
            if (!program.running()) {
                std::printf("ostrel is not running\n");
                return 1;
            }
            cores[cameras] = measureWakeups("collapsed", program.pid(), WindowSeconds);
        }
        const double perCamera = (cores[8] - cores[1]) / 7.0;
        std::printf("\nCPU line: %.4f cores fixed + %.5f per camera\n", cores[1] - perCamera, perCamera);
    }
    if (qEnvironmentVariable("OSTREL_BENCH_STAGES").split(QLatin1Char(',')).contains(QLatin1String("grid")))
        gridStage();
    if (wanted("hls"))
        playerStage("HLS", false);
    if (wanted("webrtc"))
        playerStage("WebRTC", true);
    return 0;
}
