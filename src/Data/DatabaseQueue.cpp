#include "DatabaseQueue.h"

#include <algorithm>
#include <chrono>

#include <QList>

#include <sqlite3.h>

namespace {
// The queues whose block runs on this thread right now.
thread_local QList<const DatabaseQueue*> t_activeQueues;
}

DatabaseQueue::DatabaseQueue(std::unique_ptr<DatabaseConnection> connection, QString path)
    : m_connection(std::move(connection))
    , m_path(std::move(path))
{ }

Result<std::shared_ptr<DatabaseQueue>> DatabaseQueue::open(const QString& path, const QStringList& setupStatements)
{
    auto connection = DatabaseConnection::open(path);
    if (!connection)
        return connection.error();
    for (const QString& statement : setupStatements) {
        auto done = connection.value()->execute(statement);
        if (!done)
            return done.error();
    }
    return std::shared_ptr<DatabaseQueue>(new DatabaseQueue(std::move(connection).value(), path));
}

DatabaseQueue::Access::Access(DatabaseQueue& queue)
    : m_queue(queue)
{
    if (t_activeQueues.contains(&queue)) {
        m_reentered = true;
        return;
    }
    // In short steps, each reading the limit anew: a limit set while this block waits (the program
    // began to quit) ends the wait as surely as one set before.
    for (;;) {
        const QDeadlineTimer limit = DatabaseConnection::ownBlockWaitDeadline();
        const qint64 left = limit.isForever() ? WaitStepMs : limit.remainingTime();
        if (queue.m_mutex.try_lock_for(std::chrono::milliseconds(std::clamp<qint64>(left, 0, WaitStepMs))))
            break;
        if (!limit.isForever() && limit.hasExpired())
            return;
    }
    t_activeQueues.append(&queue);
    m_granted = true;
}

DatabaseQueue::Access::~Access()
{
    if (!m_granted)
        return;
    t_activeQueues.removeOne(&m_queue);
    m_queue.m_mutex.unlock();
}

Error DatabaseQueue::Access::refusal() const
{
    if (m_reentered)
        return Error(
            QStringLiteral("Database blocks are not reentrant: a block started another block on its own queue"));
    // Busy, as SQLite's own answer when its wait for a lock ends, so callers try again alike; the
    // text says it was a block of this program that took too long, not another program's lock.
    return Error(QStringLiteral("SQLite error %1: waited too long for another database task of this program")
                     .arg(SQLITE_BUSY),
        SQLITE_BUSY);
}

void DatabaseQueue::rollback()
{
    // Nothing to do when SQLite already ended the transaction on its own error.
    (void)m_connection->execute(QStringLiteral("ROLLBACK"));
}
