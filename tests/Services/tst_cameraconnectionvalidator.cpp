#include <optional>

#include <QFile>
#include <QScopeGuard>
#include <QTcpServer>
#include <QTest>

#include "Config/RTSPURLBuilder.h"
#include "Runtime/FakeFfmpeg.h"
#include "Services/CameraConnectionValidator.h"
#include "support/RtspTestCamera.h"
#include "support/TestHome.h"

namespace {

// Stands in for ffmpeg in <app-support>/Binaries, which the executable lookup prefers over
// /usr/bin: records its arguments, writes the error output the test chose and exits with the
// chosen status, or hangs until it is signalled and then, as ffmpeg does when interrupted,
// writes what it was doing and exits with 255.
const QByteArray FakeFfmpeg = R"(#!/bin/sh
printf '%s\n' "$@" > "$OSTREL_FAKE_FFMPEG_ARGS"
printf '%s' "$OSTREL_FAKE_FFMPEG_STDERR" >&2
if [ -n "$OSTREL_FAKE_FFMPEG_HANG" ]; then
    sleep 30 >/dev/null 2>&1 &
    waiting=$!
    trap 'kill $waiting; printf "%s" "$OSTREL_FAKE_FFMPEG_INTERRUPTED" >&2; exit 255' TERM
    wait $waiting
fi
exit "${OSTREL_FAKE_FFMPEG_STATUS:-1}"
)";

const QString Default = QStringLiteral("Não foi possível conectar à câmera. Verifique URL, usuário e senha.");
const QString Forbidden = QStringLiteral(
    "Acesso negado (403). A câmera recusou a conexão — pode ter bloqueado este computador após tentativas falhas. Aguarde "
    "alguns minutos ou reinicie a câmera. Se a senha estiver correta, tente salvar de novo.");
const QString Unauthorized = QStringLiteral("Autenticação recusada (401). Verifique usuário e senha.");
const QString NotFound = QStringLiteral(
    "A câmera não tem esse caminho RTSP (404). Confira o caminho depois da porta na URL (por exemplo /stream1).");
const QString Unreachable = QStringLiteral("Não foi possível alcançar a câmera na rede. Verifique IP, porta e VLAN.");
const QString TimedOut = QStringLiteral("A câmera não respondeu a tempo (timeout). Verifique se ela está online.");
const QString Prefix = QStringLiteral("Não foi possível conectar: ");

// The limit of the checks the real ffmpeg runs against the test camera: on a busy machine its own
// start may take many seconds before it even asks (the tests of the camera forms give their checks
// as long).
constexpr double RealCheckLimitSeconds = 60.0;
// Longer than any check here may take: its limit, then the grace after its watchdog's SIGTERM.
constexpr int AnswerWaitMs = int(RealCheckLimitSeconds * 1000) + 30000;

}

class TestCameraConnectionValidator final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void realFfmpegAgainstTheTestCamera_data();
    void realFfmpegAgainstTheTestCamera();
    void validateRejectsWhatIsNotRtsp_data();
    void validateRejectsWhatIsNotRtsp();
    void validateComposesTheCameraUrl_data();
    void validateComposesTheCameraUrl();
    void runsFfmpegWithTheCheckArguments();
    void exitStatusZeroIsSuccessWhateverTheOutput();
    void errorOutputBecomesAUserMessage_data();
    void errorOutputBecomesAUserMessage();
    void watchdogEndsACheckThatHangs();
    void failedStartIsReported();

private:
    static Result<void, RuntimeError> run(const QString& url, double timeout = 10.0);
    static Result<void, RuntimeError> validate(const CameraConfig& camera, const std::optional<QString>& password);
    QStringList recordedArguments() const;
    void installFakeFfmpeg();

    RtspTestCamera m_camera;
    std::optional<TestHome> m_home;
    QString m_argsFile;
};

void TestCameraConnectionValidator::initTestCase()
{
    QVERIFY2(!m_camera.start(0, QStringLiteral("admin"), QStringLiteral("s3cr3t:/@")).isEmpty(),
        qPrintable(m_camera.errorString()));
}

