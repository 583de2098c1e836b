/*
 * Checks how a SOAP client builds its envelope, proves who it is, copes with a device whose clock
 * is wrong and ends failed exchanges. Most tests start a local fake device, tell it what to demand
 * and answer, post one request and wait, then compare both the result and the requests the device
 * recorded. The recorded sequence matters as much as the result, because it shows how often the
 * client retried and what it disclosed. Tests with exact expected text pin the nonce and the
 * clock, or call the envelope and authorization helpers directly without a network.
 */
#include <optional>

#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include "support/HostileHttpServer.h"
#include "AwaitAnswer.h"
#include "FakeOnvifDevice.h"
#include "Services/Onvif/OnvifHttpAuth.h"
#include "Services/Onvif/OnvifSoapClient.h"
#include "Services/Onvif/OnvifSoapEnvelope.h"

namespace {

// Sixteen bytes, 00 to 0f, which appear in the golden envelope as the Base64 text
// AAECAwQFBgcICQoLDA0ODw==. The expected digests below depend on this value and on kCreated, so
// changing either means computing them again.
const QByteArray kNonce = QByteArray::fromHex("000102030405060708090a0b0c0d0e0f");
const QDateTime kCreated = QDateTime(QDate(2024, 1, 2), QTime(3, 4, 5), Qt::UTC);
// The fake device picks its answer by this string, and trace() prints the part after the last
// slash.
const QString kAction = QStringLiteral("http://www.onvif.org/ver10/device/wsdl/GetDeviceInformation");
const QString kBody
    = QStringLiteral("<tds:GetDeviceInformation xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\"/>");

// A self-signed certificate for 127.0.0.1, made with openssl for this test run.
struct TestCertificate
{
    QSslCertificate certificate;
    QSslKey key;
};

// Runs the openssl program in a temporary directory and reads both PEM files back. Returns nullopt
// when the program cannot start, fails, needs more than 30 seconds or leaves unreadable files. The
// directory vanishes on return, which does no harm because certificate and key are by then held in
// memory.
std::optional<TestCertificate> makeCertificate()
{
    QTemporaryDir dir;
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"),
        { QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("rsa:2048"),
            QStringLiteral("-nodes"), QStringLiteral("-days"), QStringLiteral("1"), QStringLiteral("-subj"),
            QStringLiteral("/CN=127.0.0.1"), QStringLiteral("-addext"), QStringLiteral("subjectAltName=IP:127.0.0.1"),
            QStringLiteral("-keyout"), dir.filePath(QStringLiteral("key.pem")), QStringLiteral("-out"),
            dir.filePath(QStringLiteral("cert.pem")) });
    // waitForFinished also returns false when openssl could not be started, so a machine without
    // it ends up here too.
    if (!openssl.waitForFinished(30000) || openssl.exitCode() != 0)
        return std::nullopt;
    QFile certFile(dir.filePath(QStringLiteral("cert.pem")));
    QFile keyFile(dir.filePath(QStringLiteral("key.pem")));
    if (!certFile.open(QIODevice::ReadOnly) || !keyFile.open(QIODevice::ReadOnly))
        return std::nullopt;
    TestCertificate made { QSslCertificate(&certFile, QSsl::Pem), QSslKey(&keyFile, QSsl::Rsa, QSsl::Pem) };
    // Both constructors report unparsable PEM by yielding a null object, not by an error, hence
    // the explicit check.
    if (made.certificate.isNull() || made.key.isNull())
        return std::nullopt;
    return made;
}

// A client whose nonce and time are constants, so the same user, password and body give the same
// envelope, digest included, on every run.
OnvifSoapClient fixedClient()
{
    OnvifSoapClient::Options options;
    options.nonce = [] { return kNonce; };
    options.clock = [] { return kCreated; };
    return OnvifSoapClient(options);
}

// Turns the callback-style post() into a call that returns its result. The context object and the
// callback come from awaitAnswer; if no answer arrives, a Transport failure with the text "test
// timed out" stands in, so callers can read the result without a separate check.
OnvifSoapResult postAndWait(const OnvifSoapClient& client, const QUrl& url, const std::optional<QString>& user,
    const std::optional<QString>& password)
{
    return awaitAnswer<OnvifSoapResult>([&](QObject* context, auto done) {
        client.post(url, kAction, kBody, user, password, context, done);
    }).value_or(OnvifSoapFailure { OnvifSoapFailure::Kind::Transport, 0, QStringLiteral("test timed out"), {} });
}

}

// One line per request the device received: the operation, the path, and whether it carried a
// UsernameToken ("signed") or not ("anonymous").
QStringList trace(const FakeOnvifDevice& device)
{
    QStringList lines;
    for (const auto& request : device.requests()) {
        // For kAction sent to the default path with a token this gives "GetDeviceInformation
        // /onvif/device_service signed". wsseValid is empty when there was no token, and true or
        // false when there was one, so "signed" says that a token was present, not that it was
        // right.
        lines.append(request.action.section(QLatin1Char('/'), -1) + QLatin1Char(' ') + QString::fromLatin1(request.path)
            + (request.wsseValid.has_value() ? QStringLiteral(" signed") : QStringLiteral(" anonymous")));
    }
    return lines;
}

// Lets the enum travel through a test data table: addColumn and QFETCH in the
// hostileAnswersEndAtTheirLimits pair store it in a QVariant.
Q_DECLARE_METATYPE(OnvifSoapFailure::Kind)

