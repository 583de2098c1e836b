#include <csignal>
#include <optional>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QFile>
#include <QSignalSpy>
#include <QTest>

#include "Config/OstrelPaths.h"
#include "Runtime/Go2rtcProcessManager.h"
#include "Runtime/OwnProcesses.h"
#include "Services/FixedHttpServer.h"
#include "Services/TcpPortProbe.h"
#include "support/Go2rtcStandIn.h"
#include "support/TestHome.h"
#include "support/TestServiceProcess.h"

namespace {
// How long ending a child may take: its grace after SIGTERM, then its end after SIGKILL.
constexpr int EndLimitMs = Go2rtcProcessManager::TerminationGraceMs + 10000;
}

// Runs in a network namespace of its own: the supervisor works on the fixed port 1984.
class TestGo2rtcProcessManager final : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs init() before and cleanup() after each test function, so no test sees the files
    // of another.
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

    // Against the go2rtc stand-in, started by the supervisor from <app-support>/Binaries.
    void launchesTheServerAndStopsIt();
    void staleServerOfOursIsEndedAndReplaced();
    void staleServerOfOursThatStaysIsAdopted();
    void listenerOfAnotherUserIsNotAdopted();
    void crashedChildIsRelaunched();
    void failedRelaunchIsPublished();
    void childIgnoringSigtermIsKilledAfterTheBound();

    // Supervision under faults.
    void slowServerGetsItsStartupGrace();
    void otherProgramOfOursOnThePortIsNotAdopted();
    void serverReplacedOnDiskIsEndedNotAdopted();
    void serverReplacedOnDiskThatStaysIsNotAdopted();
    void healthyChildIsJudgedWithoutTheSocketTables();
    void serverExitingAtOnceIsRelaunchedWithGrowingPauses();
    void overtakenStartGetsTheOutcomeOfTheLaterStart();

private:
    // Starts with m_config and waits for the outcome, so a test reads as a plain sequence of
    // steps.
    Result<void, RuntimeError> start(Go2rtcProcessManager& manager);
    QString readLog() const;
    QString installFakeGo2rtc() const;
    QString installStandIn();
    // Shares its name with a test slot. This overload is no slot and takes an argument, so Qt Test
    // does not run it as a test.
    bool waitUntilReady(Go2rtcProcessManager& manager);

    // Optional so that init() can build a new home and cleanup() can destroy it, while the test
    // object itself lives through the whole run.
    std::optional<TestHome> m_home;
    // The configuration file written by init(); a test may delete the file to provoke a failure,
    // the next init() writes a new one.
    QUrl m_config;
};

namespace {

// Writes what it was given into its output (the log) and then idles like a server that never
// opens its port.
const QString PortTaken
    = QStringLiteral("A porta 1984 está sendo usada por outro programa. Feche esse programa e reinicie o Ostrel.");

// The processes (of any user) running the executable at `path`.
QList<qint64> processesRunning(const QString& path)
{
    // The links in /proc hold resolved paths, so the path compared with them must be resolved too.
    // The file has to exist: a missing one gives an empty canonical path.
    const QString target = QFileInfo(path).canonicalFilePath();
    QList<qint64> pids;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& entry : entries) {
        bool numeric = false;
        const qint64 pid = entry.toLongLong(&numeric);
        // The number check drops entries such as "self" and "net". A process whose executable was
        // deleted has a link ending in " (deleted)", so it is not counted for a new file at the
        // same path.
        if (numeric && QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(entry)) == target)
            pids.append(pid);
    }
    return pids;
}

bool portIsOpen()
{
    // Tells that something listens, not who: the tests pair it with processesRunning() where the
    // owner matters.
    return TcpPortProbe::isListening(Go2rtcProcessManager::Port);
}

QProcessEnvironment environmentWith(const QString& name, const QString& value)
{
    // A copy for one process. Unlike qputenv(), it leaves the environment that the supervisor's
    // own children inherit unchanged.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(name, value);
    return environment;
}

