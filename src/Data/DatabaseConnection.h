#pragma once

#include <atomic>
#include <functional>
#include <limits>
#include <memory>

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QString>

#include "Common/Result.h"
#include "Data/SqlRow.h"
#include "Data/SqlValue.h"

struct sqlite3;

// One SQLite connection. Every value reaches SQLite as a bound parameter, never as SQL text.
// Not thread-safe by itself: DatabaseQueue hands it to one block at a time.
class DatabaseConnection
{
public:
    ~DatabaseConnection();
    DatabaseConnection(const DatabaseConnection&) = delete;
    DatabaseConnection& operator=(const DatabaseConnection&) = delete;

    // How long a statement waits for a lock another connection holds before it fails.
    static constexpr int BusyTimeoutMs = 10000;

    // From now on every wait of this process for another connection's lock (another program
    // holding the database) ends by `locks` at the latest, and every wait for another block of this
    // process (DatabaseQueue) by `ownBlocks`: the program quits, and what cannot be written by then
    // is given up. Our own blocks end soon once the locks' waits do, so the second may be later. A
    // later call can only bring either nearer.
    static void limitAllWaits(QDeadlineTimer locks, QDeadlineTimer ownBlocks);
    static void limitAllWaits(QDeadlineTimer deadline) { limitAllWaits(deadline, deadline); }
    // Lifts limitAllWaits() (tests only).
    static void liftWaitLimitForTests();
    // Replaces BusyTimeoutMs for every connection of the process; 0 restores it (tests only: a
    // wait that only a limit above can end).
    static void setBusyTimeoutForTests(int ms);

    // A limit for the waits of the threads that run under it (WaitLimit) for another connection's
    // lock, which any thread may set or bring nearer at any time, also while one of them waits.
    class WaitCutoff
    {
    public:
        // A later call can only bring the cutoff nearer.
        void cutAt(QDeadlineTimer deadline);
        QDeadlineTimer deadline() const;

    private:
        std::atomic<qint64> m_deadlineMs { std::numeric_limits<qint64>::max() };
    };

    // While it lives, this thread's waits for another connection's lock end at `cutoff` at the latest (the
    // innermost WaitLimit of a thread counts). `cutoff` must outlive it.
    class WaitLimit
    {
    public:
        explicit WaitLimit(const WaitCutoff& cutoff);
        ~WaitLimit();
        WaitLimit(const WaitLimit&) = delete;
        WaitLimit& operator=(const WaitLimit&) = delete;

    private:
        const WaitCutoff* m_previous;
    };

    // When this thread's waits for another connection's lock must end: the nearer of its own
    // limit (WaitLimit) and the process's (limitAllWaits); Forever when neither is set.
    static QDeadlineTimer waitDeadline();
    // When a wait for another block of this process's DatabaseQueue must end: the process's limit
    // for those alone. A thread's own limit is for another program's lock: a block of ours ends by
    // itself, its own waits for a lock bounded like every other.
    static QDeadlineTimer ownBlockWaitDeadline();

    // Opens (creating it when missing, mode 0600) the database file at `path`. A file that can
    // only be read fails the open.
    static Result<std::unique_ptr<DatabaseConnection>> open(const QString& path);

    // Runs one statement, stepping it to its end.
    Result<void> execute(const QString& sql, const SqlArguments& arguments = {});

    // Runs one query and hands each row to `onRow`; an error from `onRow` stops the query.
    Result<void> forEachRow(
        const QString& sql, const SqlArguments& arguments, const std::function<Result<void>(const SqlRow&)>& onRow);

    // The row id of the latest successful insert on this connection.
    qint64 lastInsertRowId() const;
    // Rows changed by the latest INSERT, UPDATE or DELETE.
    qint64 changes() const;

    // While set, statements that would change the database are refused (read blocks).
    void setReadOnly(bool readOnly) { m_readOnly = readOnly; }

    // Called with every statement and its arguments before it runs (tracing, query plans).
    using StatementObserver = std::function<void(const QString& sql, const SqlArguments& arguments)>;
    void setStatementObserver(StatementObserver observer) { m_observer = std::move(observer); }

    QString path() const { return m_path; }

private:
    DatabaseConnection(sqlite3* handle, QString path);
    Error lastError() const;
    // SQLite's busy handler: waits like sqlite3_busy_timeout(BusyTimeoutMs), cut short by
    // waitDeadline().
    static int waitWhileBusy(void* connection, int count);

    sqlite3* m_handle;
    QString m_path;
    bool m_readOnly = false;
    StatementObserver m_observer;
    // Since when the statement under way waits for another connection's lock.
    QElapsedTimer m_busySince;
};
