#include "WidgetSnapshotStore.h"

#include <algorithm>
#include <cerrno>
#include <cmath>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHashFunctions>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QSaveFile>

#include "Common/CappedRead.h"

namespace WidgetSnapshotStore {

namespace {

// 2001-01-01 00:00:00 UTC in milliseconds since the Unix epoch.
constexpr qint64 ReferenceEpochMs = 978307200000LL;
// Beyond about ±285,000 years a millisecond count no longer fits what QDateTime can hold; such a
// number can only come from a damaged file.
constexpr double MaxReferenceSeconds = 9.0e12;
constexpr qint64 MaxPayloadBytes = 4 * 1024 * 1024;

std::optional<QString> containerPath()
{
    QString dataHome = qEnvironmentVariable("XDG_DATA_HOME");
    if (dataHome.isEmpty() || !QDir::isAbsolutePath(dataHome)) {
        const QString home = qEnvironmentVariable("HOME");
        if (home.isEmpty() || !QDir::isAbsolutePath(home))
            return std::nullopt;
        dataHome = home + QStringLiteral("/.local/share");
    }
    return QDir::cleanPath(dataHome + QStringLiteral("/Ostrel/WidgetShare"));
}

// Creates `path` and any missing parents with mode 0700: the share folder sits inside the private
// application-support folder, which may not exist yet when the first thumbnail is written.
void makePrivatePath(const QString& path)
{
    if (QFileInfo(path).isDir())
        return;
    const QString parent = QFileInfo(path).path();
    if (!parent.isEmpty() && parent != path)
        makePrivatePath(parent);
    QDir().mkdir(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

bool writeAtomically(const QString& path, const QByteArray& bytes)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    // Names and places of the cameras, and their last frames: for the user only, whatever the
    // umask or the mode of the file replaced.
    if (!file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner) || file.write(bytes) != bytes.size()) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}

QJsonObject encodeCamera(const CameraSnapshot& camera)
{
    QJsonObject object;
    object.insert(QStringLiteral("id"), camera.id);
    object.insert(QStringLiteral("isOnline"), camera.isOnline);
    object.insert(QStringLiteral("location"), camera.location);
    object.insert(QStringLiteral("name"), camera.name);
    // Left out, never null, when there is no thumbnail.
    if (camera.thumbRelativePath)
        object.insert(QStringLiteral("thumbRelativePath"), *camera.thumbRelativePath);
    object.insert(QStringLiteral("updatedAt"), toReferenceSeconds(camera.updatedAt));
    return object;
}

std::optional<QString> requiredString(const QJsonObject& object, const QString& key)
{
    const QJsonValue value = object.value(key);
    if (!value.isString())
        return std::nullopt;
    return value.toString();
}

std::optional<QDateTime> requiredDate(const QJsonObject& object, const QString& key)
{
    const QJsonValue value = object.value(key);
    if (!value.isDouble())
        return std::nullopt;
    return fromReferenceSeconds(value.toDouble());
}

std::optional<CameraSnapshot> decodeCamera(const QJsonValue& value)
{
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject object = value.toObject();
    const auto id = requiredString(object, QStringLiteral("id"));
    const auto name = requiredString(object, QStringLiteral("name"));
    const auto location = requiredString(object, QStringLiteral("location"));
    const QJsonValue isOnline = object.value(QStringLiteral("isOnline"));
    const auto updatedAt = requiredDate(object, QStringLiteral("updatedAt"));
    if (!id || !name || !location || !isOnline.isBool() || !updatedAt)
        return std::nullopt;

    CameraSnapshot camera { *id, *name, *location, isOnline.toBool(), *updatedAt, std::nullopt };
    // A missing key and a null both mean "no thumbnail"; any other type spoils the file.
    const QJsonValue thumb = object.value(QStringLiteral("thumbRelativePath"));
    if (thumb.isString())
        camera.thumbRelativePath = thumb.toString();
    else if (!thumb.isUndefined() && !thumb.isNull())
        return std::nullopt;
    return camera;
}

Payload emptyPayload()
{
    return Payload { {}, QDateTime::currentDateTimeUtc() };
}

}

size_t qHash(const CameraSnapshot& snapshot, size_t seed)
{
    return qHashMulti(seed, snapshot.id, snapshot.name, snapshot.location, snapshot.isOnline, snapshot.updatedAt,
        snapshot.thumbRelativePath.has_value(), snapshot.thumbRelativePath.value_or(QString()));
}

double toReferenceSeconds(const QDateTime& moment)
{
    return double(moment.toMSecsSinceEpoch() - ReferenceEpochMs) / 1000.0;
}

std::optional<QDateTime> fromReferenceSeconds(double seconds)
{
    if (!std::isfinite(seconds) || std::fabs(seconds) > MaxReferenceSeconds)
        return std::nullopt;
    const qint64 ms = std::llround(seconds * 1000.0) + ReferenceEpochMs;
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC);
}

