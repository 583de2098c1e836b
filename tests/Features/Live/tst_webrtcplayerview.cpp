// The WebRTC page in a real web engine against the go2rtc stand-in (its own network namespace,
// so port 1984 is ours; a virtual X server for the web view).

#include <csignal>

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QUrlQuery>
#include <QWebChannel>
#include <QWebEngineProfile>
#include <QWebEngineView>

#include "Features/Live/LiveStreamView.h"
#include "Features/Live/WebEngine/WebRTCPlayerView.h"
#include "PorchStandIn.h"
#include "WebEngineTestSetup.h"
#include "support/Go2rtcStandIn.h"
#include "support/RtspTestCamera.h"
#include "support/TestHome.h"

namespace {

// How long a page may take to its first word (playing, failed, ready): the web engine's renderer
// starts first, which the player allows its start limit on a busy machine, then come the offer,
// the stand-in's answer and the page's own wait for a track.
constexpr int FirstWordLimitMs = LiveStreamView::EngineStartLimitMs + 20000;

// The decoded "src" of every WebRTC offer the stand-in received.
QStringList offeredSources(const QString& logPath)
{
    QStringList sources;
    for (const QString& line : Go2rtcStandIn::requestLog(logPath)) {
        if (!line.startsWith(QLatin1String("POST /api/webrtc?")))
            continue;
        const QUrlQuery query(line.mid(line.indexOf(QLatin1Char('?')) + 1));
        sources.append(query.queryItemValue(QStringLiteral("src"), QUrl::FullyDecoded));
    }
    return sources;
}

// Tracks the offer sends as part of a stream ("a=msid:<stream> <track>"; "-" is no stream).
int streamTracks(const QByteArray& sdp)
{
    int count = 0;
    for (const QByteArray& line : sdp.split('\n'))
        count += line.startsWith("a=msid:") && !line.startsWith("a=msid:-") ? 1 : 0;
    return count;
}

// Root mean square of signed 16-bit samples.
double rms(const QByteArray& pcm)
{
    const auto* samples = reinterpret_cast<const qint16*>(pcm.constData());
    const qsizetype count = pcm.size() / 2;
    double sum = 0;
    for (qsizetype i = 0; i < count; ++i)
        sum += double(samples[i]) * samples[i];
    return count > 0 ? std::sqrt(sum / double(count)) : 0;
}

struct Reports
{
    explicit Reports(WebRTCPlayerView& view)
        : offers(&view, &WebRTCPlayerView::offerSent)
        , playing(&view, &WebRTCPlayerView::playing)
        , failed(&view, &WebRTCPlayerView::failed)
        , talkErrors(&view, &WebRTCPlayerView::talkError)
    { }
    QSignalSpy offers;
    QSignalSpy playing;
    QSignalSpy failed;
    QSignalSpy talkErrors;
};

} // namespace

class TestWebRTCPlayerView : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void pageKeepsEveryIdInsideItsString_data();
    void pageKeepsEveryIdInsideItsString();
    void coordinatorReportsOneOutcomePerPage();
    void microphoneOnlyForTheLocalApiOrigin_data();
    void microphoneOnlyForTheLocalApiOrigin();

    void notFoundFailsOnceWithTheStatus();
    void answerWithoutMediaTimesOut();
    void killedRendererFailsAtOnce();
    void realAnswerPlaysOnceAndShowsTheCamera();
    void videoKeepsAdvancingForAMinute();
    void talkBackRenegotiatesAndTheServerHearsTheMicrophone();
    void microphoneRefusedElsewhereIsATalkError();
    void profileLivesWhilePagesDo();

private:
    std::unique_ptr<TestHome> m_home;
    std::unique_ptr<RtspTestCamera> m_camera;
    std::unique_ptr<Go2rtcStandIn> m_go2rtc;
    QTemporaryDir m_records;
    QString m_log;

    void startServer(const QMap<QString, QString>& environment = {});
};

void TestWebRTCPlayerView::init()
{
    m_home = std::make_unique<TestHome>();
    m_log = m_home->home() + QStringLiteral("/requests.log");
}

void TestWebRTCPlayerView::cleanup()
{
    m_go2rtc.reset();
    m_camera.reset();
    m_home.reset();
}

void TestWebRTCPlayerView::startServer(const QMap<QString, QString>& environment)
{
    QMap<QString, QString> env = environment;
    env.insert(QStringLiteral("OSTREL_STANDIN_REQUEST_LOG"), m_log);
    env.insert(QStringLiteral("OSTREL_STANDIN_WEBRTC_DIR"), m_records.path());
    startPorchStandIn(*m_home, env, m_camera, m_go2rtc);
}

