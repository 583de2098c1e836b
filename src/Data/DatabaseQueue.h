#pragma once

#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include <QString>
#include <QStringList>

#include "Common/Result.h"
#include "Data/DatabaseConnection.h"

// The process's one database connection behind a mutex: every read and write block runs alone,
// in the order the threads reach it, so the UI thread and the background loops share the
// connection safely. Blocks are synchronous and block their caller.
//
// A block must not start another block on the same queue (that would wait for itself): such a
// call fails at once instead. Once the process limits waits for its own blocks
// (DatabaseConnection::ownBlockWaitDeadline, set as the program quits, also while a block waits),
// a block waits for the one before it only until then, and fails with SQLite's busy code and a
// text that names what it waited for.
class DatabaseQueue
{
public:
    DatabaseQueue(const DatabaseQueue&) = delete;
    DatabaseQueue& operator=(const DatabaseQueue&) = delete;

    // Opens the file and runs each of `setupStatements` on the new connection before any other use.
    static Result<std::shared_ptr<DatabaseQueue>> open(const QString& path, const QStringList& setupStatements);

    QString path() const { return m_path; }

    // Runs `block` with statements that change nothing.
    template <typename Block> auto read(Block&& block) -> std::invoke_result_t<Block, DatabaseConnection&>
    {
        using R = std::invoke_result_t<Block, DatabaseConnection&>;
        Access access(*this);
        if (!access.granted())
            return R(access.refusal());
        m_connection->setReadOnly(true);
        R result = std::forward<Block>(block)(*m_connection);
        m_connection->setReadOnly(false);
        return result;
    }

    // Runs `block` inside BEGIN IMMEDIATE … COMMIT. A failing block, or a failing commit,
    // rolls the whole transaction back.
    template <typename Block> auto write(Block&& block) -> std::invoke_result_t<Block, DatabaseConnection&>
    {
        using R = std::invoke_result_t<Block, DatabaseConnection&>;
        Access access(*this);
        if (!access.granted())
            return R(access.refusal());
        if (auto begun = m_connection->execute(QStringLiteral("BEGIN IMMEDIATE")); !begun)
            return R(begun.error());
        R result = std::forward<Block>(block)(*m_connection);
        if (!result.ok()) {
            rollback();
            return result;
        }
        if (auto committed = m_connection->execute(QStringLiteral("COMMIT")); !committed) {
            rollback();
            return R(committed.error());
        }
        return result;
    }

    // Runs `block` with the bare connection, outside any transaction (schema migration needs
    // to switch pragmas that have no effect inside one).
    template <typename Block> auto inDatabase(Block&& block) -> std::invoke_result_t<Block, DatabaseConnection&>
    {
        using R = std::invoke_result_t<Block, DatabaseConnection&>;
        Access access(*this);
        if (!access.granted())
            return R(access.refusal());
        return std::forward<Block>(block)(*m_connection);
    }

private:
    DatabaseQueue(std::unique_ptr<DatabaseConnection> connection, QString path);

    // Holds the mutex for one block; refuses a block started from inside another block of the
    // same queue on the same thread, and one that waited for the block before it past the
    // process's limit for such waits (DatabaseConnection::ownBlockWaitDeadline).
    class Access
    {
    public:
        explicit Access(DatabaseQueue& queue);
        ~Access();
        bool granted() const { return m_granted; }
        Error refusal() const;

    private:
        // How long one step of the wait for the block before may be: the limit is read anew after
        // each.
        static constexpr qint64 WaitStepMs = 50;

        DatabaseQueue& m_queue;
        bool m_granted = false;
        bool m_reentered = false;
    };

    void rollback();

    std::unique_ptr<DatabaseConnection> m_connection;
    QString m_path;
    std::timed_mutex m_mutex;
};
