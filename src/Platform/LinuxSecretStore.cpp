#include "LinuxSecretStore.h"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include <QCoreApplication>
#include <QMutex>
#include <QMutexLocker>
#include <QThread>

#include <qt6keychain/keychain.h>

namespace {

// What a finished job reports back to the waiting caller.
struct JobOutcome
{
    int code = SecretStore::NoAnswerCode;
    QByteArray data;
};

// Shared between the waiting caller and the job, which may finish after the caller gave up.
class PendingJob
{
public:
    void finish(const JobOutcome &outcome)
    {
        {
            std::lock_guard lock(m_mutex);
            m_outcome = outcome;
            m_done = true;
        }
        m_condition.notify_all();
    }

    JobOutcome wait(std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(m_mutex);
        if (!m_condition.wait_for(lock, timeout, [this] { return m_done; }))
            return JobOutcome{SecretStore::NoAnswerCode, {}};
        return m_outcome;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_condition;
    bool m_done = false;
    JobOutcome m_outcome;
};

// The waits under way, so that quitting can end them at once instead of after their time-out.
std::mutex pendingMutex;
QList<std::shared_ptr<PendingJob>> pendingJobs;
bool waitsCancelled = false;

// The keychain thread and an object living on it that jobs are posted to.
QMutex keychainMutex;
QThread *keychainThread = nullptr;
QObject *keychainContext = nullptr;
bool keychainStopped = false;

void stopKeychainThread()
{
    QMutexLocker locker(&keychainMutex);
    keychainStopped = true;
    if (!keychainThread)
        return;
    keychainThread->quit();
    // A job stuck in the service must not hold up the end of the process for long.
    if (keychainThread->wait(2000)) {
        delete keychainContext;
        delete keychainThread;
    }
    keychainContext = nullptr;
    keychainThread = nullptr;
}

// Null once the application object is gone: qtkeychain's job queue lives on this thread and
// cannot move to another one, so the thread is never started twice.
QObject *keychainTarget()
{
    QMutexLocker locker(&keychainMutex);
    if (keychainStopped)
        return nullptr;
    if (!keychainThread) {
        keychainThread = new QThread;
        keychainThread->setObjectName(QStringLiteral("ostrel-keychain"));
        keychainContext = new QObject;
        keychainContext->moveToThread(keychainThread);
        keychainThread->start();
        if (QCoreApplication *app = QCoreApplication::instance()) {
            qAddPostRoutine(stopKeychainThread);
            // Quitting must not wait for a store that does not answer: the worker threads, which
            // the application waits for on its way out, may be blocked in such a wait.
            QObject::connect(app, &QCoreApplication::aboutToQuit, app, &LinuxSecretStore::cancelPendingWaits);
        }
    }
    return keychainContext;
}

int codeOf(const QKeychain::Job *job)
{
    return int(job->error());
}

// Runs the job made by `makeJob` on the keychain thread and waits for its outcome.
JobOutcome runJob(std::function<QKeychain::Job *()> makeJob, std::chrono::milliseconds timeout)
{
    QObject *target = keychainTarget();
    if (!target)
        return JobOutcome{SecretStore::NoAnswerCode, {}};
    Q_ASSERT(QThread::currentThread() != target->thread());

    auto pending = std::make_shared<PendingJob>();
    {
        std::lock_guard lock(pendingMutex);
        if (waitsCancelled)
            return JobOutcome{SecretStore::NoAnswerCode, {}};
        pendingJobs.append(pending);
    }
    struct Unregister
    {
        std::shared_ptr<PendingJob> job;
        ~Unregister()
        {
            std::lock_guard lock(pendingMutex);
            pendingJobs.removeOne(job);
        }
    } unregister{pending};
    const bool posted = QMetaObject::invokeMethod(
        target,
        [pending, makeJob = std::move(makeJob)] {
            QKeychain::Job *job = makeJob();
            job->setAutoDelete(true);
            job->setInsecureFallback(false);
            QObject::connect(job, &QKeychain::Job::finished, job, [pending](QKeychain::Job *finished) {
                JobOutcome outcome{codeOf(finished), {}};
                if (const auto *reader = qobject_cast<QKeychain::ReadPasswordJob *>(finished))
                    outcome.data = reader->binaryData();
                pending->finish(outcome);
            });
            job->start();
        },
        Qt::QueuedConnection);
    if (!posted)
        return JobOutcome{SecretStore::NoAnswerCode, {}};
    return pending->wait(timeout);
}

}

void LinuxSecretStore::cancelPendingWaits()
{
    QList<std::shared_ptr<PendingJob>> jobs;
    {
        std::lock_guard lock(pendingMutex);
        waitsCancelled = true;
        jobs = pendingJobs;
    }
    for (const auto &job : std::as_const(jobs))
        job->finish(JobOutcome{SecretStore::NoAnswerCode, {}});
}

LinuxSecretStore::LinuxSecretStore(std::chrono::milliseconds timeout)
    : m_timeout(timeout)
{
}

Result<std::optional<QByteArray>> LinuxSecretStore::read(const QString &service, const QString &account)
{
    const JobOutcome outcome = runJob(
        [service, account]() -> QKeychain::Job * {
            auto *job = new QKeychain::ReadPasswordJob(service);
            job->setKey(account);
            return job;
        },
        m_timeout);
    if (outcome.code == QKeychain::EntryNotFound)
        return std::optional<QByteArray>();
    if (outcome.code != QKeychain::NoError)
        return error(outcome.code);
    return std::optional<QByteArray>(outcome.data);
}

Result<void> LinuxSecretStore::write(const QString &service, const QString &account, const QByteArray &secret)
{
    // Stored as text so that other Secret Service clients see the password itself; the
    // Secret Service replaces an item with the same attributes instead of adding a second one.
    const QString text = QString::fromUtf8(secret);
    const JobOutcome outcome = runJob(
        [service, account, text]() -> QKeychain::Job * {
            auto *job = new QKeychain::WritePasswordJob(service);
            job->setKey(account);
            job->setTextData(text);
            return job;
        },
        m_timeout);
    if (outcome.code != QKeychain::NoError)
        return error(outcome.code);
    return Result<void>::success();
}

Result<void> LinuxSecretStore::remove(const QString &service, const QString &account)
{
    const JobOutcome outcome = runJob(
        [service, account]() -> QKeychain::Job * {
            auto *job = new QKeychain::DeletePasswordJob(service);
            job->setKey(account);
            return job;
        },
        m_timeout);
    if (outcome.code != QKeychain::NoError && outcome.code != QKeychain::EntryNotFound)
        return error(outcome.code);
    return Result<void>::success();
}