// The echoed lines let a test read back the arguments, the working folder and PATH from the log.
// With exec, sleep takes over the shell's process id, so a signal sent to the child reaches it
// directly and no second process is left behind.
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
    // The folders have to be there before the configuration is written into the application
    // support folder.
    QVERIFY(OstrelPaths::ensureDirectories().ok());
    const QString config = m_home->applicationSupport() + QStringLiteral("/go2rtc.yaml");
    QVERIFY(Go2rtcStandIn::writeConfig(config, {}));
    m_config = QUrl::fromLocalFile(config);
}

void TestGo2rtcProcessManager::cleanup()
{
    m_home.reset();
}

Result<void, RuntimeError> TestGo2rtcProcessManager::start(Go2rtcProcessManager& manager)
{
    std::optional<Result<void, RuntimeError>> outcome;
    // The callback writes into a local variable by reference, so this function must not return
    // before it has run.
    manager.start(m_config, this, [&](Result<void, RuntimeError> result) { outcome = std::move(result); });
    // qFatal() ends the program instead of returning: a late callback would write into a dead
    // variable. QVERIFY is no choice here either, since it returns without a value.
    if (!QTest::qWaitFor([&] { return outcome.has_value(); }, 20000))
        qFatal("start never finished");
    return *outcome;
}

QString TestGo2rtcProcessManager::readLog() const
{
    QFile log(m_home->applicationSupport() + QStringLiteral("/logs/go2rtc.log"));
    // A log that cannot be opened reads as empty, so a test can poll for a text before the child
    // has created or filled the file.
    return log.open(QIODevice::ReadOnly) ? QString::fromUtf8(log.readAll()) : QString();
}

QString TestGo2rtcProcessManager::installFakeGo2rtc() const
{
    return m_home->installBinary(QStringLiteral("go2rtc"), FakeGo2rtc);
}

QString TestGo2rtcProcessManager::installStandIn()
{
    const QString path = Go2rtcStandIn::installInto(*m_home);
    if (path.isEmpty())
        qFatal("the go2rtc stand-in could not be installed");
    return path;
}

bool TestGo2rtcProcessManager::waitUntilReady(Go2rtcProcessManager& manager)
{
    // The stand-in may take as long to listen as the test fixtures give it.
    std::optional<bool> ready;
    // The supervisor takes seconds, the constant is in milliseconds; dividing by 1000.0 keeps the
    // fraction.
    manager.waitUntilReady(
        TestServiceProcess::ReadyTimeoutMs / 1000.0, Go2rtcClient(), this, [&](bool value) { ready = value; });
    // Ten seconds longer than the supervisor's own limit, so that its time-out arrives as a plain
    // false and this wait fails only if no callback comes.
    if (!QTest::qWaitFor([&] { return ready.has_value(); }, TestServiceProcess::ReadyTimeoutMs + 10000))
        qFatal("waitUntilReady never finished");
    return *ready;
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
    // The fresh home holds no go2rtc, but the lookup may still find one elsewhere on the machine,
    // and then nothing would be missing.
    if (!OstrelPaths::resolveBinary(QStringLiteral("go2rtc")).isEmpty())
        QSKIP("a go2rtc is installed on this machine");
    Go2rtcProcessManager manager;
    const auto outcome = start(manager);
    QVERIFY(!outcome.ok());
    QCOMPARE(outcome.error().kind(), RuntimeError::Kind::Go2rtcBinaryMissing);
    // What a person can do on this system: the download script, or the folder for a binary by hand.
    QCOMPARE(outcome.errorText(), RuntimeError::go2rtcMissingText(OstrelPaths::path(OstrelPaths::BinariesFolder)));
    QVERIFY(outcome.errorText().contains(QStringLiteral("scripts/fetch-go2rtc.sh")));
    QVERIFY(!manager.isRunning());
}

