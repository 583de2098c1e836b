#pragma once

#include <QDBusConnection>

#include "Platform/PowerSources.h"

class DBusPropertyWatcher;

// ActiveProfile of power-profiles-daemon (net.hadess.PowerProfiles on the system bus); the profile
// "power-saver" is the desktop's Low Power Mode.
class PowerProfilesDaemonSource final : public PowerProfileSource
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(PowerProfilesDaemonSource)

public:
    explicit PowerProfilesDaemonSource(
        const QDBusConnection& bus = QDBusConnection::systemBus(), QObject* parent = nullptr);

    bool isPowerSaver() const override;

private:
    DBusPropertyWatcher* m_watcher = nullptr;
};