class TestOnvifSoapClient final : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs these slots in the order declared here. A slot whose name ends in _data is no
    // test of its own: it fills the table for its namesake, which then runs once per row.
    void goldenEnvelopeWithSecurityHeader();
    void noSecurityHeader_data();
    void noSecurityHeader();
    void emptyPasswordDigestCoversNonceAndTime();
    void userNameIsEscaped();
    void freshNoncePerRequest();
    void createdIsUtcWholeSeconds();

    // From here on the tests talk to a server over a real socket, so they depend on time limits
    // and on the event loop.
    void headersAndDigestReachTheDevice();
    void digestChallengeAnsweredOnce_data();
    void digestChallengeAnsweredOnce();
    void wrongPasswordEndsWith401AfterOneRetry();
    void basicOverHttpIsRefused();
    void credentialsInTheAddressAreNotUsed();
    void challengeWithoutUserNameIsNotAnswered();
    void userWithoutPasswordAnswersWithEmptyPassword();
    void statusAndBodyChecks_data();
    void statusAndBodyChecks();
    void skewedDeviceClock_data();
    void skewedDeviceClock();
    void clockOffsetIsRememberedPerDevice();
    void transportFailureIsPassedOn();
    void hostileAnswersEndAtTheirLimits_data();
    void hostileAnswersEndAtTheirLimits();
    void destroyedContextGetsNoAnswer();

    // These two need a TLS backend, without which they are skipped, and the openssl program,
    // without which they fail.
    void untrustedCertificateIsRefused();
    void basicIsAnsweredInsideTls();

    // Plain calls into OnvifHttpAuth, with no device and no waiting.
    void challengeParsing();
    void authorizationChoice();
};

// Compares the whole document, so a change in line breaks, indentation, attribute order or
// namespaces fails here as surely as a wrong digest. The digest is that of kNonce, the Created
// text and the password "secret"; the password itself appears nowhere in the expected text.
void TestOnvifSoapClient::goldenEnvelopeWithSecurityHeader()
{
    const QString expected = QStringLiteral(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\">\n"
        "  <s:Header><Security s:mustUnderstand=\"1\" "
        "xmlns=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd\"\n"
        "  xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\">\n"
        "  <UsernameToken>\n"
        "    <Username>admin</Username>\n"
        "    <Password "
        "Type=\"http://docs.oasis-open.org/wss/2004/01/"
        "oasis-200401-wss-username-token-profile-1.0#PasswordDigest\">YId6ZSvXCBx4L1qbUT4Hsj1W4Lc=</Password>\n"
        "    <Nonce "
        "EncodingType=\"http://docs.oasis-open.org/wss/2004/01/"
        "oasis-200401-wss-soap-message-security-1.0#Base64Binary\">AAECAwQFBgcICQoLDA0ODw==</Nonce>\n"
        "    <Created "
        "xmlns=\"http://docs.oasis-open.org/wss/2004/01/"
        "oasis-200401-wss-wssecurity-utility-1.0.xsd\">2024-01-02T03:04:05Z</Created>\n"
        "  </UsernameToken>\n"
        "</Security></s:Header>\n"
        "  <s:Body><tds:GetDeviceInformation xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\"/></s:Body>\n"
        "</s:Envelope>");
    QCOMPARE(fixedClient().buildEnvelope(kBody, QStringLiteral("admin"), QStringLiteral("secret")), expected);
}

void TestOnvifSoapClient::noSecurityHeader_data()
{
    // A token takes both a non-empty user name and a password that is present. Each row lacks one
    // of the two and must produce an empty header.
    QTest::addColumn<std::optional<QString>>("user");
    QTest::addColumn<std::optional<QString>>("password");
    QTest::newRow("no user") << std::optional<QString>() << std::optional<QString>(QStringLiteral("secret"));
    // The optional holds a value here, but that value is an empty string; it has to count the same
    // as no user at all.
    QTest::newRow("empty user") << std::optional<QString>(QString())
                                << std::optional<QString>(QStringLiteral("secret"));
    QTest::newRow("user without password")
        << std::optional<QString>(QStringLiteral("admin")) << std::optional<QString>();
}

void TestOnvifSoapClient::noSecurityHeader()
{
    QFETCH(std::optional<QString>, user);
    QFETCH(std::optional<QString>, password);
    // The line breaks and the two-space indentation inside the body must come out unchanged: the
    // envelope does not re-indent what it wraps.
    const QString multiLineBody = QStringLiteral("<a>\n  <b/>\n</a>");
    QCOMPARE(fixedClient().buildEnvelope(multiLineBody, user, password),
        QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                       "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\">\n"
                       "  <s:Header></s:Header>\n"
                       "  <s:Body><a>\n  <b/>\n</a></s:Body>\n"
                       "</s:Envelope>"));
}

// Covers the border between an empty password and a missing one, then the character encoding used
// for the digest.
void TestOnvifSoapClient::emptyPasswordDigestCoversNonceAndTime()
{
    // QString() converts to an optional that holds an empty string, unlike the nullopt in the
    // "user without password" row above. So a token is written, and its digest covers the nonce
    // and the time followed by nothing.
    const QString envelope = fixedClient().buildEnvelope(kBody, QStringLiteral("admin"), QString());
    QVERIFY(envelope.contains(QStringLiteral("#PasswordDigest\">ZnKlAv4mnsC24ddkIuuWb2M/hWo=</Password>")));
    // UTF-8 bytes of the password go into the digest.
    QCOMPARE(
        OnvifSoapEnvelope::passwordDigest(kNonce, QStringLiteral("2024-01-02T03:04:05Z"), QStringLiteral("pässwörd")),
        QStringLiteral("B9WGgIYHQJQx6dG/BwY2Twn7Rs8="));
}

// The name ends in text that already looks like an entity. Its ampersand has to be escaped again,
// &amp; becoming &amp;amp;, or the device would decode a different name from the one the user
// typed.
void TestOnvifSoapClient::userNameIsEscaped()
{
    const QString envelope
        = fixedClient().buildEnvelope(kBody, QStringLiteral("a&b<c>\"d'&amp;"), QStringLiteral("pw"));
    QVERIFY(envelope.contains(QStringLiteral("<Username>a&amp;b&lt;c&gt;&quot;d&apos;&amp;amp;</Username>")));
    // Looks for the password as plain element content, right before a closing tag. The Base64
    // values cannot match by chance: a 20-byte digest and a 16-byte nonce both end in an equals
    // sign.
    QVERIFY(!envelope.contains(QStringLiteral("pw<")));
}

