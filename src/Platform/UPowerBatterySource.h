#pragma once

#include <QDBusConnection>

#include "Platform/PowerSources.h"

class DBusPropertyWatcher;

// OnBattery of UPower (org.freedesktop.UPower on the system bus).
class UPowerBatterySource final : public BatteryStateSource
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(UPowerBatterySource)

public:
    // Tests pass a private session bus on which they run a stand-in service.
    explicit UPowerBatterySource(const QDBusConnection& bus = QDBusConnection::systemBus(), QObject* parent = nullptr);

    bool isOnBattery() const override;

private:
    DBusPropertyWatcher* m_watcher = nullptr;
};