std::optional<QUrl> containerURL()
{
    const auto path = containerPath();
    if (!path)
        return std::nullopt;
    return QUrl::fromLocalFile(*path + QLatin1Char('/'));
}

std::optional<QUrl> payloadURL()
{
    return thumbURL(PayloadFileName);
}

std::optional<QUrl> thumbURL(const QString& relativePath)
{
    const auto path = containerPath();
    if (!path)
        return std::nullopt;
    return QUrl::fromLocalFile(*path + QLatin1Char('/') + relativePath);
}

QByteArray encode(const Payload& payload)
{
    QJsonArray cameras;
    for (const CameraSnapshot& camera : payload.cameras)
        cameras.append(encodeCamera(camera));
    QJsonObject root;
    root.insert(QStringLiteral("cameras"), cameras);
    root.insert(QStringLiteral("updatedAt"), toReferenceSeconds(payload.updatedAt));
    // QJsonObject keeps its keys sorted, which the format asks for.
    QByteArray json = QJsonDocument(root).toJson(QJsonDocument::Compact);
    // The format's writer escapes every slash as "\/"; outside strings compact JSON has no slash, so a
    // plain replacement is exact. Readers turn "\/" back into "/".
    json.replace('/', "\\/");
    return json;
}

std::optional<Payload> decode(const QByteArray& json)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject root = document.object();
    const QJsonValue cameras = root.value(QStringLiteral("cameras"));
    const auto updatedAt = requiredDate(root, QStringLiteral("updatedAt"));
    if (!cameras.isArray() || !updatedAt)
        return std::nullopt;

    Payload payload { {}, *updatedAt };
    const QJsonArray array = cameras.toArray();
    payload.cameras.reserve(array.size());
    for (const QJsonValue& value : array) {
        auto camera = decodeCamera(value);
        if (!camera)
            return std::nullopt;
        payload.cameras.append(std::move(*camera));
    }
    return payload;
}

std::optional<QByteArray> readRegularFileInside(const QString& path, const QString& folder, qint64 maxBytes)
{
    const QString realFolder = QFileInfo(folder).canonicalFilePath();
    const QString realFile = QFileInfo(path).canonicalFilePath();
    if (realFolder.isEmpty() || realFile.isEmpty() || !realFile.startsWith(realFolder + QLatin1Char('/')))
        return std::nullopt;
    // The real path has no link left; O_NOFOLLOW refuses one put there since. O_NONBLOCK keeps the
    // open of a FIFO from waiting for a writer; the type check below then refuses it.
    const int fd = ::open(QFile::encodeName(realFile).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return std::nullopt;
    struct stat status {};
    std::optional<QByteArray> bytes;
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size <= maxBytes) {
        // The size may change under us: the limit holds for what is read, not for what stat said.
        CappedRead::Read read = CappedRead::readAll(fd, status.st_size, maxBytes);
        if (read.outcome == CappedRead::Outcome::Read)
            bytes = std::move(read.bytes);
    }
    ::close(fd);
    return bytes;
}

std::optional<QByteArray> readContainerFile(const QString& relativePath, qint64 maxBytes)
{
    const auto container = containerPath();
    if (!container || relativePath.isEmpty())
        return std::nullopt;
    return readRegularFileInside(
        QDir::cleanPath(*container + QLatin1Char('/') + relativePath), *container, maxBytes);
}

Payload load()
{
    // A payload names a handful of cameras; a file far larger than that is not the application's.
    const auto bytes = readContainerFile(PayloadFileName, MaxPayloadBytes);
    if (!bytes)
        return emptyPayload();
    auto payload = decode(*bytes);
    return payload ? std::move(*payload) : emptyPayload();
}

void save(const Payload& payload)
{
    const auto container = containerPath();
    if (!container)
        return;
    // Failures here show up as a failed write below, which is swallowed like every store error.
    makePrivatePath(*container + QLatin1Char('/') + ThumbsFolder);
    writeAtomically(*container + QLatin1Char('/') + PayloadFileName, encode(payload));
}

std::optional<QString> writeThumb(const QString& cameraId, const QByteArray& jpeg)
{
    const auto container = containerPath();
    if (!container)
        return std::nullopt;
    makePrivatePath(*container + QLatin1Char('/') + ThumbsFolder);
    const QString relative = ThumbsFolder + QLatin1Char('/') + cameraId + QStringLiteral(".jpg");
    if (!writeAtomically(*container + QLatin1Char('/') + relative, jpeg))
        return std::nullopt;
    return relative;
}

void publish(const QList<CameraSnapshot>& cameras)
{
    save(Payload { cameras, QDateTime::currentDateTimeUtc() });
}

}
