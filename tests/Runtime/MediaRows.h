#pragma once

#include <memory>
#include <optional>

#include <QFile>
#include <QList>
#include <QPair>
#include <QString>
#include <QTemporaryDir>

#include "Data/DatabaseQueue.h"
#include "Data/EventRecord.h"
#include "Data/RecordingRecord.h"
#include "Data/SqlRow.h"

// Reads back what the product wrote into a media database: event rows and camera_health rows.
namespace MediaRows {

struct Event
{
    QString type;
    QString cameraId; // empty for none

    friend bool operator==(const Event&, const Event&) = default;
};

inline QList<Event> events(DatabaseQueue& db)
{
    QList<Event> rows;
    const auto done = db.read([&](DatabaseConnection& c) {
        return c.forEachRow(QStringLiteral("SELECT type, camera_id FROM events ORDER BY id"), {},
            [&](const SqlRow& row) -> Result<void> {
                rows.append({ row.text("type").value_or(QString()), row.text("camera_id").value_or(QString()) });
                return Result<void>::success();
            });
    });
    return done.ok() ? rows : QList<Event>();
}

inline QStringList eventTypes(DatabaseQueue& db)
{
    QStringList types;
    for (const Event& event : events(db))
        types.append(event.type);
    return types;
}

// Every event row as the product reads it, oldest first; fails when a row does not read back.
inline Result<QList<EventRecord>> eventRecords(DatabaseQueue& db)
{
    QList<EventRecord> rows;
    const auto done = db.read([&](DatabaseConnection& c) {
        return c.forEachRow(
            QStringLiteral("SELECT * FROM events ORDER BY id"), {}, [&](const SqlRow& row) -> Result<void> {
                auto event = EventRecord::fromRow(row);
                if (!event)
                    return event.error();
                rows << event.value();
                return Result<void>::success();
            });
    });
    if (!done)
        return done.error();
    return rows;
}

// camera id → status text.
inline QList<QPair<QString, QString>> health(DatabaseQueue& db)
{
    QList<QPair<QString, QString>> rows;
    const auto done = db.read([&](DatabaseConnection& c) {
        return c.forEachRow(QStringLiteral("SELECT camera_id, status FROM camera_health ORDER BY camera_id"), {},
            [&](const SqlRow& row) -> Result<void> {
                rows.append({ row.text("camera_id").value_or(QString()), row.text("status").value_or(QString()) });
                return Result<void>::success();
            });
    });
    return done.ok() ? rows : QList<QPair<QString, QString>>();
}

inline QString healthOf(DatabaseQueue& db, const QString& key)
{
    for (const auto& [id, status] : health(db)) {
        if (id == key)
            return status;
    }
    return {};
}

inline qint64 count(DatabaseQueue& db, const QString& table)
{
    qint64 n = -1;
    (void)db.read([&](DatabaseConnection& c) {
        return c.forEachRow(
            QStringLiteral("SELECT COUNT(*) AS n FROM ") + table, {}, [&](const SqlRow& row) -> Result<void> {
                n = row.integer("n").value_or(-1);
                return Result<void>::success();
            });
    });
    return n;
}

// Every recordings row, oldest start first.
inline QList<RecordingRecord> recordings(DatabaseQueue& db)
{
    QList<RecordingRecord> rows;
    const auto done = db.read([&](DatabaseConnection& c) {
        return c.forEachRow(QStringLiteral("SELECT * FROM recordings ORDER BY started_at, id"), {},
            [&](const SqlRow& row) -> Result<void> {
                auto record = RecordingRecord::fromRow(row);
                if (record)
                    rows << record.value();
                return Result<void>::success();
            });
    });
    return done.ok() ? rows : QList<RecordingRecord>();
}

// A database another process is writing, read from a copy of its file: reading the file itself
// would hold SQLite locks that make the writer's commits fail.
class Snapshot
{
public:
    explicit Snapshot(const QString& path)
    {
        if (!m_dir.isValid())
            return;
        const QString copy = m_dir.filePath(QStringLiteral("copy.sqlite"));
        if (!QFile::copy(path, copy))
            return;
        auto opened = DatabaseQueue::open(copy, {});
        if (opened.ok())
            m_db = opened.value();
    }

    bool isValid() const { return m_db != nullptr; }
    DatabaseQueue& db() { return *m_db; }

private:
    QTemporaryDir m_dir;
    std::shared_ptr<DatabaseQueue> m_db;
};

// A copy of the database at `path` as it stands now; empty while there is no file or it does not open.
inline std::optional<Snapshot> snapshotOf(const QString& path)
{
    if (!QFile::exists(path))
        return std::nullopt;
    std::optional<Snapshot> copy(std::in_place, path);
    if (!copy->isValid())
        return std::nullopt;
    return copy;
}

// Every recordings row of the database another process writes at `path` (read from a copy);
// none while there is no file or it does not open.
inline QList<RecordingRecord> recordingsOf(const QString& path)
{
    auto copy = snapshotOf(path);
    return copy ? recordings(copy->db()) : QList<RecordingRecord>();
}

}
