// The player screen with a scripted WebRTC surface, the real snapshot and clip services on a
// private home (a local HTTP server in go2rtc's place, a fake ffmpeg) and flash messages timed
// five times faster (500 ms for 2.5 s).

#include <QAudioOutput>
#include <QDir>
#include <QMediaPlayer>
#include <QFile>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include "Common/AppSettings.h"
#include "Features/Live/LivePlayerView.h"
#include "Features/Live/PTZControlOverlay.h"
#include "Features/Live/RoundSymbolButton.h"
#include "Runtime/FakeFfmpeg.h"
#include "Runtime/FakePowerPolicy.h"
#include "ScriptedWebRTC.h"
#include "Services/ClipService.h"
#include "Services/MediaServiceHome.h"
#include "Services/SnapshotService.h"
#include "support/Screenshots.h"
#include "UI/NotchTheme.h"

namespace {

// Clicks and holds the player's buttons, makes the scripted surface report failures, and reads the
// outcome from the player's state, its message line, the stored media and the recorded callbacks.
// Each test gets a fresh home, services and surface factory from init(), then builds its view with
// makePlayer(), which hands the view plain pointers to them. The player is a local of the test, so
// it is gone before cleanup() releases the services it points to. Snapshots and clips finish
// later, so those tests wait for the busy state to end or for the file to be listed.
constexpr int kFlashMs = LivePlayerView::FlashMs / 5;

CameraConfig porch(bool ptz = false)
{
    CameraConfig camera;
    camera.id = QStringLiteral("porch");
    camera.name = QStringLiteral("Varanda");
    camera.location = QStringLiteral("Entrada");
    camera.supportsPTZ = ptz;
    return camera;
}

// The body opens with JPEG's start bytes and goes on as plain text: enough to look like a JPEG,
// with no picture to decode.
QByteArray jpegAnswer()
{
    return FixedHttpServer::response(200, QByteArray("\xFF\xD8\xFF\xE0 not much of a picture", 27), "image/jpeg");
}

} // namespace

// Qt Test runs the private slots as tests, with init() and cleanup() around each one and around
// each data row. makePlayer() sits in the plain private section so that it is not taken for a
// test.
class TestLivePlayerView : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void flashTiming_data();
    void flashTiming();
    void opensMutedAndOneClickUnmutes();
    void ptzPadOnlyForPtzCameras();
    void holdToTalk();
    void fallbackWhileHeldEndsTalkAndPressFlashes();
    void talkErrorEndsTalkAndFlashes();
    void snapshotIsBusyThenSaved();
    void snapshotFailureShowsTheServiceText();
    void clipFlashesAndIsSaved();
    void closingDuringAClipStoresItAndShowsNothing();
    void pinHandsTheCameraOverAndCloses();
    void look();
    void outsideTextsArePlainText();

private:
    std::unique_ptr<LivePlayerView> makePlayer(const CameraConfig& camera = porch());

    MediaServiceHome m_env;
    std::unique_ptr<FakePowerPolicy> m_power;
    std::unique_ptr<SnapshotService> m_snapshots;
    std::unique_ptr<ClipService> m_clips;
    ScriptedWebRTCFactory m_surfaces;
    // Counts calls of the close callback. The callback does nothing else, so the view is still
    // there to be examined after a close.
    int m_closes = 0;
    QList<CameraConfig> m_pinned;
};

void TestLivePlayerView::init()
{
    // open() reports failure as a text; an empty one means the home is ready.
    const QString failure = m_env.open();
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    // Settings stored by an earlier test must not decide how this one's player starts.
    AppSettings::create()->clear();
    m_env.server->setAnswer(jpegAnswer());
    QVERIFY(!m_env.home->installBinary(QStringLiteral("ffmpeg"), fakeFfmpegScript()).isEmpty());
    // The fake ffmpeg is a child process and inherits the environment, so both values must be set
    // before a clip starts. cleanup() removes them again.
    qputenv("FAKE_FFMPEG_SIZE", "4096");
    qputenv("FAKE_FFMPEG_SLEEP", "1");
    m_power = std::make_unique<FakePowerPolicy>();
    m_snapshots = std::make_unique<SnapshotService>(m_env.client(), m_env.media());
    m_clips = std::make_unique<ClipService>(m_env.client(), m_env.media());
    // A new factory forgets the surfaces of the test before, so current() can only be one made by
    // this test's player.
    m_surfaces = {};
    m_closes = 0;
    m_pinned.clear();
}