// The clock is fixed and the nonce source is left at its default, so the nonce alone can make the
// two envelopes differ.
void TestOnvifSoapClient::freshNoncePerRequest()
{
    OnvifSoapClient::Options options;
    options.clock = [] { return kCreated; };
    const OnvifSoapClient client(options);
    const QString first = client.buildEnvelope(kBody, QStringLiteral("admin"), QStringLiteral("secret"));
    const QString second = client.buildEnvelope(kBody, QStringLiteral("admin"), QStringLiteral("secret"));
    QVERIFY(first != second);
    const QByteArray nonce = OnvifSoapEnvelope::randomNonce();
    QCOMPARE(nonce.size(), 16);
    // Base64 turns every started group of 3 bytes into 4 characters: 16 bytes make 6 groups, hence
    // 24 characters.
    QCOMPARE(nonce.toBase64().size(), 24);
}

// Three hours behind UTC, 23:59:58.999 on 31 December is 02:59:58.999 on 1 January of the next
// year. The milliseconds are cut off, not rounded, as rounding would give 02:59:59.
void TestOnvifSoapClient::createdIsUtcWholeSeconds()
{
    const QDateTime local(QDate(2024, 12, 31), QTime(23, 59, 58, 999), Qt::OffsetFromUTC, -3 * 3600);
    QCOMPARE(OnvifSoapEnvelope::createdText(local), QStringLiteral("2025-01-01T02:59:58Z"));
}

// The plain successful case: a device that issues no HTTP challenge gets exactly one request, and
// everything it needs is in that one.
void TestOnvifSoapClient::headersAndDigestReachTheDevice()
{
    FakeOnvifDevice device;
    QVERIFY(device.listen());
    // Tells the device which password to check token digests against; the wsseValid comparison
    // below rests on it.
    device.setWssePassword(QStringLiteral("secret"));
    device.setAnswer(kAction,
        FakeOnvifDevice::soap(FakeOnvifDevice::deviceInformationAnswer(QStringLiteral("Acme"), QStringLiteral("X1"))));

    const OnvifSoapResult result
        = postAndWait(OnvifSoapClient(), device.url(), QStringLiteral("admin"), QStringLiteral("secret"));
    QVERIFY2(result.ok(), qPrintable(result.errorText()));
    QVERIFY(result.value().contains(QStringLiteral("Acme")));

    QCOMPARE(device.requests().size(), 1);
    const auto request = device.requests().first();
    QCOMPARE(request.method, QByteArray("POST"));
    QCOMPARE(request.path, QByteArray("/onvif/device_service"));
    // The action travels twice: as a parameter of the content type, where SOAP 1.2 puts it, and in
    // the quoted SOAPAction header known from SOAP 1.1.
    QCOMPARE(request.headers.value("content-type"),
        "application/soap+xml; charset=utf-8; action=\"" + kAction.toUtf8() + '"');
    QCOMPARE(request.headers.value("soapaction"), '"' + kAction.toUtf8() + '"');
    QCOMPARE(request.wsseUsername, QStringLiteral("admin"));
    QCOMPARE(request.wsseValid, std::optional<bool>(true));
    QVERIFY(!request.body.contains("secret"));
    // No challenge came, so the client must not volunteer an HTTP Authorization header.
    QVERIFY(request.authorization.isEmpty());
}

void TestOnvifSoapClient::digestChallengeAnsweredOnce_data()
{
    QTest::addColumn<QByteArray>("algorithm");
    QTest::newRow("MD5") << QByteArray("MD5");
    QTest::newRow("SHA-256") << QByteArray("SHA-256");
}

// The device demands HTTP Digest on top of the token. The first request goes out without
// Authorization and is refused, the second answers the challenge and succeeds.
void TestOnvifSoapClient::digestChallengeAnsweredOnce()
{
    QFETCH(QByteArray, algorithm);
    FakeOnvifDevice device;
    QVERIFY(device.listen());
    device.requireHttpAuth(
        FakeOnvifDevice::HttpAuth::Digest, QStringLiteral("admin"), QStringLiteral("secret"), algorithm);
    device.setWssePassword(QStringLiteral("secret"));
    device.setAnswer(kAction, FakeOnvifDevice::soap(QStringLiteral("<ok/>")));

    const OnvifSoapResult result
        = postAndWait(OnvifSoapClient(), device.url(), QStringLiteral("admin"), QStringLiteral("secret"));
    QVERIFY2(result.ok(), qPrintable(result.errorText()));
    const auto requests = device.requests();
    QCOMPARE(requests.size(), 2);
    QVERIFY(requests[0].authorization.isEmpty());
    QVERIFY(requests[1].httpAuthorized);
    // The search text has no quotes after the equals sign, so the algorithm must be sent back
    // unquoted and must be the one the device offered.
    QVERIFY(requests[1].authorization.contains(QByteArray("algorithm=" + algorithm)));
    QVERIFY(!requests[1].authorization.contains("secret"));
    // The same document goes out again.
    QCOMPARE(requests[1].body, requests[0].body);
}

// A refusal might come from a wrong clock, so after the failed Digest answer the client still asks
// for the time. The result must nevertheless carry the 401 and not the outcome of that question.
void TestOnvifSoapClient::wrongPasswordEndsWith401AfterOneRetry()
{
    FakeOnvifDevice device;
    QVERIFY(device.listen());
    device.requireHttpAuth(FakeOnvifDevice::HttpAuth::Digest, QStringLiteral("admin"), QStringLiteral("secret"));

    const OnvifSoapResult result
        = postAndWait(OnvifSoapClient(), device.url(), QStringLiteral("admin"), QStringLiteral("wrong"));
    QVERIFY(!result.ok());
    QCOMPARE(result.error().kind, OnvifSoapFailure::Kind::HttpStatus);
    QCOMPARE(result.error().status, 401);
    // The refused request, its answer to the challenge, then the one anonymous question for the
    // device's clock (which this device also refuses), and no further attempt.
    QCOMPARE(trace(device),
        QStringList({ QStringLiteral("GetDeviceInformation /onvif/device_service signed"),
            QStringLiteral("GetDeviceInformation /onvif/device_service signed"),
            QStringLiteral("GetSystemDateAndTime /onvif/device_service anonymous") }));
    // The question for the time carries neither a token nor an HTTP answer, although the device
    // challenged earlier requests at this same address.
    QVERIFY(device.requests().last().authorization.isEmpty());
}

