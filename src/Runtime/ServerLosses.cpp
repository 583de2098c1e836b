/*
 * Measures the gap from the stored latest loss before appending the new one, which would otherwise
 * be compared with itself.
 */
#include "ServerLosses.h"

#include <algorithm>

void ServerLosses::note(qint64 atMs)
{
    if (const std::optional<qint64> latest = latestMs()) {
        const qint64 gap = std::max<qint64>(atMs - *latest, 0);
        // A gap of 119999 ms goes on with the loop; 120000 ms clears it.
        if (gap < LoopWindowMs)
            m_loopLongestGapMs = std::max(m_loopLongestGapMs.value_or(0), gap);
        else
            m_loopLongestGapMs.reset();
    }
    m_timesMs.append(atMs);
    while (m_timesMs.size() > MaxTimes)
        m_timesMs.removeFirst();
}

std::optional<qint64> ServerLosses::latestMs() const
{
    if (m_timesMs.isEmpty())
        return std::nullopt;
    return m_timesMs.constLast();
}
