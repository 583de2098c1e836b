/*
 * Posts desktop notifications and turns clicks on them into a signal that carries what was known
 * at posting time. A post builds a request and hands it to this object's thread, where the
 * notification center sends it; the id that comes back keys the user info until the notification
 * closes. Motion frames take a side path: each is written as a private file and passed to the
 * server by URL, and old ones are swept on a worker thread at construction. A missing center or an
 * unwritable frame reduces what is shown without an error to the caller.
 */
#include "AppNotification.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QUrl>
#include <QUuid>

#include "Common/WorkerThreads.h"
#include "Platform/UserNotificationCenter.h"

namespace {

const QString AppName = QStringLiteral("Ostrel");
const QString FramePrefix = QStringLiteral("ostrel-motion-");
constexpr QFile::Permissions PrivateFolder = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;

// The desktop's own notification sound (freedesktop sound naming: a new message has arrived), and
// the desktop file that lets the server show our name and icon.
QVariantMap commonHints()
{
    return { { QStringLiteral("sound-name"), QStringLiteral("message-new-instant") },
        { QStringLiteral("desktop-entry"), QStringLiteral("ostrel") } };
}

// An unset, empty or relative value counts as none, so a folder built from it can't depend on the
// working directory.
QString absoluteEnv(const char* name)
{
    const QString value = qEnvironmentVariable(name);
    return QDir::isAbsolutePath(value) ? value : QString();
}

// Creates the folder and any missing parents with mode 0700, and makes an existing one private too:
// the frames show the user's cameras.
bool makePrivateFolder(const QString& path)
{
    const QFileInfo info(path);
    if (!info.isDir()) {
        const QString parent = info.path();
        // Climbs until a parent exists; the root is its own parent, which ends the recursion.
        // Existing parents are left with their own permissions, since the call is made just for
        // missing ones.
        if (parent != path && !QFileInfo(parent).isDir() && !makePrivateFolder(parent))
            return false;
        // The mode is given at creation, so the folder is not open to others even briefly. When
        // mkdir fails because another process made the folder first, the second test accepts it.
        if (!QDir().mkdir(path, PrivateFolder) && !QFileInfo(path).isDir())
            return false;
    }
    return QFile::setPermissions(path, PrivateFolder);
}

}

AppNotification::AppNotification(UserNotificationCenter* center, QString framesFolder, QObject* parent)
    : QObject(parent)
    , m_center(center)
    , m_framesFolder(std::move(framesFolder))
{
    if (m_center) {
        connect(m_center, &UserNotificationCenter::actionInvoked, this, [this](uint id, const QString& actionKey) {
            // Only our own notifications: the server numbers those of every application.
            const auto it = m_userInfo.constFind(id);
            if (it != m_userInfo.cend())
                emit actionInvoked(actionKey, it.value());
        });
        // Without this the map would grow with every post. An action that arrives after its
        // notification closed finds no entry and is dropped.
        connect(m_center, &UserNotificationCenter::notificationClosed, this,
            [this](uint id, uint) { m_userInfo.remove(id); });
    }
    if (!m_framesFolder.isEmpty()) {
        // A file scan: off the event loop's thread.
        WorkerThreads::files().start([folder = m_framesFolder, now = QDateTime::currentDateTimeUtc()] {
            AppNotification::removeStaleMotionFrames(folder, now);
        });
    }
}

void AppNotification::post(const QString& title, const QString& body)
{
    UserNotificationRequest request { AppName, title, body, {}, commonHints() };
    send(request, { { TypeKey, QStringLiteral("generic") } });
}

void AppNotification::postMotion(
    const QString& cameraId, const QString& cameraName, const std::optional<QByteArray>& jpegData)
{
    // The actions are a flat list of key and label pairs, as the desktop notification protocol
    // expects; the default key stands for the click on the body.
    UserNotificationRequest request { AppName, QStringLiteral("Movimento detectado"),
        cameraName + QStringLiteral(" registrou movimento."),
        { DefaultAction, QStringLiteral("Abrir câmera"), OpenCameraAction, QStringLiteral("Abrir câmera"),
            OpenGridAction, QStringLiteral("Abrir grid") },
        commonHints() };
    if (jpegData) {
        if (const auto path = makeJPEGAttachment(*jpegData))
            request.hints.insert(QStringLiteral("image-path"), QUrl::fromLocalFile(*path).toString());
    }
    send(request, { { TypeKey, QStringLiteral("motion") }, { CameraIdKey, cameraId } });
}

