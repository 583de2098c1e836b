// The live stream view's choice between WebRTC and HLS over time, with a scripted WebRTC surface
// and the view's time limits halved (2.25 s for 4.5 s): a busy machine may hold an event back a few
// hundred milliseconds, and no report of a case lies that close to a limit. HLS players are real;
// go2rtc's port is the test's own (its own network namespace): nothing there, or a server of the
// test's that keeps a player waiting.

#include <QAudioOutput>
#include <QElapsedTimer>
#include <QLabel>
#include <QLoggingCategory>
#include <QMediaPlayer>
#include <QMutex>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>
#include <QVideoFrame>
#include <QVideoSink>

#include <cstring>

#include "Common/AppSettings.h"
#include "Common/SettingsKeys.h"
#include "Features/Live/LiveStreamView.h"
#include "Features/Live/PlayerWarnings.h"
#include "Runtime/FakePowerPolicy.h"
#include "Services/Go2rtcServerTrust.h"
#include "ScriptedWebRTC.h"
#include "support/TestHome.h"

namespace {

constexpr int kScale = 2; // the product's seconds are run twice as fast
constexpr int kFallbackMs = LiveStreamView::FallbackDelayMs / kScale;
// How long a case waits for what a limit brings about: far past every scaled limit.
constexpr int kDeadlineMs = 30000;

struct Screen
{
    explicit Screen(const QString& cameraId = QStringLiteral("porch"), bool watchHls = false,
        const std::function<void(LiveStreamView::Options&)>& adjust = {})
    {
        LiveStreamView::Options options;
        options.powerPolicy = &power.policy;
        options.fallbackDelayMs = kFallbackMs;
        options.stallLimitMs = LiveStreamView::StallLimitMs / kScale;
        options.engineStartLimitMs = LiveStreamView::EngineStartLimitMs / kScale;
        options.makeWebRTC = surfaces.factory();
        // No go2rtc here: the HLS players these cases look at fail at once, and stay.
        options.watchHls = watchHls;
        options.hlsRetryDelayMs = LiveStreamView::HlsRetryDelayMs / kScale;
        // No sound server here either: players get their sound output all the same (as where sound
        // plays), unless a case says otherwise.
        options.canPlaySound = [] { return true; };
        if (adjust)
            adjust(options);
        view = std::make_unique<LiveStreamView>(cameraId, true, false, options);
        availability = std::make_unique<QSignalSpy>(view.get(), &LiveStreamView::webRTCAvailabilityChanged);
        players = std::make_unique<QSignalSpy>(view.get(), &LiveStreamView::hlsPlayerReady);
        // What each player was given, read as it is handed out: a player that fails at once may be
        // released (its source cleared) before a case looks at it.
        QObject::connect(view.get(), &LiveStreamView::hlsPlayerReady,
            [this](QMediaPlayer* player) { sources.append(player->source().toString()); });
        view->resize(320, 180);
    }

    QList<bool> availabilities() const
    {
        QList<bool> values;
        for (const auto& call : *availability)
            values.append(call.at(0).toBool());
        return values;
    }

    FakePowerPolicy power;
    ScriptedWebRTCFactory surfaces;
    std::unique_ptr<LiveStreamView> view;
    std::unique_ptr<QSignalSpy> availability;
    std::unique_ptr<QSignalSpy> players;
    QStringList sources;
};

// What the view says about its HLS players (its category's debug lines included), for the cases
// that tell by it which limit released a player.
QMutex s_linesLock;
QStringList s_lines;
QtMessageHandler s_testHandler = nullptr;

void keepLine(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (context.category
        && (qstrcmp(context.category, "ostrel.livestream") == 0
            || qstrcmp(context.category, "qt.multimedia.player") == 0)) {
        const QMutexLocker locker(&s_linesLock);
        s_lines.append(message);
    }
    s_testHandler(type, context, message);
}

bool said(const QString& part)
{
    const QMutexLocker locker(&s_linesLock);
    return std::any_of(s_lines.cbegin(), s_lines.cend(), [&](const QString& line) { return line.contains(part); });
}

// On go2rtc's port: every request gets the head of an answer whose body comes a byte a second and
// never ends, so the player waits, with no picture and no error, far longer than these cases last.
class EndlessAnswerServer final : public QObject
{
public:
    EndlessAnswerServer()
    {
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = m_server.nextPendingConnection()) {
                m_sockets.append(socket);
                connect(socket, &QTcpSocket::readyRead, socket, [socket] {
                    if (socket->property("answered").toBool())
                        return;
                    socket->readAll();
                    socket->setProperty("answered", true);
                    socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/vnd.apple.mpegurl\r\n"
                                  "Content-Length: 1000000\r\n\r\n");
                });
            }
        });
        m_tick.setInterval(1000);
        connect(&m_tick, &QTimer::timeout, this, [this] {
            for (const QPointer<QTcpSocket>& socket : std::as_const(m_sockets)) {
                if (socket && socket->property("answered").toBool())
                    socket->write("\n");
            }
        });
        m_tick.start();
    }

    bool listen() { return m_server.listen(QHostAddress::LocalHost, 1984); }
    int connections() const { return int(m_sockets.size()); }

