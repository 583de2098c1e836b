#pragma once

#include <sqlite3.h>

#include <QFile>
#include <QString>

// Another process's write lock on a database: held from construction until release(). With
// Exclusive, readers are shut out as well (the file's journal is a rollback journal).
class WriteLock
{
public:
    enum Kind { Write, Exclusive };

    explicit WriteLock(const QString& path, Kind kind = Write)
    {
        m_held = sqlite3_open(QFile::encodeName(path).constData(), &m_db) == SQLITE_OK
            && sqlite3_exec(m_db, kind == Exclusive ? "BEGIN EXCLUSIVE" : "BEGIN IMMEDIATE", nullptr, nullptr, nullptr)
                == SQLITE_OK;
    }
    ~WriteLock() { sqlite3_close(m_db); }
    WriteLock(const WriteLock&) = delete;
    WriteLock& operator=(const WriteLock&) = delete;

    bool isHeld() const { return m_held; }
    bool release() { return sqlite3_exec(m_db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK; }

private:
    sqlite3* m_db = nullptr;
    bool m_held = false;
};