void AppNotification::send(const UserNotificationRequest& request, const QVariantMap& userInfo)
{
    // The server connection and the id map belong to this object's thread.
    QMetaObject::invokeMethod(this, [this, request, userInfo] {
        if (!m_center)
            return;
        m_center->notify(request, this, [this, userInfo](uint id) {
            // 0: the server refused or is missing; nothing to remember.
            if (id != 0)
                m_userInfo.insert(id, userInfo);
        });
    });
}

void AppNotification::requestAuthorization(QObject* context, std::function<void(bool granted)> done)
{
    if (!m_center) {
        // Queued even when the caller is on the context's thread, so the answer doesn't arrive
        // inside this call.
        QMetaObject::invokeMethod(
            context, [done = std::move(done)] { done(false); }, Qt::QueuedConnection);
        return;
    }
    m_center->requestAuthorization(context, std::move(done));
}

std::optional<QVariantMap> AppNotification::userInfo(uint notificationId) const
{
    const auto it = m_userInfo.constFind(notificationId);
    if (it == m_userInfo.cend())
        return std::nullopt;
    return it.value();
}

std::optional<QString> AppNotification::makeJPEGAttachment(const QByteArray& jpeg) const
{
    if (m_framesFolder.isEmpty() || !makePrivateFolder(m_framesFolder))
        return std::nullopt;
    // Every notification gets its own file, so none shows another's frame.
    const QString path = m_framesFolder + QLatin1Char('/') + FramePrefix
        + QUuid::createUuid().toString(QUuid::WithoutBraces) + QStringLiteral(".jpg");
    QSaveFile file(path);
    // Permissions are narrowed before the first byte is written. QSaveFile writes to a temporary
    // file and renames it on commit, so the server can't read half a frame, and a short write or
    // failed commit leaves nothing at the path.
    if (!file.open(QIODevice::WriteOnly) || !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)
        || file.write(jpeg) != jpeg.size() || !file.commit())
        return std::nullopt;
    return path;
}

QString AppNotification::motionFramesFolder()
{
    QString base = absoluteEnv("XDG_RUNTIME_DIR");
    // The runtime folder must already exist, while the cache folder need not: it is created with
    // the first frame. With HOME=/home/u and neither XDG variable set, the result is
    // /home/u/.cache/Ostrel/motion-frames.
    if (base.isEmpty() || !QFileInfo(base).isDir()) {
        base = absoluteEnv("XDG_CACHE_HOME");
        if (base.isEmpty()) {
            const QString home = absoluteEnv("HOME");
            if (home.isEmpty())
                return {};
            base = home + QStringLiteral("/.cache");
        }
    }
    return QDir::cleanPath(base + QStringLiteral("/Ostrel/motion-frames"));
}

void AppNotification::removeStaleMotionFrames(const QString& folder, const QDateTime& now)
{
    // For a `now` of 12:00 UTC, a frame written at 11:59 the day before goes and one written at
    // exactly 12:00 stays. Subfolders are not searched.
    const QDateTime cutoff = now.addDays(-1);
    QDirIterator it(folder, { FramePrefix + QStringLiteral("*.jpg") }, QDir::Files | QDir::Hidden);
    while (it.hasNext()) {
        it.next();
        if (it.fileInfo().lastModified() < cutoff)
            QFile::remove(it.filePath());
    }
}

void AppNotification::postTransientNotchAlert(
    EventBus& bus, const QString& title, const QString& subtitle, const QString& cameraId)
{
    bus.post(ostrelTransientNotchAlert,
        { { QStringLiteral("title"), title }, { QStringLiteral("subtitle"), subtitle }, { CameraIdKey, cameraId } });
}
