#include <optional>

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include "Services/FixedHttpServer.h"
#include "Services/Go2rtcClient.h"
#include "Services/Go2rtcServerTrust.h"
#include "Services/LoopbackHttp.h"
#include "support/Go2rtcStandIn.h"
#include "support/HostileHttpServer.h"
#include "support/RtspTestCamera.h"

// Runs in a network namespace of its own: the server check's fallback always probes
// 127.0.0.1:1984, so the test decides what (if anything) listens there.
class TestGo2rtcClient final : public QObject
{
    Q_OBJECT

private slots:
    void fetchFrameAcceptsOnlyJpegOnSuccess_data();
    void fetchFrameAcceptsOnlyJpegOnSuccess();
    void fetchFrameReadsEveryBodyFraming_data();
    void fetchFrameReadsEveryBodyFraming();
    void fetchFrameUrlCarriesSourceThenCacheBreaker();
    void fetchFrameTimeouts();
    void fetchFrameFromAWorkerThread();
    void isUpCountsAnyHttpAnswer_data();
    void isUpCountsAnyHttpAnswer();
    void isUpIsFalseWhenNothingListens();
    void isUpFallsBackToTcpProbeOfTheFixedPort();
    void answerIsDroppedWhenContextIsGone();
    void hostileBodiesEndAtTheirLimits_data();
    void hostileBodiesEndAtTheirLimits();
    void aServerNotVouchedForGetsNothing();
    void streamHlsURL();
    void againstTheStandIn();

private:
    static std::optional<QByteArray> fetch(const Go2rtcClient& client, std::optional<double> timeout,
        const QString& cameraId = QStringLiteral("cam1"), int width = 0);
    static bool isUp(const Go2rtcClient& client);
};

std::optional<QByteArray> TestGo2rtcClient::fetch(
    const Go2rtcClient& client, std::optional<double> timeout, const QString& cameraId, int width)
{
    QObject context;
    bool answered = false;
    std::optional<QByteArray> frame;
    client.fetchFrame(cameraId, timeout, width, &context, [&](std::optional<QByteArray> jpeg) {
        answered = true;
        frame = std::move(jpeg);
    });
    if (!QTest::qWaitFor([&] { return answered; }, 10000))
        qFatal("fetchFrame never answered");
    return frame;
}

bool TestGo2rtcClient::isUp(const Go2rtcClient& client)
{
    QObject context;
    std::optional<bool> up;
    client.isUp(&context, [&](bool value) { up = value; });
    if (!QTest::qWaitFor([&] { return up.has_value(); }, 10000))
        qFatal("isUp never answered");
    return *up;
}

void TestGo2rtcClient::fetchFrameAcceptsOnlyJpegOnSuccess_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("accepted");

    QTest::newRow("2-byte marker only") << 200 << QByteArray("\xFF\xD8", 2) << false;
    QTest::newRow("3-byte jpeg") << 200 << QByteArray("\xFF\xD8\x00", 3) << true;
    QTest::newRow("jpeg on 206") << 206 << QByteArray("\xFF\xD8\xFF\xE0", 4) << true;
    QTest::newRow("png") << 200 << QByteArray("\x89PNG\r\n\x1a\n\0\0", 10) << false;
    QTest::newRow("html") << 200 << QByteArray("<html>no stream</html>") << false;
    QTest::newRow("empty 200") << 200 << QByteArray() << false;
    QTest::newRow("204") << 204 << QByteArray() << false;
    QTest::newRow("304") << 304 << QByteArray() << false;
    QTest::newRow("404 with jpeg body") << 404 << QByteArray("\xFF\xD8\xFF\xE0", 4) << false;
    QTest::newRow("500 starting FF D8") << 500 << QByteArray("\xFF\xD8\xFF\xE0 error", 10) << false;
}