void TestGo2rtcProcessManager::missingConfigurationStopsTheRunningChild()
{
    QVERIFY(!installFakeGo2rtc().isEmpty());
    Go2rtcProcessManager manager;
    QVERIFY(start(manager).ok());
    QVERIFY(manager.isRunning());
    // Waits until the script has really run, so the next start meets a live child and not one
    // still being launched.
    QTRY_VERIFY(readLog().contains(QStringLiteral("args=")));

    QVERIFY(QFile::remove(m_config.toLocalFile()));
    // Created after the first start, so it counts only what the second one changes: a single step
    // from running to stopped, with no relaunch behind it.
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
    // Without its folder the log cannot be created, even when the tests run as root and file
    // permissions would not stop it.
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
        // The inner scope closes the file, which puts the old text on disk before the supervisor
        // opens the log.
        QFile log(m_home->applicationSupport() + QStringLiteral("/logs/go2rtc.log"));
        QVERIFY(log.open(QIODevice::WriteOnly));
        log.write("output of an earlier run\n");
    }

    Go2rtcProcessManager manager;
    QSignalSpy running(&manager, &Go2rtcProcessManager::isRunningChanged);
    QVERIFY(start(manager).ok());
    QCOMPARE(running.count(), 1);
    QVERIFY(manager.isRunning());
    // The script opens no port, so the child counts as running while its API stays unready: the
    // two states are separate.
    QVERIFY(!manager.isApiReady());

    // The script echoes its path last, so once that line is there the arguments and the folder are
    // in the log as well.
    QTRY_VERIFY(readLog().contains(QStringLiteral("path=")));
    const QString log = readLog();
    QVERIFY2(!log.contains(QStringLiteral("earlier run")), qPrintable(log));
    // The line end in the expected text makes the match cover the whole value: a further argument
    // after the configuration path would fail.
    QVERIFY2(log.contains(QStringLiteral("args=-c ") + m_config.toLocalFile() + QLatin1Char('\n')), qPrintable(log));
    QVERIFY2(log.contains(QStringLiteral("cwd=") + m_home->applicationSupport() + QLatin1Char('\n')), qPrintable(log));
    const QString ffmpegDir = QFileInfo(OstrelPaths::resolveBinary(QStringLiteral("ffmpeg"))).absolutePath();
    // The order is go2rtc's folder, ffmpeg's folder, then the inherited value. With ffmpeg in
    // /usr/bin and PATH=/bin the child gets "<binaries>:/usr/bin:/bin".
    const QString expectedPath = QFileInfo(binary).absolutePath() + QLatin1Char(':') + ffmpegDir + QLatin1Char(':')
        + qEnvironmentVariable("PATH");
    QVERIFY2(log.contains(QStringLiteral("path=") + expectedPath + QLatin1Char('\n')), qPrintable(log));

    bool stopped = false;
    // stop() reports through its callback once the child has ended, so the flag is awaited before
    // the state is checked.
    manager.stop(true, this, [&] { stopped = true; });
    QTRY_VERIFY_WITH_TIMEOUT(stopped, EndLimitMs);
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
    // Restored before the first check: a failing QVERIFY leaves the function at once, and the
    // later tests would run without a PATH.
    qputenv("PATH", savedPath);
    QVERIFY(outcome.ok());
    QTRY_VERIFY(readLog().contains(QStringLiteral("path=")));
    // The leading colon shows that the fallback follows other folders, and the line end that
    // nothing comes after it.
    QVERIFY2(readLog().contains(QStringLiteral(":/usr/bin:/bin:/usr/sbin:/sbin\n")), qPrintable(readLog()));
    QVERIFY(readLog().contains(QStringLiteral("path=") + QFileInfo(binary).absolutePath() + QLatin1Char(':')));
}

void TestGo2rtcProcessManager::waitUntilReady()
{
    Go2rtcProcessManager manager;
    FixedHttpServer api;
    QVERIFY(api.listen());
    // Even a 404 is an answer: readiness means that the API responds over HTTP, not that the
    // request succeeded.
    api.setAnswer(FixedHttpServer::response(404, "not found", "text/plain"));

    std::optional<bool> ready;
    // The client points at the test's own server, so readiness can be tested without the
    // supervisor having launched a child.
    manager.waitUntilReady(5.0, Go2rtcClient(api.baseURL()), this, [&](bool value) { ready = value; });
    QTRY_VERIFY(ready.has_value());
    QVERIFY(*ready);
    QVERIFY(manager.isApiReady());
    QVERIFY(manager.lastError().isEmpty());

    // Nothing answers (and nothing listens on 1984 in this namespace): the time-out text.
    api.close();
    // Cleared so that the next wait is for the second callback; the value left from the first
    // would end it at once.
    ready.reset();
    manager.waitUntilReady(0.5, Go2rtcClient(api.baseURL()), this, [&](bool value) { ready = value; });
    QTRY_VERIFY_WITH_TIMEOUT(ready.has_value(), 10000);
    QVERIFY(!*ready);
    // The time-out also takes back the readiness gained by the first call.
    QVERIFY(!manager.isApiReady());
    QCOMPARE(manager.lastError(), QStringLiteral("O streaming não respondeu a tempo. Tentando reconectar…"));
}

