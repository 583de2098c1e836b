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

}