void TestGo2rtcClient::fetchFrameAcceptsOnlyJpegOnSuccess()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(bool, accepted);

    FixedHttpServer server;
    QVERIFY(server.listen());
    server.setAnswer(FixedHttpServer::response(status, body));

    const auto frame = fetch(Go2rtcClient(server.baseURL()), 2.0);
    QCOMPARE(frame.has_value(), accepted);
    if (accepted)
        QCOMPARE(*frame, body); // handed on unchanged
}

void TestGo2rtcClient::fetchFrameReadsEveryBodyFraming_data()
{
    QTest::addColumn<QByteArray>("raw");
    QTest::addColumn<QByteArray>("body"); // empty: no frame

    const QByteArray jpeg("\xFF\xD8\x01\x02\x03\xFF\xD9", 7);
    QTest::newRow("content length") << FixedHttpServer::response(200, jpeg) << jpeg;
    QTest::newRow("chunked") << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\n\xFF\xD8\x01\r\n"
                                           "4;ext=1\r\n\x02\x03\xFF\xD9\r\n0\r\nX-Trailer: 1\r\n\r\n")
                             << jpeg;
    QTest::newRow("until the server closes") << QByteArray("HTTP/1.0 200 OK\r\n\r\n" + jpeg) << jpeg;
    QTest::newRow("cut short of its length")
        << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + jpeg) << QByteArray();
    QTest::newRow("chunk size not a number")
        << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n" + jpeg) << QByteArray();
    QTest::newRow("unknown transfer coding")
        << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n" + jpeg) << QByteArray();
    QTest::newRow("header block over its limit")
        << QByteArray("HTTP/1.1 200 OK\r\nX-Pad: " + QByteArray(LoopbackHttp::MaxHeaderBytes, 'a') + "\r\n\r\n" + jpeg)
        << QByteArray();
    QTest::newRow("interim answers first")
        << QByteArray("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
               + FixedHttpServer::response(200, jpeg))
        << jpeg;
    QTest::newRow("interim answer only") << QByteArray("HTTP/1.1 100 Continue\r\n\r\n") << QByteArray();
    QTest::newRow("switching protocols") << QByteArray("HTTP/1.1 101 Switching Protocols\r\n\r\n" + jpeg)
                                         << QByteArray();
    QTest::newRow("one length twice") << QByteArray(
        "HTTP/1.1 200 OK\r\nContent-Length: 7\r\nContent-Length: 7, 7\r\n\r\n" + jpeg)
                                      << jpeg;
    QTest::newRow("two different lengths")
        << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 7\r\nContent-Length: 300000000\r\n\r\n" + jpeg)
        << QByteArray();
    QTest::newRow("a list of different lengths")
        << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 7, 10\r\n\r\n" + jpeg + "abc") << QByteArray();
    QTest::newRow("length not a number") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 7x\r\n\r\n" + jpeg)
                                         << QByteArray();
}

void TestGo2rtcClient::fetchFrameReadsEveryBodyFraming()
{
    QFETCH(QByteArray, raw);
    QFETCH(QByteArray, body);

    FixedHttpServer server;
    QVERIFY(server.listen());
    server.setAnswer(raw);
    const auto frame = fetch(Go2rtcClient(server.baseURL()), 2.0);
    QCOMPARE(frame.value_or(QByteArray()), body);
}

