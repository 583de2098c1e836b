#pragma once

#include <optional>

#include <QString>
#include <QStringView>

// A camera's state as the health monitor decides it, stored as its text in camera_health.status.
enum class CameraStatus {
    Online,
    Offline,
    Disabled,
};

// "online", "offline" or "disabled".
QString cameraStatusText(CameraStatus status);
// Nothing for any other text.
std::optional<CameraStatus> cameraStatusFromText(QStringView text);
