#include "Go2rtcProcessManager.h"

#include <chrono>
#include <csignal>
#include <memory>

#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QThread>

#include "Common/ChildProcess.h"
#include "Common/PrivateFiles.h"
#include "Common/WorkerThreads.h"
#include "Config/OstrelPaths.h"
#include "Runtime/OwnProcesses.h"
#include "Services/ContextCallback.h"
#include "Services/CredentialRedaction.h"
#include "Services/Go2rtcServerTrust.h"
#include "Services/TcpPortProbe.h"

namespace {

const QString NotReadyText = QStringLiteral("O streaming não respondeu a tempo. Tentando reconectar…");
const QString PortTakenText
    = QStringLiteral("A porta 1984 está sendo usada por outro programa. Feche esse programa e reinicie o Ostrel.");
const QString FallbackPath = QStringLiteral("/usr/bin:/bin:/usr/sbin:/sbin");

constexpr int ReadyPollMs = 150;
// The keep-alive's own client; its frame timeout is never used by the server check.
constexpr double KeepAliveClientTimeout = 4.0;
// An API answer another caller got at most this long ago serves a keep-alive pass: one interval
// and a little for a loop that runs late (the motion monitor asks every 2.5 s and more).
constexpr qint64 SharedAnswerMaxAgeMs = Go2rtcProcessManager::KeepAliveIntervalMs + 1000;
constexpr double PortReleaseTimeout = 2.0;
constexpr double PortReleaseStep = 0.2;

// After old servers were told to end: polls until the port is free or `timeout` seconds of
// sleeping have passed (a running float sum: 2.0 allows 11 steps of 0.2).
void waitForPortRelease(double timeout)
{
    double slept = 0.0;
    while (TcpPortProbe::isListening(Go2rtcProcessManager::Port) && slept < timeout) {
        QThread::msleep(static_cast<unsigned long>(PortReleaseStep * 1000));
        slept += PortReleaseStep;
    }
}

enum class PortState { Free, HeldByUs, HeldByOthers };

struct PortCheck
{
    PortState state = PortState::Free;
    qint64 pid = 0;
};

// Who holds the API port once the go2rtc servers of ours from earlier runs had their chance to
// end. Blocking (probes, /proc scans, up to about 2.2 s of waiting): runs on Ostrel's probe threads.
PortCheck checkPortBeforeLaunch(const QString& binary)
{
    if (!TcpPortProbe::isListening(Go2rtcProcessManager::Port))
        return {};
    OwnProcesses::terminateInstancesOf(binary);
    waitForPortRelease(PortReleaseTimeout);
    if (!TcpPortProbe::isListening(Go2rtcProcessManager::Port))
        return {};
    const OwnProcesses::PortListener listener = OwnProcesses::listenerOn(Go2rtcProcessManager::Port, binary);
    switch (listener.kind) {
    case OwnProcesses::PortListener::Kind::OurExecutable:
        return { PortState::HeldByUs, listener.pid };
    case OwnProcesses::PortListener::Kind::None:
        // It closed between the probe and the table read.
        return {};
    case OwnProcesses::PortListener::Kind::Other:
        break;
    }
    return { PortState::HeldByOthers, 0 };
}

// Whether the adopted server's process still runs our go2rtc. Blocking (one /proc link): cheap.
bool adoptedStillRuns(qint64 pid, const QString& binary)
{
    return pid > 0 && OwnProcesses::runs(pid, QFileInfo(binary).canonicalFilePath(), false);
}

}

Go2rtcProcessManager::Go2rtcProcessManager(QObject* parent)
    : QObject(parent)
{
    m_keepAlive.setInterval(KeepAliveIntervalMs);
    connect(&m_keepAlive, &QTimer::timeout, this, &Go2rtcProcessManager::keepAlivePass);
    m_relaunch.setSingleShot(true);
    connect(&m_relaunch, &QTimer::timeout, this, [this] { beginStart(m_keepAliveConfig); });
    m_serverEpochStarted.start();
    // From now on the API port gets requests only while a server of ours holds it.
    Go2rtcServerTrust::arm();
    Go2rtcServerTrust::setTrusted(false);
}

