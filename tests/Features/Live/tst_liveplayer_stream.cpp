// The player against the go2rtc stand-in and the test camera, with the real web engine and the
// real media player: WebRTC plays, a refused offer falls back to HLS, which plays, and a picture
// lost while the camera stops comes back when it resumes. Screenshots of the modes are saved (own
// network namespace for port 1984, virtual X server).

#include <csignal>

#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QScopeGuard>
#include <QFile>
#include <QMap>
#include <QMediaPlayer>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <QVideoFrame>
#include <QVideoSink>

#include "Features/Live/HlsVideoView.h"
#include "Features/Live/LivePlayerView.h"
#include "Features/Live/RoundSymbolButton.h"
#include "Features/Live/WebEngineLoader.h"
#include "Runtime/FakePowerPolicy.h"
#include "PorchStandIn.h"
#include "WebEngineTestSetup.h"
#include "support/Go2rtcStandIn.h"
#include "support/ProcessTree.h"
#include "support/RtspTestCamera.h"
#include "support/TestHome.h"

namespace {

// For cases about something other than the switch to HLS: the web engine and WebRTC get a busy
// machine's time to start, so such a case never runs on HLS instead.
constexpr int SlowMachineFallbackMs = 60000;
// How long an HLS player may take to its first frames: the stand-in's session starts an ffmpeg of
// its own and holds the playlist back until it has written a segment, at most a minute on a busy
// machine; then the player fetches, decodes and shows.
constexpr int HlsFirstFramesLimitMs = 90000;

CameraConfig porch()
{
    CameraConfig camera;
    camera.id = QStringLiteral("porch");
    camera.name = QStringLiteral("Varanda");
    camera.location = QStringLiteral("Entrada");
    return camera;
}

QString save(const QImage& image, const QString& name)
{
    const QString path = QDir::currentPath() + QLatin1Char('/') + name + QStringLiteral(".png");
    image.save(path);
    qInfo("screenshot: %s", qPrintable(path));
    return path;
}

// Whether a shared object whose file name contains `name` is mapped into this process.
bool mapped(const QByteArray& name)
{
    QFile maps(QStringLiteral("/proc/self/maps"));
    return maps.open(QIODevice::ReadOnly) && maps.readAll().contains(name);
}

// The web engine's helper processes below this one, and those of them that are renderers.
int helpers()
{
    return int(ProcessTree::webEngineHelpers(QCoreApplication::applicationPid()).size());
}

int renderers()
{
    return ProcessTree::countOfType(ProcessTree::webEngineHelpers(QCoreApplication::applicationPid()), "renderer");
}

} // namespace

class TestLivePlayerStream : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    // First: nothing else in this process has opened a player yet.
    void webEngineLoadsWithTheFirstPlayer();
    void webRTCPlays();
    void stalledWebRTCFallsBackToHls();
    void refusedOfferFallsBackToHlsThatPlays();
    void pictureComesBackWhenTheCameraDoes_data();
    void pictureComesBackWhenTheCameraDoes();
    void closingTheLastPlayerEndsTheHelperProcesses();
    void chromiumFlags_data();
    void chromiumFlags();

private:
    void startServer(const QMap<QString, QString>& environment = {});
    std::unique_ptr<LivePlayerView> makePlayer(int fallbackDelayMs = LiveStreamView::FallbackDelayMs,
        int engineStartLimitMs = LiveStreamView::EngineStartLimitMs);

    std::unique_ptr<TestHome> m_home;
    std::unique_ptr<RtspTestCamera> m_camera;
    std::unique_ptr<Go2rtcStandIn> m_go2rtc;
    std::unique_ptr<FakePowerPolicy> m_power;
    QString m_log;
};

void TestLivePlayerStream::init()
{
    m_home = std::make_unique<TestHome>();
    m_power = std::make_unique<FakePowerPolicy>();
    m_log = m_home->home() + QStringLiteral("/requests.log");
}

void TestLivePlayerStream::cleanup()
{
    m_go2rtc.reset();
    m_camera.reset();
    m_power.reset();
    m_home.reset();
}

void TestLivePlayerStream::startServer(const QMap<QString, QString>& environment)
{
    QMap<QString, QString> env = environment;
    env.insert(QStringLiteral("OSTREL_STANDIN_REQUEST_LOG"), m_log);
    startPorchStandIn(*m_home, env, m_camera, m_go2rtc);
}

