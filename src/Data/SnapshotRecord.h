#pragma once

#include <optional>

#include <QDateTime>
#include <QString>

#include "Common/Result.h"

class SqlRow;

// A row of snapshots: one JPEG file of one camera.
struct SnapshotRecord
{
    static constexpr char DatabaseTable[] = "snapshots";
    struct Columns
    {
        static constexpr char id[] = "id";
        static constexpr char cameraId[] = "camera_id";
        static constexpr char path[] = "path";
        static constexpr char createdAt[] = "created_at";
    };

    // Absent until the row is inserted.
    std::optional<qint64> id;
    QString cameraId;
    // Relative to the application-support folder: "snapshots/<camera id>/<file name>".
    QString path;
    QDateTime createdAt;

    bool operator==(const SnapshotRecord&) const = default;

    static Result<SnapshotRecord> fromRow(const SqlRow& row);
};
