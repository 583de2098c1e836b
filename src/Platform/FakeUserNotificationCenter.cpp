#include "FakeUserNotificationCenter.h"

void FakeUserNotificationCenter::notify(
    const UserNotificationRequest& request, QObject* context, std::function<void(uint id)> done)
{
    const uint id = m_available ? m_nextId++ : 0;
    if (m_available) {
        m_requests.append(request);
        m_ids.append(id);
    }
    // Answers on a later turn of the event loop, like the bus.
    QMetaObject::invokeMethod(
        context,
        [id, done = std::move(done)] {
            if (done)
                done(id);
        },
        Qt::QueuedConnection);
    emit notified();
}

void FakeUserNotificationCenter::requestAuthorization(QObject* context, std::function<void(bool granted)> done)
{
    QMetaObject::invokeMethod(
        context,
        [available = m_available, done = std::move(done)] {
            if (done)
                done(available);
        },
        Qt::QueuedConnection);
}
