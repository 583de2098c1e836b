/*
 * Checks UpdateChecker over real TLS connections to servers in the same process, and its version
 * comparison directly. One key and one self-signed certificate, made before the first test, serve
 * all servers here; a checker accepts them only after setCaCertificates(), so leaving that call
 * out is a case of its own. A test sets the feed's answer first, then run() starts the check and
 * runs the event loop, which drives client and server alike, until the callback has delivered a
 * result or an error text to compare.
 */
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include "support/HostileHttpServer.h"
#include "Services/UpdateChecker.h"

namespace {

// An HTTPS server on 127.0.0.1 with a certificate made for the test, answering every request
// with one fixed status and body.
class TlsFeedServer final : public QTcpServer
{
public:
    TlsFeedServer(QSslCertificate certificate, QSslKey key)
        : m_certificate(std::move(certificate))
        , m_key(std::move(key))
    { }

    // Status and body are read when a request is complete and stay in force until the next call,
    // so a test sets its own before it runs a check.
    void setAnswer(int status, QByteArray body)
    {
        m_status = status;
        m_body = std::move(body);
    }
    // Valid only after listen(), which picks the port.
    QUrl url(const QString& path = QStringLiteral("/feed.json")) const
    {
        return QUrl(QStringLiteral("https://127.0.0.1:%1%2").arg(serverPort()).arg(path));
    }

protected:
    // Takes over the raw descriptor because the connection needs a QSslSocket, where QTcpServer
    // would make a plain QTcpSocket. The server is the socket's parent, so a connection still open
    // is deleted with it.
    void incomingConnection(qintptr descriptor) override
    {
        auto* socket = new QSslSocket(this);
        if (!socket->setSocketDescriptor(descriptor)) {
            delete socket;
            return;
        }
        // Certificate and key have to be in place before startServerEncryption() begins the
        // handshake.
        socket->setLocalCertificate(m_certificate);
        socket->setPrivateKey(m_key);
        // A request can arrive in several pieces. They are collected in a buffer that the lambda
        // keeps alive, and the answer waits for the blank line that ends the headers.
        auto buffer = std::make_shared<QByteArray>();
        connect(socket, &QSslSocket::readyRead, socket, [this, socket, buffer] {
            buffer->append(socket->readAll());
            if (!buffer->contains("\r\n\r\n"))
                return;
            QByteArray raw = "HTTP/1.1 " + QByteArray::number(m_status)
                + " Status\r\nContent-Type: application/json\r\n"
                + "Content-Length: " + QByteArray::number(m_body.size()) + "\r\nConnection: close\r\n\r\n" + m_body;
            socket->write(raw);
            // Closes only after the pending bytes are written, so the answer is not cut off.
            socket->disconnectFromHost();
        });
        connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QSslSocket::sslErrors, socket, [](const QList<QSslError>&) {});
        socket->startServerEncryption();
    }

private:
    QSslCertificate m_certificate;
    QSslKey m_key;
    int m_status = 200;
    QByteArray m_body;
};

}

// The update check against a local HTTPS feed: versions newer, equal and older, a malformed feed,
// HTTP 500, a certificate nobody vouches for, and addresses that are not https.
class TestUpdateChecker final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void checkAgainstLocalFeed_data();
    void checkAgainstLocalFeed();
    void untrustedCertificateIsRefused();
    void onlyHttpsFeedsAreFetched_data();
    void onlyHttpsFeedsAreFetched();
    void versionOrder_data();
    void versionOrder();
    void oversizedFeedIsRefused();
    void hostileFeedsEndAtTheirLimits_data();
    void hostileFeedsEndAtTheirLimits();

private:
    Result<UpdateChecker::Outcome> run(
        UpdateChecker& checker, const QUrl& feed, const QString& current = QStringLiteral("1.4.0"));

    QTemporaryDir m_dir;
    QSslCertificate m_certificate;
    QSslKey m_key;
    std::unique_ptr<TlsFeedServer> m_server;
};

void TestUpdateChecker::initTestCase()
{
    QVERIFY(QSslSocket::supportsSsl());
    QVERIFY(m_dir.isValid());
    // A self-signed certificate for 127.0.0.1, made now: no key is kept in the sources.
    QProcess openssl;
    // The relative names key.pem and cert.pem then land in the temporary folder, which is removed
    // with the test object.
    openssl.setWorkingDirectory(m_dir.path());
    openssl.start(QStringLiteral("openssl"),
        { QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("ec"),
            QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes"),
            QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1"),
            QStringLiteral("-addext"), QStringLiteral("subjectAltName=IP:127.0.0.1"), QStringLiteral("-keyout"),
            QStringLiteral("key.pem"), QStringLiteral("-out"), QStringLiteral("cert.pem") });
    QVERIFY(openssl.waitForFinished(30000));
    QCOMPARE(openssl.exitCode(), 0);
    QFile cert(m_dir.filePath(QStringLiteral("cert.pem")));
    QFile key(m_dir.filePath(QStringLiteral("key.pem")));
    QVERIFY(cert.open(QIODevice::ReadOnly) && key.open(QIODevice::ReadOnly));
    m_certificate = QSslCertificate(&cert, QSsl::Pem);
    // The algorithm has to match the ec key asked for above; otherwise the key is null.
    m_key = QSslKey(&key, QSsl::Ec, QSsl::Pem);
    QVERIFY(!m_certificate.isNull() && !m_key.isNull());
    m_server = std::make_unique<TlsFeedServer>(m_certificate, m_key);
    QVERIFY(m_server->listen(QHostAddress::LocalHost));
}

