#pragma once

#include <optional>

#include <QDateTime>
#include <QString>

#include "Common/Result.h"

class SqlRow;

// A row of clips: one on-demand MP4 of one camera.
struct ClipRecord
{
    static constexpr char DatabaseTable[] = "clips";
    struct Columns
    {
        static constexpr char id[] = "id";
        static constexpr char cameraId[] = "camera_id";
        static constexpr char path[] = "path";
        static constexpr char durationSeconds[] = "duration_seconds";
        static constexpr char createdAt[] = "created_at";
    };

    std::optional<qint64> id;
    QString cameraId;
    // Relative to the application-support folder: "clips/<camera id>/<file name>".
    QString path;
    qint64 durationSeconds = 0;
    QDateTime createdAt;

    bool operator==(const ClipRecord&) const = default;

    static Result<ClipRecord> fromRow(const SqlRow& row);
};
