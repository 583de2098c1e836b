#pragma once

#include <QList>
#include <QString>
#include <QStringList>

// A named weekly window that can mute alerts and pause cameras while it is active. Values are
// kept as given: nothing checks that weekdays lie in 1..7 or minutes in 0..1440
// (PrivacyScheduleEvaluator copes with values outside).
struct PrivacySchedule
{
    QString id;
    QString name;
    // The schedule's own switch: a switched-off schedule has no effect.
    bool enabled = true;
    // Days the window applies on, Gregorian numbering (1 = Sunday ... 7 = Saturday); order and
    // repetitions do not matter; empty means never.
    QList<qint64> weekdays;
    // Minutes after midnight; the end minute itself is outside the window, 1440 = end of day.
    // Equal values cover the whole day, a start after the end crosses midnight.
    qint64 startMinute = 0;
    qint64 endMinute = 0;
    // While active, alerts of every camera are muted.
    bool muteAlerts = false;
    // While active, the cameras of cameraIds are paused.
    bool disableCameras = false;
    // Cameras the pause applies to; empty means all of them.
    QStringList cameraIds;

    friend bool operator==(const PrivacySchedule &, const PrivacySchedule &) = default;
};
