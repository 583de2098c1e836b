#include "PowerProfilesDaemonSource.h"

#include "Platform/DBusPropertyWatcher.h"

PowerProfilesDaemonSource::PowerProfilesDaemonSource(const QDBusConnection& bus, QObject* parent)
    : PowerProfileSource(parent)
{
    m_watcher = new DBusPropertyWatcher(bus, QStringLiteral("net.hadess.PowerProfiles"),
        QStringLiteral("/net/hadess/PowerProfiles"), QStringLiteral("net.hadess.PowerProfiles"),
        QStringLiteral("ActiveProfile"), this);
    connect(m_watcher, &DBusPropertyWatcher::valueChanged, this, &PowerProfileSource::powerSaverChanged);
}

bool PowerProfilesDaemonSource::isPowerSaver() const
{
    const QVariant value = m_watcher->value();
    return value.typeId() == QMetaType::QString && value.toString() == QLatin1String("power-saver");
}
