#include <chrono>
#include <csignal>
#include <functional>
#include <optional>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>

#include "App/OstrelProgram.h"
#include "Common/ChildProcess.h"
#include "support/Go2rtcStandIn.h"
#include "support/RtspTestCamera.h"
#include "support/TestHome.h"
#include "support/TestServiceProcess.h"

namespace {

QByteArray camerasJson(const QString& url, const QString& username = {})
{
    QJsonObject camera { { QStringLiteral("id"), QStringLiteral("porta") },
        { QStringLiteral("name"), QStringLiteral("Porta") }, { QStringLiteral("location"), QStringLiteral("Casa") },
        { QStringLiteral("icon"), QStringLiteral("door") }, { QStringLiteral("enabled"), true },
        { QStringLiteral("supportsPTZ"), false }, { QStringLiteral("rtspURL"), url } };
    if (!username.isEmpty())
        camera.insert(QStringLiteral("username"), username);
    const QJsonObject document { { QStringLiteral("settings"), QJsonObject() },
        { QStringLiteral("cameras"), QJsonArray { camera } } };
    return QJsonDocument(document).toJson();
}

// Sends SIGCONT to a process it stopped, whatever happens to the test.
struct ResumeOnExit
{
    qint64 pid = 0;
    ~ResumeOnExit()
    {
        if (pid > 0)
            ::kill(pid_t(pid), SIGCONT);
    }
};

}

// The ostrel program under faults, headless, in a network namespace and on a session bus of its
// own: start-up failures written to standard error, the end of the program on SIGHUP, SIGKILL
// and SIGTERM, and what becomes of its children then.
class TestOstrelFaults final : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void startupFailuresAreWrittenToStandardError_data();
    void startupFailuresAreWrittenToStandardError();
    void sighupEndsTheProgramAndGo2rtc();
    void killedProgramTakesItsChildrenAlong();
    void sigtermDuringASlowSecretStoreEndsAtOnce();

private:
    void startOstrel();
    bool writeCameras(const QByteArray& json) const;
    QString standardError();

    std::optional<TestHome> m_home;
    QProcess m_ostrel;
    QByteArray m_standardError;
    QString m_go2rtc;
};

void TestOstrelFaults::init()
{
    m_home.emplace();
    QVERIFY(m_home->isValid());
    QVERIFY(QDir().mkpath(m_home->applicationSupport()));
    m_standardError.clear();
    m_go2rtc.clear();
}

void TestOstrelFaults::cleanup()
{
    OstrelProgram::kill(m_ostrel);
    if (m_home)
        OstrelProgram::killLeftovers(m_go2rtc, m_home->home(), 10000);
    m_home.reset();
}

void TestOstrelFaults::startOstrel()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    // The default message pattern, "<category>: <message>", whatever the test run was given.
    environment.remove(QStringLiteral("QT_MESSAGE_PATTERN"));
    environment.remove(QStringLiteral("QT_LOGGING_RULES"));
    m_ostrel.setProcessEnvironment(environment);
    m_ostrel.setProcessChannelMode(QProcess::SeparateChannels);
    m_ostrel.setStandardOutputFile(QProcess::nullDevice());
    m_ostrel.start(QStringLiteral(OSTREL_EXECUTABLE), {});
    QVERIFY2(m_ostrel.waitForStarted(), qPrintable(m_ostrel.errorString()));
}

bool TestOstrelFaults::writeCameras(const QByteArray& json) const
{
    QFile file(m_home->applicationSupport() + QStringLiteral("/cameras.json"));
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(json) == json.size();
}

QString TestOstrelFaults::standardError()
{
    m_standardError += m_ostrel.readAllStandardError();
    return QString::fromUtf8(m_standardError);
}

void TestOstrelFaults::startupFailuresAreWrittenToStandardError_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("expected");
    QTest::newRow("unreadable cameras.json")
        << QStringLiteral("cameras") << QStringLiteral("O arquivo cameras.json não está no formato esperado");
    QTest::newRow("no go2rtc") << QStringLiteral("go2rtc")
                               << QStringLiteral("go2rtc não encontrado: o streaming fica offline.");
    QTest::newRow("port 1984 taken") << QStringLiteral("port") << QStringLiteral("A porta 1984 está sendo usada");
}

