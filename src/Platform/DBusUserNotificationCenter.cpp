#include "DBusUserNotificationCenter.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QPointer>
#include <QStringList>

namespace {
const QString Service = QStringLiteral("org.freedesktop.Notifications");
const QString Path = QStringLiteral("/org/freedesktop/Notifications");
const QString Interface = QStringLiteral("org.freedesktop.Notifications");
// Let the server choose how long the notification stays.
constexpr int ServerDefaultTimeout = -1;
}

DBusUserNotificationCenter::DBusUserNotificationCenter(const QDBusConnection& bus, QObject* parent)
    : UserNotificationCenter(parent)
    , m_bus(bus)
{
    // The well-known name makes QtDBus accept these signals only from the server that owns it,
    // never from another peer on the bus.
    m_bus.connect(
        Service, Path, Interface, QStringLiteral("ActionInvoked"), this, SLOT(onActionInvoked(uint, QString)));
    m_bus.connect(
        Service, Path, Interface, QStringLiteral("NotificationClosed"), this, SLOT(onNotificationClosed(uint, uint)));
}

QString DBusUserNotificationCenter::escapeBodyMarkup(const QString& text)
{
    QString escaped;
    escaped.reserve(text.size());
    for (const QChar c : text) {
        if (c == u'&')
            escaped += QStringLiteral("&amp;");
        else if (c == u'<')
            escaped += QStringLiteral("&lt;");
        else if (c == u'>')
            escaped += QStringLiteral("&gt;");
        else
            escaped += c;
    }
    return escaped;
}

void DBusUserNotificationCenter::notify(
    const UserNotificationRequest& request, QObject* context, std::function<void(uint id)> done)
{
    const QDBusMessage capabilities
        = QDBusMessage::createMethodCall(Service, Path, Interface, QStringLiteral("GetCapabilities"));
    auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(capabilities), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, watcher, &QObject::deleteLater);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
        [this, request, context = QPointer<QObject>(context), done = std::move(done)](
            QDBusPendingCallWatcher* finished) mutable {
            const QDBusPendingReply<QStringList> reply = *finished;
            UserNotificationRequest sent = request;
            // Without an answer how the server reads the body is unknown: the safe side is escaped.
            if (reply.isError() || reply.value().contains(QStringLiteral("body-markup")))
                sent.body = escapeBodyMarkup(request.body);
            // The notification goes out also when the caller is gone; only its answer is dropped.
            if (context)
                send(sent, context, std::move(done));
            else
                send(sent, this, {});
        });
}

void DBusUserNotificationCenter::send(
    const UserNotificationRequest& request, QObject* context, std::function<void(uint id)> done)
{
    QDBusMessage call = QDBusMessage::createMethodCall(Service, Path, Interface, QStringLiteral("Notify"));
    // replaces_id 0: every notification is a new one, none replaces another.
    call << request.appName << uint(0) << QString() << request.title << request.body << request.actions << request.hints
         << ServerDefaultTimeout;
    auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, watcher, &QObject::deleteLater);
    // Delivered on the context's thread, and dropped with the context.
    connect(watcher, &QDBusPendingCallWatcher::finished, context,
        [done = std::move(done)](QDBusPendingCallWatcher* finished) {
            const QDBusPendingReply<uint> reply = *finished;
            if (done)
                done(reply.isError() ? 0 : reply.value());
        });
}

void DBusUserNotificationCenter::requestAuthorization(QObject* context, std::function<void(bool granted)> done)
{
    // Any answer means a server is there; the call also starts a bus-activated server.
    const QDBusMessage call
        = QDBusMessage::createMethodCall(Service, Path, Interface, QStringLiteral("GetCapabilities"));
    auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, watcher, &QObject::deleteLater);
    connect(watcher, &QDBusPendingCallWatcher::finished, context,
        [done = std::move(done)](QDBusPendingCallWatcher* finished) {
            if (done)
                done(!finished->isError());
        });
}

void DBusUserNotificationCenter::onActionInvoked(uint id, const QString& actionKey)
{
    emit actionInvoked(id, actionKey);
}

void DBusUserNotificationCenter::onNotificationClosed(uint id, uint reason)
{
    emit notificationClosed(id, reason);
}