void TestWebRTCPlayerView::pageKeepsEveryIdInsideItsString_data()
{
    QTest::addColumn<QString>("id");
    QTest::newRow("apostrophe") << QStringLiteral("it's");
    QTest::newRow("backslash") << QStringLiteral("back\\slash\\");
    QTest::newRow("end of script") << QStringLiteral("</script><script>window.hacked=1</script>");
    QTest::newRow("quote and line break") << QStringLiteral("a\"b\ncd");
    QTest::newRow("line separators") << QStringLiteral("x\u2028y\u2029z");
    QTest::newRow("ampersand and comment") << QStringLiteral("a&b<!--c");
}

// The page asks go2rtc for exactly the id it was made for (the stand-in answers 404: no such stream).
void TestWebRTCPlayerView::pageKeepsEveryIdInsideItsString()
{
    QFETCH(QString, id);
    const QString html = WebRTCPlayerView::html(id, true);
    QVERIFY(!html.contains(QLatin1String("</script><script>window")));
    QCOMPARE(html.count(QLatin1String("</script>")), 1);

    startServer();
    WebRTCPlayerView view(id, true, false);
    Reports reports(view);
    view.resize(320, 180);
    view.show();
    QTRY_COMPARE_WITH_TIMEOUT(reports.failed.count(), 1, FirstWordLimitMs);
    QCOMPARE(reports.failed.at(0).at(0).toString(), QStringLiteral("HTTP 404"));
    QCOMPARE(offeredSources(m_log), QStringList { id });
    bool hacked = true;
    view.webView()->page()->runJavaScript(QStringLiteral("typeof window.hacked === 'undefined' && src"),
        [&](const QVariant& value) { hacked = value.toString() != id; });
    QTRY_VERIFY(!hacked);
}

void TestWebRTCPlayerView::coordinatorReportsOneOutcomePerPage()
{
    WebRTCPlayerCoordinator coordinator;
    QSignalSpy playing(&coordinator, &WebRTCPlayerCoordinator::playing);
    QSignalSpy failed(&coordinator, &WebRTCPlayerCoordinator::failed);
    QSignalSpy talkErrors(&coordinator, &WebRTCPlayerCoordinator::talkError);
    QSignalSpy offers(&coordinator, &WebRTCPlayerCoordinator::offerSent);
    const auto message = [](const QString& type, const QVariant& text = {}) {
        QVariantMap map { { QStringLiteral("type"), type } };
        if (text.isValid())
            map.insert(QStringLiteral("message"), text);
        return QVariant(map);
    };

    coordinator.pageLoaded(QStringLiteral("porch"));
    coordinator.postMessage(message(QStringLiteral("offering")));
    coordinator.postMessage(message(QStringLiteral("offering"))); // a renegotiation's: not again
    coordinator.postMessage(message(QStringLiteral("playing")));
    coordinator.postMessage(message(QStringLiteral("error"), QStringLiteral("Timeout WebRTC")));
    coordinator.postMessage(message(QStringLiteral("playing")));
    coordinator.postMessage(message(QStringLiteral("talk_error"), QStringLiteral("Microfone indisponível")));
    coordinator.postMessage(message(QStringLiteral("talk_error"), 42));
    coordinator.postMessage(QVariant(QStringLiteral("playing"))); // not an object
    coordinator.postMessage(QVariant(QVariantMap { { QStringLiteral("type"), 1 } }));
    coordinator.postMessage(message(QStringLiteral("unknown")));
    QCOMPARE(playing.count(), 0); // handled on a later turn, never inside the delivery
    QTRY_COMPARE(talkErrors.count(), 2);
    QCOMPARE(playing.count(), 1);
    QCOMPARE(offers.count(), 1);
    QCOMPARE(failed.count(), 0);
    QCOMPARE(talkErrors.at(0).at(0).toString(), QStringLiteral("Microfone indisponível"));
    QCOMPARE(talkErrors.at(1).at(0).toString(), QStringLiteral("Falha no microfone"));

    // A new page reports again; an error without text has the default one.
    coordinator.pageLoaded(QStringLiteral("garden"));
    coordinator.postMessage(message(QStringLiteral("offering")));
    coordinator.postMessage(message(QStringLiteral("error")));
    coordinator.postMessage(message(QStringLiteral("playing")));
    QTRY_COMPARE(failed.count(), 1);
    QTest::qWait(20);
    QCOMPARE(failed.at(0).at(0).toString(), QStringLiteral("Falha WebRTC"));
    QCOMPARE(playing.count(), 1);
    QCOMPARE(offers.count(), 2);
}

