#include "DatabaseConnection.h"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <limits>

#include <QFile>

#include <sqlite3.h>

#include "Common/PrivateFiles.h"

namespace {

Error sqliteError(int code, const char* message)
{
    return Error(QStringLiteral("SQLite error %1: %2").arg(code).arg(QString::fromUtf8(message)), code);
}

struct StatementDeleter
{
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

// The limits as deadlines of the monotonic clock in milliseconds (QDeadlineTimer::deadline());
// NoLimit while unset.
constexpr qint64 NoLimit = std::numeric_limits<qint64>::max();
std::atomic<qint64> s_processLimitMs { NoLimit };
std::atomic<qint64> s_ownBlocksLimitMs { NoLimit };
thread_local const DatabaseConnection::WaitCutoff* t_cutoff = nullptr;
std::atomic<int> s_busyTimeoutMs { DatabaseConnection::BusyTimeoutMs };

QDeadlineTimer deadlineAt(qint64 ms)
{
    if (ms == NoLimit)
        return QDeadlineTimer(QDeadlineTimer::Forever);
    QDeadlineTimer deadline;
    deadline.setDeadline(ms);
    return deadline;
}

qint64 millisecondsOf(QDeadlineTimer deadline)
{
    return deadline.isForever() ? NoLimit : deadline.deadline();
}

void bringNearer(std::atomic<qint64>& limitMs, QDeadlineTimer deadline)
{
    const qint64 wanted = millisecondsOf(deadline);
    qint64 current = limitMs.load();
    while (wanted < current && !limitMs.compare_exchange_weak(current, wanted)) { }
}

}

void DatabaseConnection::limitAllWaits(QDeadlineTimer locks, QDeadlineTimer ownBlocks)
{
    bringNearer(s_processLimitMs, locks);
    bringNearer(s_ownBlocksLimitMs, ownBlocks);
}

void DatabaseConnection::liftWaitLimitForTests()
{
    s_processLimitMs.store(NoLimit);
    s_ownBlocksLimitMs.store(NoLimit);
}

void DatabaseConnection::setBusyTimeoutForTests(int ms)
{
    s_busyTimeoutMs.store(ms > 0 ? ms : BusyTimeoutMs);
}

void DatabaseConnection::WaitCutoff::cutAt(QDeadlineTimer deadline)
{
    bringNearer(m_deadlineMs, deadline);
}

QDeadlineTimer DatabaseConnection::WaitCutoff::deadline() const
{
    return deadlineAt(m_deadlineMs.load());
}

DatabaseConnection::WaitLimit::WaitLimit(const WaitCutoff& cutoff)
    : m_previous(t_cutoff)
{
    t_cutoff = &cutoff;
}

DatabaseConnection::WaitLimit::~WaitLimit()
{
    t_cutoff = m_previous;
}

QDeadlineTimer DatabaseConnection::waitDeadline()
{
    const qint64 own = t_cutoff ? millisecondsOf(t_cutoff->deadline()) : NoLimit;
    return deadlineAt(std::min(s_processLimitMs.load(), own));
}

QDeadlineTimer DatabaseConnection::ownBlockWaitDeadline()
{
    return deadlineAt(s_ownBlocksLimitMs.load());
}

int DatabaseConnection::waitWhileBusy(void* connection, int count)
{
    // SQLite's own steps (sqlite3_busy_timeout): short at first, then every 100 ms.
    static constexpr int Steps[] = { 1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100 };
    auto* self = static_cast<DatabaseConnection*>(connection);
    if (count == 0)
        self->m_busySince.start();
    qint64 left = s_busyTimeoutMs.load() - self->m_busySince.elapsed();
    if (const QDeadlineTimer limit = waitDeadline(); !limit.isForever())
        left = std::min(left, limit.remainingTime());
    if (left <= 0)
        return 0;
    const int step = count < int(std::size(Steps)) ? Steps[count] : 100;
    sqlite3_sleep(int(std::min<qint64>(step, left)));
    return 1;
}

DatabaseConnection::DatabaseConnection(sqlite3* handle, QString path)
    : m_handle(handle)
    , m_path(std::move(path))
{ }

DatabaseConnection::~DatabaseConnection()
{
    sqlite3_close_v2(m_handle);
}

Result<std::unique_ptr<DatabaseConnection>> DatabaseConnection::open(const QString& path)
{
    sqlite3* handle = nullptr;
    const QByteArray native = QFile::encodeName(path);
    // The file holds camera ids and what they saw: created 0600, and a file of ours that an older
    // version left readable by others loses those bits (SQLite gives its journal the file's mode).
    // Anything unexpected (a folder, no permission) is left to SQLite's own open to report.
    (void)PrivateFiles::keepFilePrivate(path);
    // No mutex of SQLite's own: DatabaseQueue hands the connection to one block at a time.
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
    const int code = sqlite3_open_v2(native.constData(), &handle, flags, nullptr);
    if (code != SQLITE_OK) {
        Error error = handle ? sqliteError(sqlite3_extended_errcode(handle), sqlite3_errmsg(handle))
                             : sqliteError(code, sqlite3_errstr(code));
        sqlite3_close_v2(handle);
        return error;
    }
    // SQLite quietly opens a file it may not write (file mode, read-only mount) read-only; every
    // later write would then fail, and the background loops swallow such failures. Said here,
    // at open, the failure reaches the start-up error and every user's error text instead.
    if (sqlite3_db_readonly(handle, "main") == 1) {
        sqlite3_close_v2(handle);
        return sqliteError(SQLITE_READONLY, sqlite3_errstr(SQLITE_READONLY));
    }
    // Another process (a second copy, a backup tool, the sqlite3 shell) may hold the write lock
    // for a while; waiting for it beats losing the row of a segment whose file is kept.
    // The wait ends earlier once the program quits (limitAllWaits) or a caller set a limit.
    std::unique_ptr<DatabaseConnection> connection(new DatabaseConnection(handle, path));
    sqlite3_busy_handler(handle, &DatabaseConnection::waitWhileBusy, connection.get());
    return connection;
}

Error DatabaseConnection::lastError() const
{
    return sqliteError(sqlite3_extended_errcode(m_handle), sqlite3_errmsg(m_handle));
}

Result<void> DatabaseConnection::forEachRow(
    const QString& sql, const SqlArguments& arguments, const std::function<Result<void>(const SqlRow&)>& onRow)
{
    if (m_observer)
        m_observer(sql, arguments);
    const QByteArray utf8 = sql.toUtf8();
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(m_handle, utf8.constData(), int(utf8.size()), &raw, &tail) != SQLITE_OK)
        return lastError();
    Statement statement(raw);
    if (!statement)
        return Result<void>::success(); // only white space or a comment
    if (tail && *tail != '\0' && QByteArray(tail).trimmed().size() > 0)
        return Error(QStringLiteral("SQLite error: more than one statement in one call"), SQLITE_MISUSE);
    if (m_readOnly && !sqlite3_stmt_readonly(raw))
        return Error(QStringLiteral("SQLite error: a read block cannot change the database"), SQLITE_READONLY);

