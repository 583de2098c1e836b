#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QVariant>

class QDBusServiceWatcher;

// Follows one property of one D-Bus object: reads it when the service is (or comes) on the bus and
// takes every PropertiesChanged announcement of it. The value is invalid while the service is
// missing or has not answered. Only asynchronous calls are made, so a hung service never blocks.
class DBusPropertyWatcher final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(DBusPropertyWatcher)

public:
    DBusPropertyWatcher(const QDBusConnection& bus, const QString& service, const QString& path,
        const QString& interface, const QString& property, QObject* parent = nullptr);

    QVariant value() const { return m_value; }

signals:
    // Every read and every announcement, also when the value is the same; invalid when the service left.
    void valueChanged(const QVariant& value);

private slots:
    void onPropertiesChanged(const QString& interface, const QVariantMap& changed, const QStringList& invalidated);

private:
    void read();
    void assign(const QVariant& value);

    QDBusConnection m_bus;
    QString m_service;
    QString m_path;
    QString m_interface;
    QString m_property;
    QVariant m_value;
    QDBusServiceWatcher* m_serviceWatcher = nullptr;
};
