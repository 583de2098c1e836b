#pragma once

#include <QList>

#include "Platform/UserNotificationCenter.h"

// Records what would be shown and lets a test play the user's clicks.
class FakeUserNotificationCenter final : public UserNotificationCenter
{
    Q_OBJECT

public:
    using UserNotificationCenter::UserNotificationCenter;

    void notify(const UserNotificationRequest& request, QObject* context, std::function<void(uint id)> done) override;
    void requestAuthorization(QObject* context, std::function<void(bool granted)> done) override;

    // Requests in the order they came, with the id each was given.
    QList<UserNotificationRequest> requests() const { return m_requests; }
    QList<uint> ids() const { return m_ids; }
    void setAvailable(bool available) { m_available = available; }
    void invokeAction(uint id, const QString& actionKey) { emit actionInvoked(id, actionKey); }
    void close(uint id, uint reason = 2) { emit notificationClosed(id, reason); }

signals:
    void notified();

private:
    QList<UserNotificationRequest> m_requests;
    QList<uint> m_ids;
    uint m_nextId = 1;
    bool m_available = true;
};
