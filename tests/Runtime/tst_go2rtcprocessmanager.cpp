#include <optional>

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTest>

#include "Config/OstrelPaths.h"
#include "Runtime/Go2rtcProcessManager.h"
#include "Services/FixedHttpServer.h"
#include "support/TestHome.h"

// Runs in a network namespace of its own: the supervisor works on the fixed port 1984.
class TestGo2rtcProcessManager final : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void startsStopped();
    void missingExecutable();
    void missingConfigurationStopsTheRunningChild();
    void unopenableLogLaunchesNothing();
    void launchHandsOnArgumentsFolderPathAndAFreshLog();
    void pathFallsBackWhenTheApplicationHasNone();
    void waitUntilReady();
    void waitUntilReadyWithoutTimeMakesNoRequest();

private:
    Result<void, RuntimeError> start(Go2rtcProcessManager& manager);
    QString readLog() const;
    QString installFakeGo2rtc() const;

    std::optional<TestHome> m_home;
    QUrl m_config;
};

namespace {

// Writes what it was given into its output (the log) and then idles like a server that never
// opens its port.
const QByteArray FakeGo2rtc = R"sh(#!/bin/sh
echo "args=$*"
echo "cwd=$(pwd)"
echo "path=$PATH"
exec sleep 30
)sh";

}

void TestGo2rtcProcessManager::init()
{
    m_home.emplace();
    QVERIFY(m_home->isValid());
    QVERIFY(OstrelPaths::ensureDirectories().ok());
    const QString config = m_home->applicationSupport() + QStringLiteral("/go2rtc.yaml");
    QFile file(config);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("api:\n  listen: \"127.0.0.1:1984\"\nrtsp:\n  listen: \"127.0.0.1:8554\"\n");
    m_config = QUrl::fromLocalFile(config);
}

void TestGo2rtcProcessManager::cleanup()
{
    m_home.reset();
}

Result<void, RuntimeError> TestGo2rtcProcessManager::start(Go2rtcProcessManager& manager)
{
    std::optional<Result<void, RuntimeError>> outcome;
    manager.start(m_config, this, [&](Result<void, RuntimeError> result) { outcome = std::move(result); });
    if (!QTest::qWaitFor([&] { return outcome.has_value(); }, 20000))
        qFatal("start never finished");
    return *outcome;
}

QString TestGo2rtcProcessManager::readLog() const
{
    QFile log(m_home->applicationSupport() + QStringLiteral("/logs/go2rtc.log"));
    return log.open(QIODevice::ReadOnly) ? QString::fromUtf8(log.readAll()) : QString();
}

QString TestGo2rtcProcessManager::installFakeGo2rtc() const
{
    return m_home->installBinary(QStringLiteral("go2rtc"), FakeGo2rtc);
}

void TestGo2rtcProcessManager::startsStopped()
{
    Go2rtcProcessManager manager;
    QVERIFY(!manager.isRunning());
    QVERIFY(!manager.isApiReady());
    QVERIFY(manager.lastError().isEmpty());
}

void TestGo2rtcProcessManager::missingExecutable()
{
    if (!OstrelPaths::resolveBinary(QStringLiteral("go2rtc")).isEmpty())
        QSKIP("a go2rtc is installed on this machine");
    Go2rtcProcessManager manager;
    const auto outcome = start(manager);
    QVERIFY(!outcome.ok());
    QCOMPARE(outcome.error().kind(), RuntimeError::Kind::Go2rtcBinaryMissing);
    QCOMPARE(outcome.errorText(), QStringLiteral("Não foi possível iniciar o streaming. Reinstale o Ostrel."));
    QVERIFY(!manager.isRunning());
}

void TestGo2rtcProcessManager::missingConfigurationStopsTheRunningChild()
{
    QVERIFY(!installFakeGo2rtc().isEmpty());
    Go2rtcProcessManager manager;
    QVERIFY(start(manager).ok());
    QVERIFY(manager.isRunning());
    QTRY_VERIFY(readLog().contains(QStringLiteral("args=")));

    QVERIFY(QFile::remove(m_config.toLocalFile()));
    QSignalSpy running(&manager, &Go2rtcProcessManager::isRunningChanged);
    const auto outcome = start(manager);
    QVERIFY(!outcome.ok());
    QCOMPARE(outcome.error().kind(), RuntimeError::Kind::Go2rtcConfigMissing);
    QCOMPARE(outcome.errorText(), QStringLiteral("Configuração de streaming ausente. Reinicie o Ostrel."));
    QVERIFY(!manager.isRunning());
    QCOMPARE(running.count(), 1);
    // A failed start called from outside publishes nothing itself.
    QVERIFY(manager.lastError().isEmpty());
}

void TestGo2rtcProcessManager::unopenableLogLaunchesNothing()
{
    QVERIFY(!installFakeGo2rtc().isEmpty());
    QVERIFY(QDir(m_home->applicationSupport() + QStringLiteral("/logs")).removeRecursively());
    Go2rtcProcessManager manager;
    const auto outcome = start(manager);
    QVERIFY(!outcome.ok());
    QCOMPARE(outcome.error().kind(), RuntimeError::Kind::Other);
    QVERIFY(outcome.errorText().contains(QStringLiteral("go2rtc.log")));
    QVERIFY(!manager.isRunning());
}

