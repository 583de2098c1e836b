/*
 * Declares a notification server for tests as three objects: one holds the state and the log, and
 * two D-Bus adaptors attached to it carry the bus interfaces. Calls go from NotificationsAdaptor
 * to the shared FakeNotifications. TestControlAdaptor sends its signals through
 * NotificationsAdaptor, so that one must be created first.
 */
#pragma once

#include <QDBusAbstractAdaptor>
#include <QJsonObject>
#include <QObject>
#include <QSet>
#include <QStringList>
#include <QVariantMap>

// The object behind /org/freedesktop/Notifications: numbers notifications and appends every call
// to a log, one JSON object per line.
class FakeNotifications final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(FakeNotifications)

public:
    FakeNotifications(QString logPath, QStringList capabilities, QObject* parent = nullptr);

    uint notify(const QJsonObject& call, uint replacesId);
    void record(const QJsonObject& call) const;
    QStringList capabilities() const { return m_capabilities; }
    bool isOpen(uint id) const { return m_open.contains(id); }
    void forget(uint id) { m_open.remove(id); }

private:
    QString m_logPath;
    QStringList m_capabilities;
    // Incremented before use, so the first id is 1 and a replaces_id of 0 can mean "replaces
    // nothing".
    uint m_lastId = 0;
    // Ids handed out and not yet closed. Timeouts are logged but not acted on, so an id stays here
    // until forget().
    QSet<uint> m_open;
};

// org.freedesktop.Notifications, as in the Desktop Notifications Specification 1.2.
class NotificationsAdaptor final : public QDBusAbstractAdaptor
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
    explicit NotificationsAdaptor(FakeNotifications* parent);

public Q_SLOTS:
    uint Notify(const QString& app_name, uint replaces_id, const QString& app_icon, const QString& summary,
        const QString& body, const QStringList& actions, const QVariantMap& hints, int expire_timeout);
    void CloseNotification(uint id);
    QStringList GetCapabilities();
    QString GetServerInformation(QString& vendor, QString& version, QString& spec_version);

Q_SIGNALS:
    void NotificationClosed(uint id, uint reason);
    void ActionInvoked(uint id, const QString& action_key);

private:
    FakeNotifications* m_server;
};

// app.ostrel.TestNotifications: lets a test play the user (click an action, dismiss).
class TestControlAdaptor final : public QDBusAbstractAdaptor
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "app.ostrel.TestNotifications")

public:
    TestControlAdaptor(FakeNotifications* parent, NotificationsAdaptor* notifications);

public Q_SLOTS:
    void InvokeAction(uint id, const QString& key);
    void EmitNotificationClosed(uint id, uint reason);

private:
    // Not owned and used without a null check, so it must live as long as the slots above can be
    // called.
    NotificationsAdaptor* m_notifications;
};
