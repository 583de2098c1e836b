// The live stream view's choice between WebRTC and HLS over time, with a scripted WebRTC surface
// and the view's time limits halved (2.25 s for 4.5 s): a busy machine may hold an event back a few
// hundred milliseconds, and no report of a case lies that close to a limit.

#include <QAudioOutput>
#include <QLabel>
#include <QMediaPlayer>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include "Common/AppSettings.h"
#include "Common/SettingsKeys.h"
#include "Features/Live/LiveStreamView.h"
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
};

} // namespace

class TestLiveStreamView : public QObject
{
    Q_OBJECT

private slots:
    void init() { AppSettings::create()->clear(); }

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
    void hlsIsTriedAgainUntilTheViewGoes();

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

// go2rtc being restarted (its port not vouched for) when HLS is due: the area says it reconnects,
// a new try is due after a pause, and once the server is vouched for again a player is made.
// Hiding the view ends the tries.
void TestLiveStreamView::hlsIsTriedAgainUntilTheViewGoes()
{
    Go2rtcServerTrust::arm();
    Go2rtcServerTrust::setTrusted(false);
    Screen screen(QStringLiteral("porch"), true);
    screen.view->show();
    QTRY_COMPARE_WITH_TIMEOUT(screen.view->mode(), LiveStreamView::Mode::hls, kDeadlineMs);
    QVERIFY(screen.view->isReconnecting());
    QVERIFY(screen.view->isHlsRetryPending());
    auto* text = screen.view->findChild<QLabel*>(QStringLiteral("reconnectingText"));
    QVERIFY(text);
    QTRY_VERIFY(text->isVisible());
    QCOMPARE(text->text(), QStringLiteral("Reconectando…"));
    QCOMPARE(screen.players->count(), 0);

    Go2rtcServerTrust::setTrusted(true);
    QTRY_VERIFY_WITH_TIMEOUT(screen.players->count() >= 1, 10000);
    // Nothing serves HLS here: the player fails, and the text stays while tries go on.
    QTRY_VERIFY_WITH_TIMEOUT(screen.view->isHlsRetryPending(), 30000);
    QVERIFY(text->isVisible());

    screen.view->hide();
    QVERIFY(!screen.view->isHlsRetryPending());
    QVERIFY(!screen.view->hlsPlayer());
    const int made = screen.players->count();
    QTest::qWait(3 * LiveStreamView::HlsRetryDelayMs / kScale * 5);
    QCOMPARE(screen.players->count(), made);
}

QTEST_MAIN(TestLiveStreamView)
#include "tst_livestreamview.moc"