void TestCameraConnectionValidator::init()
{
    m_home.emplace();
    QVERIFY(m_home->isValid());
    m_argsFile = m_home->home() + QStringLiteral("/ffmpeg-args");
    qputenv("OSTREL_FAKE_FFMPEG_ARGS", QFile::encodeName(m_argsFile));
    qunsetenv("OSTREL_FAKE_FFMPEG_STDERR");
    qunsetenv("OSTREL_FAKE_FFMPEG_STATUS");
    qunsetenv("OSTREL_FAKE_FFMPEG_HANG");
    qunsetenv("OSTREL_FAKE_FFMPEG_INTERRUPTED");
}

void TestCameraConnectionValidator::cleanup()
{
    m_home.reset();
}

void TestCameraConnectionValidator::installFakeFfmpeg()
{
    QVERIFY(!m_home->installBinary(QStringLiteral("ffmpeg"), FakeFfmpeg).isEmpty());
}

Result<void, RuntimeError> TestCameraConnectionValidator::run(const QString& url, double timeout)
{
    QObject context;
    std::optional<Result<void, RuntimeError>> outcome;
    CameraConnectionValidator::validateRTSP(
        url, timeout, &context, [&](Result<void, RuntimeError> result) { outcome = std::move(result); });
    if (!QTest::qWaitFor([&] { return outcome.has_value(); }, AnswerWaitMs))
        qFatal("the connection check never finished");
    return *outcome;
}

Result<void, RuntimeError> TestCameraConnectionValidator::validate(
    const CameraConfig& camera, const std::optional<QString>& password)
{
    QObject context;
    std::optional<Result<void, RuntimeError>> outcome;
    CameraConnectionValidator::validate(
        camera, password, &context, [&](Result<void, RuntimeError> result) { outcome = std::move(result); });
    if (!QTest::qWaitFor([&] { return outcome.has_value(); }, AnswerWaitMs))
        qFatal("the connection check never finished");
    return *outcome;
}

QStringList TestCameraConnectionValidator::recordedArguments() const
{
    return readFakeFfmpegLines(m_argsFile);
}

void TestCameraConnectionValidator::realFfmpegAgainstTheTestCamera_data()
{
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("refused");
    QTest::addColumn<QString>("message"); // empty: success; ending in ": " a prefix only

    QTest::newRow("right password") << QStringLiteral("s3cr3t:/@") << QStringLiteral("/stream") << false << QString();
    QTest::newRow("wrong password") << QStringLiteral("wr0ng-p@ss") << QStringLiteral("/stream") << false
                                    << Unauthorized;
    QTest::newRow("wrong path") << QStringLiteral("s3cr3t:/@") << QStringLiteral("/nothere") << false << NotFound;
    QTest::newRow("refused port") << QStringLiteral("s3cr3t:/@") << QStringLiteral("/stream") << true << Unreachable;
}

void TestCameraConnectionValidator::realFfmpegAgainstTheTestCamera()
{
    QFETCH(QString, password);
    QFETCH(QString, path);
    QFETCH(bool, refused);
    QFETCH(QString, message);

    QUrl url(m_camera.url());
    url.setPath(path);
    if (refused) {
        // A port that was free a moment ago: nothing accepts there.
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost));
        url.setPort(closed.serverPort());
    }
    CameraConfig camera;
    camera.id = QStringLiteral("porta");
    camera.rtspURL = url.toString();
    camera.username = QStringLiteral("admin");

    CameraConnectionValidator::setTimeLimitForTests(RealCheckLimitSeconds);
    const auto restoreLimit = qScopeGuard([] { CameraConnectionValidator::setTimeLimitForTests(0); });
    const auto outcome = validate(camera, password);
    if (message.isEmpty()) {
        QVERIFY2(outcome.ok(), qPrintable(outcome.errorText()));
        return;
    }
    QVERIFY(!outcome.ok());
    QCOMPARE(outcome.error().kind(), RuntimeError::Kind::CaptureFailed);
    if (message.endsWith(QStringLiteral(": ")))
        QVERIFY2(outcome.errorText().startsWith(message), qPrintable(outcome.errorText()));
    else
        QCOMPARE(outcome.errorText(), message);
    // Neither the password nor its encoded form is ever shown.
    for (const QString& secret : { QStringLiteral("s3cr3t"), QStringLiteral("wr0ng"), password,
             QString::fromLatin1(QUrl::toPercentEncoding(password)) })
        QVERIFY2(!outcome.errorText().contains(secret), qPrintable(outcome.errorText()));
}

