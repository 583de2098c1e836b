#pragma once

#include <QList>

#include "Config/MotionSensitivity.h"
#include "Config/PrivacySchedule.h"

// The grid, motion and privacy settings of the camera document.
struct CameraSettings
{
    // Period of the grid's frame refresh, kept as stored (neither clamped nor checked).
    qint64 refreshSnapshotMs = 8000;
    bool motionEnabled = true;
    MotionSensitivity motionSensitivity = MotionSensitivity::Medium;
    QList<PrivacySchedule> privacySchedules;

    // refreshSnapshotMs 8000, motion on, medium sensitivity, no schedules.
    static CameraSettings defaults() { return {}; }

    friend bool operator==(const CameraSettings &, const CameraSettings &) = default;
};