void TestGo2rtcProcessManager::waitUntilReadyWithoutTimeMakesNoRequest()
{
    Go2rtcProcessManager manager;
    FixedHttpServer api;
    QVERIFY(api.listen());
    // The server would answer at once, so a false result comes from the missing time and not from
    // a missing server; the request count confirms it.
    api.setAnswer(FixedHttpServer::response(200, "{}", "application/json"));

    std::optional<bool> ready;
    manager.waitUntilReady(0.0, Go2rtcClient(api.baseURL()), this, [&](bool value) { ready = value; });
    QTRY_VERIFY(ready.has_value());
    QVERIFY(!*ready);
    QCOMPARE(api.requestCount(), 0);
    QCOMPARE(manager.lastError(), QStringLiteral("O streaming não respondeu a tempo. Tentando reconectar…"));
}

void TestGo2rtcProcessManager::launchesTheServerAndStopsIt()
{
    const QString binary = installStandIn();
    Go2rtcProcessManager manager;
    QVERIFY(start(manager).ok());
    QVERIFY(manager.isRunning());
    QVERIFY(waitUntilReady(manager));
    QVERIFY(manager.isApiReady());
    // Counted through /proc, so the check does not depend on the supervisor's own word.
    QCOMPARE(processesRunning(binary).size(), 1);

    // Created once the API is ready, so the one change it counts is the loss of readiness caused
    // by the stop.
    QSignalSpy ready(&manager, &Go2rtcProcessManager::isApiReadyChanged);
    bool stopped = false;
    manager.stop(true, this, [&] { stopped = true; });
    QTRY_VERIFY_WITH_TIMEOUT(stopped, EndLimitMs);
    QVERIFY(!manager.isRunning());
    QVERIFY(!manager.isApiReady());
    QCOMPARE(ready.count(), 1);
    QVERIFY(processesRunning(binary).isEmpty());
    QVERIFY(!portIsOpen());
}

void TestGo2rtcProcessManager::staleServerOfOursIsEndedAndReplaced()
{
    const QString binary = installStandIn();
    TestServiceProcess stale;
    QVERIFY2(stale.start(binary, { QStringLiteral("-c"), m_config.toLocalFile() }), qPrintable(stale.errorString()));
    // The old server must hold the port before the supervisor starts, or there would be nothing to
    // end.
    QVERIFY(portIsOpen());

    Go2rtcProcessManager manager;
    QVERIFY(start(manager).ok());
    QTRY_VERIFY_WITH_TIMEOUT(!stale.isRunning(), EndLimitMs); // ended before the launch
    QVERIFY(waitUntilReady(manager));
    const QList<qint64> running = processesRunning(binary);
    QCOMPARE(running.size(), 1);
    // The path is the same for both servers, so the process id is what tells the replacement from
    // the old one.
    QVERIFY(running.first() != stale.pid());
}

void TestGo2rtcProcessManager::staleServerOfOursThatStaysIsAdopted()
{
    const QString binary = installStandIn();
    TestServiceProcess stale;
    // The variable goes to this process alone, so that it survives the supervisor's SIGTERM and
    // still holds the port afterwards.
    QVERIFY2(stale.start(binary, { QStringLiteral("-c"), m_config.toLocalFile() },
                 environmentWith(QStringLiteral("OSTREL_STANDIN_IGNORE_SIGTERM"), QStringLiteral("1"))),
        qPrintable(stale.errorString()));
    {
        QFile log(m_home->applicationSupport() + QStringLiteral("/logs/go2rtc.log"));
        QVERIFY(log.open(QIODevice::WriteOnly));
        log.write("earlier run\n");
    }

    Go2rtcProcessManager manager;
    QVERIFY(start(manager).ok());
    QVERIFY(stale.isRunning());
    QVERIFY(manager.isRunning());
    // Adoption makes the server count as running, but its API is unproven until it has been asked.
    QVERIFY(!manager.isApiReady());
    QVERIFY(manager.lastError().isEmpty());
    QCOMPARE(processesRunning(binary), QList<qint64> { stale.pid() }); // nothing launched
    QCOMPARE(readLog(), QStringLiteral("earlier run\n")); // an adoption leaves the log alone

    // The keep-alive asks the adopted server's API on its first pass.
    QTRY_VERIFY_WITH_TIMEOUT(manager.isApiReady(), 30000);
    stale.stop(100);
}

