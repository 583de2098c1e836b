// Frame-fetch coordinator against the go2rtc stand-in.
//
// 1. Batching: 8 cameras x 50 callers at once, several rounds; the stand-in's request log must
//    show one upstream request per camera per round.
// 2. Added latency: the time from call to answer through the coordinator against that of a
//    direct Go2rtcClient::fetchFrame, and against a 15 ms timer followed by a direct fetchFrame,
//    on a stand-in that answers every request at once (404) so that the frame grab's own
//    variance does not drown the difference. The target is the 15 ms window plus under 1 ms.
//
//    cmake --build build --target bench_framefetch && build/bench/bench_framefetch

#include <algorithm>
#include <cstdio>
#include <optional>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>

#include "Services/FrameFetchCoordinator.h"
#include "Services/Go2rtcClient.h"
#include "support/Go2rtcStandIn.h"
#include "support/RtspTestCamera.h"

#include "BenchSupport.h"

namespace {

using namespace BenchSupport;

constexpr int Cameras = 8;
constexpr int CallersPerCamera = 50;
constexpr int Rounds = 3;
constexpr int LatencySamples = 200;

QString cameraId(int index)
{
    return QStringLiteral("cam%1").arg(index + 1);
}

int frameRequestsIn(const QStringList& log)
{
    return int(std::count_if(
        log.cbegin(), log.cend(), [](const QString& line) { return line.contains(QLatin1String("/api/frame.jpeg")); }));
}

// Milliseconds from call to answer, one request at a time.
QList<double> latencies(const std::function<void(QObject*, std::function<void()>)>& request)
{
    QList<double> samples;
    QObject context;
    for (int i = 0; i < LatencySamples; ++i) {
        bool answered = false;
        QElapsedTimer clock;
        clock.start();
        request(&context, [&] { answered = true; });
        if (!spinUntil([&] { return answered; }, 10000))
            return {};
        samples.append(double(clock.nsecsElapsed()) / 1e6);
    }
    return samples;
}

}

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;

    RtspTestCamera camera;
    if (camera.start().isEmpty()) {
        std::fprintf(stderr, "camera: %s\n", qPrintable(camera.errorString()));
        return 1;
    }
    Go2rtcStandIn::Streams streams;
    for (int i = 0; i < Cameras; ++i)
        streams.append({ cameraId(i), camera.url() });

    // 1. Batching.
    const QString config = dir.filePath(QStringLiteral("go2rtc.yaml"));
    const QString requestLog = dir.filePath(QStringLiteral("requests.log"));
    Go2rtcStandIn server;
    if (!Go2rtcStandIn::writeConfig(config, streams, QStringLiteral("127.0.0.1:0"), QStringLiteral("127.0.0.1:0"))
        || !server.startDirect(config, { { QStringLiteral("OSTREL_STANDIN_REQUEST_LOG"), requestLog } })) {
        std::fprintf(stderr, "stand-in: %s\n", qPrintable(server.errorString()));
        return 1;
    }
    const Go2rtcClient client(QUrl(server.apiURL()));
    FrameFetchCoordinator coordinator;
    bool batchingHeld = true;
    for (int round = 1; round <= Rounds; ++round) {
        const int before = frameRequestsIn(Go2rtcStandIn::requestLog(requestLog));
        QObject context;
        int answered = 0;
        int frames = 0;
        QElapsedTimer clock;
        clock.start();
        for (int c = 0; c < Cameras; ++c) {
            for (int i = 0; i < CallersPerCamera; ++i) {
                coordinator.fetch(cameraId(c), client, 10.0, &context, [&](std::optional<QByteArray> jpeg) {
                    ++answered;
                    frames += jpeg ? 1 : 0;
                });
            }
        }
        if (!spinUntil([&] { return answered == Cameras * CallersPerCamera; }, 60000)) {
            std::fprintf(stderr, "round %d: only %d answers\n", round, answered);
            return 1;
        }
        const int upstream = frameRequestsIn(Go2rtcStandIn::requestLog(requestLog)) - before;
        batchingHeld = batchingHeld && upstream == Cameras;
        std::printf("round %d: %d callers, %d upstream requests (expected %d), %d frames, %lld ms\n", round,
            Cameras * CallersPerCamera, upstream, Cameras, frames, static_cast<long long>(clock.elapsed()));
    }

    // 2. Added latency.
    const QString quickConfig = dir.filePath(QStringLiteral("quick.yaml"));
    Go2rtcStandIn quick;
    if (!Go2rtcStandIn::writeConfig(quickConfig, streams, QStringLiteral("127.0.0.1:0"), QStringLiteral("127.0.0.1:0"))
        || !quick.startDirect(
            quickConfig, { { QStringLiteral("OSTREL_STANDIN_HTTP_STATUS"), QStringLiteral("404") } })) {
        std::fprintf(stderr, "stand-in: %s\n", qPrintable(quick.errorString()));
        return 1;
    }
    const Go2rtcClient quickClient(QUrl(quick.apiURL()));
    const QList<double> direct = latencies([&](QObject* context, std::function<void()> done) {
        quickClient.fetchFrame(cameraId(0), 5.0, context, [done](std::optional<QByteArray>) { done(); });
    });
    const QList<double> merged = latencies([&](QObject* context, std::function<void()> done) {
        coordinator.fetch(cameraId(0), quickClient, 5.0, context, [done](std::optional<QByteArray>) { done(); });
    });
    // A direct request made after the same 15 ms of idling, timed from the call: tells the cost of
    // waking up after an idle spell apart from the coordinator's own work.
    const QList<double> idleDirect = latencies([&](QObject* context, std::function<void()> done) {
        QTimer::singleShot(
            FrameFetchCoordinator::BatchWindowMs, Qt::PreciseTimer, context, [&quickClient, context, done] {
                quickClient.fetchFrame(cameraId(0), 5.0, context, [done](std::optional<QByteArray>) { done(); });
            });
    });
    if (direct.isEmpty() || merged.isEmpty() || idleDirect.isEmpty()) {
        std::fprintf(stderr, "latency: a request was not answered\n");
        return 1;
    }
    const double added = median(merged) - median(direct);
    // The coordinator's own work: what it costs beyond any 15 ms wait followed by a request.
    const double ownWork = median(merged) - median(idleDirect);
    std::printf("direct fetchFrame: median %.3f ms\n", median(direct));
    std::printf("a 15 ms timer, then a direct fetchFrame: median %.3f ms\n", median(idleDirect));
    std::printf("through the coordinator: median %.3f ms\n", median(merged));
    std::printf("added over a direct fetchFrame: %.3f ms = %d ms window + %.3f ms\n", added,
        FrameFetchCoordinator::BatchWindowMs, added - FrameFetchCoordinator::BatchWindowMs);
    std::printf("  of which the coordinator's own work: %.3f ms (target under 1 ms); the rest is the event\n"
                "  loop's timer wake-up after 15 ms of idling, which any 15 ms wait pays\n",
        ownWork);
    std::printf(
        "batching %s, latency %s\n", batchingHeld ? "held" : "FAILED", ownWork < 1.0 ? "within target" : "OVER TARGET");
    return batchingHeld && ownWork < 1.0 ? 0 : 2;
}