private:
    QTcpServer m_server;
    QTimer m_tick;
    QList<QPointer<QTcpSocket>> m_sockets;
};

// A small grey frame, as a player would hand its sink.
QVideoFrame greyFrame()
{
    QVideoFrame frame(QVideoFrameFormat(QSize(32, 18), QVideoFrameFormat::Format_YUV420P));
    if (frame.map(QVideoFrame::WriteOnly)) {
        for (int plane = 0; plane < frame.planeCount(); ++plane)
            std::memset(frame.bits(plane), 128, size_t(frame.mappedBytes(plane)));
        frame.unmap();
    }
    return frame;
}

} // namespace

class TestLiveStreamView : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QLoggingCategory::setFilterRules(QStringLiteral("ostrel.livestream.debug=true"));
        s_testHandler = qInstallMessageHandler(keepLine);
    }
    void init()
    {
        AppSettings::create()->clear();
        const QMutexLocker locker(&s_linesLock);
        s_lines.clear();
    }

    void timeline_data();
    void timeline();
    void noOfferFallsBackAfterTheEnginesLimit();
    void lockedAtAppearanceWaitsForTheUnlock();
    void lockWithTheSwitchOffChangesNothing();
    void lockInHlsPausesAndResumesTheSamePlayer();
    void cameraChangeInHlsReleasesThePlayerAndTriesWebRTC();
    void muteAndTalkReachTheCurrentCarrier_data();
    void muteAndTalkReachTheCurrentCarrier();
    void serverNotVouchedForGetsNoPlayer();
    void droppedBuffersAreToldOncePerPlayer();
    void hlsTriesWaitLongerEachTime();
    void hlsCausesAreToldOnceWhileTheTriesGoOn();
    void hlsIsTriedAgainUntilTheViewGoes_data();
    void hlsIsTriedAgainUntilTheViewGoes();
    void hlsWatchLimits_data();
    void hlsWatchLimits();

private:
    TestHome m_home;
};