void TestWebRTCPlayerView::microphoneOnlyForTheLocalApiOrigin_data()
{
    QTest::addColumn<QUrl>("origin");
    QTest::addColumn<int>("feature");
    QTest::addColumn<bool>("allowed");
    const int mic = QWebEnginePage::MediaAudioCapture;
    QTest::newRow("local api, microphone") << QUrl(QStringLiteral("http://127.0.0.1:1984/")) << mic << true;
    QTest::newRow("local api, camera") << QUrl(QStringLiteral("http://127.0.0.1:1984/"))
                                       << int(QWebEnginePage::MediaVideoCapture) << false;
    QTest::newRow("local api, screen") << QUrl(QStringLiteral("http://127.0.0.1:1984/"))
                                       << int(QWebEnginePage::DesktopVideoCapture) << false;
    QTest::newRow("other port") << QUrl(QStringLiteral("http://127.0.0.1:8080/")) << mic << false;
    QTest::newRow("localhost by name") << QUrl(QStringLiteral("http://localhost:1984/")) << mic << false;
    QTest::newRow("https") << QUrl(QStringLiteral("https://127.0.0.1:1984/")) << mic << false;
    QTest::newRow("elsewhere") << QUrl(QStringLiteral("http://example.com/")) << mic << false;
    QTest::newRow("no origin") << QUrl() << mic << false;
}

void TestWebRTCPlayerView::microphoneOnlyForTheLocalApiOrigin()
{
    QFETCH(QUrl, origin);
    QFETCH(int, feature);
    QFETCH(bool, allowed);
    QCOMPARE(WebRTCPlayerView::isPermissionAllowed(origin, QWebEnginePage::Feature(feature)), allowed);
}

void TestWebRTCPlayerView::notFoundFailsOnceWithTheStatus()
{
    startServer({ { QStringLiteral("OSTREL_STANDIN_HTTP_STATUS"), QStringLiteral("404") } });
    WebRTCPlayerView view(QStringLiteral("porch"), true, false);
    Reports reports(view);
    view.resize(320, 180);
    view.show();
    QTRY_COMPARE_WITH_TIMEOUT(reports.failed.count(), 1, FirstWordLimitMs);
    QCOMPARE(reports.failed.at(0).at(0).toString(), QStringLiteral("HTTP 404"));
    QCOMPARE(reports.offers.count(), 1); // the offer went out before its refusal
    // No timeout report afterwards (the page's timer is not armed after a failure).
    QTest::qWait(3500);
    QCOMPARE(reports.failed.count(), 1);
    QCOMPARE(reports.playing.count(), 0);
}

void TestWebRTCPlayerView::answerWithoutMediaTimesOut()
{
    startServer({ { QStringLiteral("OSTREL_STANDIN_WEBRTC_MEDIA"), QStringLiteral("none") } });
    WebRTCPlayerView view(QStringLiteral("porch"), true, false);
    Reports reports(view);
    view.resize(320, 180);
    view.show();
    QTRY_COMPARE_WITH_TIMEOUT(reports.failed.count(), 1, FirstWordLimitMs);
    QCOMPARE(reports.failed.at(0).at(0).toString(), QStringLiteral("Timeout WebRTC"));
    QCOMPARE(reports.playing.count(), 0);
}

void TestWebRTCPlayerView::killedRendererFailsAtOnce()
{
    // An answer without media would end in "Timeout WebRTC"; the renderer is killed long before.
    startServer({ { QStringLiteral("OSTREL_STANDIN_WEBRTC_MEDIA"), QStringLiteral("none") } });
    WebRTCPlayerView view(QStringLiteral("porch"), true, false);
    Reports reports(view);
    view.resize(320, 180);
    view.show();
    auto* web = view.findChild<QWebEngineView*>();
    QVERIFY(web);
    qint64 renderer = 0;
    QVERIFY(QTest::qWaitFor([&] { return (renderer = web->page()->renderProcessPid()) > 0; }, 30000));
    QCOMPARE(::kill(pid_t(renderer), SIGKILL), 0);
    QTRY_COMPARE_WITH_TIMEOUT(reports.failed.count(), 1, 10000);
    QVERIFY2(reports.failed.at(0).at(0).toString().startsWith(QStringLiteral("the page's renderer ended")),
        qPrintable(reports.failed.at(0).at(0).toString()));
    // Said once: nothing follows from the dead page.
    QTest::qWait(3500);
    QCOMPARE(reports.failed.count(), 1);
    QCOMPARE(reports.playing.count(), 0);
}

