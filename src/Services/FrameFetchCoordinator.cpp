#include "FrameFetchCoordinator.h"

#include <QCoreApplication>
#include <QThread>
#include <QTimer>

#include "Services/FrameDecoder.h"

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

void FrameFetchCoordinator::fetchFrame(const QString& cameraId, const Go2rtcClient& client, const Request& request,
    QObject* context, std::function<void(std::optional<Frame>)> done)
{
    // Bound now, while the caller's context is certainly alive.
    const Waiter waiter(context, std::move(done));
    if (QThread::currentThread() == thread()) {
        join(cameraId, client, request, waiter);
        return;
    }
    QMetaObject::invokeMethod(
        this, [this, cameraId, client, request, waiter] { join(cameraId, client, request, waiter); },
        Qt::QueuedConnection);
}

void FrameFetchCoordinator::fetch(const QString& cameraId, const Go2rtcClient& client, double timeout, QObject* context,
    std::function<void(std::optional<QByteArray>)> done)
{
    Request request;
    request.timeout = timeout;
    fetchFrame(cameraId, client, request, context, [done = std::move(done)](std::optional<Frame> frame) {
        done(frame ? std::optional(frame->jpeg) : std::nullopt);
    });
}

void FrameFetchCoordinator::join(
    const QString& cameraId, const Go2rtcClient& client, const Request& request, const Waiter& waiter)
{
    if (request.reuseWithinMs > 0 && request.luma) {
        const auto latest = m_latest.constFind(cameraId);
        if (latest != m_latest.cend() && latest->frame.serial > request.after
            && latest->arrived.elapsed() <= request.reuseWithinMs) {
            waiter(latest->frame);
            return;
        }
    }
    auto it = m_batches.find(cameraId);
    if (it == m_batches.end()) {
        it = m_batches.insert(cameraId, Batch());
        // Only the opener's client is used; later callers hold clients with the same base URL.
        QTimer::singleShot(
            BatchWindowMs, Qt::PreciseTimer, this, [this, cameraId, client] { launch(cameraId, client); });
    }
    it->waiters.append(waiter);
    it->maxTimeout = std::max(it->maxTimeout, request.timeout);
    if (request.imageSize.isValid() && !request.imageSize.isEmpty())
        it->imageSize = it->imageSize.expandedTo(request.imageSize);
    it->luma = it->luma || request.luma;
    // The health monitor's probe and any other caller of bare bytes gets them as go2rtc sends
    // them by default, as does a tile.
    it->fullFrame = it->fullFrame || !request.luma || !it->imageSize.isEmpty();
}

void FrameFetchCoordinator::launch(const QString& cameraId, const Go2rtcClient& client)
{
    const Batch batch = m_batches.take(cameraId);
    if (batch.waiters.isEmpty())
        return;
    const int width = batch.fullFrame ? 0 : SmallFrameWidth;
    client.fetchFrame(cameraId, batch.maxTimeout, width, this,
        [this, cameraId, batch](std::optional<QByteArray> jpeg) { deliver(cameraId, batch, std::move(jpeg)); });
}

void FrameFetchCoordinator::deliver(const QString& cameraId, const Batch& batch, std::optional<QByteArray> jpeg)
{
    std::optional<Frame> result;
    if (jpeg) {
        Frame frame;
        frame.serial = ++m_serial;
        frame.jpeg = std::move(*jpeg);
        // Decoded once for the whole batch, here, at the size its consumers need.
        if (!batch.imageSize.isEmpty())
            frame.image = FrameDecoder::decode(frame.jpeg, batch.imageSize);
        // An image is at hand for every frame the grid asked for: its luma samples cost little
        // more, and let the motion monitor use the grid's frames instead of fetching its own.
        if (batch.luma || !frame.image.isNull()) {
            const auto luma = frame.image.isNull() ? FrameDecoder::lumaFromJpeg(frame.jpeg, LumaWidth, LumaHeight)
                                                   : FrameDecoder::lumaSamples(frame.image, LumaWidth, LumaHeight);
            if (luma) {
                frame.luma = *luma;
                Latest& latest = m_latest[cameraId];
                latest.frame = frame;
                latest.frame.image = QImage(); // only the samples and the bytes are reused
                latest.arrived.start();
            }
        }
        result = std::move(frame);
    }
    for (const Waiter& waiter : batch.waiters)
        waiter(result);
}
