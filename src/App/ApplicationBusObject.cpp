#include "ApplicationBusObject.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>

ApplicationBusObject::ApplicationBusObject(QDBusConnection bus, QObject* parent)
    : QObject(parent)
    , m_bus(std::move(bus))
{
    new FreedesktopApplicationAdaptor(this);
}

ApplicationBusObject::~ApplicationBusObject()
{
    if (m_ownsName)
        m_bus.unregisterService(ServiceName);
    if (m_registered)
        m_bus.unregisterObject(ObjectPath);
}

ApplicationBusObject::Claim ApplicationBusObject::registerOnBus()
{
    if (!m_bus.isConnected())
        return Claim::NoBus;
    // The object first, so a call arriving the moment the name is ours finds it.
    m_registered = m_bus.registerObject(ObjectPath, this, QDBusConnection::ExportAdaptors);
    if (!m_registered) {
        qWarning("Ostrel: the application object could not be put on the session bus");
        return Claim::NoBus;
    }
    QDBusConnectionInterface* names = m_bus.interface();
    const QDBusReply<QDBusConnectionInterface::RegisterServiceReply> reply = names
        ? names->registerService(
            ServiceName, QDBusConnectionInterface::DontQueueService, QDBusConnectionInterface::DontAllowReplacement)
        : QDBusReply<QDBusConnectionInterface::RegisterServiceReply>();
    if (reply.isValid() && reply.value() == QDBusConnectionInterface::ServiceRegistered) {
        m_ownsName = true;
        return Claim::Primary;
    }
    m_bus.unregisterObject(ObjectPath);
    m_registered = false;
    if (reply.isValid())
        return Claim::Secondary;
    qWarning("Ostrel: the session bus name could not be requested: %s", qPrintable(reply.error().message()));
    return Claim::NoBus;
}

bool ApplicationBusObject::handOff(const QStringList& urls, QDBusConnection bus, QString* errorText)
{
    QDBusMessage call
        = QDBusMessage::createMethodCall(ServiceName, ObjectPath, QStringLiteral("org.freedesktop.Application"),
            urls.isEmpty() ? QStringLiteral("Activate") : QStringLiteral("Open"));
    if (urls.isEmpty())
        call << QVariantMap();
    else
        call << urls << QVariantMap();
    const QDBusMessage reply = bus.call(call, QDBus::Block, 10000);
    if (reply.type() == QDBusMessage::ReplyMessage)
        return true;
    if (errorText)
        *errorText = reply.errorMessage();
    return false;
}

FreedesktopApplicationAdaptor::FreedesktopApplicationAdaptor(ApplicationBusObject* object)
    : QDBusAbstractAdaptor(object)
    , m_object(object)
{ }

void FreedesktopApplicationAdaptor::Activate(const QVariantMap&)
{
    emit m_object->activateRequested();
}

void FreedesktopApplicationAdaptor::Open(const QStringList& uris, const QVariantMap&)
{
    emit m_object->openRequested(uris);
}

void FreedesktopApplicationAdaptor::ActivateAction(const QString&, const QVariantList&, const QVariantMap&) { }
