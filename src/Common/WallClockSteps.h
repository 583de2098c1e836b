#pragma once

#include <functional>
#include <optional>

#include <QDateTime>

// Tells a step of the wall clock (NTP setting it once the network is up, a dual-boot machine's
// clock in local time, a person setting it) from time passing. Beside each reading of the wall
// clock it reads a clock that no step moves and that counts on while the machine is suspended
// (CLOCK_BOOTTIME: with CLOCK_MONOTONIC a suspend would look like a step). Where the two have
// parted by more than StepMs since the base (the first reading, or the one that last reported a
// step), the wall clock was stepped by the difference: smaller steps add up until they are one.
class WallClockSteps
{
public:
    // Smaller partings are the wall clock's slewing and the gap between the two readings.
    static constexpr qint64 StepMs = 1000;

    using WallClock = std::function<QDateTime()>;
    // Milliseconds on a clock a step of the wall clock does not move.
    using SteadyClock = std::function<qint64()>;

    // CLOCK_BOOTTIME in milliseconds.
    static qint64 bootTimeMs();

    // Empty functions: the system's clocks.
    explicit WallClockSteps(WallClock wall = {}, SteadyClock steady = {});

    struct Reading
    {
        QDateTime now;
        // How far the wall clock was stepped since the base (0 for the first reading, and while
        // the two clocks have parted by no more than StepMs).
        qint64 stepMs = 0;
    };
    Reading read();

    // The next reading is the base: what the clocks did before it is not counted.
    void restart();

private:
    WallClock m_wall;
    SteadyClock m_steady;
    std::optional<qint64> m_baseWallMs;
    qint64 m_baseSteadyMs = 0;
};
