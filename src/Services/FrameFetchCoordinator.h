#pragma once

#include <functional>
#include <optional>

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QImage>
#include <QList>
#include <QObject>
#include <QSize>
#include <QString>

#include "Services/ContextCallback.h"
#include "Services/Go2rtcClient.h"

// The one path of every still frame from go2rtc to its consumers (the grid, the motion monitor,
// the health monitor). The first request for a camera opens a batch that launches 15 ms later,
// every request for that camera arriving before the launch joins it, and the launch makes one
// Go2rtcClient::fetchFrame call. The frame is decoded once, on the coordinator's thread, as the
// batch's consumers need it (the largest tile size asked for; the motion monitor's luma grid,
// taken from that image when there is one, else decoded straight at its own small size), and
// every caller in the batch receives the same decoded frame. Only decoded results cross to the
// callers' threads.
//
// A batch whose callers all want only luma samples (the motion monitor's own passes, with no
// tile waiting for the same camera) asks go2rtc for a frame already scaled down to
// SmallFrameWidth pixels across: go2rtc encodes each frame it serves anyway, and the samples
// need no more. Any batch with a caller that wants an image or the bytes themselves fetches the
// full frame, and its luma samples come from that.
//
// The last decoded frame of each camera is remembered with the moment it arrived, so that a
// caller that only needs a recent frame (the motion monitor while the grid runs) can take the
// grid's frame instead of asking go2rtc again: see Request::reuseWithinMs. Nothing else is reused:
// once a batch has launched, the next request opens a new one, even while the earlier request is
// still in flight.
//
// All bookkeeping, the HTTP exchanges and the decoding happen on the coordinator's own thread;
// fetch() may be called from any thread with an event loop and hops there.
class FrameFetchCoordinator final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(FrameFetchCoordinator)

public:
    static constexpr int BatchWindowMs = 15;
    static constexpr int LumaWidth = 32;
    static constexpr int LumaHeight = 18;
    // The width of the frames fetched for luma samples alone: five times the samples' grid, so
    // each sample still averages many pixels.
    static constexpr int SmallFrameWidth = 160;

    // What one caller needs of a frame.
    struct Request
    {
        // Seconds the fetch may take, in all.
        double timeout = 0.0;
        // The size in device pixels the image has to cover; empty: no image.
        QSize imageSize;
        // LumaWidth × LumaHeight luma samples.
        bool luma = false;
        // A frame of the camera decoded with luma samples that arrived at most this many
        // milliseconds ago and whose serial is above `after` answers at once, without a fetch.
        qint64 reuseWithinMs = 0;
        quint64 after = 0;
    };

    struct Frame
    {
        // Increases with every frame the coordinator receives, over all cameras.
        quint64 serial = 0;
        // As go2rtc sent it: SmallFrameWidth pixels across when the batch wanted luma alone.
        QByteArray jpeg;
        // Null unless an image was asked for and the bytes decoded.
        QImage image;
        // Empty unless luma samples were asked for (or the frame had them already) and it decoded.
        QByteArray luma;
    };

    explicit FrameFetchCoordinator(QObject* parent = nullptr);

    // The process-wide instance for the application shell, made on first use and never destroyed;
    // it lives on a thread of its own (ended when the application quits). Services receive a
    // coordinator through their constructors instead of reaching for this.
    static FrameFetchCoordinator& shared();

    // The frame Go2rtcClient::fetchFrame accepted for the camera, decoded as asked, or nothing
    // when no frame came. The request goes through the client of the caller that opened the
    // batch, with the largest timeout any caller of the batch asked for. `done` runs once on
    // `context`'s thread, or never when `context` is destroyed first; the batch goes on for the
    // other callers.
    void fetchFrame(const QString& cameraId, const Go2rtcClient& client, const Request& request, QObject* context,
        std::function<void(std::optional<Frame> frame)> done);

    // Only the JPEG bytes (the health monitor's probe): nothing is decoded for this caller.
    void fetch(const QString& cameraId, const Go2rtcClient& client, double timeout, QObject* context,
        std::function<void(std::optional<QByteArray> jpeg)> done);

private:
    using Waiter = ContextCallback<std::optional<Frame>>;

    struct Batch
    {
        QList<Waiter> waiters;
        double maxTimeout = 0.0;
        QSize imageSize;
        bool luma = false;
        // Some caller needs more than luma samples: the frame is fetched at full size.
        bool fullFrame = false;
    };

    struct Latest
    {
        Frame frame;
        QElapsedTimer arrived;
    };

    void join(const QString& cameraId, const Go2rtcClient& client, const Request& request, const Waiter& waiter);
    void launch(const QString& cameraId, const Go2rtcClient& client);
    void deliver(const QString& cameraId, const Batch& batch, std::optional<QByteArray> jpeg);

    // The open batch of each camera, not yet launched; at most one per camera.
    QHash<QString, Batch> m_batches;
    // The last frame of each camera that was decoded with luma samples.
    QHash<QString, Latest> m_latest;
    quint64 m_serial = 0;
};
