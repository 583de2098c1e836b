#pragma once

#include <QDBusConnection>

#include "Platform/UserNotificationCenter.h"

// org.freedesktop.Notifications on the session bus
// (https://specifications.freedesktop.org/notification-spec/latest/).
//
// Bodies are plain text: camera names and error texts come from outside. A server that announces
// "body-markup" reads the body as markup, so for such a server '&', '<' and '>' are sent escaped;
// the capabilities are asked for before each notification (the server may have been replaced).
class DBusUserNotificationCenter final : public UserNotificationCenter
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(DBusUserNotificationCenter)

public:
    explicit DBusUserNotificationCenter(
        const QDBusConnection& bus = QDBusConnection::sessionBus(), QObject* parent = nullptr);

    void notify(const UserNotificationRequest& request, QObject* context, std::function<void(uint id)> done) override;
    void requestAuthorization(QObject* context, std::function<void(bool granted)> done) override;

    // '&', '<' and '>' as entities: the text a markup-reading server shows as written.
    static QString escapeBodyMarkup(const QString& text);

private slots:
    void onActionInvoked(uint id, const QString& actionKey);
    void onNotificationClosed(uint id, uint reason);

private:
    void send(const UserNotificationRequest& request, QObject* context, std::function<void(uint id)> done);

    QDBusConnection m_bus;
};