std::unique_ptr<LivePlayerView> TestLivePlayerStream::makePlayer(int fallbackDelayMs, int engineStartLimitMs)
{
    LivePlayerView::Services services;
    services.stream.powerPolicy = &m_power->policy;
    services.stream.fallbackDelayMs = fallbackDelayMs;
    services.stream.engineStartLimitMs = engineStartLimitMs;
    auto player = std::make_unique<LivePlayerView>(
        porch(), [] {}, services);
    player->resize(880, 480);
    player->show();
    return player;
}

void TestLivePlayerStream::webRTCPlays()
{
    startServer();
    auto player = makePlayer();
    QVERIFY(QTest::qWaitForWindowExposed(player.get()));
    QSignalSpy availability(player->streamView(), &LiveStreamView::webRTCAvailabilityChanged);
    QTRY_COMPARE_WITH_TIMEOUT(availability.count(), 1, 10000);
    QCOMPARE(availability.at(0).at(0).toBool(), true);
    QImage frame;
    QTRY_VERIFY_WITH_TIMEOUT((frame = grabOnScreen(player->streamView()), distinctColours(frame) >= 6), 10000);
    // The fall-back time passes without a switch.
    QTest::qWait(LiveStreamView::FallbackDelayMs - 1000);
    QCOMPARE(player->streamView()->mode(), LiveStreamView::Mode::webrtc);
    QVERIFY(player->webRTCAvailable());
    save(grabOnScreen(player.get()), QStringLiteral("liveplayer-webrtc"));
}

void TestLivePlayerStream::webEngineLoadsWithTheFirstPlayer()
{
    // The application is up, windows can be shown: still no web engine and no OpenGL stack.
    QWidget window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QVERIFY(!WebEngineLoader::isLoaded());
    QVERIFY(!mapped("libQt6WebEngineCore"));
    QVERIFY(!mapped("libostrel-webrtc"));
    QVERIFY(!mapped("libLLVM"));

    // Loading the engine this late is meant: Qt's warning about the shared OpenGL contexts stays unsaid.
    QTest::failOnWarning(QRegularExpression(QStringLiteral("AA_ShareOpenGLContexts")));
    startServer();
    auto player = makePlayer(SlowMachineFallbackMs, SlowMachineFallbackMs);
    QSignalSpy availability(player->streamView(), &LiveStreamView::webRTCAvailabilityChanged);
    QTRY_COMPARE_WITH_TIMEOUT(availability.count(), 1, 2 * SlowMachineFallbackMs + 5000);
    QCOMPARE(availability.at(0).at(0).toBool(), true);
    QVERIFY(WebEngineLoader::isLoaded());
    QVERIFY(mapped("libQt6WebEngineCore"));
    QVERIFY(mapped("libostrel-webrtc"));
}

void TestLivePlayerStream::stalledWebRTCFallsBackToHls()
{
    // The stand-in sends video for 3 s, then nothing while the connection stays up.
    const int forwardMs = 3000;
    startServer({ { QStringLiteral("OSTREL_STANDIN_WEBRTC_STOP_AFTER_MS"), QString::number(forwardMs) } });
    QTest::ignoreMessage(QtInfoMsg,
        QRegularExpression(
            QStringLiteral("camera porch: the WebRTC picture has not advanced for 5 s; switching to HLS")));
    auto player = makePlayer();
    QSignalSpy availability(player->streamView(), &LiveStreamView::webRTCAvailabilityChanged);
    QSignalSpy players(player->streamView(), &LiveStreamView::hlsPlayerReady);
    QTRY_COMPARE_WITH_TIMEOUT(availability.count(), 1, 10000);
    QCOMPARE(availability.at(0).at(0).toBool(), true);
    QVERIFY(player->streamView()->isStallWatchRunning());

    // Within 8 s of the video stopping, the view plays HLS and says WebRTC is unavailable.
    QTRY_COMPARE_WITH_TIMEOUT(players.count(), 1, forwardMs + 8000);
    QCOMPARE(player->streamView()->mode(), LiveStreamView::Mode::hls);
    QCOMPARE(availability.count(), 2);
    QCOMPARE(availability.at(1).at(0).toBool(), false);
    QVERIFY(!player->webRTCAvailable());
    auto* sink = player->streamView()->videoSink();
    int frames = 0;
    connect(sink, &QVideoSink::videoFrameChanged, this,
        [&frames](const QVideoFrame& frame) { frames += frame.isValid() ? 1 : 0; });
    QTRY_VERIFY_WITH_TIMEOUT(frames >= 5, HlsFirstFramesLimitMs);
    // One switch, said once.
    QCOMPARE(players.count(), 1);
}