Go2rtcProcessManager::~Go2rtcProcessManager()
{
    Go2rtcServerTrust::setTrusted(false);
    m_keepAlive.stop();
    QList<QProcess*> children = m_ending;
    if (m_process)
        children.append(m_process);
    for (QProcess* child : std::as_const(children)) {
        QObject::disconnect(child, nullptr, this, nullptr);
        if (child->state() != QProcess::NotRunning)
            child->terminate();
    }
    const QDeadlineTimer grace(TerminationGraceMs);
    for (QProcess* child : std::as_const(children)) {
        if (child->state() == QProcess::NotRunning)
            continue;
        if (!child->waitForFinished(int(std::max<qint64>(grace.remainingTime(), 0)))) {
            child->kill();
            child->waitForFinished(1000);
        }
    }
}

void Go2rtcProcessManager::setRunning(bool value)
{
    if (m_isRunning == value)
        return;
    m_isRunning = value;
    emit isRunningChanged(value);
}

void Go2rtcProcessManager::setSupervisedServer(bool present)
{
    // Every change of the server under supervision is a new episode for the health checks.
    if (m_serverPresent == present)
        return;
    m_serverPresent = present;
    ++m_serverEpoch;
    m_serverEpochStarted.start();
    Go2rtcServerTrust::setTrusted(present);
}

void Go2rtcProcessManager::setApiReady(bool value)
{
    if (m_isApiReady == value)
        return;
    m_isApiReady = value;
    emit isApiReadyChanged(value);
}

void Go2rtcProcessManager::setLastError(const QString& text)
{
    // A launch error may quote a command line or a URL; passwords never reach the views.
    const QString shown = CredentialRedaction::removeFromUrls(text);
    if (m_lastError == shown)
        return;
    m_lastError = shown;
    emit lastErrorChanged(shown);
}

void Go2rtcProcessManager::start(const QUrl& configURL, QObject* context, StartDone done)
{
    const ContextCallback<Result<void, RuntimeError>> finish(context, std::move(done));
    m_startWaiters.append([finish](Result<void, RuntimeError> outcome) { finish(std::move(outcome)); });
    // A start from outside begins supervision afresh: no pause before its first attempt.
    m_supervising = false;
    m_failures = 0;
    beginStart(configURL);
}

void Go2rtcProcessManager::beginStart(const QUrl& configURL)
{
    m_relaunch.stop();
    endProcesses(true, {});
    const quint64 generation = m_generation;
    auto proceed = [this, generation, configURL] {
        // Overtaken meanwhile: the newer start has taken over the waiting callers.
        if (generation == m_generation)
            continueStart(generation, configURL);
    };
    if (m_ending.isEmpty())
        proceed();
    else
        m_stopWaiters.append(proceed);
}

void Go2rtcProcessManager::finishStart(quint64 generation, Result<void, RuntimeError> outcome)
{
    if (generation != m_generation)
        return;
    if (outcome.ok()) {
        m_supervising = true;
    } else if (m_supervising) {
        // A relaunch that failed: say why, and try again after a pause.
        setLastError(outcome.errorText());
        scheduleRelaunch();
    }
    const QList<StartDone> waiters = std::exchange(m_startWaiters, {});
    for (const StartDone& waiter : waiters)
        waiter(outcome);
}