    if (sqlite3_bind_parameter_count(raw) != arguments.size())
        return Error(QStringLiteral("SQLite error: %1 arguments for %2 parameters")
                         .arg(arguments.size())
                         .arg(sqlite3_bind_parameter_count(raw)),
            SQLITE_RANGE);
    for (int i = 0; i < arguments.size(); ++i) {
        const auto& value = arguments.at(i).value();
        int code = SQLITE_OK;
        if (const auto* number = std::get_if<qint64>(&value)) {
            code = sqlite3_bind_int64(raw, i + 1, *number);
        } else if (const auto* text = std::get_if<QString>(&value)) {
            const QByteArray bytes = text->toUtf8();
            code = sqlite3_bind_text(raw, i + 1, bytes.constData(), int(bytes.size()), SQLITE_TRANSIENT);
        } else {
            code = sqlite3_bind_null(raw, i + 1);
        }
        if (code != SQLITE_OK)
            return lastError();
    }

    const SqlRow row(raw);
    for (;;) {
        const int code = sqlite3_step(raw);
        if (code == SQLITE_DONE)
            return Result<void>::success();
        if (code != SQLITE_ROW)
            return lastError();
        if (onRow) {
            auto handled = onRow(row);
            if (!handled)
                return handled;
        }
    }
}

Result<void> DatabaseConnection::execute(const QString& sql, const SqlArguments& arguments)
{
    return forEachRow(sql, arguments, {});
}

qint64 DatabaseConnection::lastInsertRowId() const
{
    return sqlite3_last_insert_rowid(m_handle);
}

qint64 DatabaseConnection::changes() const
{
    return sqlite3_changes64(m_handle);
}
