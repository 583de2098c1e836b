#pragma once

#include <functional>

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

// One notification as the desktop's notification service takes it.
struct UserNotificationRequest
{
    QString appName;
    QString title;
    QString body;
    // Pairs of action key and label, in order ("default" is the click on the notification itself).
    QStringList actions;
    QVariantMap hints;
};

// The desktop's user notifications (org.freedesktop.Notifications on Linux). The service gives each
// shown notification an id; action clicks and closings come back with that id.
class UserNotificationCenter : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;

    // Shows the notification. `done` receives the id the service gave it, or 0 when it could not be
    // shown; it runs once on the context's thread, and not at all if the context is gone first.
    virtual void notify(const UserNotificationRequest& request, QObject* context, std::function<void(uint id)> done)
        = 0;
    // Whether notifications can be shown: the service is on the bus (or can be started). There is
    // no separate permission on this desktop.
    virtual void requestAuthorization(QObject* context, std::function<void(bool granted)> done) = 0;

signals:
    void actionInvoked(uint id, const QString& actionKey);
    void notificationClosed(uint id, uint reason);
};
