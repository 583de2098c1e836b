#include "DBusPropertyWatcher.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>

namespace {
const QString PropertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");
}

DBusPropertyWatcher::DBusPropertyWatcher(const QDBusConnection& bus, const QString& service, const QString& path,
    const QString& interface, const QString& property, QObject* parent)
    : QObject(parent)
    , m_bus(bus)
    , m_service(service)
    , m_path(path)
    , m_interface(interface)
    , m_property(property)
{
    m_serviceWatcher = new QDBusServiceWatcher(service, m_bus, QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(m_serviceWatcher, &QDBusServiceWatcher::serviceOwnerChanged, this,
        [this](const QString&, const QString&, const QString& newOwner) {
            if (newOwner.isEmpty())
                assign(QVariant());
            else
                read();
        });
    // Giving the well-known name makes QtDBus accept the signal only from that name's current owner.
    m_bus.connect(service, path, PropertiesInterface, QStringLiteral("PropertiesChanged"), this,
        SLOT(onPropertiesChanged(QString, QVariantMap, QStringList)));
    read();
}

void DBusPropertyWatcher::read()
{
    QDBusMessage call = QDBusMessage::createMethodCall(m_service, m_path, PropertiesInterface, QStringLiteral("Get"));
    call << m_interface << m_property;
    // Auto-start is allowed: UPower and power-profiles-daemon are bus-activated on many systems.
    auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* finished) {
        finished->deleteLater();
        const QDBusPendingReply<QDBusVariant> reply = *finished;
        // A missing service or property reads as unknown.
        assign(reply.isError() ? QVariant() : reply.value().variant());
    });
}

void DBusPropertyWatcher::onPropertiesChanged(
    const QString& interface, const QVariantMap& changed, const QStringList& invalidated)
{
    if (interface != m_interface)
        return;
    const auto it = changed.constFind(m_property);
    if (it != changed.cend())
        assign(it.value());
    else if (invalidated.contains(m_property))
        read();
}

void DBusPropertyWatcher::assign(const QVariant& value)
{
    m_value = value;
    emit valueChanged(m_value);
}