void TestLivePlayerView::cleanup()
{
    qunsetenv("FAKE_FFMPEG_SIZE");
    qunsetenv("FAKE_FFMPEG_SLEEP");
    // The services were built on the home's client and media store, so they go before the home
    // closes.
    m_clips.reset();
    m_snapshots.reset();
    m_power.reset();
    m_env.close();
}

// Returns a player that is already shown, since the tests check the visibility of its children.
// The caller owns it and must let it go before cleanup().
std::unique_ptr<LivePlayerView> TestLivePlayerView::makePlayer(const CameraConfig& camera)
{
    LivePlayerView::Services services;
    services.snapshots = m_snapshots.get();
    services.clips = m_clips.get();
    services.stream.powerPolicy = &m_power->policy;
    services.stream.makeWebRTC = m_surfaces.factory();
    // No sound server here: the HLS player gets its sound output all the same, as where sound plays.
    services.stream.canPlaySound = [] { return true; };
    services.pin = [this](const CameraConfig& pinned) { m_pinned.append(pinned); };
    services.flashMs = kFlashMs;
    auto player = std::make_unique<LivePlayerView>(
        camera, [this] { ++m_closes; }, services);
    player->resize(880, 480);
    player->show();
    return player;
}

void TestLivePlayerView::flashTiming_data()
{
    // Flashes at times in the product's milliseconds ("0 A"), those LivePlayerView::FlashMs counts
    // (a message shows for 2500 of them), which this test's player runs five times faster; when the
    // message line clears, in the same unit, and the text it showed last. Timers fire late under
    // load, never early: the clearing time is checked from below exactly and from above with a
    // margin smaller than the gap to the wrong answer.
    QTest::addColumn<QStringList>("flashes");
    QTest::addColumn<int>("clearsAt");
    QTest::addColumn<QString>("last");
    QTest::newRow("one message lasts 2.5 s") << QStringList { QStringLiteral("0 A") } << 2500 << QStringLiteral("A");
    // A's time ends at 2500 while B is showing, and must not take B away: B came at 1000 and stays
    // until 3500.
    QTest::newRow("a newer message keeps its own 2.5 s")
        << QStringList { QStringLiteral("0 A"), QStringLiteral("1000 B") } << 3500 << QStringLiteral("B");
    // The repeat at 1000 does not extend the message: it goes at 2500, not 3500.
    QTest::newRow("the same text twice goes with the first")
        << QStringList { QStringLiteral("0 A"), QStringLiteral("1000 A") } << 2500 << QStringLiteral("A");
    // A is showing again when the time of its first flash ends at 2500, so it goes then, 1500
    // after its last flash.
    QTest::newRow("back to an older text goes with its first flash") << QStringList { QStringLiteral("0 A"),
        QStringLiteral("500 B"), QStringLiteral("1000 A") } << 2500 << QStringLiteral("A");
}

// Schedules the row's flashes, polls the message until it clears, and compares the time and the
// last text seen with the row.
void TestLivePlayerView::flashTiming()
{
    QFETCH(QStringList, flashes);
    QFETCH(int, clearsAt);
    QFETCH(QString, last);
    auto player = makePlayer();
    QElapsedTimer clock;
    clock.start();
    for (const QString& flash : flashes) {
        // Multiplied before dividing, because 500 / 2500 alone is 0 in whole numbers. "1000 B"
        // becomes 1000 * 500 / 2500 = 200 ms of real time.
        const int at = flash.section(QLatin1Char(' '), 0, 0).toInt() * kFlashMs / LivePlayerView::FlashMs;
        // With the player as context, a flash still due is dropped if the player goes first.
        QTimer::singleShot(
            at, player.get(), [p = player.get(), text = flash.section(QLatin1Char(' '), 1)] { p->flash(text); });
    }
    QString shown;
    // There is no message until the first timer fires; without this wait the loop below would end
    // at once.
    QTRY_VERIFY_WITH_TIMEOUT(player->message(), 1000);
    // The last text must be caught while it shows, as nothing is left to read once the line
    // clears. The 5 s bound ends the loop if it never does.
    while (player->message() && clock.elapsed() < 5000) {
        shown = *player->message();
        QTest::qWait(2);
    }
    // The reverse of the scaling above: 500 ms measured gives 2500, 700 ms gives 3500.
    const qint64 cleared = clock.elapsed() * LivePlayerView::FlashMs / kFlashMs; // in the product's milliseconds
    QVERIFY(!player->messageLabel()->isVisible());
    QCOMPARE(shown, last);
    QVERIFY2(cleared >= clearsAt, qPrintable(QString::number(cleared)));
    // 2500 + 900 = 3400 stays under the 3500 that a wrongly extended message would reach. The
    // margin is 180 ms of real time.
    QVERIFY2(cleared < clearsAt + 900, qPrintable(QString::number(cleared)));
}

