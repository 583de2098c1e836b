#pragma once

#include <optional>

#include <QDateTime>
#include <QList>
#include <QRectF>

#include "Data/RecordingRecord.h"

// The arithmetic of the day scrubber: a position in seconds after the start of the chosen day,
// always spanning 86,400 seconds whatever the day's real length.
namespace TimelineScrub {

constexpr double DaySeconds = 86400.0;
constexpr double MinimumMarkWidth = 2.0;

// The first moment of `date`'s local calendar day.
QDateTime dayStart(const QDate& date);
// The day's start plus `seconds`.
QDateTime scrubDate(const QDate& date, double seconds);
// The position of `moment` on `date`'s scrubber, capped to 0 … 86,400.
double positionOf(const QDate& date, const QDateTime& moment);
// The latest-starting segment with start <= t <= end, looking from the last to the first.
std::optional<RecordingRecord> covering(const QList<RecordingRecord>& recordings, const QDateTime& t);
// Seconds into the segment for moment t (never negative).
double offsetInto(const RecordingRecord& segment, const QDateTime& t);
// The marks of the coverage bar for a bar `width` wide and `height` high.
QList<QRectF> coverageMarks(const QList<RecordingRecord>& recordings, const QDate& date, double width, double height);

}
