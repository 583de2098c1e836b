#pragma once

#include <functional>
#include <optional>

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantMap>

#include "Common/EventBus.h"

class UserNotificationCenter;
struct UserNotificationRequest;

// The application's user notifications: a plain one (title and body, the camera actions' reports)
// and a motion one (the motion monitor's, with the camera id for the click handler and the frame
// as image). The desktop's server gives each notification an id; the user info of every
// notification posted here is kept under that id until the server closes it, and a click on one of
// its actions comes out as actionInvoked() with that user info, for the application entry.
//
// post() and postMotion() may be called from any thread; they never fail visibly.
class AppNotification final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(AppNotification)

public:
    static inline const QString MotionCategory = QStringLiteral("OSTREL_MOTION");
    // The click on the notification itself.
    static inline const QString DefaultAction = QStringLiteral("default");
    static inline const QString OpenCameraAction = QStringLiteral("OPEN_CAMERA");
    static inline const QString OpenGridAction = QStringLiteral("OPEN_GRID");
    static inline const QString TypeKey = QStringLiteral("type");
    static inline const QString CameraIdKey = QStringLiteral("cameraId");
    // The panel's transient alert, posted on the event bus by the motion monitor.
    static inline const QString ostrelTransientNotchAlert = EventNames::TransientNotchAlert;

    // `framesFolder`: where motion frames are written for the server to show; created private
    // (0700) when the first frame is written. Frames older than a day are removed now.
    AppNotification(
        UserNotificationCenter* center, QString framesFolder = motionFramesFolder(), QObject* parent = nullptr);

    void post(const QString& title, const QString& body);
    // `jpegData` exactly as fetched; without it, or when it cannot be stored, no image is attached.
    void postMotion(const QString& cameraId, const QString& cameraName, const std::optional<QByteArray>& jpegData);

    // Whether the desktop can show notifications; the answer arrives on the context's thread.
    void requestAuthorization(QObject* context, std::function<void(bool granted)> done);

    // The user info of a notification the server still shows.
    std::optional<QVariantMap> userInfo(uint notificationId) const;

    // $XDG_RUNTIME_DIR/Ostrel/motion-frames, else <cache folder>/Ostrel/motion-frames; never a shared
    // temporary folder. Empty when neither exists.
    static QString motionFramesFolder();
    // Removes the "ostrel-motion-*.jpg" files in `folder` last written more than a day before `now`.
    static void removeStaleMotionFrames(const QString& folder, const QDateTime& now);

    // The panel alert: "title", "subtitle" and "cameraId".
    static void postTransientNotchAlert(
        EventBus& bus, const QString& title, const QString& subtitle, const QString& cameraId);

signals:
    // The user chose an action ("default", "OPEN_CAMERA", "OPEN_GRID") of one of our notifications.
    void actionInvoked(const QString& actionKey, const QVariantMap& userInfo);

private:
    void send(const UserNotificationRequest& request, const QVariantMap& userInfo);
    // Writes the frame into the private folder; the path, or nothing when it cannot be written.
    std::optional<QString> makeJPEGAttachment(const QByteArray& jpeg) const;

    QPointer<UserNotificationCenter> m_center;
    QString m_framesFolder;
    QHash<uint, QVariantMap> m_userInfo;
};
