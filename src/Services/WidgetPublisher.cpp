#include "WidgetPublisher.h"

#include <atomic>
#include <optional>

#include <QBuffer>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QImageWriter>
#include <QMutex>

#include "Config/CameraIdValidator.h"
#include "OstrelShared/WidgetSnapshotStore.h"

namespace WidgetPublisher {

namespace {

// Set once Ostrel is ending (publishClosed): the closed payload is the last one written.
std::atomic<bool> s_closed { false };

std::optional<QByteArray> encodeJpeg(const QImage& image)
{
    if (image.isNull())
        return std::nullopt;
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.setQuality(ThumbnailQuality);
    if (!writer.write(image) || bytes.isEmpty())
        return std::nullopt;
    return bytes;
}

// The first entry with this id counts, should the stored payload list a camera twice.
std::optional<QString> storedThumbPath(const WidgetSnapshotStore::Payload& payload, const QString& cameraId)
{
    for (const auto& entry : payload.cameras) {
        if (entry.id == cameraId)
            return entry.thumbRelativePath;
    }
    return std::nullopt;
}

bool thumbExists(const std::optional<QString>& relativePath)
{
    const auto container = WidgetSnapshotStore::containerURL();
    return relativePath && container && QFile::exists(container->toLocalFile() + QLatin1Char('/') + *relativePath);
}

// When each camera's thumbnail was last written, in this process.
class ThumbnailClock
{
public:
    bool isDue(const QString& cameraId, qint64 intervalMs)
    {
        QMutexLocker lock(&m_mutex);
        const auto it = m_written.constFind(cameraId);
        return it == m_written.cend() || it->elapsed() >= intervalMs;
    }

    void written(const QString& cameraId)
    {
        QMutexLocker lock(&m_mutex);
        m_written[cameraId].start();
    }

private:
    QMutex m_mutex;
    QHash<QString, QElapsedTimer> m_written;
};

ThumbnailClock& thumbnailClock()
{
    static ThumbnailClock clock;
    return clock;
}

}

void publishFromTiles(const QList<LiveGridTile>& tiles)
{
    if (s_closed)
        return;
    const WidgetSnapshotStore::Payload stored = WidgetSnapshotStore::load();
    QList<WidgetSnapshotStore::CameraSnapshot> entries;
    entries.reserve(tiles.size());
    for (const LiveGridTile& tile : tiles) {
        std::optional<QString> thumb;
        const std::optional<QString> kept = storedThumbPath(stored, tile.id);
        // Encoding and writing a thumbnail is most of a publication's cost: a camera whose
        // thumbnail is on disk gets a new one at most once per interval.
        const bool due = !thumbExists(kept) || thumbnailClock().isDue(tile.id, ThumbnailIntervalMs);
        // The id names the thumbnail file: one that fails the id check (a hand-edited
        // cameras.json) never becomes a path.
        const auto jpeg
            = due && CameraIdValidator::isValid(tile.id) ? encodeJpeg(tile.image) : std::optional<QByteArray>();
        if (jpeg)
            thumb = WidgetSnapshotStore::writeThumb(tile.id, *jpeg);
        if (thumb)
            thumbnailClock().written(tile.id);
        // A thumbnail that could not be written leaves the previous file in place (the write is
        // atomic): the entry keeps naming it rather than losing its picture.
        if (!thumb)
            thumb = kept;

        entries.append({ tile.id, tile.camera.name, tile.camera.location, tile.status == CameraStatus::Online,
            QDateTime::currentDateTimeUtc(), thumb });
    }
    WidgetSnapshotStore::save({ entries, QDateTime::currentDateTimeUtc() });
}

namespace {

void publishStatuses(const QList<CameraConfig>& cameras, const QHash<QString, CameraStatus>& statuses)
{
    const WidgetSnapshotStore::Payload stored = WidgetSnapshotStore::load();
    QList<WidgetSnapshotStore::CameraSnapshot> entries;
    entries.reserve(cameras.size());
    for (const CameraConfig& camera : cameras) {
        const auto status = statuses.constFind(camera.id);
        const bool online = status != statuses.cend() && status.value() == CameraStatus::Online;
        entries.append({ camera.id, camera.name, camera.location, online, QDateTime::currentDateTimeUtc(),
            storedThumbPath(stored, camera.id) });
    }
    WidgetSnapshotStore::save({ entries, QDateTime::currentDateTimeUtc() });
}

}

void publishFromHealth(const QList<CameraConfig>& cameras, const QHash<QString, CameraStatus>& statuses)
{
    if (!s_closed)
        publishStatuses(cameras, statuses);
}

void publishOffline(const QList<CameraConfig>& cameras)
{
    publishFromHealth(cameras, {});
}

void publishClosed(const QList<CameraConfig>& cameras)
{
    if (!s_closed.exchange(true))
        publishStatuses(cameras, {});
}

}