void TestCameraConnectionValidator::validateRejectsWhatIsNotRtsp_data()
{
    QTest::addColumn<QString>("url");
    QTest::newRow("http") << QStringLiteral("http://127.0.0.1:8554/cam1");
    QTest::newRow("empty") << QString();
    QTest::newRow("no scheme") << QStringLiteral("127.0.0.1:8554/cam1");
}

void TestCameraConnectionValidator::validateRejectsWhatIsNotRtsp()
{
    QFETCH(QString, url);
    installFakeFfmpeg();
    CameraConfig camera;
    camera.id = QStringLiteral("cam1");
    camera.rtspURL = url;
    const auto outcome = validate(camera, QStringLiteral("secret"));
    QVERIFY(!outcome.ok());
    QCOMPARE(outcome.error().kind(), RuntimeError::Kind::CaptureFailed);
    QCOMPARE(outcome.errorText(), QStringLiteral("Informe uma URL RTSP válida."));
    QVERIFY(!QFile::exists(m_argsFile)); // ffmpeg never ran
}

void TestCameraConnectionValidator::validateComposesTheCameraUrl_data()
{
    QTest::addColumn<QString>("rtspURL");
    QTest::addColumn<std::optional<QString>>("username");
    QTest::addColumn<std::optional<QString>>("password");
    QTest::addColumn<QString>("checked");

    QTest::newRow("bare") << QStringLiteral("rtsp://127.0.0.1:8554/cam1") << std::optional<QString>()
                          << std::optional<QString>() << QStringLiteral("rtsp://127.0.0.1:8554/cam1");
    QTest::newRow("user and password") << QStringLiteral("rtsp://127.0.0.1:8554/cam1")
                                       << std::optional<QString>(QStringLiteral("admin"))
                                       << std::optional<QString>(QStringLiteral("p@ss word"))
                                       << RTSPURLBuilder::compose(QStringLiteral("rtsp://127.0.0.1:8554/cam1"),
                                              QStringLiteral("admin"), QStringLiteral("p@ss word"));
    QTest::newRow("rtsps in capitals") << QStringLiteral("RTSPS://127.0.0.1:322/cam1") << std::optional<QString>()
                                       << std::optional<QString>()
                                       << RTSPURLBuilder::compose(QStringLiteral("RTSPS://127.0.0.1:322/cam1"), {}, {});
}

void TestCameraConnectionValidator::validateComposesTheCameraUrl()
{
    QFETCH(QString, rtspURL);
    QFETCH(std::optional<QString>, username);
    QFETCH(std::optional<QString>, password);
    QFETCH(QString, checked);
    installFakeFfmpeg();
    CameraConfig camera;
    camera.id = QStringLiteral("cam1");
    camera.rtspURL = rtspURL;
    camera.username = username;
    QVERIFY(!validate(camera, password).ok());
    QCOMPARE(recordedArguments().value(8), checked);
    QCOMPARE(recordedArguments().value(6), QStringLiteral("10000000"));
}