// Basic is merely Base64 of user and password, readable to anyone on an unencrypted connection, so
// over http the client leaves the challenge unanswered.
void TestOnvifSoapClient::basicOverHttpIsRefused()
{
    FakeOnvifDevice device;
    QVERIFY(device.listen());
    device.requireHttpAuth(FakeOnvifDevice::HttpAuth::Basic, QStringLiteral("admin"), QStringLiteral("secret"));

    const OnvifSoapResult result
        = postAndWait(OnvifSoapClient(), device.url(), QStringLiteral("admin"), QStringLiteral("secret"));
    QVERIFY(!result.ok());
    QCOMPARE(result.error().status, 401);
    // There is no second GetDeviceInformation, which is where an answer to the challenge would
    // show. The question for the time still follows the refusal, because the first request was
    // signed.
    QCOMPARE(trace(device),
        QStringList({ QStringLiteral("GetDeviceInformation /onvif/device_service signed"),
            QStringLiteral("GetSystemDateAndTime /onvif/device_service anonymous") }));
    for (const auto& request : device.requests())
        QVERIFY(request.authorization.isEmpty());
}

// The URL holds the right user and password while the arguments hold none. The arguments alone
// decide, so the 401 stands and no request carries an Authorization header.
void TestOnvifSoapClient::credentialsInTheAddressAreNotUsed()
{
    FakeOnvifDevice device;
    QVERIFY(device.listen());
    device.requireHttpAuth(FakeOnvifDevice::HttpAuth::Basic, QStringLiteral("admin"), QStringLiteral("secret"));
    QUrl url = device.url();
    url.setUserName(QStringLiteral("admin"));
    url.setPassword(QStringLiteral("secret"));

    const OnvifSoapResult result = postAndWait(OnvifSoapClient(), url, std::nullopt, std::nullopt);
    QCOMPARE(result.error().status, 401);
    for (const auto& request : device.requests())
        QVERIFY(request.authorization.isEmpty());
}

void TestOnvifSoapClient::challengeWithoutUserNameIsNotAnswered()
{
    FakeOnvifDevice device;
    QVERIFY(device.listen());
    device.requireHttpAuth(FakeOnvifDevice::HttpAuth::Digest, QStringLiteral("admin"), QStringLiteral("secret"));

    // An absent user and an empty one must behave alike. The record is cleared each time round, so
    // the count below belongs to one user value.
    for (const std::optional<QString>& user : { std::optional<QString>(), std::optional<QString>(QString()) }) {
        device.clearRequests();
        const OnvifSoapResult result = postAndWait(OnvifSoapClient(), device.url(), user, QStringLiteral("secret"));
        QCOMPARE(result.error().status, 401);
        // One request in all: no answer to the challenge, and no question for the time either,
        // since the refused request had no token that a wrong clock could have spoiled.
        QCOMPARE(device.requests().size(), 1);
        QCOMPARE(device.requests().first().wsseValid, std::optional<bool>());
    }
}

// A missing password means different things at the two levels: the envelope gets no token, whereas
// the HTTP Digest answer is computed with an empty password. The device is set up with an empty
// password, so that answer succeeds on the second request.
void TestOnvifSoapClient::userWithoutPasswordAnswersWithEmptyPassword()
{
    FakeOnvifDevice device;
    QVERIFY(device.listen());
    device.requireHttpAuth(FakeOnvifDevice::HttpAuth::Digest, QStringLiteral("viewer"), QString());
    device.setAnswer(kAction, FakeOnvifDevice::soap(QStringLiteral("<ok/>")));

    const OnvifSoapResult result = postAndWait(OnvifSoapClient(), device.url(), QStringLiteral("viewer"), std::nullopt);
    QVERIFY2(result.ok(), qPrintable(result.errorText()));
    QCOMPARE(device.requests().size(), 2);
    QVERIFY(device.requests().last().httpAuthorized);
    // No password: no security header.
    QCOMPARE(device.requests().last().wsseValid, std::optional<bool>());
}

void TestOnvifSoapClient::statusAndBodyChecks_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("withoutLength");
    QTest::addColumn<int>("expectedKind"); // -1: success
    QTest::addColumn<int>("expectedStatus");

    // The same fault text is used under three statuses, so it is the status alone that makes the
    // first two rows failures.
    const QByteArray fault = FakeOnvifDevice::fault(500).body;
    QTest::newRow("500 with a fault") << 500 << fault << false << int(OnvifSoapFailure::Kind::HttpStatus) << 500;
    QTest::newRow("400 with a fault") << 400 << fault << false << int(OnvifSoapFailure::Kind::HttpStatus) << 400;
    // A fault under status 200 reaches the caller as an ordinary successful text. Callers have to
    // look for a fault in the value themselves.
    QTest::newRow("200 with a fault is an answer") << 200 << fault << false << -1 << 0;
    QTest::newRow("404") << 404 << QByteArray("nope") << false << int(OnvifSoapFailure::Kind::HttpStatus) << 404;
    // Byte e9 opens a three-byte sequence in UTF-8, but a plain "<" follows. The body is refused
    // as a whole instead of being handed on with replacement characters. Status stays 0, as it
    // does for the oversized bodies, because the HTTP status was not the problem.
    QTest::newRow("not UTF-8") << 200 << QByteArray("<a>caf\xe9</a>") << false
                               << int(OnvifSoapFailure::Kind::InvalidResponse) << 0;
    // One byte past the limit, with the length stated up front.
    QTest::newRow("over 1 MiB, announced") << 200 << QByteArray(OnvifSoapClient::MaxResponseBytes + 1, 'a') << false
                                           << int(OnvifSoapFailure::Kind::InvalidResponse) << 0;
    // Without a stated length the client can learn of the excess only by counting the bytes as
    // they arrive.
    QTest::newRow("over 1 MiB, streamed") << 200 << QByteArray(3 * OnvifSoapClient::MaxResponseBytes, 'a') << true
                                          << int(OnvifSoapFailure::Kind::InvalidResponse) << 0;
    // The limit is inclusive: a body of exactly MaxResponseBytes passes, even when no length was
    // announced.
    QTest::newRow("exactly 1 MiB") << 200 << QByteArray(OnvifSoapClient::MaxResponseBytes, 'a') << true << -1 << 0;
}

