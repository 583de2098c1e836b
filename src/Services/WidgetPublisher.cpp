#include "WidgetPublisher.h"

#include <atomic>
#include <optional>

#include <QBuffer>
#include <QDateTime>
#include <QImageWriter>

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

}

void publishFromTiles(const QList<LiveGridTile>& tiles)
{
    if (s_closed)
        return;
    QList<WidgetSnapshotStore::CameraSnapshot> entries;
    entries.reserve(tiles.size());
    for (const LiveGridTile& tile : tiles) {
        std::optional<QString> thumb;
        // The id names the thumbnail file: one that fails the id check (a hand-edited
        // cameras.json) never becomes a path.
        const auto jpeg = CameraIdValidator::isValid(tile.id) ? encodeJpeg(tile.image) : std::nullopt;
        if (jpeg)
            thumb = WidgetSnapshotStore::writeThumb(tile.id, *jpeg);
        // A thumbnail that could not be written leaves the previous file in place (the write is
        // atomic): the entry keeps naming it rather than losing its picture.
        if (!thumb)
            thumb = storedThumbPath(WidgetSnapshotStore::load(), tile.id);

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
