#pragma once

#include <optional>

#include <QDateTime>
#include <QString>

#include "Common/Result.h"

class SqlRow;

// A row of camera_health, keyed by the camera id; the streaming server has the row
// HealthServerKey.
struct CameraHealthRecord
{
    static constexpr char DatabaseTable[] = "camera_health";
    struct Columns
    {
        static constexpr char cameraId[] = "camera_id";
        static constexpr char status[] = "status";
        static constexpr char updatedAt[] = "updated_at";
    };
    static inline const QString HealthServerKey = QStringLiteral("__go2rtc__");

    QString cameraId;
    // One of the CameraStatus texts; an unknown text still reads back (cameraStatusFromText
    // then gives nothing).
    QString status;
    std::optional<QDateTime> updatedAt;

    bool operator==(const CameraHealthRecord&) const = default;

    static Result<CameraHealthRecord> fromRow(const SqlRow& row);
};