void TestWebRTCPlayerView::realAnswerPlaysOnceAndShowsTheCamera()
{
    startServer();
    WebRTCPlayerView view(QStringLiteral("porch"), true, false);
    Reports reports(view);
    view.resize(480, 270);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    QTRY_COMPARE_WITH_TIMEOUT(reports.playing.count(), 1, FirstWordLimitMs);
    QCOMPARE(reports.offers.count(), 1);
    // A decoded frame: the test camera's colour bars, not a black page.
    QImage frame;
    QTRY_VERIFY_WITH_TIMEOUT((frame = grabOnScreen(&view), distinctColours(frame) >= 6), 10000);
    const QString path = QDir::currentPath() + QStringLiteral("/webrtcplayerview-playing.png");
    frame.save(path);
    qInfo("screenshot: %s", qPrintable(path));
    // The page's timeout comes later but is not passed on.
    QTest::qWait(3000);
    QCOMPARE(reports.playing.count(), 1);
    QCOMPARE(reports.failed.count(), 0);
}

void TestWebRTCPlayerView::videoKeepsAdvancingForAMinute()
{
    startServer();
    WebRTCPlayerView view(QStringLiteral("porch"), true, false);
    Reports reports(view);
    QSignalSpy counts(&view, &WebRTCPlayerView::framesDecoded);
    view.resize(480, 270);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    QTRY_COMPARE_WITH_TIMEOUT(reports.playing.count(), 1, FirstWordLimitMs);
    QTRY_VERIFY_WITH_TIMEOUT(view.lastFramesDecoded() > 0, 5000);

    // The page's decoded-frame count grows in every 5-s stretch of a minute (the test camera sends
    // 25 frames a second, with a key frame every second).
    QList<qint64> samples { view.lastFramesDecoded() };
    for (int stretch = 0; stretch < 12; ++stretch) {
        QTest::qWait(5000);
        samples.append(view.lastFramesDecoded());
        QVERIFY2(samples.last() > samples.at(samples.size() - 2),
            qPrintable(
                QStringLiteral("decoded frames stopped at %1 after %2 s").arg(samples.last()).arg(5 * (stretch + 1))));
    }
    qInfo("decoded frames every 5 s: %s", qPrintable([&] {
        QStringList texts;
        for (qint64 sample : std::as_const(samples))
            texts.append(QString::number(sample));
        return texts.join(QLatin1Char(' '));
    }()));
    // At least half the camera's frames over the minute.
    QVERIFY2(
        samples.last() - samples.first() >= 60 * 25 / 2, qPrintable(QString::number(samples.last() - samples.first())));
    QVERIFY(counts.count() >= 12);
    QCOMPARE(reports.failed.count(), 0);
}

void TestWebRTCPlayerView::talkBackRenegotiatesAndTheServerHearsTheMicrophone()
{
    startServer();
    // Talk asked for before the page is ready: kept and sent once it is.
    WebRTCPlayerView view(QStringLiteral("porch"), true, true);
    Reports reports(view);
    view.resize(320, 180);
    view.show();
    QTRY_COMPARE_WITH_TIMEOUT(reports.playing.count(), 1, FirstWordLimitMs);

    // A second offer, now with the microphone's track, on the same connection.
    QTRY_COMPARE_WITH_TIMEOUT(offeredSources(m_log).size(), 2, 10000);
    QFile second(m_records.filePath(QStringLiteral("offer-2.sdp")));
    QVERIFY(second.open(QIODevice::ReadOnly));
    const QByteArray offer = second.readAll();
    QFile first(m_records.filePath(QStringLiteral("offer-1.sdp")));
    QVERIFY(first.open(QIODevice::ReadOnly));
    const QByteArray firstOffer = first.readAll();
    QCOMPARE(streamTracks(firstOffer), 0);
    QVERIFY2(streamTracks(offer) == 1, offer.constData());
    const auto ufrag = [](const QByteArray& sdp) { return sdp.mid(sdp.indexOf("a=ice-ufrag:"), 20); };
    QCOMPARE(ufrag(offer), ufrag(firstOffer));

    // The stand-in receives the fake microphone's beeps.
    const QString talkback = m_records.filePath(QStringLiteral("talkback-1.raw"));
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(talkback).size() > 48000 * 2, 10000);
    QFile audio(talkback);
    QVERIFY(audio.open(QIODevice::ReadOnly));
    QVERIFY2(rms(audio.readAll()) > 100, "the received audio is silent");
    QCOMPARE(reports.talkErrors.count(), 0);

    // Releasing stops sending: one more exchange without the track.
    view.setTalking(false);
    QTRY_COMPARE_WITH_TIMEOUT(offeredSources(m_log).size(), 3, 10000);
    QTest::qWait(500);
    const qint64 size = QFileInfo(talkback).size();
    QTest::qWait(1500);
    QVERIFY(QFileInfo(talkback).size() - size < 48000 / 2);
    QCOMPARE(reports.talkErrors.count(), 0);
}