// Makes the callback a return value, waiting up to 20 seconds. A check that does not finish
// becomes the error "no answer", which a test can tell apart from the checker's own texts.
Result<UpdateChecker::Outcome> TestUpdateChecker::run(UpdateChecker& checker, const QUrl& feed, const QString& current)
{
    std::optional<Result<UpdateChecker::Outcome>> outcome;
    checker.check(
        feed, current, this, [&](Result<UpdateChecker::Outcome> result) { outcome.emplace(std::move(result)); });
    if (!QTest::qWaitFor([&] { return outcome.has_value(); }, 20000))
        return Error(QStringLiteral("no answer"));
    return *outcome;
}

void TestUpdateChecker::checkAgainstLocalFeed_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<bool>("newer");
    QTest::addColumn<QString>("error");
    const QByteArray page = "\"url\": \"https://ostrel.example/download\"";
    // Compared with the default current version 1.4.0, 1.10.0 is newer because 10 is greater than
    // 4; as text it would sort before it.
    QTest::newRow("newer") << 200 << QByteArray("{\"version\": \"1.10.0\", " + page + "}") << true << true << QString();
    QTest::newRow("same") << 200 << QByteArray("{\"version\": \"1.4\", " + page + "}") << true << false << QString();
    QTest::newRow("older") << 200 << QByteArray("{\"version\": \"1.3.9\", " + page + "}") << true << false << QString();
    QTest::newRow("malformed JSON") << 200 << QByteArray("{\"version\": ") << false << false
                                    << UpdateChecker::MalformedText;
    // The page address is valid here, so only the type of the version can cause the error.
    QTest::newRow("version not a string")
        << 200 << QByteArray("{\"version\": 2, " + page + "}") << false << false << UpdateChecker::MalformedText;
    QTest::newRow("version not numbers") << 200 << QByteArray("{\"version\": \"2.0-beta\", " + page + "}") << false
                                         << false << UpdateChecker::MalformedText;
    QTest::newRow("page not https") << 200 << QByteArray("{\"version\": \"9.0\", \"url\": \"http://ostrel.example/d\"}")
                                    << false << false << UpdateChecker::MalformedText;
    QTest::newRow("page missing") << 200 << QByteArray("{\"version\": \"9.0\"}") << false << false
                                  << UpdateChecker::MalformedText;
    // The status decides before the body: "oops" is not JSON either, yet the error names 500 and
    // not a malformed feed.
    QTest::newRow("HTTP 500") << 500 << QByteArray("oops") << false << false << UpdateChecker::HttpStatusText.arg(500);
    QTest::newRow("HTTP 404") << 404 << QByteArray() << false << false << UpdateChecker::HttpStatusText.arg(404);
}

void TestUpdateChecker::checkAgainstLocalFeed()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(bool, ok);
    QFETCH(bool, newer);
    QFETCH(QString, error);
    m_server->setAnswer(status, body);
    UpdateChecker checker;
    checker.setCaCertificates({ m_certificate });
    const Result<UpdateChecker::Outcome> outcome = run(checker, m_server->url());
    QCOMPARE(outcome.ok(), ok);
    // The page address is expected for the same and older versions too, not just for a newer one.
    if (ok) {
        QCOMPARE(outcome->isNewer, newer);
        QCOMPARE(outcome->pageURL, QUrl(QStringLiteral("https://ostrel.example/download")));
    } else {
        QCOMPARE(outcome.errorText(), error);
    }
}

void TestUpdateChecker::untrustedCertificateIsRefused()
{
    // The system's authorities do not know the test's certificate.
    m_server->setAnswer(200, "{\"version\": \"99.0\", \"url\": \"https://ostrel.example/download\"}");
    // No setCaCertificates() here. The feed itself is valid and announces a newer version, so the
    // certificate is left as the only reason to fail.
    UpdateChecker checker;
    const Result<UpdateChecker::Outcome> outcome = run(checker, m_server->url());
    QVERIFY(!outcome.ok());
    QCOMPARE(outcome.errorText(), UpdateChecker::TlsText);
}

