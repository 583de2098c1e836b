#pragma once

#include <QDBusConnection>

#include "Platform/UserNotificationCenter.h"

// org.freedesktop.Notifications on the session bus
// (https://specifications.freedesktop.org/notification-spec/latest/).
class DBusUserNotificationCenter final : public UserNotificationCenter
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(DBusUserNotificationCenter)

public:
    explicit DBusUserNotificationCenter(
        const QDBusConnection& bus = QDBusConnection::sessionBus(), QObject* parent = nullptr);

    void notify(const UserNotificationRequest& request, QObject* context, std::function<void(uint id)> done) override;
    void requestAuthorization(QObject* context, std::function<void(bool granted)> done) override;

private slots:
    void onActionInvoked(uint id, const QString& actionKey);
    void onNotificationClosed(uint id, uint reason);

private:
    QDBusConnection m_bus;
};