void TestGo2rtcProcessManager::listenerOfAnotherUserIsNotAdopted()
{
    if (::getuid() != 0)
        QSKIP("starting a listener under another user needs root");
    // A plain listener that belongs to nobody (uid 65534).
    const QString script = QStringLiteral("import socket\n"
                                          "s = socket.socket()\n"
                                          "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                                          "s.bind(('127.0.0.1', 1984))\n"
                                          "s.listen(16)\n"
                                          "print('READY', flush=True)\n"
                                          "while True:\n"
                                          "    s.accept()[0].close()\n");
    TestServiceProcess foreign;
    QVERIFY2(foreign.start(QStringLiteral("/usr/bin/setpriv"),
                 { QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"), QStringLiteral("--clear-groups"),
                     QStringLiteral("/usr/bin/python3"), QStringLiteral("-c"), script }),
        qPrintable(foreign.errorString()));

    const QString binary = installStandIn();
    Go2rtcProcessManager manager;
    QSignalSpy errors(&manager, &Go2rtcProcessManager::lastErrorChanged);
    const auto outcome = start(manager);
    QVERIFY(!outcome.ok());
    QCOMPARE(outcome.errorText(), PortTaken);
    // Unlike a missing configuration, a taken port is also published in lastError when the start
    // was called from outside, and just once.
    QCOMPARE(manager.lastError(), PortTaken);
    QCOMPARE(errors.count(), 1);
    QVERIFY(!manager.isRunning());
    QVERIFY(processesRunning(binary).isEmpty());
    QVERIFY(foreign.isRunning()); // another user's program is never signalled
}

void TestGo2rtcProcessManager::crashedChildIsRelaunched()
{
    const QString binary = installStandIn();
    Go2rtcProcessManager manager;
    QVERIFY(start(manager).ok());
    QVERIFY(waitUntilReady(manager));
    const QList<qint64> first = processesRunning(binary);
    QCOMPARE(first.size(), 1);

    // Counts from a running server, so the two changes expected below are its end and the start of
    // its successor.
    QSignalSpy running(&manager, &Go2rtcProcessManager::isRunningChanged);
    // SIGKILL cannot be caught, so the server ends without any request from the supervisor, which
    // is what makes it a crash.
    QCOMPARE(::kill(pid_t(first.first()), SIGKILL), 0);
    // The pause before the relaunch leaves time to observe the stopped state here.
    QTRY_VERIFY(!manager.isRunning());
    QVERIFY(!manager.isApiReady());
    QCOMPARE(manager.lastError(), QStringLiteral("O streaming parou inesperadamente."));
    // Relaunched after the first pause (a server that had answered starts the pauses over).
    QTRY_VERIFY_WITH_TIMEOUT(manager.isRunning(), 30000);
    QCOMPARE(running.count(), 2);
    const QList<qint64> second = processesRunning(binary);
    QCOMPARE(second.size(), 1);
    QVERIFY(second.first() != first.first());
    QTRY_VERIFY_WITH_TIMEOUT(portIsOpen(), 30000);
    // The text stays until the new server's API answers.
    QTRY_VERIFY_WITH_TIMEOUT(manager.isApiReady(), 30000);
    QVERIFY(manager.lastError().isEmpty());
    // The kill lost the server (one change for its end, one for its successor); a restart asked
    // for loses nothing.
    QCOMPARE(manager.serverLosses().timesMs().size(), 1);
    // Read after the relaunch has settled, so the difference below belongs to the requested
    // restart alone: from 3, for example, it would go to 5.
    const quint64 epoch = manager.serverEpoch();
    QVERIFY(start(manager).ok());
    QCOMPARE(manager.serverEpoch(), epoch + 2);
    QCOMPARE(manager.serverLosses().timesMs().size(), 1);
}

