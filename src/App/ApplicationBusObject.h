#pragma once

#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QObject>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

// The application's object on the session bus, "/app/ostrel/Ostrel" under the name
// "app.ostrel.Ostrel". Its interfaces are adaptors attached to it (QDBusAbstractAdaptor children):
// the standard "org.freedesktop.Application" below, through which a second start hands over its
// URLs, and the application's own actions. Attach adaptors before register() is called.
class ApplicationBusObject final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ApplicationBusObject)

public:
    static inline const QString ServiceName = QStringLiteral("app.ostrel.Ostrel");
    static inline const QString ObjectPath = QStringLiteral("/app/ostrel/Ostrel");

    enum class Claim {
        // We own the name: the first instance.
        Primary,
        // Another process owns it: hand over and leave.
        Secondary,
        // No session bus: run alone, without hand-over.
        NoBus,
    };

    explicit ApplicationBusObject(QDBusConnection bus = QDBusConnection::sessionBus(), QObject* parent = nullptr);
    ~ApplicationBusObject() override;

    // Registers the object with its adaptors, then asks for the name (never queued). When the name is
    // taken, the object is unregistered again.
    Claim registerOnBus();

    // From a second start: the URLs (raw text) go to the running instance's Open, or Activate when
    // there are none. True when the running instance answered.
    static bool handOff(
        const QStringList& urls, QDBusConnection bus = QDBusConnection::sessionBus(), QString* errorText = nullptr);

signals:
    // org.freedesktop.Application.Activate: a start without URLs.
    void activateRequested();
    // org.freedesktop.Application.Open: URLs to handle, in order, as their raw text.
    void openRequested(const QStringList& urls);

private:
    QDBusConnection m_bus;
    bool m_registered = false;
    bool m_ownsName = false;
};

// org.freedesktop.Application (https://specifications.freedesktop.org/desktop-entry-spec/latest/
// dbus.html) on the application's bus object.
class FreedesktopApplicationAdaptor final : public QDBusAbstractAdaptor
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Application")
    Q_DISABLE_COPY_MOVE(FreedesktopApplicationAdaptor)

public:
    explicit FreedesktopApplicationAdaptor(ApplicationBusObject* object);

public slots:
    void Activate(const QVariantMap& platformData);
    void Open(const QStringList& uris, const QVariantMap& platformData);
    // The application exports no actions: nothing to do.
    void ActivateAction(const QString& actionName, const QVariantList& parameter, const QVariantMap& platformData);

private:
    ApplicationBusObject* m_object;
};
