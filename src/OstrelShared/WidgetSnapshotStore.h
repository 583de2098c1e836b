#pragma once

#include <optional>

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QUrl>

// The small store shared by the application (writer) and the widget program (reader): the file
// widget-payload.json and one JPEG thumbnail per camera under thumbs/, in the WidgetShare folder
// both programs compute the same way. The file format is the contract between the two programs.
//
// Nothing is kept in memory and nothing fails loudly: saving swallows errors, loading falls back to
// an empty payload. The payload and every thumbnail are replaced atomically, so the widget reads
// either the old or the new file, never a partial one.
namespace WidgetSnapshotStore {

// One camera in the payload.
struct CameraSnapshot
{
    QString id;
    QString name;
    QString location;
    bool isOnline = false;
    QDateTime updatedAt;
    // Relative to the container folder, normally "thumbs/<camera id>.jpg"; absent without a thumbnail.
    std::optional<QString> thumbRelativePath;

    friend bool operator==(const CameraSnapshot&, const CameraSnapshot&) = default;
};

size_t qHash(const CameraSnapshot& snapshot, size_t seed = 0);

// The whole file.
struct Payload
{
    QList<CameraSnapshot> cameras;
    QDateTime updatedAt;

    friend bool operator==(const Payload&, const Payload&) = default;
};

inline const QString appGroupId = QStringLiteral("group.app.ostrel.shared");
inline const QString PayloadFileName = QStringLiteral("widget-payload.json");
inline const QString ThumbsFolder = QStringLiteral("thumbs");

// $XDG_DATA_HOME/Ostrel/WidgetShare (default ~/.local/share/Ostrel/WidgetShare), as a directory URL;
// absent when the user has no data or home folder. Not created here.
std::optional<QUrl> containerURL();
// The container plus "widget-payload.json".
std::optional<QUrl> payloadURL();
// The container plus a relative path.
std::optional<QUrl> thumbURL(const QString& relativePath);

// The bytes of a file the other program left in the container, read without trusting it: only a
// regular file whose real path (links followed) lies inside the container, opened without following
// a link in its last component and without waiting (a FIFO or a device is refused, never read), and
// read up to `maxBytes`, checked while reading. Absent otherwise, or when the file is larger.
std::optional<QByteArray> readContainerFile(const QString& relativePath, qint64 maxBytes);
// The same for a file given by its absolute path, which must lie inside `folder` once links are
// resolved.
std::optional<QByteArray> readRegularFileInside(const QString& path, const QString& folder, qint64 maxBytes);

// The stored payload, or an empty one (no cameras, updatedAt = now) when there is no container, no
// readable file or the file does not decode.
Payload load();
// Writes the payload atomically, creating the container and thumbs/ as needed. The widget program
// watches the file, so the write itself is its reload request.
void save(const Payload& payload);
// Writes the camera's thumbnail atomically and returns "thumbs/<camera id>.jpg"; absent when there
// is no container or the file could not be written, so a payload never names a missing thumbnail.
std::optional<QString> writeThumb(const QString& cameraId, const QByteArray& jpeg);
// Saves a payload of these cameras, stamped now.
void publish(const QList<CameraSnapshot>& cameras);

// The file format: compact JSON with sorted keys, dates as seconds since 2001-01-01 00:00:00 UTC.
QByteArray encode(const Payload& payload);
// Every key but "thumbRelativePath" is required; a missing key, a wrong type or bad JSON gives nothing.
std::optional<Payload> decode(const QByteArray& json);

// Seconds since 2001-01-01 00:00:00 UTC, the payload's date form.
double toReferenceSeconds(const QDateTime& moment);
std::optional<QDateTime> fromReferenceSeconds(double seconds);

}
