#include "PiPManager.h"

#include <QPointer>

#include "Features/PiP/PiPWindowController.h"
#include "Services/PowerAwareStreamingPolicy.h"

namespace {
PiPManager* s_shared = nullptr;
}

PiPManager::PiPManager(
    PowerAwareStreamingPolicy* policy, QSettings* settings, LiveStreamView::Options streamOptions, QObject* parent)
    : QObject(parent)
    , m_policy(policy)
    , m_settings(settings)
    , m_streamOptions(std::move(streamOptions))
{
    if (!m_streamOptions.powerPolicy)
        m_streamOptions.powerPolicy = policy;
    if (m_policy) {
        // Read once the change has landed: queued behind it.
        connect(m_policy, &PowerAwareStreamingPolicy::isScreenLockedChanged, this, &PiPManager::applyPowerPolicy,
            Qt::QueuedConnection);
        connect(m_policy, &PowerAwareStreamingPolicy::switchesChanged, this, &PiPManager::applyPowerPolicy,
            Qt::QueuedConnection);
    }
}

PiPManager::~PiPManager()
{
    if (s_shared == this)
        s_shared = nullptr;
}

PiPManager* PiPManager::shared()
{
    return s_shared;
}

void PiPManager::setShared(PiPManager* manager)
{
    s_shared = manager;
}

PiPWindowController* PiPManager::controller(const QString& cameraId) const
{
    const auto it = m_controllers.find(cameraId);
    return it == m_controllers.end() ? nullptr : it->second.get();
}

void PiPManager::present(const CameraConfig& camera)
{
    if (PiPWindowController* open = controller(camera.id)) {
        // Already open: only forward (and only when not paused: a locked screen shows nothing).
        if (!m_paused)
            open->present();
        return;
    }
    QPointer<PiPManager> self(this);
    auto created
        = std::make_unique<PiPWindowController>(camera, m_settings, m_streamOptions, [self](const QString& cameraId) {
              if (self)
                  self->remove(cameraId);
          });
    PiPWindowController* window = created.get();
    m_controllers.emplace(camera.id, std::move(created));
    m_openCameraIds.insert(camera.id);
    emit openCameraIdsChanged(m_openCameraIds);
    if (!m_paused)
        window->present();
}

void PiPManager::remove(const QString& cameraId)
{
    const auto it = m_controllers.find(cameraId);
    if (it == m_controllers.end())
        return;
    // The controller may be on its own call stack (its close control): released once that returns.
    it->second.release()->deleteLater();
    m_controllers.erase(it);
    m_openCameraIds.remove(cameraId);
    emit openCameraIdsChanged(m_openCameraIds);
}

void PiPManager::closeAll()
{
    QStringList ids;
    for (const auto& [id, controller] : m_controllers)
        ids.append(id);
    for (const QString& id : std::as_const(ids)) {
        if (PiPWindowController* open = controller(id))
            open->close();
        remove(id);
    }
}

void PiPManager::applyPowerPolicy()
{
    const bool paused = PowerAwareStreamingPolicy::pauseOnLockEnabled() && m_policy && m_policy->isScreenLocked();
    if (paused == m_paused)
        return;
    m_paused = paused;
    for (const auto& [id, controller] : m_controllers) {
        if (paused)
            controller->pause();
        else
            controller->resume();
    }
}
