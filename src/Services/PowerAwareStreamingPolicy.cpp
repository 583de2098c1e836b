#include "PowerAwareStreamingPolicy.h"

#include <QDBusConnection>

#include "Common/AppSettings.h"
#include "Common/SettingsKeys.h"
#include "Platform/DBusScreenLockSource.h"
#include "Platform/LogindSleepSource.h"
#include "Platform/PowerProfilesDaemonSource.h"
#include "Platform/PowerSources.h"
#include "Platform/UPowerBatterySource.h"

namespace {

// A key counts as never set only when nothing is stored under it; a stored false is a choice.
bool readSwitch(const QString& key, bool defaultValue)
{
    const AppSettings::Store& settings = AppSettings::shared();
    if (!settings.contains(key))
        return defaultValue;
    return settings.value(key).toBool();
}

}

PowerAwareStreamingPolicy::PowerAwareStreamingPolicy(Sources sources, QObject* parent)
    : QObject(parent)
    , m_sources(sources)
{
    Q_ASSERT(m_sources.battery && m_sources.profile && m_sources.lock && m_sources.sleep);
    m_sources.battery->setParent(this);
    m_sources.profile->setParent(this);
    m_sources.lock->setParent(this);
    m_sources.sleep->setParent(this);

    refreshPowerState();
    m_isLowPowerMode = m_sources.profile->isPowerSaver();
    startObserving();
}

PowerAwareStreamingPolicy* PowerAwareStreamingPolicy::shared()
{
    static PowerAwareStreamingPolicy* const instance
        = new PowerAwareStreamingPolicy(Sources { new UPowerBatterySource(QDBusConnection::systemBus()),
            new PowerProfilesDaemonSource(QDBusConnection::systemBus()),
            new DBusScreenLockSource(QDBusConnection::sessionBus(), QDBusConnection::systemBus()),
            new LogindSleepSource(QDBusConnection::systemBus()) });
    return instance;
}

bool PowerAwareStreamingPolicy::batterySaverEnabled()
{
    return readSwitch(SettingsKeys::BatterySaverEnabled, SettingsKeys::BatterySaverEnabledDefault);
}

bool PowerAwareStreamingPolicy::pauseOnLockEnabled()
{
    return readSwitch(SettingsKeys::PauseOnLockEnabled, SettingsKeys::PauseOnLockEnabledDefault);
}

void PowerAwareStreamingPolicy::startObserving()
{
    if (m_observing)
        return;
    m_observing = true;

    // Queued: a change lands on a later turn of the event loop, never inside the source's own
    // callback, and in the order the events came.
    connect(m_sources.battery, &BatteryStateSource::onBatteryChanged, this,
        &PowerAwareStreamingPolicy::refreshPowerState, Qt::QueuedConnection);
    connect(
        m_sources.profile, &PowerProfileSource::powerSaverChanged, this,
        [this] { setLowPowerMode(m_sources.profile->isPowerSaver()); }, Qt::QueuedConnection);
    // Sleep stands in for the screens going dark; lock and sleep events share one flag, and the last
    // event received decides it.
    connect(m_sources.sleep, &SleepSource::sleepChanged, this, &PowerAwareStreamingPolicy::setScreenLocked,
        Qt::QueuedConnection);
    connect(m_sources.lock, &ScreenLockSource::lockChanged, this, &PowerAwareStreamingPolicy::setScreenLocked,
        Qt::QueuedConnection);
}

int PowerAwareStreamingPolicy::periodMultiplier(bool batterySaverEnabled, bool onBattery, bool lowPowerMode)
{
    if (!batterySaverEnabled)
        return 1;
    if (lowPowerMode)
        return onBattery ? 6 : 3;
    return onBattery ? 2 : 1;
}

int PowerAwareStreamingPolicy::periodMultiplier() const
{
    return periodMultiplier(batterySaverEnabled(), m_isOnBattery, m_isLowPowerMode);
}

bool PowerAwareStreamingPolicy::shouldPauseForLock() const
{
    return m_isScreenLocked && pauseOnLockEnabled();
}

void PowerAwareStreamingPolicy::announceSwitchesChanged()
{
    emit switchesChanged();
}

void PowerAwareStreamingPolicy::refreshPowerState()
{
    // Every refresh is announced, also when the value stays: observers re-evaluate on each one.
    m_isOnBattery = m_sources.battery->isOnBattery();
    emit isOnBatteryChanged(m_isOnBattery);
}

void PowerAwareStreamingPolicy::setLowPowerMode(bool lowPowerMode)
{
    if (m_isLowPowerMode == lowPowerMode)
        return;
    m_isLowPowerMode = lowPowerMode;
    emit isLowPowerModeChanged(m_isLowPowerMode);
}

void PowerAwareStreamingPolicy::setScreenLocked(bool locked)
{
    if (m_isScreenLocked == locked)
        return;
    m_isScreenLocked = locked;
    emit isScreenLockedChanged(m_isScreenLocked);
}
