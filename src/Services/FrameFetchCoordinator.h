#pragma once

#include <functional>
#include <optional>

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>

#include "Services/ContextCallback.h"
#include "Services/Go2rtcClient.h"

// Merges JPEG frame requests for the same camera that arrive close together. The grid, the
// motion monitor and the health monitor all poll go2rtc; the first request for a camera opens a
// batch that launches 15 ms later, every request for that camera arriving before the launch
// joins it, and the launch makes one Go2rtcClient::fetchFrame call whose answer every caller in
// the batch receives. Nothing is cached: once a batch has launched, the next request opens a
// new one, even while the earlier request is still in flight.
//
// All bookkeeping happens on the coordinator's own thread; fetch() may be called from any
// thread with an event loop and hops there.
class FrameFetchCoordinator final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(FrameFetchCoordinator)

public:
    static constexpr int BatchWindowMs = 15;

    explicit FrameFetchCoordinator(QObject* parent = nullptr);

    // The process-wide instance for the application shell, made on first use and never destroyed;
    // it lives on a thread of its own (ended when the application quits). Services receive a coordinator through
    // their constructors instead of reaching for this.
    static FrameFetchCoordinator& shared();

    // The JPEG bytes Go2rtcClient::fetchFrame accepted for the camera, or nothing. The request
    // goes through the client of the caller that opened the batch, with the largest timeout
    // (seconds) any caller of the batch asked for. `done` runs once on `context`'s thread, or
    // never when `context` is destroyed first; the batch goes on for the other callers.
    void fetch(const QString& cameraId, const Go2rtcClient& client, double timeout, QObject* context,
        std::function<void(std::optional<QByteArray> jpeg)> done);

private:
    using Waiter = ContextCallback<std::optional<QByteArray>>;

    struct Batch
    {
        QList<Waiter> waiters;
        double maxTimeout = 0.0;
    };

    void join(const QString& cameraId, const Go2rtcClient& client, double timeout, const Waiter& waiter);
    void launch(const QString& cameraId, const Go2rtcClient& client);

    // The open batch of each camera, not yet launched; at most one per camera.
    QHash<QString, Batch> m_batches;
};
