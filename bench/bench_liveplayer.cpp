// The live player's cost: one 1280 x 720 camera shown over WebRTC, then over HLS, for 60 s each;
// CPU and memory of this process with its web-engine helpers, the go2rtc stand-in (with its
// ffmpeg) apart; and the time from opening to the first frame on each path.
//
// Needs port 1984 and an X server:
//   xvfb-run -a -s "-screen 0 1920x1080x24" tests/support/run-in-netns.sh build/bench/bench_liveplayer [seconds
//   [webrtc|hls]]

#include <cstdio>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QVideoFrame>
#include <QVideoSink>

#include "BenchSupport.h"
#include "Features/Live/LiveStreamView.h"
#include "Features/Live/WebRTCSurface.h"
#include "Runtime/FakePowerPolicy.h"
#include "support/Go2rtcStandIn.h"
#include "support/TestHome.h"
#include "tests/Features/Live/WebEngineTestSetup.h"

namespace {

using BenchSupport::withDescendants;

double cpuSeconds(const QList<qint64>& pids)
{
    double total = 0;
    for (qint64 pid : pids)
        total += qMax(0.0, BenchSupport::processCpuSeconds(pid));
    return total;
}

double rssMiB(const QList<qint64>& pids)
{
    double kib = 0;
    for (qint64 pid : pids) {
        QFile status(QStringLiteral("/proc/%1/status").arg(pid));
        if (!status.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray& line : status.readAll().split('\n')) {
            if (line.startsWith("VmRSS:"))
                kib += line.mid(6).trimmed().split(' ').value(0).toDouble();
        }
    }
    return kib / 1024.0;
}

struct Run
{
    double firstFrameMs = -1;
    double playingMs = -1; // WebRTC: the page's "playing" (answer applied, track attached)
    double playerCpuPercent = 0;
    double playerRssMiB = 0;
    double serverCpuPercent = 0;
};

// The player's processes: this one and its children, less the stand-in's tree and the camera.
QList<qint64> playerTree(qint64 server, qint64 camera)
{
    QList<qint64> mine = withDescendants(QCoreApplication::applicationPid());
    for (qint64 pid : withDescendants(server))
        mine.removeAll(pid);
    for (qint64 pid : withDescendants(camera))
        mine.removeAll(pid);
    return mine;
}

Run measure(bool webrtc, const QString& cameraURL, int seconds, qint64 cameraPid)
{
    Run run;
    TestHome home;
    const QString config = home.home() + QStringLiteral("/go2rtc.yaml");
    Go2rtcStandIn::writeConfig(config, { { QStringLiteral("porch"), cameraURL } });
    Go2rtcStandIn server;
    QMap<QString, QString> env;
    if (!webrtc)
        env.insert(QStringLiteral("OSTREL_STANDIN_WEBRTC_STATUS"), QStringLiteral("404"));
    if (!server.startDirect(config, env)) {
        std::fprintf(stderr, "stand-in: %s\n", qPrintable(server.errorString()));
        return run;
    }

    FakePowerPolicy power;
    LiveStreamView::Options options;
    options.powerPolicy = &power.policy;
    QElapsedTimer clock;
    clock.start();
    LiveStreamView view(QStringLiteral("porch"), true, false, options);
    view.resize(1280, 720);
    bool firstFrame = false;
    QObject::connect(view.videoSink(), &QVideoSink::videoFrameChanged, &view, [&](const QVideoFrame& frame) {
        if (frame.isValid() && !firstFrame) {
            firstFrame = true;
            run.firstFrameMs = double(clock.nsecsElapsed()) / 1e6;
        }
    });
    view.show();
    if (view.webRTCSurface())
        QObject::connect(view.webRTCSurface(), &WebRTCSurface::playing, &view,
            [&] { run.playingMs = double(clock.nsecsElapsed()) / 1e6; });
    if (webrtc) {
        // On screen: the camera's bars instead of the black page.
        BenchSupport::spinUntil(
            [&] {
                if (view.mode() == LiveStreamView::Mode::webrtc && view.webRTCSurface()
                    && distinctColours(grabOnScreen(&view)) >= 6) {
                    run.firstFrameMs = double(clock.nsecsElapsed()) / 1e6;
                    return true;
                }
                return false;
            },
            15000);
    } else {
        BenchSupport::spinUntil([&] { return firstFrame; }, 30000);
    }
    if (webrtc && view.mode() != LiveStreamView::Mode::webrtc)
        std::fprintf(stderr, "WebRTC fell back to HLS\n");

    BenchSupport::spinUntil([] { return false; }, 2000); // settle
    const QList<qint64> serverTree = withDescendants(server.pid());
    const double playerStart = cpuSeconds(playerTree(server.pid(), cameraPid));
    const double serverStart = cpuSeconds(serverTree);
    QElapsedTimer window;
    window.start();
    double rss = 0;
    int samples = 0;
    while (window.elapsed() < seconds * 1000) {
        BenchSupport::spinUntil([] { return false; }, 1000);
        rss += rssMiB(playerTree(server.pid(), cameraPid));
        ++samples;
    }
    const double elapsed = double(window.elapsed()) / 1000.0;
    run.playerCpuPercent = 100.0 * (cpuSeconds(playerTree(server.pid(), cameraPid)) - playerStart) / elapsed;
    run.serverCpuPercent = 100.0 * (cpuSeconds(withDescendants(server.pid())) - serverStart) / elapsed;
    run.playerRssMiB = samples > 0 ? rss / samples : 0;
    return run;
}

} // namespace

