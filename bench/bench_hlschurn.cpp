// HLS players opened, played 0–6 s and closed 2,000 times in one process, mixing the close
// button, collapses of the panel and camera switches (tests/Features/Live/HlsChurn.h), against
// the go2rtc stand-in and the test camera. The measure is survival: a teardown that crashes ends
// the run at that cycle (the last progress line says where). Prints the cycles done, how they
// closed, how many showed a picture before they closed, the time taken, the players left over,
// and whether libsoup was ever mapped; then plays once more to show HLS still plays.
//
// Needs port 1984 (a network namespace of its own); offscreen or an X server. On two CPUs kept
// busy by two endless loops beside it:
//   taskset -c 0,1 nice -n 10 sh -c 'while :; do :; done' &   (twice)
//   QT_QPA_PLATFORM=offscreen taskset -c 0,1 tests/support/run-in-netns.sh build/tests/bench/bench_hlschurn
//       [cycles [max play ms]]

#include <cstdio>

#include <QApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>

#include "Features/Live/HlsFetching.h"
#include "Features/Live/LoopbackHttpSource.h"
#include "Runtime/FakePowerPolicy.h"
#include "support/Go2rtcStandIn.h"
#include "support/RtspTestCamera.h"
#include "support/TestHome.h"
#include "tests/Features/Live/HlsChurn.h"

namespace {

bool mapped(const QByteArray& name)
{
    QFile maps(QStringLiteral("/proc/self/maps"));
    return maps.open(QIODevice::ReadOnly) && maps.readAll().contains(name);
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    HlsChurn::Options options;
    options.cameras = { QStringLiteral("porch"), QStringLiteral("garage") };
    options.cycles = argc > 1 ? qMax(1, QString::fromLocal8Bit(argv[1]).toInt()) : 2000;
    options.maxPlayMs = argc > 2 ? qMax(0, QString::fromLocal8Bit(argv[2]).toInt()) : 6000;
    options.seed = quint32(QDateTime::currentMSecsSinceEpoch());

    TestHome home;
    RtspTestCamera camera;
    const QString url = camera.start();
    if (url.isEmpty()) {
        std::fprintf(stderr, "the test camera did not start: %s\n", qPrintable(camera.errorString()));
        return 1;
    }
    const QString config = home.home() + QStringLiteral("/go2rtc.yaml");
    // "yard" is opened only after the churn (see tst_hlschurn: a player joining a stand-in session
    // the churn kept running for long waits about as long as it ran).
    Go2rtcStandIn::writeConfig(config,
        { { QStringLiteral("porch"), url }, { QStringLiteral("garage"), url }, { QStringLiteral("yard"), url } });
    Go2rtcStandIn server;
    // Players share a stream's live session (see tst_hlschurn), so thousands of them cost one
    // ffmpeg per camera.
    if (!server.startDirect(config, { { QStringLiteral("OSTREL_STANDIN_HLS_SHARED"), QStringLiteral("1") } })) {
        std::fprintf(stderr, "stand-in: %s\n", qPrintable(server.errorString()));
        return 1;
    }
    FakePowerPolicy power;
    options.powerPolicy = &power.policy;
    HlsChurn churn(options);
    for (const QString& id : options.cameras) {
        if (!churn.plays(id, 3, 60000)) {
            std::fprintf(stderr, "HLS of %s did not play before the churn\n", qPrintable(id));
            return 1;
        }
    }
    std::printf("%d open-play-close cycles, play 0-%d ms each, seed %u; HLS through %s\n", options.cycles,
        options.maxPlayMs, options.seed, HlsFetching::fetchesItself() ? "our own source" : "libsoup");
    std::fflush(stdout);

    const HlsChurn::Outcome outcome = churn.run([](int done, const HlsChurn::Outcome& so) {
        if (done % 100 == 0) {
            std::printf(
                "  %5d cycles in %5lld s, %d with a picture\n", done, so.elapsedMs / 1000, so.cyclesWithPicture);
            std::fflush(stdout);
        }
    });
    QTest::qWaitFor([&] { return churn.playersAlive() == 0; }, 20000);
    std::printf("%d cycles in %lld s (%.2f s each): %d close button, %d collapses, %d camera switches; "
                "%d showed a picture before closing\n",
        outcome.cycles, outcome.elapsedMs / 1000, double(outcome.elapsedMs) / 1000.0 / qMax(1, outcome.cycles),
        outcome.closes[0], outcome.closes[1], outcome.closes[2], outcome.cyclesWithPicture);
    std::printf("players left over: %d; requests through our own source: %d; libsoup mapped: %s\n",
        churn.playersAlive(), LoopbackHttpSource::requestsMade(), mapped("libsoup") ? "yes" : "no");
    QElapsedTimer clock;
    clock.start();
    const bool plays = churn.plays(QStringLiteral("yard"), 5, 60000);
    std::printf("HLS plays afterwards: %s (5 frames in %lld ms)\n", plays ? "yes" : "NO", clock.elapsed());
    return plays ? 0 : 1;
}
