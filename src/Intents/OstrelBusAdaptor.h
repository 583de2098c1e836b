#pragma once

#include <functional>
#include <optional>

#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QList>
#include <QPointer>
#include <QString>

#include "Intents/CameraEntity.h"

class FocusFilter;
class LocalRuntime;
class RuntimeReadiness;

// The actions Ostrel offers other programs of the user's session, as the interface
// "app.ostrel.Ostrel" on the application's bus object "/app/ostrel/Ostrel" (name
// "app.ostrel.Ostrel", which also takes URLs handed over by a second start):
//
//   ToggleGrid()                       opens the panel, or closes it when open
//   ShowCamera(s id)                   shows that camera in the panel
//   TakeSnapshot(s id)                 snapshot of that camera ("" = the active or first camera)
//   TakeClip(s id)                     15-second clip, likewise; answers when the clip is stored
//   Cameras() -> a(sss)                (id, name, subtitle) of every camera, in document order
//   SetFocusFilter(b mute, b pause) -> s    runs the Focus filter; answers its subtitle
//
// Every call answers when its action is done. The outcome of a snapshot or clip reaches the user
// as a notification from the camera actions, as from every other entry point, and the caller as
// the reply: success only once the file and its row exist, else ".CaptureFailed" with the same
// text. A call that comes while the runtime is still starting (the call that launched Ostrel)
// waits for it, at most 10 seconds; a call about cameras that still cannot be answered truly
// (cameras.json not read yet, e.g. the database locked at start) is refused with ".NotReady" and
// "O Ostrel ainda está iniciando…", never answered from an empty list. Arguments are checked as
// any outside input; a bad one is answered with an error "app.ostrel.Ostrel.Error.InvalidArgument"
// (or ".UnknownCamera") and a Portuguese text.
class OstrelBusAdaptor final : public QDBusAbstractAdaptor
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "app.ostrel.Ostrel")
    Q_DISABLE_COPY_MOVE(OstrelBusAdaptor)

public:
    static inline const QString InterfaceName = QStringLiteral("app.ostrel.Ostrel");
    static inline const QString InvalidArgumentError = QStringLiteral("app.ostrel.Ostrel.Error.InvalidArgument");
    static inline const QString UnknownCameraError = QStringLiteral("app.ostrel.Ostrel.Error.UnknownCamera");
    static inline const QString UnknownCameraText = QStringLiteral("Nenhuma câmera com esse ID.");
    static inline const QString NotReadyError = QStringLiteral("app.ostrel.Ostrel.Error.NotReady");
    static inline const QString CaptureFailedError = QStringLiteral("app.ostrel.Ostrel.Error.CaptureFailed");

    // A capture's end: nothing when the file and its row exist, else the text the user was told.
    using CaptureDone = std::function<void(std::optional<QString> errorText)>;

    // The shared camera actions, as the application entry wires them. Snapshot and clip call
    // `done` once their capture has ended (and its notification was posted).
    struct Actions
    {
        std::function<void()> toggleGrid;
        std::function<void(const QString& cameraId)> showCamera;
        std::function<void(std::optional<QString> cameraId, QObject* context, CaptureDone done)> takeSnapshot;
        std::function<void(std::optional<QString> cameraId, QObject* context, CaptureDone done)> takeClip;
    };

    // Attaches the interface to `busObject`, which the application registers (with its adaptors
    // exported) at "/app/ostrel/Ostrel" on `connection`. Calls wait until attach() has been called
    // and the runtime has started (at most 10 seconds).
    OstrelBusAdaptor(QObject* busObject, QDBusConnection connection);

    // What the calls act on, once the application has made it; called once.
    void attach(LocalRuntime* runtime, FocusFilter* focusFilter, Actions actions);

    RuntimeReadiness* readiness() const { return m_readiness; }

public slots:
    void ToggleGrid(const QDBusMessage& message);
    void ShowCamera(const QString& id, const QDBusMessage& message);
    void TakeSnapshot(const QString& id, const QDBusMessage& message);
    void TakeClip(const QString& id, const QDBusMessage& message);
    CameraEntityList Cameras(const QDBusMessage& message);
    QString SetFocusFilter(bool muteAlerts, bool pauseCameras, const QDBusMessage& message);

private:
    // Checks `id` (an empty one allowed when `optional`); on a bad id answers the error and
    // returns false.
    bool checkId(const QString& id, bool optional, const QDBusMessage& message);
    void reply(const QDBusMessage& message, const QList<QVariant>& arguments = {});
    void replyError(const QDBusMessage& message, const QString& name, const QString& text);
    QList<CameraEntity> cameras() const;
    void capture(bool clip, const QString& id, const QDBusMessage& message);

    QDBusConnection m_connection;
    QPointer<LocalRuntime> m_runtime;
    QPointer<FocusFilter> m_focusFilter;
    Actions m_actions;
    RuntimeReadiness* m_readiness;
};
