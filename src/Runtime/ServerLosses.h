#pragma once

#include <optional>

#include <QList>

// When the supervised go2rtc was lost without being asked to end, and the crash loop those losses
// make. Only the latest MaxTimes moments are kept, but the loop's longest gap is kept as its own
// state for as long as the loop lasts: a loop of many short deaths and one long one (fifteen 30-s
// gaps, then 110 s, and again) keeps its long gap after the moments around it have been dropped.
// A value type; the supervisor keeps one and hands out copies.
class ServerLosses
{
public:
    static constexpr int MaxTimes = 16;
    // A loss within this window of the previous one continues the loop; a gap this long or longer
    // ends it, and the loss after it begins a new one.
    static constexpr qint64 LoopWindowMs = 120000;

    // A loss at `atMs` (a steady clock, milliseconds; never earlier than the latest loss).
    void note(qint64 atMs);

    // The kept moments, oldest first.
    const QList<qint64>& timesMs() const { return m_timesMs; }
    std::optional<qint64> latestMs() const;
    // The longest gap between consecutive losses of the current loop (each loss within
    // LoopWindowMs of the one before, back from the latest); none when the latest loss began no
    // loop. It counts every loss of the loop, also those no longer kept in timesMs().
    std::optional<qint64> loopLongestGapMs() const { return m_loopLongestGapMs; }

private:
    QList<qint64> m_timesMs;
    std::optional<qint64> m_loopLongestGapMs;
};
