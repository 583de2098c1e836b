#pragma once

#include <sqlite3.h>

#include <QFile>
#include <QString>

// Another process's write lock on a database: held from construction until release(). With
// Exclusive, readers are shut out as well (the file's journal is a rollback journal).
//
// Taken as another program takes it: where the program under test is reading or writing at that
// moment, the lock waits for that to end (up to BusyWaitMs) instead of failing at once.
class WriteLock
{
public:
    enum Kind { Write, Exclusive };

    // Far longer than any one read or write of the program takes on a busy machine.
    static constexpr int BusyWaitMs = 60000;

    explicit WriteLock(const QString& path, Kind kind = Write)
    {
        m_held = sqlite3_open(QFile::encodeName(path).constData(), &m_db) == SQLITE_OK
            && sqlite3_busy_timeout(m_db, BusyWaitMs) == SQLITE_OK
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
