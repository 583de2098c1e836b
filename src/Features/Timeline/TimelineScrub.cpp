#include "TimelineScrub.h"

#include <algorithm>

namespace TimelineScrub {

QDateTime dayStart(const QDate& date)
{
    return date.startOfDay();
}

QDateTime scrubDate(const QDate& date, double seconds)
{
    return dayStart(date).addMSecs(qint64(seconds * 1000.0));
}

double positionOf(const QDate& date, const QDateTime& moment)
{
    const double seconds = double(dayStart(date).msecsTo(moment)) / 1000.0;
    // First capped at the day's end, then raised to its start.
    return std::max(0.0, std::min(seconds, DaySeconds));
}

std::optional<RecordingRecord> covering(const QList<RecordingRecord>& recordings, const QDateTime& t)
{
    for (auto it = recordings.crbegin(); it != recordings.crend(); ++it) {
        if (it->startedAt <= t && it->endedAt >= t)
            return *it;
    }
    return std::nullopt;
}

double offsetInto(const RecordingRecord& segment, const QDateTime& t)
{
    return std::max(0.0, double(segment.startedAt.msecsTo(t)) / 1000.0);
}

QList<QRectF> coverageMarks(const QList<RecordingRecord>& recordings, const QDate& date, double width, double height)
{
    QList<QRectF> marks;
    const QDateTime start = dayStart(date);
    for (const RecordingRecord& segment : recordings) {
        const double from = std::max(0.0, double(start.msecsTo(segment.startedAt)) / 1000.0);
        const double to = std::min(DaySeconds, double(start.msecsTo(segment.endedAt)) / 1000.0);
        const double markWidth = std::max(MinimumMarkWidth, (to - from) / DaySeconds * width);
        marks.append(QRectF(from / DaySeconds * width, 0, markWidth, height));
    }
    return marks;
}

}
