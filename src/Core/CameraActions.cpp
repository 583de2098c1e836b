#include "CameraActions.h"

#include "Common/EventBus.h"
#include "Core/NotchController.h"
#include "Core/NotchViewModel.h"
#include "Runtime/LocalRuntime.h"
#include "Services/ActiveCameraStore.h"
#include "Services/AppNotification.h"
#include "Services/CameraService.h"
#include "Services/ClipService.h"
#include "Services/SnapshotService.h"

namespace {
CameraActions* sharedActions = nullptr;
}

CameraActions::CameraActions(Dependencies dependencies, QObject* parent)
    : QObject(parent)
    , m_deps(std::move(dependencies))
{
    if (!m_deps.activeCamera)
        m_deps.activeCamera = &ActiveCameraStore::shared();
}

CameraActions::Dependencies CameraActions::runtimeDependencies(
    LocalRuntime* runtime, EventBus* bus, AppNotification* notifications)
{
    Dependencies deps;
    deps.bus = bus;
    deps.notifications = notifications;
    QPointer<LocalRuntime> hub(runtime);
    deps.cameras = [hub]() -> QList<CameraConfig> {
        if (!hub)
            return {};
        return hub->cameraService()->document().cameras;
    };
    deps.captureSnapshot = [hub](const QString& cameraId, QObject* context, CaptureDone done) {
        if (!hub) {
            done(RuntimeError::go2rtcOffline().message());
            return;
        }
        hub->snapshotService()->capture(cameraId, context, [done](Result<SnapshotRecord, RuntimeError> outcome) {
            done(outcome ? std::nullopt : std::optional<QString>(outcome.error().message()));
        });
    };
    deps.captureClip = [hub](const QString& cameraId, int seconds, QObject* context, CaptureDone done) {
        if (!hub) {
            done(RuntimeError::go2rtcOffline().message());
            return;
        }
        hub->clipService()->capture(cameraId, seconds, context, [done](Result<ClipRecord, RuntimeError> outcome) {
            done(outcome ? std::nullopt : std::optional<QString>(outcome.error().message()));
        });
    };
    return deps;
}

CameraActions* CameraActions::shared()
{
    return sharedActions;
}

void CameraActions::setShared(CameraActions* actions)
{
    sharedActions = actions;
}

NotchController* CameraActions::notchController() const
{
    return m_notchController;
}

void CameraActions::setNotchController(NotchController* controller)
{
    m_notchController = controller;
}

void CameraActions::activate()
{
    if (m_deps.activateApplication)
        m_deps.activateApplication();
}

void CameraActions::showCamera(const QString& id)
{
    activate();
    if (m_notchController) {
        m_notchController->cancelPendingCollapse();
        m_notchController->expand();
    }
    m_deps.activeCamera->setCameraId(id);
    // Synchronous: a grid or drop area already on screen acts before this returns; a grid that comes
    // on screen later reads the active camera instead.
    if (m_deps.bus)
        m_deps.bus->post(EventNames::OpenCamera, { { QStringLiteral("cameraId"), id } });
}

void CameraActions::toggleGrid()
{
    activate();
    if (!m_notchController)
        return;
    if (m_notchController->viewModel()->expansion() == NotchExpansionState::Expanded) {
        m_notchController->scheduleCollapse();
    } else {
        m_notchController->cancelPendingCollapse();
        m_notchController->expand();
    }
}

void CameraActions::openPanel()
{
    activate();
    if (m_notchController) {
        m_notchController->cancelPendingCollapse();
        m_notchController->expand();
    }
}

bool CameraActions::hasCamera(const QString& id) const
{
    const QList<CameraConfig> cameras = m_deps.cameras ? m_deps.cameras() : QList<CameraConfig>();
    return std::any_of(cameras.begin(), cameras.end(), [&](const CameraConfig& camera) { return camera.id == id; });
}

std::optional<CameraConfig> CameraActions::resolveCamera(const std::optional<QString>& id) const
{
    const QList<CameraConfig> cameras = m_deps.cameras ? m_deps.cameras() : QList<CameraConfig>();
    if (cameras.isEmpty())
        return std::nullopt;
    auto find = [&](const QString& wanted) -> std::optional<CameraConfig> {
        for (const CameraConfig& camera : cameras) {
            if (camera.id == wanted)
                return camera;
        }
        return std::nullopt;
    };
    if (id) {
        if (auto camera = find(*id))
            return camera;
    }
    if (const auto active = m_deps.activeCamera->cameraId()) {
        if (auto camera = find(*active))
            return camera;
    }
    return cameras.first();
}

void CameraActions::finish(const Report& report, QObject* context, const ReportDone& done)
{
    if (m_deps.notifications)
        m_deps.notifications->post(report.title, report.body);
    if (!done)
        return;
    if (!context) {
        done(report);
        return;
    }
    QPointer<QObject> guard(context);
    QMetaObject::invokeMethod(
        context,
        [guard, done, report] {
            if (guard)
                done(report);
        },
        Qt::AutoConnection);
}

CameraActions::CaptureDone CameraActions::captureReporter(
    const QString& title, const QString& successText, QObject* context, ReportDone done)
{
    QPointer<CameraActions> self(this);
    QPointer<QObject> caller(context);
    const bool hasCaller = context != nullptr;
    return [self, caller, hasCaller, done, title, successText](std::optional<QString> error) {
        if (!self)
            return;
        const Report report = error ? Report { title, *error, false } : Report { title, successText, true };
        // The caller went away while the capture ran: still notify, but skip its callback.
        if (hasCaller && !caller) {
            self->finish(report, nullptr, {});
            return;
        }
        self->finish(report, caller, done);
    };
}

void CameraActions::takeSnapshot(const std::optional<QString>& cameraId, QObject* context, ReportDone done)
{
    const std::optional<CameraConfig> camera = resolveCamera(cameraId);
    if (!camera || !m_deps.captureSnapshot) {
        finish({ QStringLiteral("Ostrel"), QStringLiteral("Nenhuma câmera disponível para snapshot."), false }, context,
            done);
        return;
    }
    m_deps.captureSnapshot(camera->id, this,
        captureReporter(QStringLiteral("Snapshot"), camera->name + QStringLiteral(" salvo."), context, done));
}

void CameraActions::takeClip(const std::optional<QString>& cameraId, QObject* context, ReportDone done)
{
    const std::optional<CameraConfig> camera = resolveCamera(cameraId);
    if (!camera || !m_deps.captureClip) {
        finish({ QStringLiteral("Ostrel"), QStringLiteral("Nenhuma câmera disponível para clipe."), false }, context,
            done);
        return;
    }
    m_deps.captureClip(camera->id, ClipSeconds, this,
        captureReporter(QStringLiteral("Clipe"), camera->name + QStringLiteral(" gravado (15s)."), context, done));
}
