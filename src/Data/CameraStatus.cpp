/*
 * Converts camera states to their stored texts and back, with the spellings kept in one switch.
 */
#include "CameraStatus.h"

QString cameraStatusText(CameraStatus status)
{
    switch (status) {
    case CameraStatus::Online:
        return QStringLiteral("online");
    case CameraStatus::Offline:
        return QStringLiteral("offline");
    case CameraStatus::Disabled:
        return QStringLiteral("disabled");
    }
    return {};
}

std::optional<CameraStatus> cameraStatusFromText(QStringView text)
{
    // A new state must be added here too, or its text will not read back.
    for (CameraStatus status : { CameraStatus::Online, CameraStatus::Offline, CameraStatus::Disabled }) {
        if (text == cameraStatusText(status))
            return status;
    }
    return std::nullopt;
}