void TestUpdateChecker::onlyHttpsFeedsAreFetched_data()
{
    QTest::addColumn<QString>("feed");
    QTest::newRow("http") << QStringLiteral("http://127.0.0.1:9/feed.json");
    QTest::newRow("file") << QStringLiteral("file:///etc/passwd");
    QTest::newRow("no scheme") << QStringLiteral("ostrel.example/feed.json");
    QTest::newRow("empty") << QString();
}

// No test server is involved. The exact text shows that the address was refused for its scheme,
// rather than that a connection or a file read failed.
void TestUpdateChecker::onlyHttpsFeedsAreFetched()
{
    QFETCH(QString, feed);
    UpdateChecker checker;
    const Result<UpdateChecker::Outcome> outcome = run(checker, QUrl(feed));
    QVERIFY(!outcome.ok());
    QCOMPARE(outcome.errorText(), UpdateChecker::NotHttpsText);
}

// An order of 99 means no result: versionOrder() puts it in place of the empty optional that
// compareVersions() gives when a side is not a version.
void TestUpdateChecker::versionOrder_data()
{
    QTest::addColumn<QString>("a");
    QTest::addColumn<QString>("b");
    QTest::addColumn<int>("order");
    QTest::newRow("equal") << QStringLiteral("1.2.3") << QStringLiteral("1.2.3") << 0;
    QTest::newRow("missing part is zero") << QStringLiteral("1.2") << QStringLiteral("1.2.0") << 0;
    QTest::newRow("numeric, not text") << QStringLiteral("1.10") << QStringLiteral("1.9") << 1;
    QTest::newRow("older") << QStringLiteral("0.9.9") << QStringLiteral("1.0") << -1;
    QTest::newRow("not a version") << QStringLiteral("1.x") << QStringLiteral("1.0") << 99;
    QTest::newRow("empty") << QString() << QStringLiteral("1.0") << 99;
}

void TestUpdateChecker::versionOrder()
{
    QFETCH(QString, a);
    QFETCH(QString, b);
    QFETCH(int, order);
    const std::optional<int> compared = UpdateChecker::compareVersions(a, b);
    QCOMPARE(compared.value_or(99), order);
}

void TestUpdateChecker::oversizedFeedIsRefused()
{
    // Spaces are not JSON, but the error must be about the size, which is twice the limit, and not
    // about a malformed feed.
    m_server->setAnswer(200, QByteArray(UpdateChecker::MaxFeedBytes * 2, ' '));
    UpdateChecker checker;
    checker.setCaCertificates({ m_certificate });
    const Result<UpdateChecker::Outcome> outcome = run(checker, m_server->url());
    QVERIFY(!outcome.ok());
    QCOMPARE(outcome.errorText(), UpdateChecker::TooLargeText);
}

void TestUpdateChecker::hostileFeedsEndAtTheirLimits_data()
{
    QTest::addColumn<HostileHttpServer::Body>("body");
    QTest::addColumn<qint64>("size");
    QTest::addColumn<QString>("error"); // empty: any failure
    QTest::newRow("a body that never ends")
        << HostileHttpServer::Body::Endless << qint64(0) << UpdateChecker::TooLargeText;
    // Ends with the whole transfer's time-out, although a byte arrives every second.
    QTest::newRow("one byte a second") << HostileHttpServer::Body::Trickle << qint64(0) << QString();
    QTest::newRow("a body over the limit")
        << HostileHttpServer::Body::Oversized << UpdateChecker::MaxFeedBytes * 64 << UpdateChecker::TooLargeText;
}

void TestUpdateChecker::hostileFeedsEndAtTheirLimits()
{
    QFETCH(HostileHttpServer::Body, body);
    QFETCH(qint64, size);
    QFETCH(QString, error);

    HostileHttpServer feed(body, size);
    feed.setContentType("application/json");
    feed.useTls(m_certificate, m_key);
    QVERIFY(feed.listen());
    UpdateChecker checker;
    checker.setCaCertificates({ m_certificate });
    const Result<UpdateChecker::Outcome> outcome = run(checker, feed.baseURL(QStringLiteral("https")));
    QVERIFY(!outcome.ok());
    // This is the text run() gives after 20 seconds. Excluding it shows that the checker ended the
    // transfer by itself, also in the row that accepts any error.
    QVERIFY(outcome.errorText() != QStringLiteral("no answer"));
    if (!error.isEmpty())
        QCOMPARE(outcome.errorText(), error);
    // A result alone is not enough: the connection has to be closed as well.
    QTRY_VERIFY(feed.clientsGone());
    // The server counts what it sent, which can include bytes still on their way that the checker
    // did not read. So 4 MiB, 4,194,304 bytes, are allowed above the limit.
    QVERIFY2(feed.bytesSent() <= UpdateChecker::MaxFeedBytes + 4 * 1024 * 1024,
        qPrintable(QString::number(feed.bytesSent())));
}

QTEST_GUILESS_MAIN(TestUpdateChecker)
#include "tst_updatechecker.moc"
