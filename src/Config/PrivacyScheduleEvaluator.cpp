#include "PrivacyScheduleEvaluator.h"

#include <algorithm>

namespace PrivacyScheduleEvaluator {

bool isActive(const PrivacySchedule &schedule, const QDateTime &moment, const QTimeZone &timeZone)
{
    const QDateTime local = moment.toTimeZone(timeZone);
    // Qt numbers Monday 1 ... Sunday 7; schedules use the Gregorian Sunday 1 ... Saturday 7.
    const qint64 weekday = local.date().dayOfWeek() % 7 + 1;
    if (!schedule.weekdays.contains(weekday))
        return false;

    const qint64 minute = local.time().hour() * 60 + local.time().minute();
    const qint64 start = std::clamp<qint64>(schedule.startMinute, 0, 1440);
    const qint64 end = std::clamp<qint64>(schedule.endMinute, 0, 1440);
    if (start == end)
        return true;
    if (start < end)
        return start <= minute && minute < end;
    return minute >= start || minute < end;
}

std::optional<QDateTime> nextBoundary(const PrivacySchedule &schedule, const QDateTime &moment,
                                      const QTimeZone &timeZone)
{
    if (schedule.weekdays.isEmpty())
        return std::nullopt;
    const QDate today = moment.toTimeZone(timeZone).date();
    const qint64 minutes[] = { 0, std::clamp<qint64>(schedule.startMinute, 0, 1440),
                               std::clamp<qint64>(schedule.endMinute, 0, 1440) };
    std::optional<QDateTime> next;
    for (const QDate &day : { today, today.addDays(1) }) {
        const QDateTime midnight = day.startOfDay(timeZone);
        for (const qint64 minute : minutes) {
            // The wall-clock minute of that day (a minute skipped by a clock change lands after it).
            const QDateTime boundary = minute == 1440
                ? day.addDays(1).startOfDay(timeZone)
                : QDateTime(day, QTime(int(minute / 60), int(minute % 60)), timeZone);
            const QDateTime at = boundary.isValid() ? boundary : midnight.addSecs(minute * 60);
            if (at > moment && (!next || at < *next))
                next = at;
        }
    }
    return next;
}

}
