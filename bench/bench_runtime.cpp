// The runtime and the ostrel program with 720p 15 fps cameras on the go2rtc stand-in (one RTSP
// test camera, 1280 × 720, 15 fps, 2 Mbit/s, behind one stream per camera).
//
// 1. Start-up: the time from LocalRuntime::start() to isReady, without go2rtc's own start (from
//    its launch until its API first answers), over a few runs with 4 cameras.
// 2. Steady state: the ostrel program itself with N = 1, 4 and 8 cameras, once its first health
//    check has found them all: its CPU (from /proc/<pid>/stat, in cores) and resident memory
//    (VmRSS) over a window with the panel collapsed (the pointer in the middle of the screen),
//    then over a window with the panel open (the pointer on the panel). From the three N a
//    straight line gives the fixed cost and the marginal cost per camera, collapsed and open.
//    go2rtc, ffmpeg and the test camera are other processes and are not counted. The frame
//    requests the stand-in served per second are printed beside each window.
//
// The panel needs a pointer: run it on an X server (Xvfb) with xdotool. go2rtc's ports are fixed
// and the passwords go to the Secret Service, so it runs in a network namespace and on a session
// bus of its own:
//
//     cmake --build build --target bench_runtime
//     xvfb-run -a -s "-screen 0 1920x1080x24" tests/support/run-in-netns.sh \
//         tests/support/run-with-session-bus.sh build/bench/bench_runtime [seconds per window]
//
// OSTREL_BENCH_EXECUTABLE runs another ostrel binary (a copy of an earlier build, for before and
// after figures).

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <optional>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTcpSocket>
#include <QTemporaryDir>

#include "Common/EventBus.h"
#include "Data/DatabaseQueue.h"
#include "Data/SqlRow.h"
#include "Platform/LinuxSecretStore.h"
#include "Runtime/Go2rtcProcessManager.h"
#include "Runtime/LocalRuntime.h"
#include "Services/FrameFetchCoordinator.h"
#include "support/Go2rtcStandIn.h"
#include "support/RtspTestCamera.h"
#include "support/TestHome.h"

#include "BenchSupport.h"

namespace {

using namespace BenchSupport;

constexpr int StartCameras = 4;
constexpr int StartRuns = 5;
constexpr int DefaultWindowSeconds = 60;
// OSTREL_BENCH_CAMERAS="8" (or "2,6") measures other counts, e.g. to profile one of them.
QList<int> cameraCounts()
{
    QList<int> counts;
    for (const QString& part : qEnvironmentVariable("OSTREL_BENCH_CAMERAS").split(QLatin1Char(','), Qt::SkipEmptyParts))
        if (part.toInt() > 0)
            counts.append(part.toInt());
    return counts.isEmpty() ? QList<int> { 1, 4, 8 } : counts;
}

void spinFor(int ms)
{
    QElapsedTimer clock;
    clock.start();
    spinUntil([&] { return clock.elapsed() >= ms; }, ms + 1000);
}

// How many cameras the last health check found online, read from a copy of the database so the
// program's own writes are never held up by our locks.
int camerasOnline(const QString& databasePath)
{
    QTemporaryDir dir;
    const QString copy = dir.filePath(QStringLiteral("copy.sqlite"));
    if (!QFile::copy(databasePath, copy))
        return 0;
    auto db = DatabaseQueue::open(copy, {});
    if (!db)
        return 0;
    int online = 0;
    (void)db.value()->read([&](DatabaseConnection& c) {
        return c.forEachRow(QStringLiteral("SELECT COUNT(*) AS n FROM camera_health WHERE status = 'online' "
                                           "AND camera_id != '__go2rtc__'"),
            {}, [&](const SqlRow& row) -> Result<void> {
                online = int(row.integer("n").value_or(0));
                return Result<void>::success();
            });
    });
    return online;
}

bool portTaken(quint16 port)
{
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), port);
    return socket.waitForConnected(300);
}

