// The HLS source of our own against scripted HTTP servers on 127.0.0.1 (own network namespace for
// go2rtc's port 1984): what it reads, what it refuses (the same answers as LoopbackHttp, go2rtc's
// API client), which URIs it takes and which it fetches, its limits, and that stopping it never
// waits for a server that has gone quiet.

// GStreamer before Qt: GLib's headers use names Qt defines as macros ("signals").
#include <gst/gst.h>

#include <algorithm>
#include <optional>

#include <QElapsedTimer>
#include <QHash>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QScopeGuard>
#include <QTest>
#include <QTimer>

#include "Features/Live/LoopbackHttpSource.h"
#include "Services/Go2rtcServerTrust.h"
#include "Services/LoopbackHttp.h"

namespace {

// Answers each request with the raw bytes scripted for its path, then closes, unless the path is
// scripted to stay open ("hold") or to trickle (one more byte at each tick, for as long as the
// client stays). Unknown paths get nothing and stay open too.
class ScriptedHttpServer final : public QTcpServer
{
public:
    struct Answer {
        QByteArray bytes;
        bool hold = false;
        int trickleMs = 0;
    };

    bool listen(const QHostAddress& address = QHostAddress::LocalHost, quint16 port = 0)
    {
        return QTcpServer::listen(address, port);
    }
    QByteArray url(const QByteArray& path) const
    {
        return "http://127.0.0.1:" + QByteArray::number(serverPort()) + path;
    }
    void script(const QByteArray& path, const QByteArray& bytes, bool hold = false) { m_answers[path] = { bytes, hold }; }
    void trickle(const QByteArray& path, const QByteArray& head, int everyMs) { m_answers[path] = { head, true, everyMs }; }
    QList<QByteArray> requests() const { return m_requests; }
    int open() const { return m_open; }

protected:
    void incomingConnection(qintptr descriptor) override
    {
        auto* socket = new QTcpSocket(this);
        socket->setSocketDescriptor(descriptor);
        ++m_open;
        auto* head = new QByteArray;
        connect(socket, &QObject::destroyed, this, [this, head] {
            delete head;
            --m_open;
        });
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QTcpSocket::readyRead, socket, [this, socket, head] {
            head->append(socket->readAll());
            if (!head->contains("\r\n\r\n"))
                return;
            m_requests.append(head->left(head->indexOf("\r\n\r\n")));
            const QByteArray path = head->split(' ').value(1);
            head->clear();
            const auto answer = m_answers.constFind(path);
            if (answer == m_answers.cend())
                return;
            socket->write(answer->bytes);
            if (answer->trickleMs > 0) {
                auto* tick = new QTimer(socket);
                connect(tick, &QTimer::timeout, socket, [socket] { socket->write("x"); });
                tick->start(answer->trickleMs);
            }
            if (!answer->hold)
                socket->disconnectFromHost();
        });
    }

private:
    QHash<QByteArray, Answer> m_answers;
    QList<QByteArray> m_requests;
    int m_open = 0;
};

QByteArray response(const QByteArray& status, const QByteArray& headers, const QByteArray& body)
{
    return "HTTP/1.1 " + status + "\r\n" + headers + "\r\n" + body;
}

QByteArray pattern(int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = char((i * 7 + i / 251) & 0xff);
    return bytes;
}

struct Outcome {
    bool ended = false; // end of stream
    QString error; // the first error's message, if the pipeline failed
    QString debug; // its details: which limit or refusal ended the read
    QByteArray body;
};