void TestGo2rtcClient::fetchFrameUrlCarriesSourceThenCacheBreaker()
{
    FixedHttpServer server;
    QVERIFY(server.listen());
    server.setAnswer(FixedHttpServer::response(200, QByteArray("\xFF\xD8\x00", 3)));

    const qint64 before = QDateTime::currentSecsSinceEpoch();
    QVERIFY(fetch(Go2rtcClient(server.baseURL()), 2.0, QStringLiteral("porta da frente+ç&x=1")).has_value());
    const qint64 after = QDateTime::currentSecsSinceEpoch();

    QCOMPARE(server.requestCount(), 1);
    const QByteArray target = server.targets().first();
    const QByteArray prefix = "/api/frame.jpeg?src=porta%20da%20frente%2B%C3%A7%26x%3D1&_=";
    QVERIFY2(target.startsWith(prefix), target.constData());
    bool isNumber = false;
    const qint64 stamp = target.mid(prefix.size()).toLongLong(&isNumber);
    QVERIFY2(isNumber, target.constData());
    QVERIFY(stamp >= before && stamp <= after);

    // A base URL with a trailing slash gives the same path.
    QVERIFY(fetch(Go2rtcClient(QUrl(server.baseURL().toString() + QStringLiteral("/"))), 2.0).has_value());
    QVERIFY2(server.targets().last().startsWith("/api/frame.jpeg?src=cam1&_="), server.targets().last().constData());

    // A frame scaled by go2rtc: the width between the source and the cache breaker; none for 0.
    QVERIFY(fetch(Go2rtcClient(server.baseURL()), 2.0, QStringLiteral("cam1"), 160).has_value());
    QVERIFY2(server.targets().last().startsWith("/api/frame.jpeg?src=cam1&width=160&_="),
        server.targets().last().constData());
    QVERIFY(fetch(Go2rtcClient(server.baseURL()), 2.0, QStringLiteral("cam1"), 0).has_value());
    QVERIFY2(server.targets().last().startsWith("/api/frame.jpeg?src=cam1&_="), server.targets().last().constData());
}

void TestGo2rtcClient::fetchFrameTimeouts()
{
    FixedHttpServer silent;
    QVERIFY(silent.listen());

    // Without a timeout of its own the request uses the client's.
    QElapsedTimer clock;
    clock.start();
    QVERIFY(!fetch(Go2rtcClient(silent.baseURL(), 0.3), std::nullopt).has_value());
    QVERIFY(clock.elapsed() >= 250 && clock.elapsed() < 5000);

    // An explicit timeout replaces the client's, in both directions.
    clock.restart();
    QVERIFY(!fetch(Go2rtcClient(silent.baseURL(), 60.0), 0.3).has_value());
    QVERIFY(clock.elapsed() < 5000);

    clock.restart();
    QVERIFY(!fetch(Go2rtcClient(silent.baseURL(), 0.1), 1.5).has_value());
    QVERIFY2(clock.elapsed() >= 1400, qPrintable(QString::number(clock.elapsed())));
}

void TestGo2rtcClient::fetchFrameFromAWorkerThread()
{
    FixedHttpServer server;
    QVERIFY(server.listen());
    server.setAnswer(FixedHttpServer::response(200, QByteArray("\xFF\xD8\x01", 3)));
    const Go2rtcClient client(server.baseURL());

    QThread worker;
    worker.start();
    QObject* context = new QObject;
    context->moveToThread(&worker);
    std::atomic<bool> onWorker = false;
    std::atomic<bool> answered = false;
    QMetaObject::invokeMethod(context, [&, context] {
        client.fetchFrame(QStringLiteral("cam1"), 2.0, context, [&](std::optional<QByteArray> jpeg) {
            onWorker = QThread::currentThread() == &worker && jpeg.has_value();
            answered = true;
        });
    });
    QTRY_VERIFY(answered.load());
    QVERIFY(onWorker.load());
    QMetaObject::invokeMethod(
        context, [context] { delete context; }, Qt::BlockingQueuedConnection);
    worker.quit();
    worker.wait();
}

void TestGo2rtcClient::isUpCountsAnyHttpAnswer_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<bool>("up");
    QTest::newRow("200") << FixedHttpServer::response(200, "{}", "application/json") << true;
    QTest::newRow("404") << FixedHttpServer::response(404, "{}", "application/json") << true;
    QTest::newRow("500") << FixedHttpServer::response(500, "{}", "application/json") << true;
    // An interim answer is no answer: the server said nothing more before it closed.
    QTest::newRow("100 alone") << QByteArray("HTTP/1.1 100 Continue\r\n\r\n") << false;
}