// Start-up through the runtime hub itself; milliseconds of the hub's own work per run.
bool measureStart(QList<double>& hubMs, QList<double>& go2rtcMs, QList<double>& totalMs)
{
    LinuxSecretStore secrets;
    EventBus bus;
    for (int run = 0; run < StartRuns; ++run) {
        LocalRuntime runtime(
            LocalRuntime::Dependencies { &secrets, &bus, nullptr, nullptr, &FrameFetchCoordinator::shared() });
        QElapsedTimer clock;
        std::optional<qint64> launched, apiReady, ready;
        QObject::connect(runtime.go2rtcManager(), &Go2rtcProcessManager::isRunningChanged, &runtime, [&](bool running) {
            if (running && !launched)
                launched = clock.nsecsElapsed();
        });
        QObject::connect(runtime.go2rtcManager(), &Go2rtcProcessManager::isApiReadyChanged, &runtime, [&](bool up) {
            if (up && !apiReady)
                apiReady = clock.nsecsElapsed();
        });
        QObject::connect(&runtime, &LocalRuntime::isReadyChanged, &runtime, [&](bool isReady) {
            if (isReady)
                ready = clock.nsecsElapsed();
        });
        clock.start();
        runtime.start();
        if (!spinUntil([&] { return ready.has_value(); }, 30000) || !launched || !apiReady) {
            std::fprintf(
                stderr, "run %d: the runtime did not get ready (%s)\n", run + 1, qPrintable(runtime.bootstrapError()));
            return false;
        }
        const double total = double(*ready) / 1e6;
        const double server = double(*apiReady - *launched) / 1e6;
        totalMs.append(total);
        go2rtcMs.append(server);
        hubMs.append(total - server);
        std::printf("run %d: isReady after %.1f ms, of which go2rtc's own start %.1f ms: hub %.1f ms\n", run + 1, total,
            server, total - server);

        bool stopped = false;
        runtime.stop(&runtime, [&] { stopped = true; });
        spinUntil([&] { return stopped; }, 15000);
        // Let the last segments' ffmpeg processes notice that the server has gone.
        spinFor(500);
    }
    return true;
}

struct Window
{
    double cores = 0;
    double meanRssMiB = 0;
    double maxRssMiB = 0;
    double framesPerSecond = 0;
};

bool movePointer(int x, int y)
{
    return QProcess::execute(
               QStringLiteral("xdotool"), { QStringLiteral("mousemove"), QString::number(x), QString::number(y) })
        == 0;
}

qsizetype frameRequests(const QString& log)
{
    QFile file(log);
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    return file.readAll().count("/api/frame.jpeg");
}

// The program's CPU in cores and its resident memory over `seconds`.
std::optional<Window> measureWindow(qint64 pid, int seconds, const QString& requestLog)
{
    const double cpuBefore = processCpuSeconds(pid);
    const qsizetype requestsBefore = frameRequests(requestLog);
    QList<double> rss;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < seconds * 1000) {
        spinFor(1000);
        const double sample = residentMiB(pid);
        if (sample < 0)
            return std::nullopt;
        rss.append(sample);
    }
    const double elapsed = double(clock.elapsed()) / 1000.0;
    Window window;
    window.cores = (processCpuSeconds(pid) - cpuBefore) / elapsed;
    window.framesPerSecond = double(frameRequests(requestLog) - requestsBefore) / elapsed;
    for (double sample : std::as_const(rss))
        window.meanRssMiB += sample / double(rss.size());
    window.maxRssMiB = *std::max_element(rss.cbegin(), rss.cend());
    return window;
}

// Least squares of cost = fixed + marginal × N.
std::pair<double, double> fitLine(const QList<int>& counts, const QList<double>& costs)
{
    double meanN = 0, meanC = 0;
    for (qsizetype i = 0; i < counts.size(); ++i) {
        meanN += counts.at(i) / double(counts.size());
        meanC += costs.at(i) / double(counts.size());
    }
    double num = 0, den = 0;
    for (qsizetype i = 0; i < counts.size(); ++i) {
        num += (counts.at(i) - meanN) * (costs.at(i) - meanC);
        den += (counts.at(i) - meanN) * (counts.at(i) - meanN);
    }
    const double marginal = den > 0 ? num / den : 0;
    return { meanC - marginal * meanN, marginal };
}