// Reads `url` through the element into a file while the Qt event loop (the server) runs.
Outcome fetch(const QByteArray& url, const QString& file, int timeoutMs = 30000)
{
    GstElement* pipeline = gst_pipeline_new(nullptr);
    GstElement* source = gst_element_factory_make(LoopbackHttpSource::ElementName, nullptr);
    GstElement* sink = gst_element_factory_make("filesink", nullptr);
    g_object_set(source, "location", url.constData(), nullptr);
    g_object_set(sink, "location", file.toLocal8Bit().constData(), nullptr);
    gst_bin_add_many(GST_BIN(pipeline), source, sink, nullptr);
    gst_element_link(source, sink);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstBus* bus = gst_element_get_bus(pipeline);
    Outcome outcome;
    (void)QTest::qWaitFor(
        [&] {
            while (GstMessage* message = gst_bus_pop_filtered(bus, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR))) {
                if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS) {
                    outcome.ended = true;
                } else {
                    GError* error = nullptr;
                    gchar* debug = nullptr;
                    gst_message_parse_error(message, &error, &debug);
                    // The first error: the element's own (GStreamer's "streaming stopped" follows it).
                    if (outcome.error.isEmpty()) {
                        outcome.error = QString::fromUtf8(error ? error->message : "?");
                        outcome.debug = QString::fromUtf8(debug ? debug : "");
                    }
                    g_clear_error(&error);
                    g_free(debug);
                }
                gst_message_unref(message);
            }
            return outcome.ended || !outcome.error.isEmpty();
        },
        timeoutMs);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(bus);
    gst_object_unref(pipeline);
    QFile read(file);
    if (read.open(QIODevice::ReadOnly))
        outcome.body = read.readAll();
    return outcome;
}

} // namespace

class TestLoopbackHttpSource final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void answers_data();
    void answers();
    void bothClientsReadAnswersAlike_data();
    void bothClientsReadAnswersAlike();
    void takesEveryHttpUriAndFetchesOnlyOurServer_data();
    void takesEveryHttpUriAndFetchesOnlyOurServer();
    void bothClientsNameAnIpv6HostInBrackets_data();
    void bothClientsNameAnIpv6HostInBrackets();
    void stopsWithoutWaitingForAQuietServer();
    void givesUpOnAServerThatStopsSending();
    void givesUpOnAnAnswerThatTakesTooLong();
    void neverGoesThroughAProxy();

private:
    ScriptedHttpServer m_server;
    ScriptedHttpServer m_proxy;
    // On go2rtc's port, every address of this namespace's loopback.
    ScriptedHttpServer m_go2rtcPort;
    // On 127.0.0.1 port 80, where a URI without a port goes.
    ScriptedHttpServer m_defaultPort;
    QTemporaryDir m_dir;
};

void TestLoopbackHttpSource::initTestCase()
{
    // A proxy in the environment, as a user's session may have; GIO reads it once, at the first
    // connection.
    QVERIFY(m_proxy.listen());
    qputenv("http_proxy", m_proxy.url("/"));
    qputenv("no_proxy", "");
    gst_init(nullptr, nullptr);
    QVERIFY(LoopbackHttpSource::registerElement());
    // On every address of the loopback (the URLs name 127.0.0.1), so that a redirect to another
    // loopback address would be answered if it were followed.
    QVERIFY(m_server.listen(QHostAddress::AnyIPv4));
    const QByteArray port = QByteArray::number(m_server.serverPort());
    const QByteArray body = pattern(300000);
    m_server.script("/sized", response("200 OK", "Content-Length: 300000\r\n", body));
    m_server.script("/unsized", response("200 OK", "Content-Type: video/mp2t\r\n", body));
    m_server.script("/moved", response("302 Found", "Location: /sized\r\n", {}));
    m_server.script("/away", response("302 Found", "Location: http://192.0.2.1/sized\r\n", {}));
    m_server.script("/loop", response("302 Found", "Location: /loop\r\n", {}));
    m_server.script("/other-loopback", response("302 Found", "Location: http://127.0.0.2:" + port + "/sized\r\n", {}));
    m_server.script("/with-user", response("302 Found", "Location: http://user@127.0.0.1:" + port + "/sized\r\n", {}));
    m_server.script("/missing", response("404 Not Found", "Content-Length: 0\r\n", {}));
    m_server.script("/short", response("200 OK", "Content-Length: 1000\r\n", "only this"));
    m_server.script("/bighead", "HTTP/1.1 200 OK\r\nX-Filler: " + QByteArray(70 * 1024, 'a') + "\r\n\r\nbody");
    m_server.script("/garbage", "SSH-2.0-OpenSSH\r\n\r\n");
    m_server.script("/oversized", response("200 OK", "Content-Length: 70000000\r\n", "x"));
    m_server.script("/quiet-after-head", response("200 OK", "Content-Length: 1000\r\n", "begun"), true);
    // A byte a second: never 10 s without one, and the answer is far from whole after 30 s.
    m_server.trickle("/trickle", response("200 OK", "Content-Length: 100000\r\n", {}), 1000);
    m_server.script("/api/stream.m3u8?src=porch&mp4", response("200 OK", "Content-Length: 7\r\n", "#EXTM3U"));
    m_server.script("/q?a=1&a=2&a=1", response("200 OK", "Content-Length: 2\r\n", "ok"));
    QVERIFY(m_go2rtcPort.listen(QHostAddress::AnyIPv4, 1984));
    m_go2rtcPort.script("/x", response("200 OK", "Content-Length: 2\r\n", "ok"));
    QVERIFY(m_defaultPort.listen(QHostAddress::LocalHost, 80));
    m_defaultPort.script("/x", response("200 OK", "Content-Length: 2\r\n", "ok"));
}