void TestOstrelFaults::startupFailuresAreWrittenToStandardError()
{
    QFETCH(QString, fault);
    QFETCH(QString, expected);

    TestServiceProcess portHolder;
    if (fault == QStringLiteral("cameras")) {
        // A camera without a name, with a password in its URL that must never be printed.
        const QByteArray unnamed = "{\"settings\":{},\"cameras\":[{\"id\":\"c\","
                                   "\"rtspURL\":\"rtsp://admin:s3cret@127.0.0.1/x\"}]}";
        QVERIFY(writeCameras(unnamed));
    }
    if (fault != QStringLiteral("go2rtc")) {
        m_go2rtc = Go2rtcStandIn::installInto(*m_home);
        QVERIFY(!m_go2rtc.isEmpty());
    }
    if (fault == QStringLiteral("port")) {
        // Any HTTP server of this user on go2rtc's port.
        const QString script = QStringLiteral("import http.server\n"
                                              "s = http.server.HTTPServer(('127.0.0.1', 1984), "
                                              "http.server.SimpleHTTPRequestHandler)\n"
                                              "print('READY', flush=True)\n"
                                              "s.serve_forever()\n");
        QVERIFY2(portHolder.start(QStringLiteral("/usr/bin/python3"), { QStringLiteral("-c"), script }),
            qPrintable(portHolder.errorString()));
    }

    startOstrel();
    const QString line = QStringLiteral("ostrel.runtime: ") + expected;
    // Said during the start-up.
    QTRY_VERIFY2_WITH_TIMEOUT(
        standardError().contains(line), qPrintable(standardError()), OstrelProgram::StartLimitMs);
    QVERIFY(!standardError().contains(QStringLiteral("s3cret")));
    if (fault == QStringLiteral("port")) {
        QVERIFY(OstrelProgram::processesOf(m_go2rtc).isEmpty()); // the other program was not taken for go2rtc
        QVERIFY(portHolder.isRunning());
    }

    QCOMPARE(::kill(pid_t(m_ostrel.processId()), SIGTERM), 0);
    QVERIFY(m_ostrel.waitForFinished(OstrelProgram::QuitLimitMs));
    QCOMPARE(m_ostrel.exitCode(), 0);
    // Said once, not at every attempt.
    QCOMPARE(standardError().count(line), 1);
}

void TestOstrelFaults::sighupEndsTheProgramAndGo2rtc()
{
    m_go2rtc = Go2rtcStandIn::installInto(*m_home);
    QVERIFY(!m_go2rtc.isEmpty());
    startOstrel();
    QTRY_VERIFY_WITH_TIMEOUT(OstrelProgram::processesOf(m_go2rtc).size() == 1 && OstrelProgram::apiListens(),
        TestServiceProcess::ReadyTimeoutMs);

    // The terminal closes: an orderly end, go2rtc with it.
    QCOMPARE(::kill(pid_t(m_ostrel.processId()), SIGHUP), 0);
    QVERIFY(m_ostrel.waitForFinished(OstrelProgram::QuitLimitMs));
    QCOMPARE(m_ostrel.exitStatus(), QProcess::NormalExit);
    QCOMPARE(m_ostrel.exitCode(), 0);
    QVERIFY(OstrelProgram::processesOf(m_go2rtc).isEmpty());
    QVERIFY(!OstrelProgram::apiListens());
}