void TestGo2rtcProcessManager::launchHandsOnArgumentsFolderPathAndAFreshLog()
{
    const QString binary = installFakeGo2rtc();
    QVERIFY(!binary.isEmpty());
    {
        QFile log(m_home->applicationSupport() + QStringLiteral("/logs/go2rtc.log"));
        QVERIFY(log.open(QIODevice::WriteOnly));
        log.write("output of an earlier run\n");
    }

    Go2rtcProcessManager manager;
    QSignalSpy running(&manager, &Go2rtcProcessManager::isRunningChanged);
    QVERIFY(start(manager).ok());
    QCOMPARE(running.count(), 1);
    QVERIFY(manager.isRunning());
    QVERIFY(!manager.isApiReady());

    QTRY_VERIFY(readLog().contains(QStringLiteral("path=")));
    const QString log = readLog();
    QVERIFY2(!log.contains(QStringLiteral("earlier run")), qPrintable(log));
    QVERIFY2(log.contains(QStringLiteral("args=-c ") + m_config.toLocalFile() + QLatin1Char('\n')), qPrintable(log));
    QVERIFY2(log.contains(QStringLiteral("cwd=") + m_home->applicationSupport() + QLatin1Char('\n')), qPrintable(log));
    const QString ffmpegDir = QFileInfo(OstrelPaths::resolveBinary(QStringLiteral("ffmpeg"))).absolutePath();
    const QString expectedPath = QFileInfo(binary).absolutePath() + QLatin1Char(':') + ffmpegDir + QLatin1Char(':')
        + qEnvironmentVariable("PATH");
    QVERIFY2(log.contains(QStringLiteral("path=") + expectedPath + QLatin1Char('\n')), qPrintable(log));

    bool stopped = false;
    manager.stop(true, this, [&] { stopped = true; });
    QTRY_VERIFY(stopped);
    QVERIFY(!manager.isRunning());
}

void TestGo2rtcProcessManager::pathFallsBackWhenTheApplicationHasNone()
{
    const QString binary = installFakeGo2rtc();
    QVERIFY(!binary.isEmpty());
    const QByteArray savedPath = qgetenv("PATH");
    qunsetenv("PATH");
    Go2rtcProcessManager manager;
    const auto outcome = start(manager);
    qputenv("PATH", savedPath);
    QVERIFY(outcome.ok());
    QTRY_VERIFY(readLog().contains(QStringLiteral("path=")));
    QVERIFY2(readLog().contains(QStringLiteral(":/usr/bin:/bin:/usr/sbin:/sbin\n")), qPrintable(readLog()));
    QVERIFY(readLog().contains(QStringLiteral("path=") + QFileInfo(binary).absolutePath() + QLatin1Char(':')));
}

void TestGo2rtcProcessManager::waitUntilReady()
{
    Go2rtcProcessManager manager;
    FixedHttpServer api;
    QVERIFY(api.listen());
    api.setAnswer(FixedHttpServer::response(404, "not found", "text/plain"));

    std::optional<bool> ready;
    manager.waitUntilReady(5.0, Go2rtcClient(api.baseURL()), this, [&](bool value) { ready = value; });
    QTRY_VERIFY(ready.has_value());
    QVERIFY(*ready);
    QVERIFY(manager.isApiReady());
    QVERIFY(manager.lastError().isEmpty());

    // Nothing answers (and nothing listens on 1984 in this namespace): the time-out text.
    api.close();
    ready.reset();
    manager.waitUntilReady(0.5, Go2rtcClient(api.baseURL()), this, [&](bool value) { ready = value; });
    QTRY_VERIFY_WITH_TIMEOUT(ready.has_value(), 10000);
    QVERIFY(!*ready);
    QVERIFY(!manager.isApiReady());
    QCOMPARE(manager.lastError(), QStringLiteral("O streaming não respondeu a tempo. Tentando reconectar…"));
}

void TestGo2rtcProcessManager::waitUntilReadyWithoutTimeMakesNoRequest()
{
    Go2rtcProcessManager manager;
    FixedHttpServer api;
    QVERIFY(api.listen());
    api.setAnswer(FixedHttpServer::response(200, "{}", "application/json"));

    std::optional<bool> ready;
    manager.waitUntilReady(0.0, Go2rtcClient(api.baseURL()), this, [&](bool value) { ready = value; });
    QTRY_VERIFY(ready.has_value());
    QVERIFY(!*ready);
    QCOMPARE(api.requestCount(), 0);
    QCOMPARE(manager.lastError(), QStringLiteral("O streaming não respondeu a tempo. Tentando reconectar…"));
}

QTEST_GUILESS_MAIN(TestGo2rtcProcessManager)
#include "tst_go2rtcprocessmanager.moc"