void TestLiveStreamView::timeline_data()
{
    // Whether the surface's offer comes later (the web engine starting) and its reports at times in
    // the product's milliseconds ("3000 playing", "500 failed", "4000 advance" for more decoded
    // frames, "6000 offer" for the page loaded and its offer sent); what the view
    // is in at the end, the availability reports, and how many HLS players it made.
    QTest::addColumn<bool>("offerLater");
    QTest::addColumn<QStringList>("reports");
    QTest::addColumn<QString>("finalMode");
    QTest::addColumn<QList<bool>>("availability");
    QTest::addColumn<int>("players");

    QTest::newRow("plays after 3 s, its picture advancing")
        << false << QStringList { QStringLiteral("3000 playing"), QStringLiteral("4000 advance"), QStringLiteral("6000 advance"),
               QStringLiteral("8000 advance") }
        << QStringLiteral("webrtc") << QList<bool> { true } << 0;
    QTest::newRow("picture stops advancing: HLS 5 s later")
        << false << QStringList { QStringLiteral("1000 playing"), QStringLiteral("2000 advance") } << QStringLiteral("hls")
        << QList<bool> { true, false } << 1;
    QTest::newRow("plays but never advances")
        << false << QStringList { QStringLiteral("1000 playing") } << QStringLiteral("hls") << QList<bool> { true, false } << 1;
    QTest::newRow("nothing plays") << false << QStringList {} << QStringLiteral("hls") << QList<bool> { false } << 1;
    QTest::newRow("HTTP 404 after 0.5 s")
        << false << QStringList { QStringLiteral("500 failed") } << QStringLiteral("hls") << QList<bool> { false } << 1;
    QTest::newRow("second failure after the switch")
        << false << QStringList { QStringLiteral("500 failed"), QStringLiteral("800 failed") } << QStringLiteral("hls")
        << QList<bool> { false } << 1;
    QTest::newRow("page timeout at 2.8 s before the 4.5 s")
        << false << QStringList { QStringLiteral("2800 failed") } << QStringLiteral("hls") << QList<bool> { false } << 1;
    QTest::newRow("playing after the fall-back changes nothing")
        << false << QStringList { QStringLiteral("5000 playing") } << QStringLiteral("hls") << QList<bool> { false } << 1;

    // The web engine's start is not counted in the WebRTC deadline: that runs from the page's offer.
    QTest::newRow("engine starts in 6 s, plays 3 s later")
        << true << QStringList { QStringLiteral("6000 offer"), QStringLiteral("9000 playing"), QStringLiteral("10000 advance") }
        << QStringLiteral("webrtc") << QList<bool> { true } << 0;
    QTest::newRow("engine starts in 6 s, nothing plays: HLS 4.5 s later")
        << true << QStringList { QStringLiteral("6000 offer") } << QStringLiteral("hls") << QList<bool> { false } << 1;
    QTest::newRow("failure while the engine starts: HLS at once")
        << true << QStringList { QStringLiteral("3000 failed") } << QStringLiteral("hls") << QList<bool> { false } << 1;
}

void TestLiveStreamView::timeline()
{
    QFETCH(bool, offerLater);
    QFETCH(QStringList, reports);
    QFETCH(QString, finalMode);
    QFETCH(QList<bool>, availability);
    QFETCH(int, players);

    Screen screen;
    screen.surfaces.offerLater = offerLater;
    screen.view->show();
    QVERIFY(screen.surfaces.current());
    QCOMPARE(screen.view->mode(), LiveStreamView::Mode::webrtc);
    QCOMPARE(screen.view->isWaitingForOffer(), offerLater);
    QPointer<ScriptedWebRTC> first = screen.surfaces.current();
    int end = 2 * kFallbackMs;
    for (const QString& report : reports) {
        const int at = report.section(QLatin1Char(' '), 0, 0).toInt() / kScale;
        const QString what = report.section(QLatin1Char(' '), 1);
        // Past the last report's effect (an offer: its deadline), short of a stall.
        end = std::max(end, at + (what == QLatin1String("offer") ? kFallbackMs + 1000 : 1000));
        QTimer::singleShot(at, first, [first, what] {
            if (what == QLatin1String("offer"))
                first->reportOffer();
            else if (what == QLatin1String("playing"))
                emit first->playing();
            else if (what == QLatin1String("advance"))
                emit first->videoAdvanced(25);
            else
                emit first->failed(QStringLiteral("HTTP 404"));
        });
    }
    QTest::qWait(end);

    QCOMPARE(
        screen.view->mode() == LiveStreamView::Mode::hls ? QStringLiteral("hls") : QStringLiteral("webrtc"), finalMode);
    QCOMPARE(screen.availabilities(), availability);
    QCOMPARE(screen.players->count(), players);
    QVERIFY(!screen.view->isFallbackPending());
    if (finalMode == QLatin1String("hls")) {
        // Leaving WebRTC ends the page (and with it talk-back).
        QVERIFY(!first || first->dismantled);
        QVERIFY(!screen.view->webRTCSurface());
        QCOMPARE(screen.view->hlsPlayer()->source().toString(),
            QStringLiteral("http://127.0.0.1:1984/api/stream.m3u8?src=porch&mp4="));
    }
}

