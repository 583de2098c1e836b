#pragma once

#include <functional>
#include <memory>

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

    sqlite3* m_handle;
    QString m_path;
    bool m_readOnly = false;
    StatementObserver m_observer;
};
