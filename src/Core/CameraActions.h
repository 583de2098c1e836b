#pragma once

#include <functional>
#include <optional>

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include "Config/CameraConfig.h"

class ActiveCameraStore;
class AppNotification;
class EventBus;
class LocalRuntime;
class NotchController;

// The four user-level camera commands, in one place, so that a deep link, a notification click,
// a global shortcut, a session-bus call and the panel's alert banner behave the same way: show a
// camera, open or close the panel, take a snapshot, record a 15-second clip. The snapshot and clip
// commands report their outcome as a desktop notification, since they usually run while no window
// of ours is in front.
//
// Main thread only. One instance for the application (shared()); tests build their own over fake
// capture functions.
class CameraActions final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(CameraActions)

public:
    static constexpr int ClipSeconds = 15;

    // A capture's outcome: nothing on success, else the error's user text.
    using CaptureDone = std::function<void(std::optional<QString> errorText)>;

    struct Dependencies
    {
        // Where "ostrelOpenCamera" is posted; required.
        EventBus* bus = nullptr;
        // The reports of snapshots and clips; without one nothing is reported.
        AppNotification* notifications = nullptr;
        // The camera last shown; the application's store when not given.
        ActiveCameraStore* activeCamera = nullptr;
        // The camera document's list, disabled and paused cameras included, in document order.
        std::function<QList<CameraConfig>()> cameras;
        // The snapshot and clip services; `done` runs once on `context`'s thread.
        std::function<void(const QString& cameraId, QObject* context, CaptureDone done)> captureSnapshot;
        std::function<void(const QString& cameraId, int seconds, QObject* context, CaptureDone done)> captureClip;
        // Brings the application forward.
        std::function<void()> activateApplication;
    };

    // What a snapshot or clip command told the user.
    struct Report
    {
        QString title;
        QString body;
        bool succeeded = false;
    };
    using ReportDone = std::function<void(const Report& report)>;

    explicit CameraActions(Dependencies dependencies, QObject* parent = nullptr);

    // The capture functions and camera list over the runtime hub's services.
    static Dependencies runtimeDependencies(LocalRuntime* runtime, EventBus* bus, AppNotification* notifications);

    // The application's instance, set once by the application entry (nullptr before and after).
    static CameraActions* shared();
    static void setShared(CameraActions* actions);

    // The panel, held weakly; set by the application entry at start-up.
    NotchController* notchController() const;
    void setNotchController(NotchController* controller);

    // Brings the application forward, opens the panel, records the camera as the active one and
    // posts "ostrelOpenCamera". The id is not looked up: the grid opens nothing for an unknown one.
    void showCamera(const QString& id);
    // Brings the application forward; opens the panel when it is collapsed, else starts closing it.
    void toggleGrid();
    // Capture, then a notification with the outcome. `done` (optional) gets the same report once the
    // capture has ended, on `context`'s thread; not at all when `context` is gone first.
    void takeSnapshot(const std::optional<QString>& cameraId, QObject* context = nullptr, ReportDone done = {});
    void takeClip(const std::optional<QString>& cameraId, QObject* context = nullptr, ReportDone done = {});

    // The camera for a snapshot or clip: the one with `id`, else the active camera, else the first
    // camera of the document; none when there are no cameras.
    std::optional<CameraConfig> resolveCamera(const std::optional<QString>& id) const;

    // Whether the camera document holds a camera with this id.
    bool hasCamera(const QString& id) const;

    // The open-panel action of deep links and notification responses: activate, then expand.
    void openPanel();

private:
    void activate();
    void finish(const Report& report, QObject* context, const ReportDone& done);
    CaptureDone captureReporter(const QString& title, const QString& successText, QObject* context, ReportDone done);

    Dependencies m_deps;
    QPointer<NotchController> m_notchController;
};