void TestLivePlayerStream::refusedOfferFallsBackToHlsThatPlays()
{
    startServer({ { QStringLiteral("OSTREL_STANDIN_WEBRTC_STATUS"), QStringLiteral("404") } });
    // One failure ("HTTP 404") switches at once: with a deadline far beyond the test's wait, nothing
    // else can have switched.
    QTest::ignoreMessage(QtInfoMsg, "camera porch: WebRTC failed (HTTP 404); switching to HLS");
    auto player = makePlayer(600000);
    QSignalSpy availability(player->streamView(), &LiveStreamView::webRTCAvailabilityChanged);
    QSignalSpy players(player->streamView(), &LiveStreamView::hlsPlayerReady);
    QTRY_COMPARE_WITH_TIMEOUT(players.count(), 1, 10000);
    QCOMPARE(availability.count(), 1);
    QCOMPARE(availability.at(0).at(0).toBool(), false);
    QCOMPARE(Go2rtcStandIn::requestLog(m_log).filter(QStringLiteral("POST /api/webrtc")).size(), 1);

    // HLS plays: decoded frames reach the video widget.
    QMediaPlayer* hls = player->streamView()->hlsPlayer();
    QVERIFY(hls);
    auto* sink = player->streamView()->videoSink();
    int frames = 0;
    connect(sink, &QVideoSink::videoFrameChanged, this,
        [&frames](const QVideoFrame& frame) { frames += frame.isValid() ? 1 : 0; });
    QTRY_VERIFY_WITH_TIMEOUT(frames >= 5, HlsFirstFramesLimitMs);
    QCOMPARE(hls->playbackState(), QMediaPlayer::PlayingState);

    // Talk-back is unavailable on HLS: a press says why.
    RoundSymbolButton* talk = player->button(QStringLiteral("talk"));
    QTest::mousePress(talk, Qt::LeftButton);
    QCOMPARE(player->message().value_or(QString()), LivePlayerView::TalkNeedsWebRTCText);
    QVERIFY(!player->isTalking());
    QTest::qWait(300);
    save(grabOnScreen(player.get()), QStringLiteral("liveplayer-hls"));
    QTest::mouseRelease(talk, Qt::LeftButton);
    QCOMPARE(availability.count(), 1);
}

// The camera stops (SIGSTOP) for 20 s while the player plays, on WebRTC or on HLS from the start:
// the picture stalls, the view (falling back to HLS if it was on WebRTC) has nothing to show, and
// the area says "Reconectando…" meanwhile. Once the camera resumes the picture comes back in the
// same player, which nobody closed.
void TestLivePlayerStream::pictureComesBackWhenTheCameraDoes_data()
{
    QTest::addColumn<bool>("hlsFromTheStart");
    QTest::newRow("WebRTC first") << false;
    QTest::newRow("HLS from the start") << true;
}

void TestLivePlayerStream::pictureComesBackWhenTheCameraDoes()
{
    QFETCH(bool, hlsFromTheStart);
    QMap<QString, QString> environment;
    if (hlsFromTheStart)
        environment.insert(QStringLiteral("OSTREL_STANDIN_WEBRTC_STATUS"), QStringLiteral("404"));
    startServer(environment);
    auto player = makePlayer();
    LiveStreamView* stream = player->streamView();
    auto* view = stream->findChild<HlsVideoView*>();
    QVERIFY(view);
    QSignalSpy availability(stream, &LiveStreamView::webRTCAvailabilityChanged);
    QTRY_COMPARE_WITH_TIMEOUT(availability.count(), 1, 10000);
    QCOMPARE(availability.at(0).at(0).toBool(), !hlsFromTheStart);
    if (hlsFromTheStart)
        QTRY_VERIFY_WITH_TIMEOUT(view->framesShown() >= 10, HlsFirstFramesLimitMs);
    QTRY_VERIFY_WITH_TIMEOUT(distinctColours(grabOnScreen(stream)) >= 6, 10000);

    QMediaPlayer* playing = stream->hlsPlayer();
    const qint64 camera = m_camera->pid();
    QCOMPARE(::kill(pid_t(camera), SIGSTOP), 0);
    auto resume = qScopeGuard([camera] { ::kill(pid_t(camera), SIGCONT); });
    QElapsedTimer stopped;
    stopped.start();

    auto* text = stream->findChild<QLabel*>(QStringLiteral("reconnectingText"));
    QVERIFY(text);
    QTRY_VERIFY_WITH_TIMEOUT(stream->mode() == LiveStreamView::Mode::hls && text->isVisible(), 30000);
    QCOMPARE(text->text(), QStringLiteral("Reconectando…"));
    // On HLS the person is told as soon as the picture stands still, as on WebRTC: while the player
    // that showed it still has its chance, not once the stall limit has released it.
    if (hlsFromTheStart)
        QCOMPARE(stream->hlsPlayer(), playing);
    const QString shot = hlsFromTheStart ? QStringLiteral("-hls") : QString();
    QTest::qWait(300);
    save(grabOnScreen(player.get()), QStringLiteral("liveplayer-reconnecting") + shot);

    // Away for 20 s in all, then back. Nothing new comes meanwhile, so the words stay: no old
    // picture is passed off as the camera's return.
    while (stopped.elapsed() < 20000) {
        QTest::qWait(100);
        QVERIFY2(text->isVisible(), qPrintable(QStringLiteral("after %1 ms").arg(stopped.elapsed())));
    }
    QCOMPARE(::kill(pid_t(camera), SIGCONT), 0);
    resume.dismiss();

    // Frames as the view shows them, whichever player brings them.
    const int before = view->framesShown();
    QTRY_VERIFY_WITH_TIMEOUT(!stream->isReconnecting() && view->framesShown() >= before + 5, 90000);
    QVERIFY(!text->isVisible());
    // And it stays: past the limit after which a picture that stands still counts as lost, the
    // same player still shows new frames.
    QMediaPlayer* back = stream->hlsPlayer();
    const int shown = view->framesShown();
    QTest::qWait(LiveStreamView::HlsStallLimitMs + 5000);
    QCOMPARE(stream->hlsPlayer(), back);
    QVERIFY(!stream->isReconnecting());
    QVERIFY2(view->framesShown() >= shown + 25, qPrintable(QString::number(view->framesShown() - shown)));
    QCOMPARE(stream->mode(), LiveStreamView::Mode::hls);
    QVERIFY(stream->hlsPlayer());
    QTRY_VERIFY_WITH_TIMEOUT(distinctColours(grabOnScreen(stream)) >= 6, 20000);
    save(grabOnScreen(player.get()), QStringLiteral("liveplayer-back") + shot);
}

