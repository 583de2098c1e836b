#pragma once

#include <optional>

#include <QDateTime>
#include <QString>

#include "Common/Result.h"

class SqlRow;

// A row of events, written only by MediaRepository::logEvent.
struct EventRecord
{
    static constexpr char DatabaseTable[] = "events";
    struct Columns
    {
        static constexpr char id[] = "id";
        static constexpr char type[] = "type";
        static constexpr char cameraId[] = "camera_id";
        static constexpr char payload[] = "payload";
        static constexpr char createdAt[] = "created_at";
    };

    std::optional<qint64> id;
    // "snapshot_taken", "clip_taken", "motion_detected", ...
    QString type;
    std::optional<QString> cameraId;
    // The compact JSON text of a text-to-text map.
    std::optional<QString> payload;
    QDateTime createdAt;

    bool operator==(const EventRecord&) const = default;

    static Result<EventRecord> fromRow(const SqlRow& row);
};