// The same page served from another origin: the view's policy refuses the microphone there, and
// the refusal reaches the bridge as a talk error (the video is not affected by it).
void TestWebRTCPlayerView::microphoneRefusedElsewhereIsATalkError()
{
    startServer();
    QWebEngineView view;
    QWebEnginePage* page = WebRTCPlayerView::newPage(&view);
    view.setPage(page);
    QWebChannel channel;
    WebRTCPlayerCoordinator coordinator;
    channel.registerObject(QStringLiteral("ostrel"), &coordinator);
    page->setWebChannel(&channel);
    QSignalSpy talkErrors(&coordinator, &WebRTCPlayerCoordinator::talkError);
    QSignalSpy asked(page, &QWebEnginePage::featurePermissionRequested);
    QSignalSpy ready(&coordinator, &WebRTCPlayerCoordinator::scriptReady);
    coordinator.pageLoaded(QStringLiteral("porch"));
    view.setHtml(WebRTCPlayerView::html(QStringLiteral("porch"), true), QUrl(QStringLiteral("http://127.0.0.1:1985/")));
    view.resize(320, 180);
    view.show();
    QTRY_COMPARE_WITH_TIMEOUT(ready.count(), 1, FirstWordLimitMs);
    page->runJavaScript(QStringLiteral("window.setTalking(true);"));
    QTRY_COMPARE_WITH_TIMEOUT(talkErrors.count(), 1, 10000);
    // Asked once, for the page's own origin, and refused (Qt WebEngine's text for a refusal is
    // "Invalid state").
    QCOMPARE(asked.count(), 1);
    QCOMPARE(asked.at(0).at(0).toUrl(), QUrl(QStringLiteral("http://127.0.0.1:1985/")));
    // The browser's English refusal comes after our own words.
    const QString text = talkErrors.at(0).at(0).toString();
    QVERIFY2(text.startsWith(QLatin1String("Acesso ao microfone negado"))
            || text.startsWith(QLatin1String("Falha no microfone")),
        qPrintable(text));
    QCOMPARE(Go2rtcStandIn::requestLog(m_log).filter(QStringLiteral("POST")).size(), 0); // other origin: no CORS
}

// The live profile comes with the first page and goes a little after the last one (its renderer
// with it); a page made meanwhile keeps it.
void TestWebRTCPlayerView::profileLivesWhilePagesDo()
{
    QTRY_VERIFY_WITH_TIMEOUT(!WebRTCPlayerView::hasProfile(), 2 * WebRTCPlayerView::ProfileIdleMs + 5000);
    auto first = std::make_unique<WebRTCPlayerView>(QStringLiteral("porch"), true, false);
    QVERIFY(WebRTCPlayerView::hasProfile());
    QPointer<QWebEngineProfile> profile = first->webView()->page()->profile();

    // Closed and another opened at once (a pin to a picture-in-picture window): the same profile.
    QPointer<QWebEngineView> firstView = first->webView();
    first.reset();
    QTRY_VERIFY_WITH_TIMEOUT(!firstView, 5000); // the dismantled page is gone
    auto second = std::make_unique<WebRTCPlayerView>(QStringLiteral("porch"), true, false);
    QCOMPARE(second->webView()->page()->profile(), profile.data());
    QTest::qWait(WebRTCPlayerView::ProfileIdleMs + 500);
    QVERIFY(profile);

    // The last one closed: the profile goes once the idle time has passed.
    QPointer<QWebEngineView> secondView = second->webView();
    second.reset();
    QTRY_VERIFY_WITH_TIMEOUT(!secondView, 5000);
    QVERIFY(profile);
    QTRY_VERIFY_WITH_TIMEOUT(!profile, WebRTCPlayerView::ProfileIdleMs + 5000);
    QVERIFY(!WebRTCPlayerView::hasProfile());

    // A new page makes a new one.
    WebRTCPlayerView third(QStringLiteral("porch"), true, false);
    QVERIFY(WebRTCPlayerView::hasProfile());
    QVERIFY(third.webView()->page()->profile());
}

int main(int argc, char** argv)
{
    prepareWebEngineForTests();
    // This test links the web engine, so it is loaded at start.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    TestWebRTCPlayerView test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_webrtcplayerview.moc"
