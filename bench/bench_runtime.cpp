// The runtime with 4 cameras on the go2rtc stand-in (one RTSP test camera behind 4 streams).
//
// 1. Start-up: the time from LocalRuntime::start() to isReady, without go2rtc's own start (from
//    its launch until its API first answers), over a few runs, with the objects the program uses.
// 2. Steady state: the ostrel program itself, headless, for two minutes once its first health
//    check has found the 4 cameras: its CPU share of one core (from /proc/<pid>/stat) and its
//    resident memory (VmRSS), sampled every second. No window is open. go2rtc, ffmpeg and the
//    test camera are other processes and are not counted.
//
// go2rtc's ports are fixed and the passwords go to the Secret Service, so it runs in a network
// namespace and on a session bus of its own:
//
//     cmake --build build --target bench_runtime
//     tests/support/run-in-netns.sh tests/support/run-with-session-bus.sh build/bench/bench_runtime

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

constexpr int Cameras = 4;
constexpr int StartRuns = 5;
constexpr int SteadySeconds = 120;

void spinFor(int ms)
{
    QElapsedTimer clock;
    clock.start();
    spinUntil([&] { return clock.elapsed() >= ms; }, ms + 1000);
}

// VmRSS in MiB; -1 once the process is gone.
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

}

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    if (portTaken(Go2rtcProcessManager::Port)) {
        std::fprintf(stderr, "port 1984 is taken: run this inside tests/support/run-in-netns.sh\n");
        return 1;
    }

    TestHome home;
    RtspTestCamera camera;
    if (camera.start().isEmpty()) {
        std::fprintf(stderr, "camera: %s\n", qPrintable(camera.errorString()));
        return 1;
    }
    if (Go2rtcStandIn::installInto(home).isEmpty()
        || !BenchSupport::writeCameras(home.applicationSupport() + QStringLiteral("/cameras.json"), camera.url(), Cameras)) {
        std::fprintf(stderr, "could not prepare the home folder\n");
        return 1;
    }

    std::printf("== start-up, %d cameras, %d runs\n", Cameras, StartRuns);
    QList<double> hubMs, go2rtcMs, totalMs;
    if (!measureStart(hubMs, go2rtcMs, totalMs))
        return 1;
    std::printf("median: isReady after %.1f ms; go2rtc's own start %.1f ms; without it %.1f ms\n", median(totalMs),
        median(go2rtcMs), median(hubMs));

    std::printf("== steady state of the ostrel program, %d s\n", SteadySeconds);
    QProcess ostrel;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    ostrel.setProcessEnvironment(environment);
    ostrel.setProcessChannelMode(QProcess::ForwardedChannels);
    ostrel.start(QStringLiteral(OSTREL_EXECUTABLE), {});
    if (!ostrel.waitForStarted()) {
        std::fprintf(stderr, "ostrel: %s\n", qPrintable(ostrel.errorString()));
        return 1;
    }
    const qint64 pid = ostrel.processId();
    const QString database = home.applicationSupport() + QStringLiteral("/ostrel.sqlite");
    if (!spinUntil([&] { return camerasOnline(database) == Cameras; }, 60000)) {
        std::fprintf(stderr, "the cameras never came online\n");
        return 1;
    }
    // The first segments and the first motion passes have begun; measure from here.
    spinFor(5000);

    const double cpuBefore = processCpuSeconds(pid);
    QList<double> rss;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < SteadySeconds * 1000) {
        spinFor(1000);
        const double sample = residentMiB(pid);
        if (sample < 0) {
            std::fprintf(stderr, "ostrel ended during the measurement\n");
            return 1;
        }
        rss.append(sample);
    }
    const double cpuAfter = processCpuSeconds(pid);
    const double seconds = double(clock.elapsed()) / 1000.0;
    const double share = 100.0 * (cpuAfter - cpuBefore) / seconds;
    double rssSum = 0;
    for (double sample : std::as_const(rss))
        rssSum += sample;
    std::printf(
        "CPU: %.2f s in %.1f s = %.2f %% of one core (target under 2 %%)\n", cpuAfter - cpuBefore, seconds, share);
    std::printf("resident memory: mean %.1f MiB, max %.1f MiB, last %.1f MiB (target under 150 MB)\n",
        rssSum / double(rss.size()), *std::max_element(rss.cbegin(), rss.cend()), rss.last());

    ::kill(pid_t(pid), SIGTERM);
    if (!ostrel.waitForFinished(15000)) {
        ostrel.kill();
        ostrel.waitForFinished();
    }
    std::printf("ostrel exited with %d\n", ostrel.exitCode());
    // The recordings' ffmpeg processes end once go2rtc has gone.
    spinFor(2000);
    return 0;
}