void TestLoopbackHttpSource::answers_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<bool>("ends");
    QTest::addColumn<QByteArray>("body");
    const QByteArray body = pattern(300000);
    QTest::newRow("length stated") << QByteArrayLiteral("/sized") << true << body;
    QTest::newRow("read to the close") << QByteArrayLiteral("/unsized") << true << body;
    QTest::newRow("redirect on loopback") << QByteArrayLiteral("/moved") << true << body;
    QTest::newRow("redirect off loopback") << QByteArrayLiteral("/away") << false << QByteArray();
    QTest::newRow("redirect to 127.0.0.2") << QByteArrayLiteral("/other-loopback") << false << QByteArray();
    QTest::newRow("redirect with user information") << QByteArrayLiteral("/with-user") << false << QByteArray();
    QTest::newRow("endless redirects") << QByteArrayLiteral("/loop") << false << QByteArray();
    QTest::newRow("404") << QByteArrayLiteral("/missing") << false << QByteArray();
    QTest::newRow("closed before the stated length") << QByteArrayLiteral("/short") << false
                                                     << QByteArrayLiteral("only this");
    QTest::newRow("head over 16 KiB") << QByteArrayLiteral("/bighead") << false << QByteArray();
    QTest::newRow("not HTTP") << QByteArrayLiteral("/garbage") << false << QByteArray();
    QTest::newRow("body over 64 MiB") << QByteArrayLiteral("/oversized") << false << QByteArray();
    // The request target goes out as the URI writes it: order, bare keys and repeated keys kept.
    QTest::newRow("query as written") << QByteArrayLiteral("/api/stream.m3u8?src=porch&mp4") << true
                                      << QByteArrayLiteral("#EXTM3U");
    QTest::newRow("repeated keys") << QByteArrayLiteral("/q?a=1&a=2&a=1") << true << QByteArrayLiteral("ok");
}

void TestLoopbackHttpSource::answers()
{
    QFETCH(QByteArray, path);
    QFETCH(bool, ends);
    QFETCH(QByteArray, body);
    const Outcome outcome = fetch(m_server.url(path), m_dir.filePath(QString::fromLatin1(QTest::currentDataTag())));
    // An error also ends the stream (GStreamer's sources send the end downstream after one).
    QCOMPARE(outcome.error.isEmpty(), ends);
    QVERIFY(outcome.ended || !ends);
    QCOMPARE(outcome.body, body);
    // The request names the host and asks for a plain, closed answer.
    const QByteArray head = QByteArray("GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1:")
        + QByteArray::number(m_server.serverPort()) + "\r\n";
    const QList<QByteArray> requests = m_server.requests();
    QVERIFY(std::any_of(requests.cbegin(), requests.cend(), [&](const QByteArray& r) { return r.startsWith(head); }));
}

