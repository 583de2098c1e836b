#pragma once

#include <QObject>

class BatteryStateSource;
class PowerProfileSource;
class ScreenLockSource;
class SleepSource;

// The one place that knows the machine's power and lock state. It publishes three facts (on
// battery, Low Power Mode, screen locked) and reads the user's two switches (battery saver, pause
// on lock); it decides nothing. The loops that fetch frames, detect motion or record read these and
// apply their own rules, using periodMultiplier() and shouldPauseForLock() below.
class PowerAwareStreamingPolicy final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(PowerAwareStreamingPolicy)
    Q_PROPERTY(bool isOnBattery READ isOnBattery NOTIFY isOnBatteryChanged)
    Q_PROPERTY(bool isLowPowerMode READ isLowPowerMode NOTIFY isLowPowerModeChanged)
    Q_PROPERTY(bool isScreenLocked READ isScreenLocked NOTIFY isScreenLockedChanged)

public:
    // The desktop's sources; the policy takes ownership of them.
    struct Sources
    {
        BatteryStateSource* battery = nullptr;
        PowerProfileSource* profile = nullptr;
        ScreenLockSource* lock = nullptr;
        SleepSource* sleep = nullptr;
    };

    explicit PowerAwareStreamingPolicy(Sources sources, QObject* parent = nullptr);

    // The application's instance over the Linux D-Bus sources, created on first use (on the main
    // thread) and never destroyed. Only the application shell reaches for it; services get the
    // policy through their constructors.
    static PowerAwareStreamingPolicy* shared();

    bool isOnBattery() const { return m_isOnBattery; }
    bool isLowPowerMode() const { return m_isLowPowerMode; }
    bool isScreenLocked() const { return m_isScreenLocked; }

    // The user's switches, read from the settings at every call (on when never set); any thread.
    static bool batterySaverEnabled();
    static bool pauseOnLockEnabled();

    // Follows the sources; called by the constructor, a second call does nothing.
    void startObserving();

    // Factor applied to the period of the grid refresh and of the motion monitor: with the battery
    // saver on, 2 on battery, 3 in Low Power Mode, 6 in both; 1 otherwise or with the switch off.
    static int periodMultiplier(bool batterySaverEnabled, bool onBattery, bool lowPowerMode);
    int periodMultiplier() const;
    // Whether the loops should idle: pause-on-lock is on and the screen is locked.
    bool shouldPauseForLock() const;

    // The settings screen stores the switches itself and then calls this so observers re-read them.
    void announceSwitchesChanged();

signals:
    void isOnBatteryChanged(bool isOnBattery);
    void isLowPowerModeChanged(bool isLowPowerMode);
    void isScreenLockedChanged(bool isScreenLocked);
    void switchesChanged();

private:
    void refreshPowerState();
    void setLowPowerMode(bool lowPowerMode);
    void setScreenLocked(bool locked);

    Sources m_sources;
    bool m_isOnBattery = false;
    bool m_isLowPowerMode = false;
    bool m_isScreenLocked = false;
    bool m_observing = false;
};
