#pragma once

#include <QHash>
#include <QList>
#include <QString>

#include "Config/CameraConfig.h"
#include "Data/CameraStatus.h"
#include "Services/LiveGridTile.h"

// Turns what the application knows about its cameras into the widget payload and saves it (the
// save is the widget program's reload request). Each call rewrites the whole payload, so the
// last one wins. The payload file carries the thumbnail paths from one publication to the next;
// the process remembers only when it last wrote each camera's thumbnail.
//
// The calls do their file work synchronously; callers keep them on one thread (the main one) so
// that two publications never interleave their load and save.
namespace WidgetPublisher {

// JPEG quality of the thumbnails, on Qt's 0-100 scale.
inline constexpr int ThumbnailQuality = 70;
// A camera's thumbnail is written at most this often (the widget shows a still, not a video).
inline constexpr qint64 ThumbnailIntervalMs = 60000;

// From the grid's tiles, in tile order: each tile that shows an image gets a fresh thumbnail
// when the stored payload has none on disk for it, or its last one is ThumbnailIntervalMs old;
// a tile without one (or whose image cannot be encoded, or whose thumbnail cannot be written)
// keeps the thumbnail the stored payload lists for its camera, as does a tile whose id fails the camera id check (the
// id names the thumbnail file). Online only for an online tile.
void publishFromTiles(const QList<LiveGridTile>& tiles);

// From the camera document's cameras (all of them, in document order) and the health statuses:
// online only when the camera's status is online; thumbnails are kept from the stored payload,
// none are written.
void publishFromHealth(const QList<CameraConfig>& cameras, const QHash<QString, CameraStatus>& statuses);

// Every camera offline, thumbnails kept: the streaming server is not there, so nothing the widget
// showed as online still is.
void publishOffline(const QList<CameraConfig>& cameras);

// Ostrel is ending: every camera offline, and every later publication of this process is
// ignored, so that a grid pass or a health check finishing on the way out cannot bring "Online"
// back. Callers wait for publications already under way on other threads first.
void publishClosed(const QList<CameraConfig>& cameras);

}