void Go2rtcProcessManager::continueStart(quint64 generation, const QUrl& configURL)
{
    const QStringList folders = OstrelPaths::searchDirectories();
    const QString binary = OstrelPaths::resolveBinaryIn(QStringLiteral("go2rtc"), folders);
    if (binary.isEmpty()) {
        // The journal says once what is missing and everywhere it was looked for, not at every
        // retry; once go2rtc has been found, a later loss is reported again.
        if (!std::exchange(m_reportedMissingBinary, true)) {
            QStringList places;
            for (const QString& folder : folders)
                places.append(folder + QStringLiteral("/go2rtc"));
            qWarning("Ostrel: go2rtc não encontrado (executável \"go2rtc\"); procurado em: %s",
                qUtf8Printable(places.join(QStringLiteral(", "))));
        }
        finishStart(generation, RuntimeError::go2rtcBinaryMissing(OstrelPaths::path(OstrelPaths::BinariesFolder)));
        return;
    }
    m_reportedMissingBinary = false;
    if (!configURL.isLocalFile() || !QFileInfo::exists(configURL.toLocalFile())) {
        finishStart(generation, RuntimeError::go2rtcConfigMissing());
        return;
    }
    m_binary = binary;
    m_keepAliveConfig = configURL;

    const ContextCallback<PortCheck> portChecked(this, [this, generation, binary, configURL](PortCheck check) {
        if (generation != m_generation)
            return;
        switch (check.state) {
        case PortState::Free:
            launch(generation, binary, configURL);
            return;
        case PortState::HeldByUs:
            // Our own server from an earlier run that did not end: use it as it is, unasked.
            m_adoptedPid = check.pid;
            setSupervisedServer(true);
            setRunning(true);
            setApiReady(false);
            setLastError({});
            startKeepAlive(configURL);
            finishStart(generation, Result<void, RuntimeError>::success());
            return;
        case PortState::HeldByOthers:
            setLastError(PortTakenText);
            finishStart(generation, RuntimeError::other(PortTakenText));
            return;
        }
    });
    WorkerThreads::probes().start([binary, portChecked] { portChecked(checkPortBeforeLaunch(binary)); });
}

void Go2rtcProcessManager::launch(quint64 generation, const QString& binary, const QUrl& configURL)
{
    const QString configPath = configURL.toLocalFile();

    // go2rtc finds ffmpeg (and anything else it runs) through PATH: our lookup's folders first.
    QStringList path { QFileInfo(binary).absolutePath() };
    const QString ffmpeg = OstrelPaths::resolveBinary(QStringLiteral("ffmpeg"));
    if (!ffmpeg.isEmpty())
        path.append(QFileInfo(ffmpeg).absolutePath());
    const QString inherited = qEnvironmentVariable("PATH");
    path.append(inherited.isEmpty() ? FallbackPath : inherited);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("PATH"), path.join(QLatin1Char(':')));

    // Each launch starts an empty log; the child appends to it for as long as it runs.
    const QString logPath = OstrelPaths::path(OstrelPaths::LogsFolder + QStringLiteral("/go2rtc.log"));
    // Created 0600 (go2rtc logs stream names and, on some errors, source URLs); a log left
    // readable by others loses those bits.
    (void)PrivateFiles::keepFilePrivate(logPath);
    QFile log(logPath);
    if (!log.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        finishStart(generation,
            RuntimeError::other(QStringLiteral("Não foi possível abrir o registro do streaming (%1): %2")
                                    .arg(logPath, log.errorString())));
        return;
    }
    log.close();

    auto* child = new QProcess(this);
    child->setProgram(binary);
    child->setArguments({ QStringLiteral("-c"), configPath });
    child->setWorkingDirectory(QFileInfo(configPath).absolutePath());
    child->setProcessEnvironment(environment);
    child->setStandardInputFile(QProcess::nullDevice());
    child->setProcessChannelMode(QProcess::MergedChannels);
    child->setStandardOutputFile(logPath, QIODevice::Append);
    // A server left behind by a killed Ostrel would hold the port for the next one; SIGKILL
    // because nothing of ours is left to wait for a slow exit.
    ChildProcess::endWithParent(*child, SIGKILL);

    // Set before the launch so that a stop() arriving while the child starts still ends it.
    m_process = child;
    auto settled = std::make_shared<bool>(false);
    connect(child, &QProcess::started, this, [this, generation, child, configURL, settled] {
        if (std::exchange(*settled, true) || m_process != child)
            return;
        m_launchedAt.start();
        setSupervisedServer(true);
        setRunning(true);
        setApiReady(false);
        // A relaunch keeps the text of what went wrong until the API answers again.
        if (!m_supervising)
            setLastError({});
        startKeepAlive(configURL);
        finishStart(generation, Result<void, RuntimeError>::success());
    });
    connect(child, &QProcess::errorOccurred, this, [this, generation, child, settled](QProcess::ProcessError error) {
        if (error != QProcess::FailedToStart || std::exchange(*settled, true))
            return;
        // A child that never ran never reports finished(): account for it here.
        if (m_ending.contains(child)) {
            onEndingChildFinished(child);
            return;
        }
        if (m_process == child)
            m_process = nullptr;
        child->deleteLater();
        finishStart(generation,
            RuntimeError::other(QStringLiteral("Não foi possível iniciar o go2rtc: %1").arg(child->errorString())));
    });
    connect(child, &QProcess::finished, this, [this, child](int exitCode, QProcess::ExitStatus status) {
        onChildFinished(child, exitCode, status == QProcess::CrashExit);
    });
    child->start();
}