void TestLiveStreamView::noOfferFallsBackAfterTheEnginesLimit()
{
    // The engine never gets its page to make an offer: HLS once its own limit has passed, not at
    // 4.5 s, and the reason is said.
    QTest::ignoreMessage(QtWarningMsg,
        QRegularExpression(QStringLiteral("^the web engine has not started the live page within \\d+ s; the live player uses HLS$")));
    Screen screen;
    screen.surfaces.offerLater = true;
    QElapsedTimer clock;
    clock.start();
    screen.view->show();
    QVERIFY(screen.view->isWaitingForOffer());
    QTest::qWait(2 * kFallbackMs);
    QCOMPARE(screen.view->mode(), LiveStreamView::Mode::webrtc);
    QTRY_COMPARE_WITH_TIMEOUT(screen.view->mode(), LiveStreamView::Mode::hls, kDeadlineMs);
    // A coarse timer may fire up to 5 % early.
    QVERIFY2(clock.elapsed() >= LiveStreamView::EngineStartLimitMs / kScale * 95 / 100 - 5,
        qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(screen.availabilities(), QList<bool> { false });
    QCOMPARE(screen.players->count(), 1);
}

void TestLiveStreamView::lockedAtAppearanceWaitsForTheUnlock()
{
    Screen screen;
    screen.power.lock->announce(true);
    QTRY_VERIFY(screen.power.policy.isScreenLocked());
    screen.view->show();
    QVERIFY(screen.view->isPaused());
    QVERIFY(!screen.view->webRTCSurface());
    QVERIFY(!screen.view->isFallbackPending());
    QTest::qWait(2 * kFallbackMs);
    QCOMPARE(screen.view->mode(), LiveStreamView::Mode::webrtc);
    QCOMPARE(screen.players->count(), 0);

    QElapsedTimer sinceUnlock;
    screen.power.lock->announce(false);
    sinceUnlock.start();
    QTRY_VERIFY(!screen.view->isPaused());
    QVERIFY(screen.view->webRTCSurface());
    QVERIFY(screen.view->isFallbackPending());
    QTRY_COMPARE_WITH_TIMEOUT(screen.view->mode(), LiveStreamView::Mode::hls, kDeadlineMs);
    QVERIFY2(sinceUnlock.elapsed() >= kFallbackMs * 95 / 100 - 5, qPrintable(QString::number(sinceUnlock.elapsed())));
}

void TestLiveStreamView::lockWithTheSwitchOffChangesNothing()
{
    AppSettings::create()->setValue(SettingsKeys::PauseOnLockEnabled, false);
    Screen screen;
    screen.view->show();
    ScriptedWebRTC* surface = screen.surfaces.current();
    screen.power.lock->announce(true);
    QTRY_VERIFY(screen.power.policy.isScreenLocked());
    QVERIFY(!screen.view->isPaused());
    QCOMPARE(screen.view->webRTCSurface(), surface);
    QVERIFY(screen.view->isFallbackPending());
}

void TestLiveStreamView::lockInHlsPausesAndResumesTheSamePlayer()
{
    Screen screen;
    screen.view->show();
    emit screen.surfaces.current()->failed(QStringLiteral("HTTP 500"));
    QMediaPlayer* player = screen.view->hlsPlayer();
    QVERIFY(player);
    screen.power.lock->announce(true);
    QTRY_VERIFY(screen.view->isPaused());
    QCOMPARE(player->playbackState(), QMediaPlayer::PausedState);
    screen.power.lock->announce(false);
    QTRY_VERIFY(!screen.view->isPaused());
    QCOMPARE(screen.view->hlsPlayer(), player);
    QCOMPARE(player->playbackState(), QMediaPlayer::PlayingState);
    QCOMPARE(screen.players->count(), 1);
    QVERIFY(!screen.view->webRTCSurface());
}

void TestLiveStreamView::cameraChangeInHlsReleasesThePlayerAndTriesWebRTC()
{
    Screen screen;
    screen.view->show();
    emit screen.surfaces.current()->failed(QStringLiteral("HTTP 404"));
    QPointer<QMediaPlayer> player = screen.view->hlsPlayer();
    QVERIFY(player);
    screen.view->setCameraId(QStringLiteral("garden"));
    QVERIFY(!screen.view->hlsPlayer());
    QTRY_VERIFY(!player); // released
    QCOMPARE(screen.view->mode(), LiveStreamView::Mode::webrtc);
    QCOMPARE(screen.availabilities(), (QList<bool> { false, true }));
    QVERIFY(screen.surfaces.current());
    QCOMPARE(screen.surfaces.current()->cameraId, QStringLiteral("garden"));
    QVERIFY(screen.view->isFallbackPending());
    QTRY_COMPARE_WITH_TIMEOUT(screen.view->mode(), LiveStreamView::Mode::hls, kDeadlineMs);
    QCOMPARE(screen.view->hlsPlayer()->source().toString(),
        QStringLiteral("http://127.0.0.1:1984/api/stream.m3u8?src=garden&mp4="));
}

void TestLiveStreamView::muteAndTalkReachTheCurrentCarrier_data()
{
    // Whether sound can play here (a sound server or card): without, the HLS player has no sound
    // output at all, whose errors would fill the terminal at every player.
    QTest::addColumn<bool>("sound");
    QTest::newRow("sound can play") << true;
    QTest::newRow("no sound server or card") << false;
}

void TestLiveStreamView::muteAndTalkReachTheCurrentCarrier()
{
    QFETCH(bool, sound);
    Screen screen(QStringLiteral("porch"), false, [sound](LiveStreamView::Options& options) {
        options.canPlaySound = [sound] { return sound; };
    });
    screen.view->show();
    ScriptedWebRTC* surface = screen.surfaces.current();
    QVERIFY(surface->muted);
    screen.view->setMuted(false);
    screen.view->setTalking(true);
    QVERIFY(!surface->muted);
    QCOMPARE(surface->talkRequests, QList<bool> { true });

    QSignalSpy talkErrors(screen.view.get(), &LiveStreamView::talkError);
    emit surface->talkError(QStringLiteral("Microfone indisponível"));
    QCOMPARE(talkErrors.count(), 1);

    emit surface->failed(QStringLiteral("Timeout WebRTC"));
    QMediaPlayer* player = screen.view->hlsPlayer();
    QVERIFY(player);
    if (!sound) {
        QVERIFY(!player->audioOutput());
        screen.view->setMuted(true); // kept for the next player
        QVERIFY(screen.view->isMuted());
        return;
    }
    QVERIFY(!player->audioOutput()->isMuted()); // made with the current wish
    screen.view->setMuted(true);
    QVERIFY(player->audioOutput()->isMuted());
    screen.view->setMuted(false);
    QVERIFY(!player->audioOutput()->isMuted());
}

void TestLiveStreamView::serverNotVouchedForGetsNoPlayer()
{
    // The supervisor found something else on go2rtc's port: neither the WebRTC page (which posts
    // its offer there) nor the HLS player (which reads from there) is made.
    Go2rtcServerTrust::arm();
    Go2rtcServerTrust::setTrusted(false);
    Screen screen;
    screen.view->show();
    QVERIFY(!screen.view->webRTCSurface());
    QTRY_COMPARE_WITH_TIMEOUT(screen.view->mode(), LiveStreamView::Mode::hls, kDeadlineMs);
    QVERIFY(!screen.view->hlsPlayer());
    QCOMPARE(screen.players->count(), 0);
    QVERIFY(!screen.surfaces.current());
    Go2rtcServerTrust::setTrusted(true);
}

void TestLiveStreamView::droppedBuffersAreToldOncePerPlayer()
{
    // A busy machine shows the picture late, and GStreamer says so every few seconds while it
    // lasts: the terminal hears it once per player. Other warnings pass as they come.
    const QLoggingCategory multimedia("qt.multimedia.player");
    const auto dropped = [] {
        const QMutexLocker locker(&s_linesLock);
        return int(std::count_if(s_lines.cbegin(), s_lines.cend(),
            [](const QString& line) { return line.contains(QStringLiteral("A lot of buffers are being dropped")); }));
    };
    const auto playLate = [&multimedia] {
        for (int i = 0; i < 3; ++i)
            qCWarning(multimedia) << "Warning:" << QStringLiteral("A lot of buffers are being dropped.");
        qCWarning(multimedia) << "Warning:" << QStringLiteral("Another thing");
    };
    Go2rtcServerTrust::arm();
    Go2rtcServerTrust::setTrusted(true);
    // Players of the cases before, released but not yet deleted, would still have their turns.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    Screen first;
    first.view->show();
    emit first.surfaces.current()->failed(QStringLiteral("Timeout WebRTC"));
    QCOMPARE(first.players->count(), 1);
    playLate();
    QCOMPARE(dropped(), 1);
    playLate();
    QCOMPARE(dropped(), 1);

    // A player that came and went without a word (a recording opened and closed) leaves no turn
    // behind for the one still playing.
    {
        QMediaPlayer timeline;
        PlayerWarnings::playerMade(&timeline);
    }
    playLate();
    QCOMPARE(dropped(), 1);

    // Two new players at once: each is heard once, the second as well as the first.
    Screen second(QStringLiteral("garage"));
    Screen third(QStringLiteral("yard"));
    for (Screen* screen : { &second, &third }) {
        screen->view->show();
        emit screen->surfaces.current()->failed(QStringLiteral("Timeout WebRTC"));
        QCOMPARE(screen->players->count(), 1);
    }
    playLate();
    QCOMPARE(dropped(), 3);
    playLate();
    QCOMPARE(dropped(), 3);
    QVERIFY(said(QStringLiteral("Another thing")));
    const QMutexLocker locker(&s_linesLock);
    QCOMPARE(s_lines.filter(QStringLiteral("Another thing")).size(), 5);
}

// Nothing answers on go2rtc's port: every HLS player fails at once, and the next one comes after a
// pause that doubles from 1 s up to 5 s (1, 2, 4, 5, 5 s). Timers are never early (bar a coarse
// timer's 5 %), so each pause is checked from below between one player and the next; the pauses
// the view chose (its account of each failed try) show the cap, whatever a busy machine adds.
void TestLiveStreamView::hlsTriesWaitLongerEachTime()
{
    Go2rtcServerTrust::arm();
    Go2rtcServerTrust::setTrusted(true);
    Screen screen(QStringLiteral("porch"), true, [](LiveStreamView::Options& options) {
        options.hlsRetryDelayMs = LiveStreamView::HlsRetryDelayMs; // the product's own pauses
    });
    QList<qint64> madeAt;
    QElapsedTimer clock;
    clock.start();
    connect(screen.view.get(), &LiveStreamView::hlsPlayerReady, this, [&] { madeAt.append(clock.elapsed()); });
    screen.view->show();
    emit screen.surfaces.current()->failed(QStringLiteral("HTTP 404"));
    QCOMPARE(screen.view->mode(), LiveStreamView::Mode::hls);
    auto* text = screen.view->findChild<QLabel*>(QStringLiteral("reconnectingText"));
    QVERIFY(text);

    const QList<int> pauses { 1000, 2000, 4000, 5000, 5000 };
    QTRY_VERIFY_WITH_TIMEOUT(madeAt.size() > pauses.size(), 90000);
    QVERIFY(text->isVisible());
    for (int i = 0; i < pauses.size(); ++i) {
        const qint64 gap = madeAt.at(i + 1) - madeAt.at(i);
        QVERIFY2(gap >= pauses.at(i) * 95 / 100 - 5, qPrintable(QStringLiteral("pause %1: %2 ms").arg(i + 1).arg(gap)));
    }
    QVERIFY(said(QStringLiteral("camera porch: the HLS picture is lost")));
    for (int i = 1; i < pauses.size(); ++i) {
        const QString chosen = QStringLiteral("HLS try %1 failed").arg(i + 1);
        const QString next = QStringLiteral("next in %1 ms").arg(pauses.at(i));
        const QMutexLocker locker(&s_linesLock);
        QVERIFY2(std::any_of(s_lines.cbegin(), s_lines.cend(),
                     [&](const QString& line) { return line.contains(chosen) && line.endsWith(next); }),
            qPrintable(chosen + QStringLiteral(": not ") + next));
    }
}

// go2rtc stays down while the view retries every few seconds: the terminal hears each cause once
// (an hour would otherwise bring hundreds of lines per player), and tells a port that another
// program holds from one where nothing answers.
void TestLiveStreamView::hlsCausesAreToldOnceWhileTheTriesGoOn()
{
    Go2rtcServerTrust::arm();
    Go2rtcServerTrust::setTrusted(false);
    const auto count = [](const QString& part) {
        const QMutexLocker locker(&s_linesLock);
        return int(s_lines.filter(part).size());
    };
    // Every try, as the debug lines (turned on here) account for them.
    const auto tries = [] {
        static const QRegularExpression debugLine(QStringLiteral("^camera porch: HLS try \\d+ failed .*; next in \\d+ ms$"));
        const QMutexLocker locker(&s_linesLock);
        return int(s_lines.filter(debugLine).size());
    };
    const QString notRunning = QStringLiteral("(the streaming server is not running); trying again every few seconds");
    const QString heldByAnother
        = QStringLiteral("(another program holds the streaming server's port); trying again every few seconds");
    Screen screen(QStringLiteral("porch"), true);
    screen.view->show();
    QTRY_VERIFY_WITH_TIMEOUT(tries() >= 4, kDeadlineMs);
    QCOMPARE(count(notRunning), 1);
    QCOMPARE(count(QStringLiteral("camera porch: the HLS picture is lost")), 1);

    // Another program takes the port: said once, however many tries meet it.
    QTcpServer other;
    QVERIFY2(other.listen(QHostAddress::LocalHost, 1984), qPrintable(other.errorString()));
    const int before = tries();
    QTRY_VERIFY_WITH_TIMEOUT(tries() >= before + 4, kDeadlineMs);
    QCOMPARE(count(heldByAnother), 1);
    QCOMPARE(count(notRunning), 1);
    QCOMPARE(screen.players->count(), 0);
}

void TestLiveStreamView::hlsIsTriedAgainUntilTheViewGoes_data()
{
    // What ends the tries, and whether nothing at all happens while it lasts (a camera change
    // starts over with WebRTC, whose deadline makes a player for the new camera).
    QTest::addColumn<QString>("event");
    QTest::addColumn<bool>("quietMeanwhile");
    QTest::newRow("the view is hidden, then shown") << QStringLiteral("hide") << true;
    QTest::newRow("the screen locks, then unlocks") << QStringLiteral("lock") << true;
    QTest::newRow("another camera") << QStringLiteral("camera") << false;
}

// go2rtc being restarted (its port not vouched for) when HLS is due: the area says it reconnects,
// a new try is due after a pause, and once the server is vouched for again players are made (and
// fail: nothing serves HLS here). Hiding the view, a pause on lock or a camera change ends the
// tries; showing it again, unlocking, or the new camera's own fall-back start them anew.
void TestLiveStreamView::hlsIsTriedAgainUntilTheViewGoes()
{
    QFETCH(QString, event);
    QFETCH(bool, quietMeanwhile);
    Go2rtcServerTrust::arm();
    Go2rtcServerTrust::setTrusted(false);
    Screen screen(QStringLiteral("porch"), true);
    screen.view->show();
    QTRY_COMPARE_WITH_TIMEOUT(screen.view->mode(), LiveStreamView::Mode::hls, kDeadlineMs);
    QTRY_VERIFY(screen.view->isReconnecting());
    QVERIFY(screen.view->isHlsRetryPending());
    auto* text = screen.view->findChild<QLabel*>(QStringLiteral("reconnectingText"));
    QVERIFY(text);
    QTRY_VERIFY(text->isVisible());
    QCOMPARE(text->text(), QStringLiteral("Reconectando…"));
    QCOMPARE(screen.players->count(), 0);
    // The terminal is told what is wrong: the program's server is not running.
    QTRY_VERIFY(said(QStringLiteral("camera porch: the HLS picture is lost (the streaming server is not running)")));

    Go2rtcServerTrust::setTrusted(true);
    QTRY_VERIFY_WITH_TIMEOUT(screen.players->count() >= 2, kDeadlineMs);
    QTRY_VERIFY_WITH_TIMEOUT(screen.view->isHlsRetryPending(), kDeadlineMs);
    QVERIFY(text->isVisible());

    if (event == QLatin1String("hide")) {
        screen.view->hide();
        QVERIFY(!screen.view->hlsPlayer());
    } else if (event == QLatin1String("lock")) {
        screen.power.lock->announce(true);
        QTRY_VERIFY(screen.view->isPaused());
    } else {
        screen.view->setCameraId(QStringLiteral("garden"));
        QVERIFY(!screen.view->hlsPlayer());
        QCOMPARE(screen.view->mode(), LiveStreamView::Mode::webrtc);
        QVERIFY(!screen.view->isReconnecting());
    }
    QVERIFY(!screen.view->isHlsRetryPending());
    const int made = screen.players->count();
    if (quietMeanwhile) {
        // Longer than the longest pause between tries, three times over.
        QTest::qWait(3 * 5 * LiveStreamView::HlsRetryDelayMs / kScale);
        QCOMPARE(screen.players->count(), made);
        QVERIFY(!screen.view->isHlsRetryPending());
    }

    if (event == QLatin1String("hide"))
        screen.view->show();
    else if (event == QLatin1String("lock"))
        screen.power.lock->announce(false);
    QTRY_VERIFY_WITH_TIMEOUT(screen.players->count() > made, kDeadlineMs);
    QCOMPARE(screen.sources.size(), screen.players->count());
    QCOMPARE(screen.sources.last(),
        QStringLiteral("http://127.0.0.1:1984/api/stream.m3u8?src=%1&mp4=")
            .arg(event == QLatin1String("camera") ? QStringLiteral("garden") : QStringLiteral("porch")));
    // And the tries go on from there.
    QTRY_VERIFY_WITH_TIMEOUT(screen.players->count() > made + 1, kDeadlineMs);
}

void TestLiveStreamView::hlsWatchLimits_data()
{
    // Frames the player shows before they stop (none: it never shows its first picture); the limit
    // that then releases it, in whole seconds (the view says them so). The three limits are set
    // apart: a first picture 6 s, a new one 4 s, and 1 s before a still picture is said to be one.
    QTest::addColumn<int>("frames");
    QTest::addColumn<int>("releasedAfterS");
    QTest::newRow("no first picture: the first picture limit") << 0 << 6;
    QTest::newRow("the picture stands still: told, then the stall limit") << 10 << 4;
}

// A player that waits for ever without an error (the test's server never finishes its answer) is
// released by the view's own watch, and a picture that stops is said to be lost well before that.
void TestLiveStreamView::hlsWatchLimits()
{
    QFETCH(int, frames);
    QFETCH(int, releasedAfterS);
    Go2rtcServerTrust::arm();
    Go2rtcServerTrust::setTrusted(true);
    EndlessAnswerServer server;
    QVERIFY(server.listen());
    Screen screen(QStringLiteral("porch"), true, [](LiveStreamView::Options& options) {
        options.hlsFirstPictureLimitMs = 6000;
        options.hlsStallLimitMs = 4000;
        options.hlsStillPictureLimitMs = 1000;
    });
    screen.view->show();
    emit screen.surfaces.current()->failed(QStringLiteral("HTTP 404"));
    QPointer<QMediaPlayer> player = screen.view->hlsPlayer();
    QVERIFY(player);
    QTRY_VERIFY_WITH_TIMEOUT(server.connections() >= 1, kDeadlineMs);
    auto* text = screen.view->findChild<QLabel*>(QStringLiteral("reconnectingText"));
    QVERIFY(text);

    if (frames == 0) {
        // Without a picture nothing stands still: the view waits for the first one.
        QTest::qWait(2000);
        QVERIFY(player);
        QCOMPARE(screen.view->hlsPlayer(), player.data());
        QVERIFY(!screen.view->isReconnecting());
    } else {
        for (int i = 0; i < frames; ++i) {
            screen.view->videoSink()->setVideoFrame(greyFrame());
            QTest::qWait(40);
        }
        QCOMPARE(screen.view->hlsPlayer(), player.data());
        QVERIFY(!text->isVisible());
        // No new picture: the person is told while the same player still has its chance.
        QTRY_VERIFY_WITH_TIMEOUT(screen.view->isReconnecting(), kDeadlineMs);
        QVERIFY(player);
        QCOMPARE(screen.view->hlsPlayer(), player.data());
        QVERIFY(text->isVisible());
        QVERIFY(said(QStringLiteral("camera porch: the HLS picture has stood still for 1 s; reconnecting")));
        // A picture again: the words go.
        screen.view->videoSink()->setVideoFrame(greyFrame());
        QTRY_VERIFY_WITH_TIMEOUT(!screen.view->isReconnecting(), kDeadlineMs);
        QVERIFY(!text->isVisible());
        QTRY_VERIFY_WITH_TIMEOUT(screen.view->isReconnecting(), kDeadlineMs);
    }
    // Released by the watch, with the limit it says; a new player follows.
    const QString reason = QStringLiteral("(no picture for %1 s)").arg(releasedAfterS);
    QTRY_VERIFY_WITH_TIMEOUT(said(reason), kDeadlineMs);
    QVERIFY(!said(QStringLiteral("(no picture for %1 s)").arg(frames == 0 ? 4 : 6)));
    QTRY_VERIFY(!player);
    QVERIFY(screen.view->isReconnecting());
    QTRY_VERIFY_WITH_TIMEOUT(screen.players->count() >= 2, kDeadlineMs);
}

QTEST_MAIN(TestLiveStreamView)
#include "tst_livestreamview.moc"