void TestGo2rtcProcessManager::failedRelaunchIsPublished()
{
    if (!OstrelPaths::resolveBinary(QStringLiteral("go2rtc")).isEmpty())
        QSKIP("a go2rtc is installed on this machine");
    const QString binary = installStandIn();
    Go2rtcProcessManager manager;
    QVERIFY(start(manager).ok());
    QVERIFY(waitUntilReady(manager));
    // The ids are collected while the file still exists; after its removal neither the path nor
    // the /proc links would match.
    const QList<qint64> pids = processesRunning(binary);
    QCOMPARE(pids.size(), 1);

    // The executable disappears and the server dies: the relaunch cannot find go2rtc.
    QVERIFY(QFile::remove(binary));
    QCOMPARE(::kill(pid_t(pids.first()), SIGKILL), 0);
    // The text about the unexpected end comes first and is replaced when the relaunch fails, so
    // the test waits for this exact text.
    QTRY_COMPARE_WITH_TIMEOUT(
        manager.lastError(), RuntimeError::go2rtcMissingText(OstrelPaths::path(OstrelPaths::BinariesFolder)), 30000);
    QVERIFY(!manager.isRunning());
}

void TestGo2rtcProcessManager::childIgnoringSigtermIsKilledAfterTheBound()
{
    const QString binary = installStandIn();
    qputenv("OSTREL_STANDIN_IGNORE_SIGTERM", "1"); // the child inherits it
    Go2rtcProcessManager manager;
    const auto outcome = start(manager);
    // The running child keeps the copy it was launched with, so removing the variable here affects
    // only later launches.
    qunsetenv("OSTREL_STANDIN_IGNORE_SIGTERM");
    QVERIFY(outcome.ok());
    QVERIFY(waitUntilReady(manager));

    QElapsedTimer clock;
    clock.start();
    bool stopped = false;
    manager.stop(true, this, [&] { stopped = true; });
    // stop() returns before the child has ended, and the state follows the process, not the
    // request.
    QVERIFY(manager.isRunning()); // until the child has really gone
    QTRY_VERIFY_WITH_TIMEOUT(stopped, EndLimitMs);
    // The lower bound shows that SIGKILL was not sent before the grace was over; EndLimitMs bounds
    // the wait from above.
    QVERIFY2(clock.elapsed() >= Go2rtcProcessManager::TerminationGraceMs, qPrintable(QString::number(clock.elapsed())));
    QVERIFY(!manager.isRunning());
    QVERIFY(processesRunning(binary).isEmpty());
}

void TestGo2rtcProcessManager::slowServerGetsItsStartupGrace()
{
    const QString binary = installStandIn();
    // With passes 3 s apart, the first one finds a live child whose port is still closed for
    // another 1.5 s.
    qputenv("OSTREL_STANDIN_BIND_DELAY_MS", "4500"); // longer than a keep-alive interval
    Go2rtcProcessManager manager;
    const auto outcome = start(manager);
    qunsetenv("OSTREL_STANDIN_BIND_DELAY_MS");
    QVERIFY(outcome.ok());
    const QList<qint64> first = processesRunning(binary);
    QCOMPARE(first.size(), 1);

    // The keep-alive passes at 3 and 6 s leave the starting child alone; its API comes up.
    QTRY_VERIFY_WITH_TIMEOUT(manager.isApiReady(), 30000);
    // One more interval and half a second, so that a further keep-alive pass falls after the API
    // has come up; the same process id then shows that no pass replaced the child.
    QTest::qWait(Go2rtcProcessManager::KeepAliveIntervalMs + 500);
    QCOMPARE(processesRunning(binary), first);
    QVERIFY(manager.isRunning());
    QVERIFY(manager.lastError().isEmpty());
}