void TestCameraConnectionValidator::runsFfmpegWithTheCheckArguments()
{
    installFakeFfmpeg();
    const QString url = QStringLiteral("rtsp://admin:p%40ss@127.0.0.1:8554/porta");
    QVERIFY(!run(url).ok());
    QCOMPARE(recordedArguments(),
        (QStringList { QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"), QStringLiteral("error"),
            QStringLiteral("-rtsp_transport"), QStringLiteral("tcp"), QStringLiteral("-timeout"),
            QStringLiteral("10000000"), QStringLiteral("-i"), url, QStringLiteral("-frames:v"), QStringLiteral("1"),
            QStringLiteral("-f"), QStringLiteral("null"), QStringLiteral("-") }));
}

void TestCameraConnectionValidator::exitStatusZeroIsSuccessWhateverTheOutput()
{
    installFakeFfmpeg();
    qputenv("OSTREL_FAKE_FFMPEG_STATUS", "0");
    qputenv("OSTREL_FAKE_FFMPEG_STDERR", "[h264 @ 0x1] non-existing PPS 0 referenced\nConnection timed out");
    QVERIFY(run(QStringLiteral("rtsp://127.0.0.1:8554/cam1")).ok());
}

void TestCameraConnectionValidator::errorOutputBecomesAUserMessage_data()
{
    QTest::addColumn<QByteArray>("errorOutput");
    QTest::addColumn<bool>("endedByLimit"); // ffmpeg hangs until the check's limit ends it
    QTest::addColumn<QString>("message");

    QTest::newRow("403") << QByteArray("method DESCRIBE failed: 403 Forbidden") << false << Forbidden;
    QTest::newRow("401 and 403: 403 wins") << QByteArray("401 Unauthorized, then 403") << false << Forbidden;
    QTest::newRow("forbidden in capitals") << QByteArray("FORBIDDEN") << false << Forbidden;
    QTest::newRow("401") << QByteArray("Server returned 401 Unauthorized (authorization failed)") << false
                         << Unauthorized;
    QTest::newRow("unauthorized in capitals") << QByteArray("UNAUTHORIZED") << false << Unauthorized;
    QTest::newRow("refused, any case") << QByteArray(
        "[tcp @ 0x5581] Connection to tcp://127.0.0.1:554?timeout=10000000 failed: Connection REFUSED")
                                       << false << Unreachable;
    QTest::newRow("no route") << QByteArray("No route to host") << false << Unreachable;
    QTest::newRow("unreachable") << QByteArray("Network is unreachable") << false << Unreachable;
    QTest::newRow("timed out") << QByteArray("Connection timed out") << false << TimedOut;
    QTest::newRow("timeout") << QByteArray("rtsp: TIMEOUT waiting for reply") << false << TimedOut;
    QTest::newRow("empty") << QByteArray() << false << Default;
    QTest::newRow("only white space") << QByteArray(" \n\t ") << false << Default;
    QTest::newRow("not UTF-8") << QByteArray("Invalid data \xC3\x28 found") << false << Default;
    QTest::newRow("unmatched, trimmed") << QByteArray("\n  Invalid data found when processing input \n") << false
                                        << Prefix + QStringLiteral("Invalid data found when processing input");

    // Numbers inside URLs and ffmpeg's context addresses are no status codes.
    QTest::newRow("port 4013 and a 403 address")
        << QByteArray("[rtsp @ 0x55d0c403a2c0] method DESCRIBE failed: 404 Not Found\n"
                      "rtsp://127.0.0.1:4013/errado: Server returned 404 Not Found")
        << false << NotFound;
    QTest::newRow("404") << QByteArray("Server returned 404 Not Found") << false << NotFound;
    QTest::newRow("another thing not found")
        << QByteArray("Protocol not found") << false << Prefix + QStringLiteral("Protocol not found");
    // ffmpeg's context prefixes mean nothing to a person.
    QTest::newRow("unmatched, context removed")
        << QByteArray("[rtsp @ 0x55d0c403a2c0] Invalid data found when processing input") << false
        << Prefix + QStringLiteral("Invalid data found when processing input");

    // A password quoted in a URL never reaches the message, even when the cut falls inside it.
    QTest::newRow("credentials removed") << QByteArray(
        "rtsp://admin:s3cr%40t@127.0.0.1:8554/cam1: Invalid data found when processing input")
                                         << false
                                         << Prefix
            + QStringLiteral("rtsp://127.0.0.1:8554/cam1: Invalid data found when processing input");
    const QByteArray longUrl = "rtsp://admin:" + QByteArray(200, 'x') + "@127.0.0.1/cam1: Invalid data";
    QTest::newRow("credentials beyond the cut")
        << longUrl << false << Prefix + QStringLiteral("rtsp://127.0.0.1/cam1: Invalid data");

    // The cut counts user-perceived characters: an "e" with a combining accent counts once.
    const QString accented = QStringLiteral("e\u0301");
    QString longText;
    for (int i = 0; i < 200; ++i)
        longText += (i % 2 ? accented : QStringLiteral("ç"));
    QString cut;
    for (int i = 0; i < 180; ++i)
        cut += (i % 2 ? accented : QStringLiteral("ç"));
    QTest::newRow("cut after 180 characters") << longText.toUtf8() << false << Prefix + cut;
    QTest::newRow("180 characters kept whole") << cut.toUtf8() << false << Prefix + cut;

    // Ended by the check's limit (a camera slow to send its first frame on a busy machine): what
    // ffmpeg writes as it is interrupted is no reason to show.
    QTest::newRow("ended by its limit, interrupted input")
        << QByteArray("rtsp://127.0.0.1:8554/cam1: Invalid data found when processing input") << true << TimedOut;
    QTest::newRow("ended by its limit, operation not permitted")
        << QByteArray("rtsp://127.0.0.1:8554/cam1: Operation not permitted") << true << TimedOut;
    QTest::newRow("ended by its limit after a warning")
        << QByteArray("[rtsp @ 0x55d0c403a2c0] method SETUP failed: 461 Unsupported transport") << true << TimedOut;
}