void TestLivePlayerView::opensMutedAndOneClickUnmutes()
{
    auto player = makePlayer();
    RoundSymbolButton* mute = player->button(QStringLiteral("mute"));
    QCOMPARE(mute->symbol(), QStringLiteral("speaker.slash.fill"));
    QVERIFY(m_surfaces.current()->muted);
    QTest::mouseClick(mute, Qt::LeftButton);
    QCOMPARE(mute->symbol(), QStringLiteral("speaker.wave.2.fill"));
    QVERIFY(!player->isMuted());
    QVERIFY(!m_surfaces.current()->muted);
    // The HLS player made later follows the same wish.
    emit m_surfaces.current()->failed(QStringLiteral("HTTP 404"));
    // The player is made within the failed signal, so it can be read without waiting. It has an
    // audio output only because makePlayer() says sound can play.
    QVERIFY(!player->streamView()->hlsPlayer()->audioOutput()->isMuted());
}

void TestLivePlayerView::ptzPadOnlyForPtzCameras()
{
    auto plain = makePlayer(porch(false));
    QVERIFY(!plain->ptzOverlay());
    // Searching the children as well catches a pad that was built but not reported by
    // ptzOverlay().
    QVERIFY(!plain->findChild<PTZControlOverlay*>());
    auto ptz = makePlayer(porch(true));
    QVERIFY(ptz->ptzOverlay());
    QVERIFY(ptz->ptzOverlay()->isVisible());
}

void TestLivePlayerView::holdToTalk()
{
    auto player = makePlayer();
    RoundSymbolButton* talk = player->button(QStringLiteral("talk"));
    QCOMPARE(talk->toolTip(), LivePlayerView::TalkAvailableTip);
    QTest::mousePress(talk, Qt::LeftButton);
    QVERIFY(player->isTalking());
    QCOMPARE(talk->symbol(), QStringLiteral("mic.fill"));
    QCOMPARE(talk->glyphColor(), SystemColors::red());
    // Moving while held sends nothing more.
    QMouseEvent moveEvent(
        QEvent::MouseMove, QPoint(40, 40), talk->mapToGlobal(QPoint(40, 40)), Qt::NoButton, Qt::LeftButton, {});
    // Sent by hand so that the event carries the left button as held down.
    QCoreApplication::sendEvent(talk, &moveEvent);
    QTest::mouseRelease(talk, Qt::LeftButton, {}, QPoint(60, 60));
    QVERIFY(!player->isTalking());
    QCOMPARE(talk->symbol(), QStringLiteral("mic.slash.fill"));
    // The full list shows that the move added no request between the press and the release.
    QCOMPARE(m_surfaces.current()->talkRequests, (QList<bool> { true, false }));
    QVERIFY(!player->message());
}

