#pragma once

#include <QObject>

// The machine's power and lock state as the desktop reports it, one small source per system service.
// Each has a Linux implementation over D-Bus and a fake for tests. A service that is missing or
// does not answer reads as "not on battery", "not power saving", and never reports a lock.

// Whether the machine runs on battery (UPower's OnBattery).
class BatteryStateSource : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;

    // False while the answer is unknown.
    virtual bool isOnBattery() const = 0;

signals:
    // The service announced OnBattery (or went away); read isOnBattery() again.
    void onBatteryChanged();
};

// Whether the power profile asks to save energy (power-profiles-daemon's "power-saver"): the
// desktop's Low Power Mode.
class PowerProfileSource : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;

    virtual bool isPowerSaver() const = 0;

signals:
    void powerSaverChanged();
};

// Screen lock events: the screen saver turning on or off, the session's locked hint.
class ScreenLockSource : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;

signals:
    void lockChanged(bool locked);
};

// The machine going to sleep (true) and waking up (false).
class SleepSource : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;

signals:
    void sleepChanged(bool sleeping);
};