// One table of answers, read by both clients of the local server: the HLS source and LoopbackHttp.
// Each either takes the body (framing removed) or refuses the answer, and both agree.
void TestLoopbackHttpSource::bothClientsReadAnswersAlike_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<bool>("read");
    QTest::addColumn<QByteArray>("body");
    const QByteArray hello = "Content-Length: 5\r\n";
    QTest::newRow("stated length") << response("200 OK", hello, "hello") << true << QByteArrayLiteral("hello");
    QTest::newRow("interim answers first")
        << QByteArray("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
                      + response("200 OK", hello, "hello"))
        << true << QByteArrayLiteral("hello");
    QTest::newRow("only an interim answer") << QByteArrayLiteral("HTTP/1.1 100 Continue\r\n\r\n") << false << QByteArray();
    QTest::newRow("five interim answers")
        << QByteArray(QByteArray("HTTP/1.1 100 Continue\r\n\r\n").repeated(5) + response("200 OK", hello, "hello"))
        << false << QByteArray();
    QTest::newRow("switch of protocols")
        << QByteArray("HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n" + response("200 OK", hello, "hello"))
        << false << QByteArray();
    QTest::newRow("equal lengths twice") << response("200 OK", hello + hello, "hello") << true
                                         << QByteArrayLiteral("hello");
    QTest::newRow("equal lengths listed") << response("200 OK", "Content-Length: 5, 5\r\n", "hello") << true
                                          << QByteArrayLiteral("hello");
    QTest::newRow("conflicting lengths")
        << response("200 OK", "Content-Length: 3\r\nContent-Length: 5\r\n", "hello") << false << QByteArray();
    QTest::newRow("length not a number") << response("200 OK", "Content-Length: 5x\r\n", "hello") << false << QByteArray();
    QTest::newRow("length with a sign") << response("200 OK", "Content-Length: +5\r\n", "hello") << false
                                        << QByteArray();
    QTest::newRow("blank before the colon") << response("200 OK", "Content-Length : 5\r\n", "hello") << false
                                            << QByteArray();
    QTest::newRow("line without a colon") << response("200 OK", "X-Note hello\r\n" + hello, "hello") << false
                                          << QByteArray();
    // Folded onto the line before, the coding is part of X-Note's value; read as a header of its
    // own it would change how the body is read.
    QTest::newRow("folded line, space")
        << response("200 OK", "X-Note: a\r\n Transfer-Encoding: chunked\r\n", "5\r\nhello\r\n0\r\n\r\n") << false
        << QByteArray();
    QTest::newRow("folded line, tab") << response("200 OK", "X-Note: a\r\n\tb\r\n" + hello, "hello") << false
                                      << QByteArray();
    QTest::newRow("length, closed early") << response("200 OK", "Content-Length: 50\r\n", "hello") << false
                                          << QByteArray();
    QTest::newRow("read to the close") << response("200 OK", {}, "hello") << true << QByteArrayLiteral("hello");
    QTest::newRow("no content") << response("204 No Content", {}, {}) << true << QByteArray();
    const QByteArray chunked = "Transfer-Encoding: chunked\r\n";
    QTest::newRow("chunked") << response("200 OK", chunked, "5\r\nhello\r\n6;x=y\r\n world\r\n0\r\nTrailer: 1\r\n\r\n")
                             << true << QByteArrayLiteral("hello world");
    QTest::newRow("chunked beside a length")
        << response("200 OK", chunked + "Content-Length: 3\r\n", "5\r\nhello\r\n0\r\n\r\n") << true
        << QByteArrayLiteral("hello");
    QTest::newRow("chunk longer than its size") << response("200 OK", chunked, "3\r\nhello\r\n0\r\n\r\n") << false
                                                << QByteArray();
    QTest::newRow("chunk size not a number") << response("200 OK", chunked, "zz\r\nhello\r\n0\r\n\r\n") << false
                                             << QByteArray();
    QTest::newRow("chunk size with leading zeros, blank before an extension")
        << response("200 OK", chunked, "005 ;x=y\r\nhello\r\n00\r\n\r\n") << true << QByteArrayLiteral("hello");
    QTest::newRow("chunk size 0x5") << response("200 OK", chunked, "0x5\r\nhello\r\n0\r\n\r\n") << false
                                    << QByteArray();
    QTest::newRow("chunk size +5") << response("200 OK", chunked, "+5\r\nhello\r\n0\r\n\r\n") << false
                                   << QByteArray();
    QTest::newRow("last chunk -0") << response("200 OK", chunked, "5\r\nhello\r\n-0\r\n\r\n") << false
                                   << QByteArray();
    QTest::newRow("chunk size, blank after") << response("200 OK", chunked, "5 \r\nhello\r\n0\r\n\r\n") << false
                                             << QByteArray();
    // Written at once: the line's end arrives in the same read as its start.
    QTest::newRow("chunk line over 1 KiB, whole")
        << response("200 OK", chunked, "5;x=" + QByteArray(1100, 'a') + "\r\nhello\r\n0\r\n\r\n") << false
        << QByteArray();
    QTest::newRow("trailer line without a colon")
        << response("200 OK", chunked, "5\r\nhello\r\n0\r\nnot a header\r\n\r\n") << false << QByteArray();
    QTest::newRow("chunks cut short") << response("200 OK", chunked, "5\r\nhello\r\n") << false << QByteArray();
    QTest::newRow("other transfer coding") << response("200 OK", "Transfer-Encoding: gzip, chunked\r\n",
                                                  "5\r\nhello\r\n0\r\n\r\n")
                                           << false << QByteArray();
    QTest::newRow("head over 16 KiB") << response("200 OK", "X-Filler: " + QByteArray(17 * 1024, 'a') + "\r\n" + hello,
                                             "hello")
                                      << false << QByteArray();
    QTest::newRow("not HTTP") << QByteArrayLiteral("SSH-2.0-OpenSSH\r\n\r\nhello") << false << QByteArray();
    QTest::newRow("status out of range") << QByteArray("HTTP/1.1 700 Odd\r\n" + hello + "\r\nhello") << false
                                         << QByteArray();
    QTest::newRow("status with a sign") << QByteArray("HTTP/1.1 +200 OK\r\n" + hello + "\r\nhello") << false
                                        << QByteArray();
    // Another reader could end the line at the CR.
    QTest::newRow("bare CR in a value") << response("200 OK", "X-Note: a\rb\r\n" + hello, "hello") << false
                                        << QByteArray();
}