void TestGo2rtcClient::isUpCountsAnyHttpAnswer()
{
    QFETCH(QByteArray, answer);
    QFETCH(bool, up);
    // Nothing listens on 1984 here, so only the HTTP answer can make the check true.
    FixedHttpServer server;
    QVERIFY(server.listen());
    server.setAnswer(answer);
    QCOMPARE(isUp(Go2rtcClient(server.baseURL())), up);
    QCOMPARE(server.targets(), QList<QByteArray> { "/api" });
}

void TestGo2rtcClient::isUpIsFalseWhenNothingListens()
{
    QVERIFY(!isUp(Go2rtcClient()));

    // A server that answers with garbage instead of HTTP is not up either (nothing on 1984).
    FixedHttpServer garbage;
    QVERIFY(garbage.listen());
    garbage.setAnswer("not http at all\r\n\r\n");
    QVERIFY(!isUp(Go2rtcClient(garbage.baseURL())));
}

void TestGo2rtcClient::isUpFallsBackToTcpProbeOfTheFixedPort()
{
    // Something that accepts TCP on 1984 but never answers HTTP counts as up after the HTTP
    // time-out...
    FixedHttpServer silent;
    QVERIFY(silent.listen(1984));
    QVERIFY(isUp(Go2rtcClient()));

    // ...and so it does for a client whose own base URL leads nowhere.
    FixedHttpServer closed;
    QVERIFY(closed.listen());
    const quint16 closedPort = closed.port();
    closed.close();
    QVERIFY(isUp(Go2rtcClient(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(closedPort)))));
}

void TestGo2rtcClient::answerIsDroppedWhenContextIsGone()
{
    FixedHttpServer server;
    QVERIFY(server.listen());
    server.setAnswer(FixedHttpServer::response(200, QByteArray("\xFF\xD8\x00", 3)));
    server.setDelay(100);

    int calls = 0;
    auto* context = new QObject;
    Go2rtcClient(server.baseURL()).fetchFrame(QStringLiteral("cam1"), 2.0, context, [&](std::optional<QByteArray>) {
        ++calls;
    });
    Go2rtcClient(server.baseURL()).isUp(context, [&](bool) { ++calls; });
    delete context;
    QTRY_COMPARE(server.requestCount(), 2);
    // A later request on a live context is answered after the first two were.
    QVERIFY(fetch(Go2rtcClient(server.baseURL()), 2.0).has_value());
    QCOMPARE(calls, 0);
}

void TestGo2rtcClient::hostileBodiesEndAtTheirLimits_data()
{
    QTest::addColumn<HostileHttpServer::Body>("body");
    QTest::addColumn<qint64>("size");
    QTest::addColumn<bool>("frame"); // a frame request; else the server check
    QTest::addColumn<qint64>("maxSent");

    constexpr qint64 slack = 4 * 1024 * 1024;
    const qint64 frameCap = Go2rtcClient::MaxFrameBytes;
    const qint64 apiCap = Go2rtcClient::MaxApiBodyBytes;
    QTest::newRow("frame: a body that never ends")
        << HostileHttpServer::Body::Endless << qint64(0) << true << frameCap + slack;
    QTest::newRow("frame: one byte a second") << HostileHttpServer::Body::Trickle << qint64(0) << true << qint64(100);
    QTest::newRow("frame: a body over the limit")
        << HostileHttpServer::Body::Oversized << frameCap * 4 << true << frameCap + slack;
    QTest::newRow("server check: a body that never ends")
        << HostileHttpServer::Body::Endless << qint64(0) << false << apiCap + slack;
    QTest::newRow("server check: one byte a second")
        << HostileHttpServer::Body::Trickle << qint64(0) << false << qint64(100);
    QTest::newRow("server check: a body over the limit")
        << HostileHttpServer::Body::Oversized << apiCap * 16 << false << apiCap + slack;
}

