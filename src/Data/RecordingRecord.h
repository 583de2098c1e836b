#pragma once

#include <optional>

#include <QDateTime>
#include <QString>

#include "Common/Result.h"

class SqlRow;

// A row of recordings: one segment of continuous recording.
struct RecordingRecord
{
    static constexpr char DatabaseTable[] = "recordings";
    struct Columns
    {
        static constexpr char id[] = "id";
        static constexpr char cameraId[] = "camera_id";
        static constexpr char path[] = "path";
        static constexpr char startedAt[] = "started_at";
        static constexpr char endedAt[] = "ended_at";
        static constexpr char durationSeconds[] = "duration_seconds";
        static constexpr char byteSize[] = "byte_size";
    };

    std::optional<qint64> id;
    QString cameraId;
    // Relative to the application-support folder: "recordings/<camera id>/<file name>".
    QString path;
    QDateTime startedAt;
    QDateTime endedAt;
    qint64 durationSeconds = 0;
    qint64 byteSize = 0;

    bool operator==(const RecordingRecord&) const = default;

    // A segment's length as its row keeps it: whole seconds to the nearest, halves away from
    // zero, at least 1.
    static qint64 wholeSeconds(const QDateTime& start, const QDateTime& end);

    static Result<RecordingRecord> fromRow(const SqlRow& row);
};