void TestLoopbackHttpSource::bothClientsReadAnswersAlike()
{
    QFETCH(QByteArray, answer);
    QFETCH(bool, read);
    QFETCH(QByteArray, body);
    const QByteArray path = "/alike/" + QByteArray(QTest::currentDataTag()).toPercentEncoding();
    m_server.script(path, answer);

    const Outcome source = fetch(m_server.url(path), m_dir.filePath(QStringLiteral("alike")));
    QVERIFY2(source.ended || !source.error.isEmpty(), "the source neither ended nor failed");
    QCOMPARE(source.error.isEmpty(), read);
    if (read)
        QCOMPARE(source.body, body);

    std::optional<LoopbackHttp::Answer> client;
    LoopbackHttp::forThisThread().get(QUrl(QString::fromLatin1(m_server.url(path))), { 1024 * 1024, 10000 },
        [&client](LoopbackHttp::Answer answer) { client = std::move(answer); });
    QTRY_VERIFY_WITH_TIMEOUT(client.has_value(), 20000);
    QCOMPARE(client->complete, read);
    if (read)
        QCOMPARE(client->body, body);
}

// GStreamer picks the source for a URI by rank, and ours is first for http:// and https://. It takes
// every such URI, so no other source ever gets one (hlsdemux would keep that source for every later
// part); what goes out is decided at the request: only http to the names the trust gate knows,
// go2rtc's port only while the gate vouches for the server there.
void TestLoopbackHttpSource::takesEveryHttpUriAndFetchesOnlyOurServer_data()
{
    QTest::addColumn<QByteArray>("uri");
    QTest::addColumn<bool>("vouched");
    QTest::addColumn<bool>("fetched");
    QTest::newRow("go2rtc's port, vouched for") << QByteArrayLiteral("http://127.0.0.1:1984/x") << true << true;
    QTest::newRow("localhost, vouched for") << QByteArrayLiteral("http://LocalHost:1984/x") << true << true;
    QTest::newRow("go2rtc's port, not vouched for") << QByteArrayLiteral("http://127.0.0.1:1984/x") << false << false;
    QTest::newRow("localhost, not vouched for") << QByteArrayLiteral("http://localhost:1984/x") << false << false;
    QTest::newRow("::1, not vouched for") << QByteArrayLiteral("http://[::1]:1984/x") << false << false;
    QTest::newRow("another loopback address") << QByteArrayLiteral("http://127.0.0.2:1984/x") << true << false;
    QTest::newRow("user information") << QByteArrayLiteral("http://me@127.0.0.1:1984/x") << true << false;
    QTest::newRow("https") << QByteArrayLiteral("https://127.0.0.1:1984/x") << true << false;
    QTest::newRow("off loopback") << QByteArrayLiteral("http://192.0.2.1:1984/x") << true << false;
    QTest::newRow("a name") << QByteArrayLiteral("http://camera.example/x") << true << false;
    QTest::newRow("scheme in capitals") << QByteArrayLiteral("HTTP://127.0.0.1:1984/x") << true << true;
    // The parser takes any number; modulo 65536 this one is go2rtc's port.
    QTest::newRow("port past 65535") << QByteArrayLiteral("http://127.0.0.1:67520/x") << false << false;
    // The parser reads these as no port at all, which would go to port 80.
    QTest::newRow("port 0") << QByteArrayLiteral("http://127.0.0.1:0/x") << true << false;
    QTest::newRow("empty port") << QByteArrayLiteral("http://127.0.0.1:/x") << true << false;
    // Malformed: GStreamer's parser finds no host (or nothing at all) in these. Refused by the
    // element, each would go to the next http source, which would fetch it elsewhere.
    QTest::newRow("one slash") << QByteArrayLiteral("http:/127.0.0.1:1984/x") << true << false;
    QTest::newRow("no host") << QByteArrayLiteral("http:///x") << true << false;
    QTest::newRow("no slashes") << QByteArrayLiteral("http:h/x") << true << false;
    QTest::newRow("unclosed bracket") << QByteArrayLiteral("http://[::1/x") << true << false;
    QTest::newRow("empty user and host") << QByteArrayLiteral("https://@/x") << true << false;
    QTest::newRow("scheme alone") << QByteArrayLiteral("hTTps:") << true << false;
}

