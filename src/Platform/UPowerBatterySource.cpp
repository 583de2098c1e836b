#include "UPowerBatterySource.h"

#include "Platform/DBusPropertyWatcher.h"

UPowerBatterySource::UPowerBatterySource(const QDBusConnection& bus, QObject* parent)
    : BatteryStateSource(parent)
{
    m_watcher = new DBusPropertyWatcher(bus, QStringLiteral("org.freedesktop.UPower"),
        QStringLiteral("/org/freedesktop/UPower"), QStringLiteral("org.freedesktop.UPower"),
        QStringLiteral("OnBattery"), this);
    connect(m_watcher, &DBusPropertyWatcher::valueChanged, this, &BatteryStateSource::onBatteryChanged);
}

bool UPowerBatterySource::isOnBattery() const
{
    const QVariant value = m_watcher->value();
    return value.typeId() == QMetaType::Bool && value.toBool();
}