void TestLivePlayerView::fallbackWhileHeldEndsTalkAndPressFlashes()
{
    auto player = makePlayer();
    RoundSymbolButton* talk = player->button(QStringLiteral("talk"));
    QTest::mousePress(talk, Qt::LeftButton);
    QVERIFY(player->isTalking());
    // Leaving WebRTC ends the surface, so it is held by a pointer that turns null if the object is
    // deleted.
    QPointer<ScriptedWebRTC> surface = m_surfaces.current();
    emit surface->failed(QStringLiteral("Timeout WebRTC"));
    QVERIFY(!player->isTalking());
    QVERIFY(!player->webRTCAvailable());
    // Ends the first hold, so that the press below is a new one.
    QTest::mouseRelease(talk, Qt::LeftButton);

    auto* opacity = static_cast<QGraphicsOpacityEffect*>(talk->graphicsEffect());
    QCOMPARE(opacity->opacity(), 0.55);
    QCOMPARE(talk->toolTip(), LivePlayerView::TalkUnavailableTip);
    QCOMPARE(talk->glyphColor(), NotchTheme::secondaryText());
    // The button is dimmed but still takes presses: a disabled one would get no event and could
    // not tell the person why talk is unavailable.
    QTest::mousePress(talk, Qt::LeftButton);
    QVERIFY(!player->isTalking());
    QCOMPARE(player->message().value_or(QString()), LivePlayerView::TalkNeedsWebRTCText);
    QTest::mouseRelease(talk, Qt::LeftButton);
}

void TestLivePlayerView::talkErrorEndsTalkAndFlashes()
{
    auto player = makePlayer();
    RoundSymbolButton* talk = player->button(QStringLiteral("talk"));
    QTest::mousePress(talk, Qt::LeftButton);
    emit m_surfaces.current()->talkError(QStringLiteral("Microfone indisponível"));
    QVERIFY(!player->isTalking());
    QCOMPARE(player->message().value_or(QString()), QStringLiteral("Microfone indisponível"));
    QTest::mouseRelease(talk, Qt::LeftButton);
    // The error has already sent the false; letting go of the button afterwards must not send a
    // second one.
    QCOMPARE(m_surfaces.current()->talkRequests, (QList<bool> { true, false }));
}

void TestLivePlayerView::snapshotIsBusyThenSaved()
{
    auto player = makePlayer();
    RoundSymbolButton* snapshot = player->button(QStringLiteral("snapshot"));
    RoundSymbolButton* clip = player->button(QStringLiteral("clip"));
    QTest::mouseClick(snapshot, Qt::LeftButton);
    QVERIFY(player->isBusy());
    QVERIFY(!snapshot->isEnabled());
    QVERIFY(!clip->isEnabled());
    QCOMPARE(snapshot->glyphColor(), NotchTheme::secondaryText());
    QTest::mouseClick(snapshot, Qt::LeftButton); // disabled: nothing happens
    QTest::mouseClick(clip, Qt::LeftButton);
    QTRY_VERIFY(!player->isBusy());
    // Read as soon as the busy state ends, because the message lasts only 500 ms here.
    QCOMPARE(player->message().value_or(QString()), LivePlayerView::SnapshotSavedText);
    QVERIFY(snapshot->isEnabled() && clip->isEnabled());
    // One snapshot and no clip: the two clicks made while busy started nothing.
    QCOMPARE(m_env.media().listSnapshots(std::nullopt, std::nullopt, 10)->size(), 1);
    QCOMPARE(m_env.media().listClips(std::nullopt, std::nullopt, 10)->size(), 0);
}

void TestLivePlayerView::snapshotFailureShowsTheServiceText()
{
    // Closed before the click, so the request finds nobody listening and the service's own error
    // text reaches the message line.
    m_env.server->close();
    auto player = makePlayer();
    QTest::mouseClick(player->button(QStringLiteral("snapshot")), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!player->isBusy(), 5000);
    QCOMPARE(player->message().value_or(QString()), QStringLiteral("O streaming está offline."));
}

void TestLivePlayerView::clipFlashesAndIsSaved()
{
    auto player = makePlayer();
    QTest::mouseClick(player->button(QStringLiteral("clip")), Qt::LeftButton);
    QVERIFY(player->isBusy());
    // This text comes with the click itself; the saved text replaces it when the clip is done.
    QCOMPARE(player->message().value_or(QString()), LivePlayerView::ClipStartedText);
    QTRY_VERIFY_WITH_TIMEOUT(!player->isBusy(), 10000);
    QCOMPARE(player->message().value_or(QString()), LivePlayerView::ClipSavedText);
    QCOMPARE(m_env.media().listClips(std::nullopt, std::nullopt, 10)->size(), 1);
}