void TestCameraConnectionValidator::errorOutputBecomesAUserMessage()
{
    installFakeFfmpeg();
    QFETCH(QByteArray, errorOutput);
    QFETCH(bool, endedByLimit);
    QFETCH(QString, message);
    if (endedByLimit) {
        qputenv("OSTREL_FAKE_FFMPEG_HANG", "1");
        qputenv("OSTREL_FAKE_FFMPEG_INTERRUPTED", errorOutput);
    } else {
        qputenv("OSTREL_FAKE_FFMPEG_STDERR", errorOutput);
        qputenv("OSTREL_FAKE_FFMPEG_STATUS", "1");
    }

    const auto outcome = run(QStringLiteral("rtsp://127.0.0.1:8554/cam1"), endedByLimit ? 0.5 : 10.0);
    QVERIFY(!outcome.ok());
    QCOMPARE(outcome.error().kind(), RuntimeError::Kind::CaptureFailed);
    QCOMPARE(outcome.errorText(), message);
}

void TestCameraConnectionValidator::watchdogEndsACheckThatHangs()
{
    installFakeFfmpeg();
    qputenv("OSTREL_FAKE_FFMPEG_HANG", "1");
    const auto outcome = run(QStringLiteral("rtsp://127.0.0.1:8554/cam1"), 0.5);
    QVERIFY(!outcome.ok());
    QCOMPARE(outcome.errorText(), TimedOut);
    QCOMPARE(recordedArguments().value(6), QStringLiteral("500000"));
}

void TestCameraConnectionValidator::failedStartIsReported()
{
    QVERIFY(!m_home->installBinary(QStringLiteral("ffmpeg"), "#!/nonexistent/interpreter\n").isEmpty());
    const auto outcome = run(QStringLiteral("rtsp://127.0.0.1:8554/cam1"));
    QVERIFY(!outcome.ok());
    QCOMPARE(outcome.error().kind(), RuntimeError::Kind::Other);
    QVERIFY(!outcome.errorText().isEmpty());
}

QTEST_GUILESS_MAIN(TestCameraConnectionValidator)
#include "tst_cameraconnectionvalidator.moc"
