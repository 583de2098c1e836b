#pragma once

// The media library at the size of a full retention period, generated inside SQLite: 90 days of 8
// cameras ("cam-1" … "cam-8") recording 60-second segments around the clock (1,036,800 segments),
// 40 snapshots and 4 clips per camera and day. Rows only: no media files.

#include <QDateTime>

#include "Data/DatabaseQueue.h"
#include "Data/StoredDate.h"

namespace LargeMediaLibrary {

constexpr int Days = 90;
constexpr int Cameras = 8;
constexpr int SnapshotsPerCameraDay = 40;
constexpr int ClipsPerCameraDay = 4;

// Fills the library from the UTC moment `first` on.
inline Result<void> fill(DatabaseQueue& queue, const QDateTime& first)
{
    const QString start = StoredDate::toText(first);
    return queue.write([&](DatabaseConnection& db) -> Result<void> {
        // Generated inside SQLite, in the order the recording loops would store them: minute by
        // minute, the cameras interleaved.
        auto done = db.execute(
            QStringLiteral(
                "WITH RECURSIVE minute(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM minute WHERE i < ? - 1), "
                "camera(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM camera WHERE k < ?) "
                "INSERT INTO recordings (camera_id, path, started_at, ended_at, duration_seconds, byte_size) "
                "SELECT 'cam-' || k, 'recordings/cam-' || k || '/seg-' || i || '.mp4', "
                "strftime('%Y-%m-%d %H:%M:%f', ?, '+' || (i * 60 + k) || ' seconds'), "
                "strftime('%Y-%m-%d %H:%M:%f', ?, '+' || (i * 60 + k + 60) || ' seconds'), 60, 1500000 "
                "FROM minute, camera ORDER BY i, k"),
            { qint64(Days) * 1440, Cameras, start, start });
        if (!done)
            return done;
        const qint64 secondsPerSnapshot = 86400 / SnapshotsPerCameraDay;
        done = db.execute(
            QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ? - 1), "
                           "camera(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM camera WHERE k < ?) "
                           "INSERT INTO snapshots (camera_id, path, created_at) "
                           "SELECT 'cam-' || k, 'snapshots/cam-' || k || '/' || i || '.jpg', "
                           "strftime('%Y-%m-%d %H:%M:%f', ?, '+' || (i * ? + k * 7) || ' seconds') "
                           "FROM n, camera ORDER BY i, k"),
            { qint64(Days) * SnapshotsPerCameraDay, Cameras, start, secondsPerSnapshot });
        if (!done)
            return done;
        const qint64 secondsPerClip = 86400 / ClipsPerCameraDay;
        return db.execute(
            QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ? - 1), "
                           "camera(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM camera WHERE k < ?) "
                           "INSERT INTO clips (camera_id, path, duration_seconds, created_at) "
                           "SELECT 'cam-' || k, 'clips/cam-' || k || '/' || i || '.mp4', 15, "
                           "strftime('%Y-%m-%d %H:%M:%f', ?, '+' || (i * ? + k * 11) || ' seconds') "
                           "FROM n, camera ORDER BY i, k"),
            { qint64(Days) * ClipsPerCameraDay, Cameras, start, secondsPerClip });
    });
}

}