// One run of the program with `count` cameras: collapsed, then open.
bool measureProgram(TestHome& home, const QString& cameraUrl, int count, int seconds, Window& collapsed, Window& open)
{
    const QString support = home.applicationSupport();
    if (!writeCameras(support + QStringLiteral("/cameras.json"), cameraUrl, count))
        return false;
    // Fresh health rows, so the wait below sees this run's cameras.
    QFile::remove(support + QStringLiteral("/ostrel.sqlite"));
    QFile::remove(support + QStringLiteral("/ostrel.sqlite-wal"));
    QFile::remove(support + QStringLiteral("/ostrel.sqlite-shm"));
    const QString requestLog = home.home() + QStringLiteral("/standin-requests-%1.log").arg(count);

    // The pointer away from the top edge: the panel stays collapsed.
    movePointer(960, 800);
    QProcess ostrel;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("OSTREL_STANDIN_REQUEST_LOG"), requestLog);
    ostrel.setProcessEnvironment(environment);
    ostrel.setProcessChannelMode(QProcess::ForwardedChannels);
    const QString executable = qEnvironmentVariableIsEmpty("OSTREL_BENCH_EXECUTABLE")
        ? QStringLiteral(OSTREL_EXECUTABLE)
        : qEnvironmentVariable("OSTREL_BENCH_EXECUTABLE");
    ostrel.start(executable, {});
    if (!ostrel.waitForStarted()) {
        std::fprintf(stderr, "ostrel: %s\n", qPrintable(ostrel.errorString()));
        return false;
    }
    const qint64 pid = ostrel.processId();
    auto end = [&] {
        ::kill(pid_t(pid), SIGTERM);
        if (!ostrel.waitForFinished(15000)) {
            ostrel.kill();
            ostrel.waitForFinished();
        }
        // The recordings' ffmpeg processes end once go2rtc has gone.
        spinFor(2000);
    };
    const QString database = support + QStringLiteral("/ostrel.sqlite");
    if (!spinUntil([&] { return camerasOnline(database) == count; }, 90000)) {
        std::fprintf(stderr, "N = %d: the cameras never came online\n", count);
        end();
        return false;
    }
    // The first segments and the first motion passes have begun; measure from here.
    spinFor(5000);
    const auto down = measureWindow(pid, seconds, requestLog);
    // The pointer on the panel: it opens and stays open.
    movePointer(960, 2);
    spinFor(600);
    movePointer(960, 200);
    spinFor(5000);
    const auto up = measureWindow(pid, seconds, requestLog);
    movePointer(960, 800);
    end();
    if (!down || !up) {
        std::fprintf(stderr, "N = %d: ostrel ended during the measurement\n", count);
        return false;
    }
    collapsed = *down;
    open = *up;
    return true;
}

}

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const int seconds = argc > 1 ? std::max(10, QString::fromLocal8Bit(argv[1]).toInt()) : DefaultWindowSeconds;
    if (portTaken(Go2rtcProcessManager::Port)) {
        std::fprintf(stderr, "port 1984 is taken: run this inside tests/support/run-in-netns.sh\n");
        return 1;
    }
    if (qEnvironmentVariableIsEmpty("DISPLAY") || !movePointer(960, 800)) {
        std::fprintf(stderr, "needs an X server and xdotool: run this under xvfb-run\n");
        return 1;
    }

    TestHome home;
    RtspTestCamera camera;
    RtspTestCamera::Options options;
    options.size = QStringLiteral("1280x720");
    options.fps = 15;
    options.bitrateKbit = 2000;
    if (camera.start(options).isEmpty()) {
        std::fprintf(stderr, "camera: %s\n", qPrintable(camera.errorString()));
        return 1;
    }
    if (Go2rtcStandIn::installInto(home).isEmpty()
        || !writeCameras(home.applicationSupport() + QStringLiteral("/cameras.json"), camera.url(), StartCameras)) {
        std::fprintf(stderr, "could not prepare the home folder\n");
        return 1;
    }

    std::printf("== start-up, %d cameras, %d runs\n", StartCameras, StartRuns);
    QList<double> hubMs, go2rtcMs, totalMs;
    if (!measureStart(hubMs, go2rtcMs, totalMs))
        return 1;
    std::printf("median: isReady after %.1f ms; go2rtc's own start %.1f ms; without it %.1f ms\n", median(totalMs),
        median(go2rtcMs), median(hubMs));

    std::printf("== the ostrel program, 720p 15 fps cameras, %d s per window\n", seconds);
    QList<double> collapsedCores, openCores;
    const QList<int> counts = cameraCounts();
    for (int count : counts) {
        Window collapsed, open;
        if (!measureProgram(home, camera.url(), count, seconds, collapsed, open))
            return 1;
        collapsedCores.append(collapsed.cores);
        openCores.append(open.cores);
        std::printf("N = %d collapsed: %.4f cores, RSS mean %.1f MiB max %.1f MiB, %.2f frame requests/s\n", count,
            collapsed.cores, collapsed.meanRssMiB, collapsed.maxRssMiB, collapsed.framesPerSecond);
        std::printf("N = %d open:      %.4f cores, RSS mean %.1f MiB max %.1f MiB, %.2f frame requests/s\n", count,
            open.cores, open.meanRssMiB, open.maxRssMiB, open.framesPerSecond);
        std::fflush(stdout);
    }
    if (counts.size() < 2)
        return 0;
    const auto [collapsedFixed, collapsedMarginal] = fitLine(counts, collapsedCores);
    const auto [openFixed, openMarginal] = fitLine(counts, openCores);
    std::printf("collapsed: fixed %.4f cores + %.5f cores per camera (target at most 0.0005 per camera)\n",
        collapsedFixed, collapsedMarginal);
    std::printf("open:      fixed %.4f cores + %.5f cores per camera (target at most 0.0015 per camera)\n", openFixed,
        openMarginal);
    return 0;
}