void TestGo2rtcProcessManager::otherProgramOfOursOnThePortIsNotAdopted()
{
    // Any HTTP server of this same user on 1984: it answers /api, but it is not our go2rtc.
    const QString script
        = QStringLiteral("import http.server\n"
                         "class H(http.server.BaseHTTPRequestHandler):\n"
                         "    def do_GET(self):\n"
                         "        self.send_response(200); self.end_headers(); self.wfile.write(b'{}')\n"
                         "    def log_message(self, *a): pass\n"
                         "s = http.server.HTTPServer(('127.0.0.1', 1984), H)\n"
                         "print('READY', flush=True)\n"
                         "s.serve_forever()\n");
    TestServiceProcess other;
    QVERIFY2(other.start(QStringLiteral("/usr/bin/python3"), { QStringLiteral("-c"), script }),
        qPrintable(other.errorString()));

    const QString binary = installStandIn();
    Go2rtcProcessManager manager;
    const auto outcome = start(manager);
    // An answering API is not enough: what runs on the port decides, and here that is python3, not
    // the installed go2rtc.
    QVERIFY(!outcome.ok());
    QCOMPARE(outcome.errorText(), PortTaken);
    QCOMPARE(manager.lastError(), PortTaken);
    QVERIFY(!manager.isRunning());
    QVERIFY(!manager.isApiReady());
    QVERIFY(processesRunning(binary).isEmpty());
    QVERIFY(other.isRunning()); // never signalled: it is not go2rtc
}

void TestGo2rtcProcessManager::serverReplacedOnDiskIsEndedNotAdopted()
{
    const QString binary = installStandIn();
    TestServiceProcess stale;
    QVERIFY2(stale.start(binary, { QStringLiteral("-c"), m_config.toLocalFile() }), qPrintable(stale.errorString()));
    // The user upgrades go2rtc while it runs: its /proc/<pid>/exe now reads "<path> (deleted)".
    QVERIFY(QFile::remove(binary));
    QCOMPARE(installStandIn(), binary);

    Go2rtcProcessManager manager;
    QVERIFY(start(manager).ok());
    QTRY_VERIFY_WITH_TIMEOUT(!stale.isRunning(), EndLimitMs); // ended as one of ours
    QVERIFY(waitUntilReady(manager));
    // Only processes of the new file match, so a surviving old server would not be counted here;
    // its end is checked separately above.
    const QList<qint64> running = processesRunning(binary);
    QCOMPARE(running.size(), 1); // a child of the new file
    QVERIFY(running.first() != stale.pid());
}

void TestGo2rtcProcessManager::serverReplacedOnDiskThatStaysIsNotAdopted()
{
    const QString binary = installStandIn();
    TestServiceProcess stale;
    // The same stubborn server as in the adoption test, but its file is replaced below, and that
    // alone turns the outcome from adoption into a refusal.
    QVERIFY2(stale.start(binary, { QStringLiteral("-c"), m_config.toLocalFile() },
                 environmentWith(QStringLiteral("OSTREL_STANDIN_IGNORE_SIGTERM"), QStringLiteral("1"))),
        qPrintable(stale.errorString()));
    QVERIFY(QFile::remove(binary));
    QCOMPARE(installStandIn(), binary);

    Go2rtcProcessManager manager;
    const auto outcome = start(manager);
    QVERIFY(!outcome.ok());
    QCOMPARE(outcome.errorText(), PortTaken);
    QVERIFY(!manager.isRunning());
    QVERIFY(stale.isRunning());
    // The old server still runs, but its link no longer matches the path, so an empty list means
    // that nothing was launched from the new file.
    QVERIFY(processesRunning(binary).isEmpty());
    stale.stop(100);
}

void TestGo2rtcProcessManager::healthyChildIsJudgedWithoutTheSocketTables()
{
    const QString binary = installStandIn();
    Go2rtcProcessManager manager;
    QVERIFY(start(manager).ok());
    QVERIFY(waitUntilReady(manager));
    const QList<qint64> first = processesRunning(binary);
    QCOMPARE(first.size(), 1);

    // The counter belongs to the whole process, so the value before the wait is kept and compared
    // instead of expecting zero.
    const int readsBefore = OwnProcesses::socketTableReads();
    // Long enough for two keep-alive passes: with an interval of 3 s this waits 6.5 s.
    QTest::qWait(2 * Go2rtcProcessManager::KeepAliveIntervalMs + 500);
    QCOMPARE(OwnProcesses::socketTableReads(), readsBefore);
    QCOMPARE(processesRunning(binary), first);
    QVERIFY(manager.isRunning());
    QVERIFY(manager.isApiReady());
}

