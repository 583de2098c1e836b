#include "Go2rtcProcessManager.h"

#include <memory>

#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QThread>
#include <QThreadPool>

#include "Common/PrivateFiles.h"
#include "Config/OstrelPaths.h"
#include "Runtime/OwnProcesses.h"
#include "Services/ContextCallback.h"
#include "Services/CredentialRedaction.h"
#include "Services/TcpPortProbe.h"

namespace {

const QString NotReadyText = QStringLiteral("O streaming não respondeu a tempo. Tentando reconectar…");
const QString PortTakenText
    = QStringLiteral("A porta 1984 está sendo usada por outro programa. Feche esse programa e reinicie o Ostrel.");
const QString FallbackPath = QStringLiteral("/usr/bin:/bin:/usr/sbin:/sbin");

constexpr int ReadyPollMs = 150;
// The keep-alive's own client; its frame timeout is never used by the server check.
constexpr double KeepAliveClientTimeout = 4.0;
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

// Who holds the API port once the go2rtc servers of ours from earlier runs had their chance to
// end. Blocking (probes, /proc scans, up to about 2.2 s of waiting): runs on the thread pool.
PortState checkPortBeforeLaunch(const QString& binary)
{
    if (!TcpPortProbe::isListening(Go2rtcProcessManager::Port))
        return PortState::Free;
    OwnProcesses::terminateInstancesOf(binary);
    waitForPortRelease(PortReleaseTimeout);
    if (!TcpPortProbe::isListening(Go2rtcProcessManager::Port))
        return PortState::Free;
    return OwnProcesses::listenersAreOurs(Go2rtcProcessManager::Port) ? PortState::HeldByUs : PortState::HeldByOthers;
}

}

Go2rtcProcessManager::Go2rtcProcessManager(QObject* parent)
    : QObject(parent)
{
    m_keepAlive.setInterval(KeepAliveIntervalMs);
    connect(&m_keepAlive, &QTimer::timeout, this, &Go2rtcProcessManager::keepAlivePass);
}

Go2rtcProcessManager::~Go2rtcProcessManager()
{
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
    const StartDone reply = [finish](Result<void, RuntimeError> outcome) { finish(std::move(outcome)); };

    stop(true);
    const quint64 generation = m_generation;
    auto proceed = [this, generation, configURL, reply] {
        if (generation != m_generation) {
            reply(RuntimeError::go2rtcOffline());
            return;
        }
        continueStart(generation, configURL, reply);
    };
    if (m_ending.isEmpty())
        proceed();
    else
        m_stopWaiters.append(proceed);
}

void Go2rtcProcessManager::continueStart(quint64 generation, const QUrl& configURL, const StartDone& done)
{
    const QString binary = OstrelPaths::resolveBinary(QStringLiteral("go2rtc"));
    if (binary.isEmpty()) {
        done(RuntimeError::go2rtcBinaryMissing());
        return;
    }
    if (!configURL.isLocalFile() || !QFileInfo::exists(configURL.toLocalFile())) {
        done(RuntimeError::go2rtcConfigMissing());
        return;
    }

    const ContextCallback<PortState> portChecked(this, [this, generation, binary, configURL, done](PortState state) {
        if (generation != m_generation) {
            done(RuntimeError::go2rtcOffline());
            return;
        }
        switch (state) {
        case PortState::Free:
            launch(binary, configURL, done);
            return;
        case PortState::HeldByUs:
            // Our own server from an earlier run that did not end: use it as it is, unasked.
            setRunning(true);
            setApiReady(false);
            setLastError({});
            startKeepAlive(configURL);
            done(Result<void, RuntimeError>::success());
            return;
        case PortState::HeldByOthers:
            setLastError(PortTakenText);
            done(RuntimeError::other(PortTakenText));
            return;
        }
    });
    QThreadPool::globalInstance()->start([binary, portChecked] { portChecked(checkPortBeforeLaunch(binary)); });
}

void Go2rtcProcessManager::launch(const QString& binary, const QUrl& configURL, const StartDone& done)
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
        done(RuntimeError::other(
            QStringLiteral("Não foi possível abrir o registro do streaming (%1): %2").arg(logPath, log.errorString())));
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

    // Set before the launch so that a stop() arriving while the child starts still ends it.
    m_process = child;
    auto settled = std::make_shared<bool>(false);
    connect(child, &QProcess::started, this, [this, child, configURL, done, settled] {
        if (std::exchange(*settled, true))
            return;
        if (m_process != child) {
            done(RuntimeError::go2rtcOffline());
            return;
        }
        setRunning(true);
        setApiReady(false);
        setLastError({});
        startKeepAlive(configURL);
        done(Result<void, RuntimeError>::success());
    });
    connect(child, &QProcess::errorOccurred, this, [this, child, done, settled](QProcess::ProcessError error) {
        if (error != QProcess::FailedToStart || std::exchange(*settled, true))
            return;
        // A child that never ran never reports finished(): account for it here.
        if (m_ending.contains(child)) {
            onEndingChildFinished(child);
            done(RuntimeError::go2rtcOffline());
            return;
        }
        if (m_process == child)
            m_process = nullptr;
        child->deleteLater();
        done(RuntimeError::other(QStringLiteral("Não foi possível iniciar o go2rtc: %1").arg(child->errorString())));
    });
    connect(child, &QProcess::finished, this, [this, child] { onChildFinished(child); });
    child->start();
}

void Go2rtcProcessManager::onChildFinished(QProcess* child)
{
    if (m_ending.contains(child)) {
        onEndingChildFinished(child);
        return;
    }
    // The child ended by itself: clear the state; relaunching is the keep-alive's job.
    if (m_process == child) {
        m_process = nullptr;
        setRunning(false);
        setApiReady(false);
    }
    child->deleteLater();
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
    ++m_generation;
    m_keepAlive.stop();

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

    std::function<void()> notify;
    if (done) {
        const ContextCallback<bool> callback(context, [done = std::move(done)](bool) { done(); });
        notify = [callback] { callback(true); };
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
    m_keepAlive.start();
}

void Go2rtcProcessManager::keepAlivePass()
{
    if (m_keepAlivePassRunning)
        return;
    m_keepAlivePassRunning = true;
    const quint64 generation = m_generation;

    const ContextCallback<bool> probed(this, [this, generation](bool oursListens) {
        m_keepAlivePassRunning = false;
        if (generation != m_generation)
            return; // stopped or restarted meanwhile
        if (oursListens) {
            setRunning(true);
            // Once the API answered, only start, stop and a timed-out readiness wait clear this.
            if (!m_isApiReady) {
                Go2rtcClient(Go2rtcClient::DefaultBaseURL, KeepAliveClientTimeout)
                    .isUp(this, [this, generation](bool up) {
                        if (up && generation == m_generation)
                            setApiReady(true);
                    });
            }
            return;
        }
        // Nothing of ours listens: relaunch. A failure ends supervision until the next start.
        start(m_keepAliveConfig, this, [this](Result<void, RuntimeError> outcome) {
            if (!outcome.ok() && outcome.error().kind() != RuntimeError::Kind::Go2rtcOffline)
                setLastError(outcome.errorText());
        });
    });
    // A listener of another user is not our server: the relaunch then finds the port taken.
    QThreadPool::globalInstance()->start(
        [probed] { probed(TcpPortProbe::isListening(Port) && OwnProcesses::listenersAreOurs(Port)); });
}