void TestOstrelFaults::killedProgramTakesItsChildrenAlong()
{
    RtspTestCamera camera;
    QVERIFY2(!camera.start().isEmpty(), qPrintable(camera.errorString()));
    QVERIFY(writeCameras(camerasJson(camera.url())));
    m_go2rtc = Go2rtcStandIn::installInto(*m_home);
    QVERIFY(!m_go2rtc.isEmpty());
    startOstrel();

    // go2rtc runs, and so does the recording's ffmpeg (continuous recording is on by default).
    const QString recordings = m_home->applicationSupport() + QStringLiteral("/recordings");
    QElapsedTimer waited;
    waited.start();
    const bool running = QTest::qWaitFor(
        [&] {
            return OstrelProgram::processesOf(m_go2rtc).size() == 1
                && !OstrelProgram::processesUsing(recordings).isEmpty();
        },
        TestServiceProcess::ReadyTimeoutMs + 30000);
    QVERIFY2(running,
        qPrintable(QStringLiteral("after %1 ms: %2 go2rtc, %3 recording, ostrel %4; %5")
                       .arg(waited.elapsed())
                       .arg(OstrelProgram::processesOf(m_go2rtc).size())
                       .arg(OstrelProgram::processesUsing(recordings).size())
                       .arg(m_ostrel.state() == QProcess::Running ? QStringLiteral("running") : QStringLiteral("ended"))
                       .arg(standardError())));

    // Killed: nothing of it may stay behind.
    QCOMPARE(::kill(pid_t(m_ostrel.processId()), SIGKILL), 0);
    QVERIFY(m_ostrel.waitForFinished(OstrelProgram::TeardownLimitMs));
    // go2rtc gets SIGKILL as the program dies; the recording's ffmpeg gets SIGTERM from its guard,
    // and SIGKILL only past its grace for finishing the file.
    QTRY_VERIFY_WITH_TIMEOUT(OstrelProgram::processesOf(m_go2rtc).isEmpty(), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(OstrelProgram::processesUsing(recordings).isEmpty(),
        int(std::chrono::milliseconds(ChildProcess::OrphanFinishGrace).count()) + 30000);
    QTRY_VERIFY_WITH_TIMEOUT(!OstrelProgram::apiListens(), 5000);
}

void TestOstrelFaults::sigtermDuringASlowSecretStoreEndsAtOnce()
{
    // The Secret Service of this test's bus stops answering (an unlock prompt left open, a hung
    // keyring): the start-up waits in it for the camera's password.
    QDBusConnectionInterface* bus = QDBusConnection::sessionBus().interface();
    QVERIFY(bus);
    const auto keyring = bus->servicePid(QStringLiteral("org.freedesktop.secrets"));
    QVERIFY2(keyring.isValid() && keyring.value() > 0, "no Secret Service on the test's bus");
    ResumeOnExit resume;
    QVERIFY(writeCameras(camerasJson(QStringLiteral("rtsp://127.0.0.1:1/x"), QStringLiteral("admin"))));
    m_go2rtc = Go2rtcStandIn::installInto(*m_home);
    QVERIFY(!m_go2rtc.isEmpty());
    // Every call to the Secret Service on the test's bus, seen as it is sent.
    QProcess monitor;
    monitor.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    monitor.start(QStringLiteral("dbus-monitor"),
        { QStringLiteral("--session"), QStringLiteral("type='method_call',destination='org.freedesktop.secrets'") });
    QVERIFY2(monitor.waitForStarted(), qPrintable(monitor.errorString()));
    auto endMonitor = qScopeGuard([&] {
        monitor.kill();
        monitor.waitForFinished();
    });
    QByteArray calls;
    const auto seen = [&](const std::function<bool()>& done) {
        return QTest::qWaitFor(
            [&] {
                calls += monitor.readAllStandardOutput();
                return done();
            },
            30000);
    };
    // The bus tells the monitor its name is gone once it is installed.
    QVERIFY2(seen([&] { return calls.contains("member=NameLost"); }), calls.constData());
    QCOMPARE(::kill(pid_t(keyring.value()), SIGSTOP), 0);
    resume.pid = keyring.value();

    startOstrel();
    // The start-up asks the store for the camera's password, and no answer comes.
    const auto askedByProgram = [&] {
        static const QRegularExpression call(QStringLiteral(R"(method call .* sender=(:[0-9.]+) )"));
        for (auto it = call.globalMatch(QString::fromUtf8(calls)); it.hasNext();) {
            const auto sender = bus->servicePid(it.next().captured(1));
            if (sender.isValid() && qint64(sender.value()) == m_ostrel.processId())
                return true;
        }
        return false;
    };
    QVERIFY2(seen(askedByProgram), calls.constData());
    // go2rtc starts only with the go2rtc.yaml written from the store's answers: none can come
    // while the store does not answer, however long this looks.
    QVERIFY(OstrelProgram::processesOf(m_go2rtc).isEmpty());

    QElapsedTimer clock;
    clock.start();
    QCOMPARE(::kill(pid_t(m_ostrel.processId()), SIGTERM), 0);
    QVERIFY(m_ostrel.waitForFinished(30000));
    QCOMPARE(m_ostrel.exitStatus(), QProcess::NormalExit);
    // Well below the store's 20 s time-out.
    QVERIFY2(clock.elapsed() < 8000, qPrintable(QString::number(clock.elapsed())));
}

QTEST_GUILESS_MAIN(TestOstrelFaults)
#include "tst_ostrel_faults.moc"
