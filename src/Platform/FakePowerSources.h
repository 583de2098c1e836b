#pragma once

#include "Platform/PowerSources.h"

// Power sources that tests drive by hand.

class FakeBatteryStateSource final : public BatteryStateSource
{
    Q_OBJECT

public:
    using BatteryStateSource::BatteryStateSource;

    bool isOnBattery() const override { return m_onBattery; }
    // Announces like the real service: every set is an announcement.
    void setOnBattery(bool onBattery)
    {
        m_onBattery = onBattery;
        emit onBatteryChanged();
    }

private:
    bool m_onBattery = false;
};

class FakePowerProfileSource final : public PowerProfileSource
{
    Q_OBJECT

public:
    using PowerProfileSource::PowerProfileSource;

    bool isPowerSaver() const override { return m_powerSaver; }
    void setPowerSaver(bool powerSaver)
    {
        m_powerSaver = powerSaver;
        emit powerSaverChanged();
    }

private:
    bool m_powerSaver = false;
};

class FakeScreenLockSource final : public ScreenLockSource
{
    Q_OBJECT

public:
    using ScreenLockSource::ScreenLockSource;

    void announce(bool locked) { emit lockChanged(locked); }
};

class FakeSleepSource final : public SleepSource
{
    Q_OBJECT

public:
    using SleepSource::SleepSource;

    void announce(bool sleeping) { emit sleepChanged(sleeping); }
};