void Go2rtcProcessManager::onChildFinished(QProcess* child, int exitCode, bool crashed)
{
    if (m_ending.contains(child)) {
        onEndingChildFinished(child);
        return;
    }
    child->deleteLater();
    if (m_process != child)
        return;
    // The child ended by itself: clear the state, say so, and relaunch after a pause.
    m_process = nullptr;
    noteServerLost();
    setSupervisedServer(false);
    setRunning(false);
    setApiReady(false);
    setLastError(crashed ? QStringLiteral("O streaming parou inesperadamente.")
                         : QStringLiteral("O streaming parou inesperadamente (código de saída %1).").arg(exitCode));
    if (m_supervising)
        scheduleRelaunch();
}

void Go2rtcProcessManager::scheduleRelaunch()
{
    const int delay = std::min<qint64>(qint64(FirstRelaunchDelayMs) << std::min(m_failures, 16), MaxRelaunchDelayMs);
    ++m_failures;
    m_relaunch.start(delay);
}

void Go2rtcProcessManager::onEndingChildFinished(QProcess* child)
{
    m_ending.removeOne(child);
    child->deleteLater();
    if (!m_ending.isEmpty())
        return;
    setRunning(false);
    setApiReady(false);
    const QList<std::function<void()>> waiters = std::exchange(m_stopWaiters, {});
    for (const auto& waiter : waiters)
        waiter();
}

void Go2rtcProcessManager::stop(bool sendSignal, QObject* context, std::function<void()> done)
{
    m_supervising = false;
    m_relaunch.stop();
    std::function<void()> notify;
    if (done) {
        const ContextCallback<bool> callback(context, [done = std::move(done)](bool) { done(); });
        notify = [callback] { callback(true); };
    }
    endProcesses(sendSignal, std::move(notify));
    // A start under way never runs now.
    const QList<StartDone> waiters = std::exchange(m_startWaiters, {});
    for (const StartDone& waiter : waiters)
        waiter(RuntimeError::go2rtcOffline());
}

void Go2rtcProcessManager::endProcesses(bool sendSignal, std::function<void()> notify)
{
    ++m_generation;
    m_keepAlive.stop();
    m_adoptedPid = 0;
    m_missedPasses = 0;
    // From here until the next launch or adoption, whatever holds the port is not ours.
    setSupervisedServer(false);

    if (QProcess* child = std::exchange(m_process, nullptr)) {
        if (child->state() == QProcess::NotRunning) {
            child->deleteLater();
        } else if (sendSignal) {
            m_ending.append(child);
            child->terminate();
            QTimer::singleShot(TerminationGraceMs, Qt::PreciseTimer, child, [child] {
                if (child->state() != QProcess::NotRunning)
                    child->kill();
            });
        }
        // Without the signal the child is only forgotten: it stays a QProcess of ours until it
        // exits by itself, and its finished() then finds it no longer current.
    }

    if (m_ending.isEmpty()) {
        setRunning(false);
        setApiReady(false);
        if (notify)
            notify();
    } else if (notify) {
        m_stopWaiters.append(notify);
    }
}

void Go2rtcProcessManager::waitUntilReady(
    double timeout, const Go2rtcClient& client, QObject* context, std::function<void(bool)> done)
{
    struct ReadyWait
    {
        QDeadlineTimer deadline;
        Go2rtcClient client;
        QPointer<QObject> context;
        ContextCallback<bool> done;
    };
    const qint64 timeoutMs = timeout > 0.0 ? static_cast<qint64>(timeout * 1000.0) : 0;
    auto wait = std::make_shared<ReadyWait>(
        ReadyWait { QDeadlineTimer(timeoutMs), client, context, ContextCallback<bool>(context, std::move(done)) });

    auto attempt = std::make_shared<std::function<void()>>();
    *attempt = [this, wait, weakAttempt = std::weak_ptr(attempt)] {
        if (!wait->context || wait->deadline.hasExpired()) {
            setApiReady(false);
            setLastError(NotReadyText);
            wait->done(false);
            return;
        }
        wait->client.isUp(this, [this, wait, attempt = weakAttempt.lock()](bool up) {
            if (up) {
                m_failures = 0;
                setApiReady(true);
                setLastError({});
                wait->done(true);
                return;
            }
            QTimer::singleShot(ReadyPollMs, this, [attempt] { (*attempt)(); });
        });
    };
    (*attempt)();
}