void TestGo2rtcClient::hostileBodiesEndAtTheirLimits()
{
    QFETCH(HostileHttpServer::Body, body);
    QFETCH(qint64, size);
    QFETCH(bool, frame);
    QFETCH(qint64, maxSent);

    HostileHttpServer server(body, size);
    QVERIFY(server.listen());
    const Go2rtcClient client(server.baseURL());
    // The whole transfer is bounded, not only the silences between bytes: a frame trickling in
    // ends with its time-out (1 s here), the server check with its 0.8 s. Nothing listens on 1984
    // in this namespace, so the server check's fall-back finds nothing either.
    if (frame)
        QVERIFY(!fetch(client, 1.0).has_value());
    else
        QVERIFY(!isUp(client));
    // The client hung up, and read no more than its limit allows.
    QTRY_VERIFY(server.clientsGone());
    QVERIFY2(server.bytesSent() <= maxSent, qPrintable(QString::number(server.bytesSent())));
}

void TestGo2rtcClient::aServerNotVouchedForGetsNothing()
{
    // Something that is not our go2rtc holds the API port, and the supervisor says so.
    FixedHttpServer foreign;
    QVERIFY(foreign.listen(1984));
    foreign.setAnswer(FixedHttpServer::response(200, QByteArray("\xFF\xD8\x00", 3)));
    Go2rtcServerTrust::arm();
    Go2rtcServerTrust::setTrusted(false);
    const Go2rtcClient client;
    QVERIFY(!isUp(client));
    QVERIFY(!fetch(client, 1.0).has_value());
    QVERIFY(!Go2rtcServerTrust::allows(client.streamHlsURL(QStringLiteral("cam1"))));
    // A server elsewhere is not the supervisor's business.
    FixedHttpServer other;
    QVERIFY(other.listen());
    other.setAnswer(FixedHttpServer::response(200, QByteArray("\xFF\xD8\x00", 3)));
    QVERIFY(fetch(Go2rtcClient(other.baseURL()), 1.0).has_value());

    // Once it vouches for the server there, requests go out again.
    Go2rtcServerTrust::setTrusted(true);
    QVERIFY(fetch(client, 1.0).has_value());
    QCOMPARE(foreign.requestCount(), 1);
}

void TestGo2rtcClient::streamHlsURL()
{
    QCOMPARE(Go2rtcClient().streamHlsURL(QStringLiteral("cam1")).toString(QUrl::FullyEncoded),
        QStringLiteral("http://127.0.0.1:1984/api/stream.m3u8?src=cam1&mp4="));
    QCOMPARE(Go2rtcClient().streamHlsURL(QStringLiteral("sala 2")).toString(QUrl::FullyEncoded),
        QStringLiteral("http://127.0.0.1:1984/api/stream.m3u8?src=sala%202&mp4="));
}

void TestGo2rtcClient::againstTheStandIn()
{
    RtspTestCamera camera;
    QVERIFY2(!camera.start().isEmpty(), qPrintable(camera.errorString()));
    QTemporaryDir dir;
    const QString config = dir.filePath(QStringLiteral("go2rtc.yaml"));
    QVERIFY(Go2rtcStandIn::writeConfig(config, { { QStringLiteral("cam1"), camera.url() } }));
    Go2rtcStandIn server;
    QVERIFY2(server.startDirect(config), qPrintable(server.errorString()));

    const Go2rtcClient client; // the API on 127.0.0.1:1984, as the application uses it
    QVERIFY(isUp(client));
    // The stand-in starts the camera's reader at the first request, which takes a busy machine
    // longer than one fetch's time-out: asked again until the camera is read.
    std::optional<QByteArray> frame;
    const QDeadlineTimer served(120000);
    while (!frame && !served.hasExpired())
        frame = fetch(client, 10.0);
    QVERIFY(frame.has_value());
    QVERIFY(frame->size() > 1000);
    QVERIFY(!fetch(client, 10.0, QStringLiteral("unknown")).has_value()); // go2rtc answers 404
    // HTTP/1.1 keep-alive, as go2rtc does it: the requests so far share one connection.
    QVERIFY(fetch(client, 10.0).has_value());
    QCOMPARE(LoopbackHttp::forThisThread().openConnections(), 1);
}

QTEST_GUILESS_MAIN(TestGo2rtcClient)
#include "tst_go2rtcclient.moc"