void TestLivePlayerStream::closingTheLastPlayerEndsTheHelperProcesses()
{
    startServer();
    QElapsedTimer made;
    made.start();
    auto player = makePlayer(SlowMachineFallbackMs, SlowMachineFallbackMs);
    QSignalSpy availability(player->streamView(), &LiveStreamView::webRTCAvailabilityChanged);
    QTRY_COMPARE_WITH_TIMEOUT(availability.count(), 1, 2 * SlowMachineFallbackMs + 5000);
    QCOMPARE(availability.at(0).at(0).toBool(), true);
    qInfo("WebRTC played %lld ms after the player was made", made.elapsed());
    QVERIFY(renderers() > 0);

    // Closed, with no other player or picture-in-picture window: the page and its profile go, and
    // with them the renderer. The engine runs without its sandbox here, so without zygotes too:
    // no helper process is left, within a minute.
    player.reset();
    QTRY_COMPARE_WITH_TIMEOUT(helpers(), 0, 60000);
}

void TestLivePlayerStream::chromiumFlags_data()
{
    QTest::addColumn<QByteArray>("userFlags");
    QTest::addColumn<bool>("sandboxSwitch");
    QTest::addColumn<QByteArray>("expected");
    const QByteArray ours = "--allow-loopback-in-peer-connection --disable-features=WebRtcHideLocalIpsWithMdns";
    QTest::newRow("sandboxed: the zygotes stay") << QByteArray() << false << ours;
    QTest::newRow("sandbox switch: no zygote") << QByteArray() << true << ours + " --no-zygote";
    QTest::newRow("user's own --no-sandbox: no zygote")
        << QByteArray("--no-sandbox") << false << "--no-sandbox " + ours + " --no-zygote";
    QTest::newRow("user's flags kept, ours not doubled")
        << QByteArray("  --enable-logging --allow-loopback-in-peer-connection --no-zygote ") << true
        << QByteArray("--enable-logging --allow-loopback-in-peer-connection --no-zygote"
                      " --disable-features=WebRtcHideLocalIpsWithMdns");
    // A flag that merely starts like --no-sandbox does not turn the sandbox off.
    QTest::newRow("look-alike flag") << QByteArray("--no-sandbox-for-tests") << false
                                     << "--no-sandbox-for-tests " + ours;
}

void TestLivePlayerStream::chromiumFlags()
{
    QFETCH(QByteArray, userFlags);
    QFETCH(bool, sandboxSwitch);
    QFETCH(QByteArray, expected);
    QCOMPARE(WebEngineLoader::chromiumFlags(userFlags, sandboxSwitch), expected);
}

int main(int argc, char** argv)
{
    prepareWebEngineForTests();
    QApplication app(argc, argv);
    TestLivePlayerStream test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_liveplayer_stream.moc"
