#pragma once

#include <functional>
#include <optional>

#include <QBuffer>
#include <QByteArray>
#include <QHash>
#include <QImage>
#include <QList>
#include <QPointer>
#include <QTimer>

#include "Config/CameraConfig.h"
#include "Features/Live/LiveGridViewModel.h"
#include "Services/ActiveCameraStore.h"

// The grid's world in a test: a camera list, health statuses, a go2rtc that is up or down and a
// frame fetcher whose answers the test decides (per camera: JPEG bytes, garbage or nothing) and
// may hold back. It counts what the grid asked for.
struct GridWorld
{
    QList<CameraConfig> cameras;
    qint64 refreshSnapshotMs = 8000;
    QHash<QString, CameraStatus> statuses;
    bool healthOnline = false;
    // The supervisor's server has answered (what the header shows before the first health check).
    bool apiReady = true;
    QString bootstrapError;
    bool up = true;

    // What a fetch of the camera gives; a camera not listed gives nothing.
    QHash<QString, std::optional<QByteArray>> frames;
    // Answers are held this long (ms); 0 answers on the next event-loop turn.
    int fetchDelayMs = 0;

    int isUpCalls = 0;
    QList<QString> fetched;
    int inFlight = 0;
    int maxInFlight = 0;
    QList<QList<LiveGridTile>> published;
    QList<QPair<QString, QString>> events;
    ActiveCameraStore activeCamera;
    PowerAwareStreamingPolicy* power = nullptr;

    LiveGridViewModel::Sources sources()
    {
        LiveGridViewModel::Sources s;
        s.runtimeCameras = [this] { return cameras; };
        s.refreshSnapshotMs = [this] { return refreshSnapshotMs; };
        s.cameraStatuses = [this] { return statuses; };
        s.healthGo2rtcOnline = [this] { return healthOnline; };
        s.apiReady = [this] { return apiReady; };
        s.bootstrapError = [this] { return bootstrapError; };
        s.isUp = [this](QObject* context, std::function<void(bool)> done) {
            ++isUpCalls;
            const bool answer = up;
            QTimer::singleShot(0, context, [done, answer] { done(answer); });
        };
        s.fetchFrame
            = [this](const QString& id, double, QObject* context, std::function<void(std::optional<QByteArray>)> done) {
                  fetched.append(id);
                  ++inFlight;
                  maxInFlight = std::max(maxInFlight, inFlight);
                  const std::optional<QByteArray> answer = frames.value(id);
                  QTimer::singleShot(fetchDelayMs, context, [this, done, answer] {
                      --inFlight;
                      done(answer);
                  });
              };
        s.publishTiles = [this](const QList<LiveGridTile>& tiles) { published.append(tiles); };
        s.logEvent = [this](const QString& type, const QString& id) { events.append({ type, id }); };
        s.power = power;
        s.activeCamera = &activeCamera;
        return s;
    }
};

inline CameraConfig gridCamera(const QString& id, bool enabled = true, const QString& icon = QStringLiteral("camera"))
{
    CameraConfig camera;
    camera.id = id;
    camera.name = QStringLiteral("Câmera ") + id;
    camera.location = QStringLiteral("Lugar ") + id;
    camera.icon = icon;
    camera.enabled = enabled;
    camera.rtspURL = QStringLiteral("rtsp://127.0.0.1:8554/") + id;
    return camera;
}

inline QByteArray jpegBytes(int width, int height, QColor color = Qt::darkCyan)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(color);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", 80);
    return bytes;
}
