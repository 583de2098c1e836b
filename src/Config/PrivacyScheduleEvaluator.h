#pragma once

#include <optional>

#include <QDateTime>
#include <QTimeZone>

#include "Config/PrivacySchedule.h"

// Whether a schedule's weekly window contains a moment. Looks only at the weekdays and the two
// minutes; callers skip switched-off schedules and apply muteAlerts, disableCameras and
// cameraIds themselves:
// - a camera is paused when the Focus flag pauseCameras is on, or some enabled schedule with
//   disableCameras is active and its cameraIds is empty or names the camera;
// - alerts are muted when the Focus flag muteAlerts is on, or some enabled schedule with
//   muteAlerts is active (whatever its cameraIds).
namespace PrivacyScheduleEvaluator {

// The moment is seen in `timeZone` (the user's own by default). Its weekday must be listed; the
// minute of the day (seconds ignored) must lie in [start, end) with both ends clamped to
// 0..1440. Equal ends cover the whole day; a start after the end covers midnight to the end
// and the start to midnight of the same day (the next day only when it is listed too).
bool isActive(const PrivacySchedule &schedule, const QDateTime &moment,
              const QTimeZone &timeZone = QTimeZone::systemTimeZone());

// The first moment after `moment` at which isActive() may change: the schedule's start or end
// minute, or midnight (where the weekday changes), whichever comes first, seen in `timeZone`.
// Nothing for a schedule without weekdays (never active).
std::optional<QDateTime> nextBoundary(const PrivacySchedule &schedule, const QDateTime &moment,
                                      const QTimeZone &timeZone = QTimeZone::systemTimeZone());

}
