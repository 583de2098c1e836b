#include "FrameFetchCoordinator.h"

#include <QCoreApplication>
#include <QThread>
#include <QTimer>

FrameFetchCoordinator::FrameFetchCoordinator(QObject* parent)
    : QObject(parent)
{ }

FrameFetchCoordinator& FrameFetchCoordinator::shared()
{
    static FrameFetchCoordinator* instance = [] {
        auto* coordinator = new FrameFetchCoordinator;
        QCoreApplication* app = QCoreApplication::instance();
        if (!app)
            return coordinator;
        // The frame traffic (an HTTP reply of up to a megabyte per camera and pass, for the grid,
        // the motion monitor and the health monitor) runs on a thread of its own, so that the UI
        // thread only ever sees finished frames. The thread ends when the application quits.
        auto* thread = new QThread;
        thread->setObjectName(QStringLiteral("ostrel-frames"));
        coordinator->moveToThread(thread);
        thread->start();
        QObject::connect(app, &QCoreApplication::aboutToQuit, thread, [thread] {
            thread->quit();
            thread->wait();
        });
        return coordinator;
    }();
    return *instance;
}

void FrameFetchCoordinator::fetch(const QString& cameraId, const Go2rtcClient& client, double timeout, QObject* context,
    std::function<void(std::optional<QByteArray>)> done)
{
    // Bound now, while the caller's context is certainly alive.
    const Waiter waiter(context, std::move(done));
    if (QThread::currentThread() == thread()) {
        join(cameraId, client, timeout, waiter);
        return;
    }
    QMetaObject::invokeMethod(
        this, [this, cameraId, client, timeout, waiter] { join(cameraId, client, timeout, waiter); },
        Qt::QueuedConnection);
}

void FrameFetchCoordinator::join(
    const QString& cameraId, const Go2rtcClient& client, double timeout, const Waiter& waiter)
{
    auto it = m_batches.find(cameraId);
    if (it == m_batches.end()) {
        it = m_batches.insert(cameraId, Batch());
        // Only the opener's client is used; later callers hold clients with the same base URL.
        QTimer::singleShot(
            BatchWindowMs, Qt::PreciseTimer, this, [this, cameraId, client] { launch(cameraId, client); });
    }
    it->waiters.append(waiter);
    it->maxTimeout = std::max(it->maxTimeout, timeout);
}

void FrameFetchCoordinator::launch(const QString& cameraId, const Go2rtcClient& client)
{
    const Batch batch = m_batches.take(cameraId);
    if (batch.waiters.isEmpty())
        return;
    client.fetchFrame(cameraId, batch.maxTimeout, this, [waiters = batch.waiters](std::optional<QByteArray> jpeg) {
        for (const Waiter& waiter : waiters)
            waiter(jpeg);
    });
}