// Posts without user or password, so neither a token nor the clock handling can affect how status
// and body are judged.
void TestOnvifSoapClient::statusAndBodyChecks()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(bool, withoutLength);
    QFETCH(int, expectedKind);
    QFETCH(int, expectedStatus);

    FakeOnvifDevice device;
    QVERIFY(device.listen());
    FakeOnvifDevice::Response response;
    response.status = status;
    response.body = body;
    response.closeWithoutLength = withoutLength;
    device.setAnswer(kAction, response);

    const OnvifSoapResult result = postAndWait(OnvifSoapClient(), device.url(), std::nullopt, std::nullopt);
    // -1 marks success. That branch returns early, since the checks after it read an error which a
    // successful result does not have.
    if (expectedKind < 0) {
        QVERIFY2(result.ok(), qPrintable(result.errorText()));
        QCOMPARE(result.value().toUtf8(), body);
        return;
    }
    QVERIFY(!result.ok());
    QCOMPARE(int(result.error().kind), expectedKind);
    QCOMPARE(result.error().status, expectedStatus);
}

// A device that checks the creation time of every UsernameToken against its own clock (5 s
// either way) and refuses the way its maker does.
void TestOnvifSoapClient::skewedDeviceClock_data()
{
    // A positive value puts the device ahead. client.clockOffset() is expected to use the same
    // sign and unit.
    QTest::addColumn<int>("clockOffset"); // the device's clock ahead of ours, in seconds
    QTest::addColumn<FakeOnvifDevice::Response>("refusal");
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("tellsItsTime");
    QTest::addColumn<QString>("action"); // "device" or "ptz": the operation's service
    QTest::addColumn<QString>("expected"); // "ok", or the final HTTP status
    QTest::addColumn<QStringList>("steps");

    // The refusals differ in status, SOAP version and fault code, and bare401 has no body at all.
    // Each must make the client suspect the clock, even the one that arrives under status 200.
    const auto notAuthorized400
        = FakeOnvifDevice::fault(400, QStringLiteral("ter:NotAuthorized"), QStringLiteral("Sender not Authorized"));
    const auto failed500 = FakeOnvifDevice::fault11(500, QStringLiteral("wsse:FailedAuthentication"),
        QStringLiteral("The security token could not be authenticated or authorized"));
    const auto notAuthorized200
        = FakeOnvifDevice::fault(200, QStringLiteral("ter:NotAuthorized"), QStringLiteral("Not Authorized"));
    FakeOnvifDevice::Response bare401;
    bare401.status = 401;

    const QString signedRequest = QStringLiteral("GetDeviceInformation /onvif/device_service signed");
    const QString clock = QStringLiteral("GetSystemDateAndTime /onvif/device_service anonymous");
    // The full recovery: a signed request is refused, the time is asked without a token, and the
    // request goes out again signed with the device's time.
    const QStringList retried { signedRequest, clock, signedRequest };
    const int hour = 3600;

    // The first token is accepted, so the time must not be asked: the question follows a refusal
    // and is not a routine first step.
    QTest::newRow("in sync: no question")
        << 0 << notAuthorized400 << QStringLiteral("secret") << true << QStringLiteral("device") << QStringLiteral("ok")
        << QStringList { signedRequest };
    QTest::newRow("1 h ahead, 400 NotAuthorized") << hour << notAuthorized400 << QStringLiteral("secret") << true
                                                  << QStringLiteral("device") << QStringLiteral("ok") << retried;
    QTest::newRow("1 h behind, 400 NotAuthorized") << -hour << notAuthorized400 << QStringLiteral("secret") << true
                                                   << QStringLiteral("device") << QStringLiteral("ok") << retried;
    QTest::newRow("1 h ahead, bare 401") << hour << bare401 << QStringLiteral("secret") << true
                                         << QStringLiteral("device") << QStringLiteral("ok") << retried;
    QTest::newRow("1 h behind, 500 FailedAuthentication (SOAP 1.1)")
        << -hour << failed500 << QStringLiteral("secret") << true << QStringLiteral("device") << QStringLiteral("ok")
        << retried;
    QTest::newRow("1 h ahead, 200 NotAuthorized fault") << hour << notAuthorized200 << QStringLiteral("secret") << true
                                                        << QStringLiteral("device") << QStringLiteral("ok") << retried;
    // 172800 seconds, enough to move the date as well, so correcting the time of day alone would
    // not pass.
    QTest::newRow("2 days ahead") << 2 * 24 * hour << notAuthorized400 << QStringLiteral("secret") << true
                                  << QStringLiteral("device") << QStringLiteral("ok") << retried;
    // GetSystemDateAndTime belongs to the device service. The question therefore goes to another
    // path than the refused request, while the retry returns to the PTZ path.
    QTest::newRow("PTZ service: the clock is asked of the device service")
        << hour << notAuthorized400 << QStringLiteral("secret") << true << QStringLiteral("ptz") << QStringLiteral("ok")
        << QStringList { QStringLiteral("Stop /onvif/ptz_service signed"), clock,
               QStringLiteral("Stop /onvif/ptz_service signed") };
    // The measured offset is about zero, so time cannot explain the refusal and the same
    // credentials are not tried again.
    QTest::newRow("wrong password, clock in sync: no retry")
        << 0 << notAuthorized400 << QStringLiteral("wrong") << true << QStringLiteral("device") << QStringLiteral("400")
        << QStringList { signedRequest, clock };
    // The offset does explain a refusal, so one corrected attempt is made. When that is refused
    // too the client stops, with no second question and no third signed request.
    QTest::newRow("wrong password, 1 h ahead: one retry")
        << hour << notAuthorized400 << QStringLiteral("wrong") << true << QStringLiteral("device")
        << QStringLiteral("400") << retried;
    // Without the device's time there is nothing to correct, so no retry follows.
    QTest::newRow("device that does not tell its time")
        << hour << notAuthorized400 << QStringLiteral("secret") << false << QStringLiteral("device")
        << QStringLiteral("400") << QStringList { signedRequest, clock };
}