void TestLoopbackHttpSource::takesEveryHttpUriAndFetchesOnlyOurServer()
{
    QFETCH(QByteArray, uri);
    QFETCH(bool, vouched);
    QFETCH(bool, fetched);
    Go2rtcServerTrust::arm();
    Go2rtcServerTrust::setTrusted(vouched);
    const auto restore = qScopeGuard([] { Go2rtcServerTrust::setTrusted(true); });

    GstElement* element = gst_element_make_from_uri(GST_URI_SRC, uri.constData(), nullptr, nullptr);
    QVERIFY(element);
    const QByteArray factory = GST_OBJECT_NAME(gst_element_get_factory(element));
    gst_object_unref(element);
    QCOMPARE(factory, QByteArray(LoopbackHttpSource::ElementName));

    const int requests = m_go2rtcPort.requests().size();
    const int made = LoopbackHttpSource::requestsMade();
    const Outcome outcome = fetch(uri, m_dir.filePath(QStringLiteral("taken")));
    QCOMPARE(outcome.error.isEmpty(), fetched);
    QCOMPARE(LoopbackHttpSource::requestsMade() - made, fetched ? 1 : 0);
    QCOMPARE(m_go2rtcPort.requests().size() - requests, fetched ? 1 : 0);
    if (fetched)
        QCOMPARE(outcome.body, QByteArrayLiteral("ok"));
}

// The Host header names an IPv6 address in brackets, with the port when the URL has one, in
// both clients. Port 80 is free in this test's own network namespace.
void TestLoopbackHttpSource::bothClientsNameAnIpv6HostInBrackets_data()
{
    QTest::addColumn<bool>("withPort");
    QTest::newRow("with a port") << true;
    QTest::newRow("without a port") << false;
}