void TestLivePlayerView::closingDuringAClipStoresItAndShowsNothing()
{
    auto player = makePlayer();
    QTest::mouseClick(player->button(QStringLiteral("clip")), Qt::LeftButton);
    QTest::mouseClick(player->button(QStringLiteral("close")), Qt::LeftButton);
    QCOMPARE(m_closes, 1);
    // The click on clip had put up the started text, so closing must clear it at once and not
    // leave it to run out.
    QVERIFY(!player->message());
    QVERIFY(!player->messageLabel()->isVisible());
    // A second way out: the owner removes the view while the clip is still being made.
    QTest::qWait(100);
    QVERIFY(!player->message());
    // The clip service belongs to the test, not to the view, so the recording goes on without the
    // player.
    player.reset();
    // Waiting here also keeps cleanup() from releasing the clip service while the clip is being
    // made.
    QTRY_COMPARE_WITH_TIMEOUT(m_env.media().listClips(std::nullopt, std::nullopt, 10)->size(), 1, 10000);
}

void TestLivePlayerView::pinHandsTheCameraOverAndCloses()
{
    auto player = makePlayer();
    QTest::mouseClick(player->button(QStringLiteral("pin")), Qt::LeftButton);
    QCOMPARE(m_pinned.size(), 1);
    QCOMPARE(m_pinned.first().id, QStringLiteral("porch"));
    QCOMPARE(m_closes, 1);
}

// Saves a picture for a person to look at, with talk held and a message showing; the one thing
// checked is the close button's size.
void TestLivePlayerView::look()
{
    auto player = makePlayer(porch(true));
    QTest::mousePress(player->button(QStringLiteral("talk")), Qt::LeftButton);
    player->flash(LivePlayerView::SnapshotSavedText);
    // Long enough for the view to settle, and well inside the message's 500 ms.
    QTest::qWait(50);
    const QString path = QDir::currentPath() + QStringLiteral("/liveplayer-offscreen.png");
    Screenshots::grabSettled(player.get()).save(path);
    qInfo("screenshot: %s", qPrintable(path));
    QTest::mouseRelease(player->button(QStringLiteral("talk")), Qt::LeftButton);
    QCOMPARE(player->button(QStringLiteral("close"))->size(), QSize(30, 30));
}

void TestLivePlayerView::outsideTextsArePlainText()
{
    // A name and a place as another program could write them into cameras.json: markup, a link and
    // a local image that a rich-text label would load into the header.
    QImage red(40, 40, QImage::Format_RGB32);
    red.fill(Qt::red);
    const QString image = QDir::currentPath() + QStringLiteral("/liveplayer-markup-image.png");
    // The file has to exist, or a label that did read markup would have no image to load and the
    // saved header would not show it.
    QVERIFY(red.save(image));
    CameraConfig camera = porch();
    camera.name = QStringLiteral("<b>Varanda</b> <font color=red>&amp;</font>");
    camera.location = QStringLiteral("<img src=\"%1\"> <a href=\"https://example.invalid\">Entrada</a>").arg(image);
    auto player = makePlayer(camera);
    const QString error = QStringLiteral("<i>HTTP</i> 500 <img src=\"%1\">").arg(image);
    player->flash(error);
    QTest::qWait(50);

    // Finds a label by its exact text. text() gives back the markup unchanged even from a
    // rich-text label, so a match alone proves nothing and the format is checked as well.
    auto labelShowing = [&](const QString& text) -> QLabel* {
        for (QLabel* label : player->findChildren<QLabel*>()) {
            if (label->text() == text)
                return label;
        }
        return nullptr;
    };
    for (const QString& text : { camera.name, camera.location, error }) {
        QLabel* label = labelShowing(text);
        QVERIFY2(label, qPrintable(text));
        QCOMPARE(label->textFormat(), Qt::PlainText);
        // Shown as typed: the label asks for room for every character, tags included.
        QVERIFY(label->sizeHint().width() >= label->fontMetrics().horizontalAdvance(QStringLiteral("<b>")));
    }
    const QString path = QDir::currentPath() + QStringLiteral("/liveplayer-plain-text-header.png");
    player->grab().save(path);
    qInfo("screenshot: %s", qPrintable(path));
}

// Supplies main() with an application object for the widgets. The .moc is included below because
// the Q_OBJECT class is defined in this source file.
QTEST_MAIN(TestLivePlayerView)
#include "tst_liveplayerview.moc"