void TestGo2rtcProcessManager::serverExitingAtOnceIsRelaunchedWithGrowingPauses()
{
    installStandIn();
    qputenv("OSTREL_STANDIN_EXIT_CODE", "3"); // inherited by every relaunch
    Go2rtcProcessManager manager;
    // The pause before each launch: from the moment the previous server was seen gone.
    QList<qint64> pauses;
    int launches = 0;
    QElapsedTimer sinceGone;
    // Connected before the start, so the first launch is counted as well.
    connect(&manager, &Go2rtcProcessManager::isRunningChanged, this, [&](bool running) {
        if (!running) {
            sinceGone.start();
        } else {
            ++launches;
            // The clock is invalid until a server has gone, so the first launch records no pause:
            // four launches give three pauses.
            if (sinceGone.isValid())
                pauses.append(sinceGone.elapsed());
        }
    });
    const auto outcome = start(manager);
    // The start succeeds although the server exits at once: its outcome tells that the launch
    // worked, not that the server stays.
    QVERIFY(outcome.ok());
    // Four launches (three relaunches), however long a busy machine takes to make them.
    QTRY_VERIFY_WITH_TIMEOUT(launches >= 4, 60000);
    qunsetenv("OSTREL_STANDIN_EXIT_CODE");

    // Pauses of at least 1, 2 and 4 s: each doubles the one before. A slow launch only lengthens a
    // pause; a coarse timer may fire up to 5 % early.
    QVERIFY2(pauses.size() >= 3, qPrintable(QString::number(pauses.size())));
    for (qsizetype i = 0; i < 3; ++i) {
        // The shift doubles the delay for each step and 95 / 100 takes off the timer's tolerance:
        // from 1000 ms the least pauses are 950, 1900 and 3800 ms.
        const qint64 least = (qint64(Go2rtcProcessManager::FirstRelaunchDelayMs) << i) * 95 / 100;
        QVERIFY2(pauses.at(i) >= least, qPrintable(QStringLiteral("pause %1: %2 ms").arg(i).arg(pauses.at(i))));
    }
    // No API has answered in between, so the text of the last exit still stands, with the exit
    // code in it.
    QCOMPARE(manager.lastError(), QStringLiteral("O streaming parou inesperadamente (código de saída 3)."));
    bool stopped = false;
    // At this moment a server may be running or a relaunch may be waiting; the callback has to
    // come in both cases.
    manager.stop(true, this, [&] { stopped = true; });
    QTRY_VERIFY_WITH_TIMEOUT(stopped, EndLimitMs);
}

void TestGo2rtcProcessManager::overtakenStartGetsTheOutcomeOfTheLaterStart()
{
    const QString binary = installStandIn();
    Go2rtcProcessManager manager;
    std::optional<Result<void, RuntimeError>> first;
    std::optional<Result<void, RuntimeError>> second;
    // Both starts are called without returning to the event loop, so the second arrives before the
    // first has reported.
    manager.start(m_config, this, [&](Result<void, RuntimeError> result) { first = std::move(result); });
    manager.start(m_config, this, [&](Result<void, RuntimeError> result) { second = std::move(result); });
    QTRY_VERIFY_WITH_TIMEOUT(first.has_value() && second.has_value(), 20000);
    QVERIFY2(first->ok(), qPrintable(first->errorText()));
    QVERIFY2(second->ok(), qPrintable(second->errorText()));
    QVERIFY(manager.isRunning());
    QVERIFY(waitUntilReady(manager));
    // Two successful outcomes still mean one server: the starts share it.
    QCOMPARE(processesRunning(binary).size(), 1);

    // A stop, on the other hand, leaves the start it overtook without a server.
    std::optional<Result<void, RuntimeError>> stopped;
    // A server is running at this point, so the wait below has to allow for the time its end may
    // take.
    manager.start(m_config, this, [&](Result<void, RuntimeError> result) { stopped = std::move(result); });
    // Called without a callback; the test learns of the stop through the outcome of the start it
    // overtook.
    manager.stop();
    QTRY_VERIFY_WITH_TIMEOUT(stopped.has_value(), EndLimitMs);
    QCOMPARE(stopped->error().kind(), RuntimeError::Kind::Go2rtcOffline);
}

QTEST_GUILESS_MAIN(TestGo2rtcProcessManager)
#include "tst_go2rtcprocessmanager.moc"