int main(int argc, char** argv)
{
    prepareWebEngineForTests();
    QApplication app(argc, argv);
    const int seconds = argc > 1 ? qMax(5, QString::fromLocal8Bit(argv[1]).toInt()) : 60;
    const QString only = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QString(); // "webrtc" or "hls"

    QProcess camera;
    camera.setProgram(TestHome::testBinDir() + QStringLiteral("/ostrel-test-camera"));
    camera.setArguments(
        { QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--size"), QStringLiteral("1280x720") });
    camera.start();
    QString url;
    BenchSupport::spinUntil(
        [&] {
            while (camera.canReadLine()) {
                const QString line = QString::fromUtf8(camera.readLine()).trimmed();
                if (line.startsWith(QLatin1String("READY ")))
                    url = line.mid(6);
            }
            return !url.isEmpty();
        },
        10000);
    if (url.isEmpty()) {
        std::fprintf(stderr, "the test camera did not start\n");
        return 1;
    }

    std::printf("one 1280x720 H.264 camera at 25 fps, %d s per path\n", seconds);
    for (const bool webrtc : { true, false }) {
        if (!only.isEmpty() && only != (webrtc ? QLatin1String("webrtc") : QLatin1String("hls")))
            continue;
        if (webrtc) {
            // The first web view of a process also starts the web engine: reported apart.
            const Run cold = measure(true, url, 3, camera.processId());
            std::printf(
                "WebRTC cold start (first web view of the process): first frame %6.0f ms (page playing %6.0f ms)\n",
                cold.firstFrameMs, cold.playingMs);
        }
        const Run run = measure(webrtc, url, seconds, camera.processId());
        const QString playing
            = run.playingMs >= 0 ? QStringLiteral(" (page playing %1 ms)").arg(qRound(run.playingMs)) : QString();
        std::printf("%-6s first frame %6.0f ms%s | player CPU %5.1f %% RSS %6.1f MiB | stand-in CPU %5.1f %%\n",
            webrtc ? "WebRTC" : "HLS", run.firstFrameMs, qPrintable(playing), run.playerCpuPercent, run.playerRssMiB,
            run.serverCpuPercent);
        std::fflush(stdout);
    }
    camera.terminate();
    camera.waitForFinished(3000);
    return 0;
}