// Sets up the device from the row, posts once and compares the exact sequence of requests before
// looking at the result, so a wrong number of retries shows up as a readable list.
void TestOnvifSoapClient::skewedDeviceClock()
{
    QFETCH(int, clockOffset);
    QFETCH(FakeOnvifDevice::Response, refusal);
    QFETCH(QString, password);
    QFETCH(bool, tellsItsTime);
    QFETCH(QString, action);
    QFETCH(QString, expected);
    QFETCH(QStringList, steps);

    FakeOnvifDevice device;
    QVERIFY(device.listen());
    device.setWssePassword(QStringLiteral("secret"));
    device.setClockOffset(clockOffset);
    device.requireWsse(refusal);
    const bool ptz = action == QStringLiteral("ptz");
    const QString operation = ptz ? QStringLiteral("http://www.onvif.org/ver20/ptz/wsdl/Stop") : kAction;
    device.setAnswer(operation, FakeOnvifDevice::soap(QStringLiteral("<ok/>")));
    // Replaces the device's own answer about its time with a fault. In the other rows the device
    // tells its shifted clock.
    if (!tellsItsTime)
        device.setAnswer(
            QStringLiteral("http://www.onvif.org/ver10/device/wsdl/GetSystemDateAndTime"), FakeOnvifDevice::fault(400));

    // Kept in a variable because the offset it has learnt is read after the request is over.
    // postAndWait does not fit here, as it always sends kAction.
    OnvifSoapClient client;
    const QUrl url = device.url(ptz ? QStringLiteral("/onvif/ptz_service") : QStringLiteral("/onvif/device_service"));
    const OnvifSoapResult result = awaitAnswer<OnvifSoapResult>([&](QObject* context, auto done) {
        client.post(url, operation, kBody, QStringLiteral("admin"), password, context, done);
    }).value_or(OnvifSoapFailure { OnvifSoapFailure::Kind::Transport, 0, QStringLiteral("test timed out"), {} });

    QCOMPARE(trace(device), steps);
    if (expected == QStringLiteral("ok")) {
        QVERIFY2(result.ok(), qPrintable(result.errorText()));
        QCOMPARE(result.value().contains(QStringLiteral("<ok/>")), true);
        QCOMPARE(device.requests().last().wsseValid, std::optional<bool>(true));
        // The skew is measured against the device's shifted clock. Created has whole seconds only
        // and time passes between signing and checking, so one second is allowed.
        QVERIFY(qAbs(*device.requests().last().wsseSkewSeconds) <= 1);
    } else {
        QVERIFY(!result.ok());
        QCOMPARE(result.error().kind, OnvifSoapFailure::Kind::HttpStatus);
        QCOMPARE(QString::number(result.error().status), expected);
    }
    // More than one step means that the time was asked. The remaining rows measured nothing:
    // either the first request succeeded or the device withheld its time.
    if (steps.size() > 1 && tellsItsTime) {
        // The measured offset is kept for the device whatever became of the request.
        QVERIFY(client.clockOffset(url).has_value());
        // With the device 3600 seconds ahead, 3599 to 3601 are accepted.
        QVERIFY(qAbs(*client.clockOffset(url) - clockOffset) <= 1);
    }
}

// Two devices that differ only in their clocks show what the learnt offset is tied to: the
// device's address and port, not the path, and not the client as a whole.
void TestOnvifSoapClient::clockOffsetIsRememberedPerDevice()
{
    FakeOnvifDevice ahead;
    FakeOnvifDevice inSync;
    for (FakeOnvifDevice* device : { &ahead, &inSync }) {
        QVERIFY(device->listen());
        device->setWssePassword(QStringLiteral("secret"));
        // Both devices insist on a valid token, so a request signed with the wrong device's time
        // would be refused and show up as extra requests.
        device->requireWsse(FakeOnvifDevice::fault(400, QStringLiteral("ter:NotAuthorized"), QStringLiteral("no")));
        device->setAnswer(kAction, FakeOnvifDevice::soap(QStringLiteral("<ok/>")));
    }
    ahead.setClockOffset(3600);

    // Copies of a client share what it learnt, as the services' copies do.
    OnvifSoapClient first;
    // Copied before anything has been learnt. The copy can know the offset later only if both
    // share live state; a snapshot taken at copying would still be empty.
    const OnvifSoapClient copy = first;
    auto post = [](const OnvifSoapClient& client, const QUrl& url) {
        return awaitAnswer<OnvifSoapResult>([&](QObject* context, auto done) {
            client.post(url, kAction, kBody, QStringLiteral("admin"), QStringLiteral("secret"), context, done);
        }).value_or(OnvifSoapFailure { OnvifSoapFailure::Kind::Transport, 0, QStringLiteral("timed out"), {} });
    };
    QVERIFY(post(first, ahead.url()).ok());
    // The refused request, the question for the time, and the corrected retry.
    QCOMPARE(ahead.requests().size(), 3);

    // Later requests to that device carry the device's time from the start, whatever the path.
    ahead.clearRequests();
    QVERIFY(post(copy, ahead.url(QStringLiteral("/onvif/media_service"))).ok());
    // A single request proves that the offset was applied before signing, with no refusal needed
    // first.
    QCOMPARE(ahead.requests().size(), 1);
    QCOMPARE(ahead.requests().first().wsseValid, std::optional<bool>(true));

    // Another device (another port) keeps its own clock.
    QVERIFY(post(copy, inSync.url()).ok());
    // Had the other device's 3600 seconds been applied here, this request would have been refused
    // and more would have followed.
    QCOMPARE(inSync.requests().size(), 1);
    // Empty, not zero: this device never refused a token, so its clock was never asked.
    QCOMPARE(first.clockOffset(inSync.url()), std::optional<qint64>());
    // A fresh client knows nothing.
    QCOMPARE(OnvifSoapClient().clockOffset(ahead.url()), std::optional<qint64>());
}