void Go2rtcProcessManager::startKeepAlive(const QUrl& configURL)
{
    m_keepAliveConfig = configURL;
    m_missedPasses = 0;
    m_keepAlive.start();
}

void Go2rtcProcessManager::keepAlivePass()
{
    if (m_keepAlivePassRunning || m_relaunch.isActive())
        return;
    const quint64 generation = m_generation;

    if (m_process) {
        // Our own child: it is asked first, and only through its API (with the client's port
        // probe behind it); the socket tables are never read for it.
        if (m_process->state() != QProcess::Running)
            return; // still starting, or its end is being reported
        // The API answered another part of the program (the motion monitor asks before every
        // pass) since this child started and within about one interval: that answer is this
        // pass's, and the server is asked nothing more. A child that stopped answering answers
        // nobody, so its passes ask it themselves.
        const std::optional<qint64> heard = Go2rtcClient::lastApiAnswerAgeMs(Go2rtcClient::DefaultBaseURL);
        if (heard && *heard <= SharedAnswerMaxAgeMs && m_launchedAt.isValid() && *heard < m_launchedAt.elapsed()
            && (!m_ownAnswer.isValid() || *heard < m_ownAnswer.elapsed())) {
            judgeChild(true);
            return;
        }
        m_keepAlivePassRunning = true;
        Go2rtcClient(Go2rtcClient::DefaultBaseURL, KeepAliveClientTimeout).isUp(this, [this, generation](bool up) {
            m_keepAlivePassRunning = false;
            if (up)
                m_ownAnswer.start();
            if (generation == m_generation)
                judgeChild(up);
        });
        return;
    }

    if (m_adoptedPid == 0) {
        // The child is gone and no relaunch is pending (a relaunch that was cut short): start one.
        if (m_supervising)
            scheduleRelaunch();
        return;
    }

    // An adopted server: it must still be the process we adopted, running our go2rtc.
    m_keepAlivePassRunning = true;
    const ContextCallback<bool> probed(this, [this, generation](bool alive) {
        m_keepAlivePassRunning = false;
        if (generation != m_generation)
            return;
        if (!alive) {
            noteServerLost();
            beginStart(m_keepAliveConfig);
            return;
        }
        Go2rtcClient(Go2rtcClient::DefaultBaseURL, KeepAliveClientTimeout).isUp(this, [this, generation](bool up) {
            if (generation == m_generation)
                judgeChild(up);
        });
    });
    WorkerThreads::probes().start(
        [probed, pid = m_adoptedPid, binary = m_binary] { probed(adoptedStillRuns(pid, binary)); });
}

void Go2rtcProcessManager::judgeChild(bool apiAnswers)
{
    if (apiAnswers) {
        m_missedPasses = 0;
        m_failures = 0;
        setRunning(true);
        // Once the API answered, only start, stop and a timed-out readiness wait clear this.
        setApiReady(true);
        setLastError({});
        return;
    }
    // A child of ours still starting up is left alone until its grace is over.
    if (m_process && m_launchedAt.isValid() && m_launchedAt.elapsed() < StartupGraceMs)
        return;
    // Two passes in a row, so that one probe lost on a busy machine does not kill a healthy server.
    if (++m_missedPasses < 2)
        return;
    setLastError(NotReadyText);
    ++m_failures;
    noteServerLost();
    beginStart(m_keepAliveConfig);
}

qint64 Go2rtcProcessManager::steadyClockMs()
{
    return qint64(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

void Go2rtcProcessManager::noteServerLost()
{
    m_serverLosses.note(steadyClockMs());
}
