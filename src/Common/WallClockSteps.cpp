#include "WallClockSteps.h"

#include <cstdlib>
#include <ctime>

qint64 WallClockSteps::bootTimeMs()
{
    timespec now {};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    return qint64(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

WallClockSteps::WallClockSteps(WallClock wall, SteadyClock steady)
    : m_wall(wall ? std::move(wall) : WallClock([] { return QDateTime::currentDateTimeUtc(); }))
    , m_steady(steady ? std::move(steady) : SteadyClock(&WallClockSteps::bootTimeMs))
{ }

WallClockSteps::Reading WallClockSteps::read()
{
    Reading reading;
    reading.now = m_wall();
    const qint64 wallMs = reading.now.toMSecsSinceEpoch();
    const qint64 steadyMs = m_steady();
    // Counted from the base, not from the reading before: steps under StepMs each add up.
    if (m_baseWallMs) {
        const qint64 parted = (wallMs - *m_baseWallMs) - (steadyMs - m_baseSteadyMs);
        if (std::abs(parted) <= StepMs)
            return reading;
        reading.stepMs = parted;
    }
    m_baseWallMs = wallMs;
    m_baseSteadyMs = steadyMs;
    return reading;
}

void WallClockSteps::restart()
{
    m_baseWallMs.reset();
}