void TestLoopbackHttpSource::bothClientsNameAnIpv6HostInBrackets()
{
    QFETCH(bool, withPort);
    ScriptedHttpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHostIPv6, withPort ? 0 : 80));
    server.script("/six", response("200 OK", "Content-Length: 2\r\n", "ok"));
    const QByteArray host = withPort ? "[::1]:" + QByteArray::number(server.serverPort()) : QByteArray("[::1]");
    const QByteArray url = "http://" + host + "/six";

    const Outcome source = fetch(url, m_dir.filePath(QStringLiteral("six")));
    QVERIFY2(source.error.isEmpty(), qPrintable(source.error + QLatin1Char(' ') + source.debug));
    std::optional<LoopbackHttp::Answer> client;
    LoopbackHttp::forThisThread().get(QUrl(QString::fromLatin1(url)), { 1024 * 1024, 10000 },
        [&client](LoopbackHttp::Answer answer) { client = std::move(answer); });
    QTRY_VERIFY_WITH_TIMEOUT(client.has_value(), 20000);
    QVERIFY(client->complete);

    const QList<QByteArray> requests = server.requests();
    QCOMPARE(requests.size(), 2);
    for (const QByteArray& request : requests)
        QVERIFY2(request.contains(QByteArray("\r\nHost: " + host + "\r\n")), request.constData());
}

// A player closing while a request waits on a server that says nothing: the stop cancels the
// request at once rather than waiting out the 10-s limit, and the connection is closed.
void TestLoopbackHttpSource::stopsWithoutWaitingForAQuietServer()
{
    for (const QByteArray& path : { QByteArrayLiteral("/never-answered"), QByteArrayLiteral("/quiet-after-head") }) {
        const QByteArray description
            = QByteArray(LoopbackHttpSource::ElementName) + " location=" + m_server.url(path) + " ! fakesink";
        GstElement* pipeline = gst_parse_launch(description.constData(), nullptr);
        QVERIFY(pipeline);
        const int requests = m_server.requests().size();
        gst_element_set_state(pipeline, GST_STATE_PLAYING);
        QTRY_COMPARE(m_server.requests().size(), requests + 1);
        QElapsedTimer clock;
        clock.start();
        QCOMPARE(gst_element_set_state(pipeline, GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
        // Well inside the idle limit: the request was cancelled, not timed out.
        QVERIFY2(clock.elapsed() < 8000, path.constData());
        gst_object_unref(pipeline);
        QTRY_COMPARE(m_server.open(), 0);
    }
}

// A server that sends the head and then nothing more: the read ends with an error after 10 s
// without a byte, instead of holding the player for ever. The wait is well past the 30-s limit
// for the whole answer; the error says which limit ended the read.
void TestLoopbackHttpSource::givesUpOnAServerThatStopsSending()
{
    const Outcome outcome = fetch(m_server.url("/quiet-after-head"), m_dir.filePath(QStringLiteral("quiet")), 90000);
    QVERIFY2(!outcome.error.isEmpty(), "no error within 90 s");
    QVERIFY2(outcome.debug.contains(QLatin1String("nothing arrived for 10 s")), qPrintable(outcome.debug));
    QCOMPARE(outcome.body, QByteArrayLiteral("begun"));
}

// A server that keeps sending, a byte at a time, so that it is never silent for 10 s: the read
// still ends with an error, by the 30-s limit for the whole answer.
void TestLoopbackHttpSource::givesUpOnAnAnswerThatTakesTooLong()
{
    const Outcome outcome = fetch(m_server.url("/trickle"), m_dir.filePath(QStringLiteral("trickle")), 90000);
    QVERIFY2(!outcome.error.isEmpty(), "no error within 90 s");
    QVERIFY2(outcome.debug.contains(QLatin1String("the answer took longer than 30 s")), qPrintable(outcome.debug));
    QVERIFY(!outcome.body.isEmpty());
    QVERIFY(outcome.body.size() < 100000);
    QVERIFY(outcome.body.count('x') == outcome.body.size());
}

// go2rtc is on this machine: a request to it never goes to the proxy the environment names.
void TestLoopbackHttpSource::neverGoesThroughAProxy()
{
    const Outcome outcome = fetch(m_server.url("/sized"), m_dir.filePath(QStringLiteral("direct")));
    QVERIFY(outcome.ended);
    QCOMPARE(outcome.body.size(), 300000);
    QCOMPARE(m_proxy.requests().size(), 0);
}

QTEST_GUILESS_MAIN(TestLoopbackHttpSource)
#include "tst_loopbackhttpsource.moc"