void TestOnvifSoapClient::transportFailureIsPassedOn()
{
    // A port nobody listens on: take a free one and close it again.
    QTcpServer probe;
    QVERIFY(probe.listen(QHostAddress::LocalHost));
    // The port has to be read while the server listens; after close() serverPort() returns 0.
    const quint16 port = probe.serverPort();
    probe.close();

    QUrl url(QStringLiteral("http://127.0.0.1/onvif/device_service"));
    url.setPort(port);
    const OnvifSoapResult result = postAndWait(OnvifSoapClient(), url, std::nullopt, std::nullopt);
    QVERIFY(!result.ok());
    QCOMPARE(result.error().kind, OnvifSoapFailure::Kind::Transport);
    // The failure needs a text to show even though no HTTP answer exists to take one from.
    QVERIFY(!result.error().message().isEmpty());
}

void TestOnvifSoapClient::hostileAnswersEndAtTheirLimits_data()
{
    // The rows cover the two limits of an exchange. Too many bytes end as InvalidResponse, too
    // much time as Transport.
    QTest::addColumn<HostileHttpServer::Body>("body");
    QTest::addColumn<qint64>("size");
    QTest::addColumn<OnvifSoapFailure::Kind>("kind");
    // Qt Test compares the type of each value with that of its column, so a bare 0, being an int,
    // would not do for qint64.
    QTest::newRow("a body that never ends")
        << HostileHttpServer::Body::Endless << qint64(0) << OnvifSoapFailure::Kind::InvalidResponse;
    // So few bytes never reach the size limit. Only a deadline for the exchange as a whole ends
    // this, since a timeout that restarted with each byte would never expire.
    QTest::newRow("one byte a second") << HostileHttpServer::Body::Trickle << qint64(0)
                                       << OnvifSoapFailure::Kind::Transport;
    QTest::newRow("a body over the limit")
        << HostileHttpServer::Body::Oversized << OnvifSoapClient::MaxResponseBytes * 16
        << OnvifSoapFailure::Kind::InvalidResponse;
}

void TestOnvifSoapClient::hostileAnswersEndAtTheirLimits()
{
    QFETCH(HostileHttpServer::Body, body);
    QFETCH(qint64, size);
    QFETCH(OnvifSoapFailure::Kind, kind);

    HostileHttpServer device(body, size);
    device.setContentType("application/soap+xml");
    QVERIFY(device.listen());
    OnvifSoapClient::Options options;
    // Each exchange may take this long in all, however steadily the bytes come.
    options.timeoutMs = 1500;
    const OnvifSoapResult result = postAndWait(OnvifSoapClient(options),
        device.baseURL().resolved(QUrl(QStringLiteral("/onvif/device_service"))), std::nullopt, std::nullopt);
    QVERIFY(!result.ok());
    QCOMPARE(result.error().kind, kind);
    // Reporting the failure is not enough: the client must also drop the connection, or the server
    // would go on sending. The closing reaches the server through the event loop, so the check is
    // repeated for a while.
    QTRY_VERIFY(device.clientsGone());
    // The server counts what it has handed to its socket, which can be more than the client has
    // read. The extra 4 MiB leave room for data held in buffers along the way.
    QVERIFY2(device.bytesSent() <= OnvifSoapClient::MaxResponseBytes + 4 * 1024 * 1024,
        qPrintable(QString::number(device.bytesSent())));
}

// Once the context object is destroyed the callback must not run, as whatever it refers to may be
// gone with the context.
void TestOnvifSoapClient::destroyedContextGetsNoAnswer()
{
    FakeOnvifDevice device;
    QVERIFY(device.listen());
    auto slow = FakeOnvifDevice::soap(QStringLiteral("<ok/>"));
    slow.delayMs = 200;
    device.setAnswer(kAction, slow);

    bool called = false;
    auto* context = new QObject;
    // The client is a temporary that is destroyed at the end of this statement. The request still
    // has to reach the device, so an exchange in progress must not depend on the client object.
    OnvifSoapClient().post(
        device.url(), kAction, kBody, std::nullopt, std::nullopt, context, [&](OnvifSoapResult) { called = true; });
    // Waits until the request has arrived, so that the context is deleted in the middle of the
    // exchange and not before it began.
    QTRY_COMPARE(device.requests().size(), 1);
    delete context;
    // The answer is held back for 200 ms, so 400 ms give a wrongly kept callback time to run and
    // be noticed.
    QTest::qWait(400);
    QVERIFY(!called);
}

// The certificate is self-signed and nothing here declares it trusted, so the TLS handshake has to
// fail.
void TestOnvifSoapClient::untrustedCertificateIsRefused()
{
    if (!QSslSocket::supportsSsl())
        QSKIP("no TLS backend");
    const auto made = makeCertificate();
    QVERIFY(made);
    FakeOnvifDevice device;
    QVERIFY(device.listenTls(made->certificate, made->key));
    device.setAnswer(kAction, FakeOnvifDevice::soap(QStringLiteral("<ok/>")));

    const OnvifSoapResult result
        = postAndWait(OnvifSoapClient(), device.url(), QStringLiteral("admin"), QStringLiteral("secret"));
    QVERIFY(!result.ok());
    QCOMPARE(result.error().kind, OnvifSoapFailure::Kind::Transport);
    // The device saw no request at all: the refusal comes before any HTTP data is sent, so neither
    // the user name nor the digest leaves the client.
    QVERIFY(device.requests().isEmpty());
}

void TestOnvifSoapClient::basicIsAnsweredInsideTls()
{
    if (!QSslSocket::supportsSsl())
        QSKIP("no TLS backend");
    const auto made = makeCertificate();
    QVERIFY(made);
    // Trust the test certificate for this process, as a camera with a certificate from the
    // user's own authority would be trusted.
    const QSslConfiguration original = QSslConfiguration::defaultConfiguration();
    // A changed copy is installed as the default for the whole process, which is how the client
    // gets to trust the certificate without an option of its own.
    QSslConfiguration trusting = original;
    trusting.addCaCertificate(made->certificate);
    QSslConfiguration::setDefaultConfiguration(trusting);
    // A failing QVERIFY returns from the function at once, so the old configuration is put back by
    // a guard and not by a last line. Otherwise later tests in this process would go on trusting
    // the certificate.
    const auto restore = qScopeGuard([&] { QSslConfiguration::setDefaultConfiguration(original); });

    FakeOnvifDevice device;
    QVERIFY(device.listenTls(made->certificate, made->key));
    QVERIFY(device.url().toString().startsWith(QStringLiteral("https://127.0.0.1:")));
    device.requireHttpAuth(FakeOnvifDevice::HttpAuth::Basic, QStringLiteral("admin"), QStringLiteral("secret"));
    device.setAnswer(kAction, FakeOnvifDevice::soap(QStringLiteral("<ok/>")));

    const OnvifSoapResult result
        = postAndWait(OnvifSoapClient(), device.url(), QStringLiteral("admin"), QStringLiteral("secret"));
    QVERIFY2(result.ok(), qPrintable(result.errorText()));
    // Even inside TLS the credentials are not sent unasked: the first request draws the challenge,
    // the second answers it.
    QCOMPARE(device.requests().size(), 2);
    QVERIFY(device.requests().last().httpAuthorized);
}

// One header value with four challenges. Commas separate challenges and parameters alike and also
// occur inside quoted strings, so simply splitting at commas would tear it apart.
void TestOnvifSoapClient::challengeParsing()
{
    const auto challenges = OnvifHttpAuth::parseChallenges(
        "Digest realm=\"cam, \\\"one\\\"\", qop=\"auth,auth-int\", nonce=\"abc\", algorithm=MD5, Basic realm=\"x\", "
        "Negotiate abc==, Digest realm=\"r\", nonce=\"n2\", algorithm=SHA-256");
    QCOMPARE(challenges.size(), 4);
    QCOMPARE(challenges[0].scheme, QByteArray("digest"));
    // The outer quotes are removed and each escaped quote becomes a plain one, while the comma
    // inside the string stays.
    QCOMPARE(challenges[0].params.value("realm"), QByteArray("cam, \"one\""));
    QCOMPARE(challenges[0].params.value("qop"), QByteArray("auth,auth-int"));
    QCOMPARE(challenges[0].params.value("nonce"), QByteArray("abc"));
    QCOMPARE(challenges[1].scheme, QByteArray("basic"));
    QCOMPARE(challenges[1].params.value("realm"), QByteArray("x"));
    // "abc==" is a bare token and not a name with a value. It must neither be taken for a
    // parameter nor swallow the Digest challenge after it.
    QCOMPARE(challenges[2].scheme, QByteArray("negotiate"));
    QCOMPARE(challenges[3].params.value("algorithm"), QByteArray("SHA-256"));
    QVERIFY(OnvifHttpAuth::parseChallenges("").isEmpty());
}

void TestOnvifSoapClient::authorizationChoice()
{
    using namespace OnvifHttpAuth;
    // The client nonce is passed in, not drawn inside authorization(), so the results can be
    // compared with fixed values.
    const QByteArray cnonce = QByteArray::fromHex("0a0b0c0d");
    const Request http { "POST", QUrl(QStringLiteral("http://10.0.0.2/onvif/device_service")), {} };
    const Request https { "POST", QUrl(QStringLiteral("https://10.0.0.2/onvif/device_service")), {} };
    const QString user = QStringLiteral("admin");
    const QString password = QStringLiteral("secret");

    // Basic only inside TLS.
    const auto basic = parseChallenges("Basic realm=\"x\"");
    QVERIFY(!authorization(basic, http, user, password, cnonce));
    // The Base64 text is that of "admin:secret". The challenge is the one left unanswered above;
    // only the scheme of the URL differs.
    QCOMPARE(*authorization(basic, https, user, password, cnonce), QByteArray("Basic YWRtaW46c2VjcmV0"));

    // Digest wins over Basic, SHA-256 over MD5, whatever the order offered.
    const auto mixed
        = parseChallenges("Basic realm=\"x\", Digest realm=\"r\", nonce=\"n\", qop=\"auth\", algorithm=MD5, "
                          "Digest realm=\"r\", nonce=\"n\", qop=\"auth\", algorithm=SHA-256");
    // Uses https on purpose, where Basic would be allowed, so that choosing Digest is a real
    // preference. MD5 also stands before SHA-256 in the offer, so taking the first match would
    // fail.
    const QByteArray header = *authorization(mixed, https, user, password, cnonce);
    QVERIFY(header.startsWith("Digest "));
    QVERIFY(header.contains("algorithm=SHA-256"));

    // RFC 2617 example values, qop=auth, MD5.
    const auto rfc
        = parseChallenges("Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", "
                          "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"");
    const Request get { "GET", QUrl(QStringLiteral("http://host.com/dir/index.html")), {} };
    // The client nonce is given as four raw bytes, while the known response was computed over the
    // text "0a4f113b". The response matches only if the bytes are written as lower-case hex. The
    // challenge names no algorithm, which means MD5, and of the two qop values offered "auth" is
    // used.
    const QByteArray answer = *authorization(
        rfc, get, QStringLiteral("Mufasa"), QStringLiteral("Circle Of Life"), QByteArray::fromHex("0a4f113b"));
    QVERIFY2(answer.contains("response=\"6629fae49393a05397450978507c4ef1\""), answer.constData());
    // The device's opaque value has to come back unchanged.
    QVERIFY(answer.contains("opaque=\"5ccc069c403ebaf9f0171e9517f40e41\""));
    // The count is eight hex digits without quotes, and 1 because the nonce is used for the first
    // time.
    QVERIFY(answer.contains("nc=00000001"));

    // Schemes Ostrel does not speak, and Digest with an unknown algorithm or qop, get no answer.
    QVERIFY(!authorization(parseChallenges("NTLM"), https, user, password, cnonce));
    // Digest is otherwise answered over http, so these two stay unanswered because of the
    // algorithm and the qop, not because of the missing TLS.
    QVERIFY(!authorization(
        parseChallenges("Digest realm=\"r\", nonce=\"n\", algorithm=SHA-512-256"), http, user, password, cnonce));
    QVERIFY(!authorization(
        parseChallenges("Digest realm=\"r\", nonce=\"n\", qop=\"other\""), http, user, password, cnonce));
}

// Builds a main() around QCoreApplication, which provides the event loop the sockets need without
// requiring a display. The moc include after it is needed because a class with Q_OBJECT is defined
// in a .cpp file.
QTEST_GUILESS_MAIN(TestOnvifSoapClient)
#include "tst_onvifsoapclient.moc"
