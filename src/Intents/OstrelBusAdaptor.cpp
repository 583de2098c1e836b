#include "OstrelBusAdaptor.h"

#include "Config/CameraIdValidator.h"
#include "Intents/FocusFilter.h"
#include "Intents/RuntimeReadiness.h"
#include "Runtime/LocalRuntime.h"
#include "Services/CameraService.h"

OstrelBusAdaptor::OstrelBusAdaptor(QObject* busObject, QDBusConnection connection)
    : QDBusAbstractAdaptor(busObject)
    , m_connection(std::move(connection))
    , m_readiness(new RuntimeReadiness(nullptr, this))
{
    registerCameraEntityTypes();
    // The interface's calls answer when their action is done, not when the slot returns.
    setAutoRelaySignals(false);
}

void OstrelBusAdaptor::attach(LocalRuntime* runtime, FocusFilter* focusFilter, Actions actions)
{
    m_focusFilter = focusFilter;
    m_actions = std::move(actions);
    m_runtime = runtime;
    m_readiness->setRuntime(runtime);
}

void OstrelBusAdaptor::reply(const QDBusMessage& message, const QList<QVariant>& arguments)
{
    m_connection.send(message.createReply(arguments));
}

void OstrelBusAdaptor::replyError(const QDBusMessage& message, const QString& name, const QString& text)
{
    m_connection.send(message.createErrorReply(name, text));
}

bool OstrelBusAdaptor::checkId(const QString& id, bool optional, const QDBusMessage& message)
{
    if (optional && id.isEmpty())
        return true;
    if (const std::optional<QString> problem = CameraIdValidator::validate(id)) {
        replyError(message, InvalidArgumentError, *problem);
        return false;
    }
    return true;
}

QList<CameraEntity> OstrelBusAdaptor::cameras() const
{
    QList<CameraEntity> list;
    if (!m_runtime || !m_runtime->cameraService())
        return list;
    const QList<CameraConfig>& cameras = m_runtime->cameraService()->document().cameras;
    for (const CameraConfig& camera : cameras)
        list.append({ camera.id, camera.name, camera.location.isEmpty() ? camera.id : camera.location });
    return list;
}

void OstrelBusAdaptor::ToggleGrid(const QDBusMessage& message)
{
    message.setDelayedReply(true);
    m_readiness->whenStarted(this, [this, message] {
        if (m_actions.toggleGrid)
            m_actions.toggleGrid();
        reply(message);
    });
}

void OstrelBusAdaptor::ShowCamera(const QString& id, const QDBusMessage& message)
{
    message.setDelayedReply(true);
    if (!checkId(id, false, message))
        return;
    m_readiness->whenStarted(this, [this, id, message] {
        if (!m_readiness->canServeCameras()) {
            replyError(message, NotReadyError, m_readiness->notReadyText());
            return;
        }
        const QList<CameraEntity> known = cameras();
        const bool exists
            = std::any_of(known.cbegin(), known.cend(), [&](const CameraEntity& c) { return c.id == id; });
        if (!exists) {
            replyError(message, UnknownCameraError, UnknownCameraText);
            return;
        }
        if (m_actions.showCamera)
            m_actions.showCamera(id);
        reply(message);
    });
}

void OstrelBusAdaptor::capture(bool clip, const QString& id, const QDBusMessage& message)
{
    message.setDelayedReply(true);
    if (!checkId(id, true, message))
        return;
    m_readiness->whenStarted(this, [this, clip, id, message] {
        // Without the camera document the capture would only report "no camera".
        if (!m_readiness->canServeCameras()) {
            replyError(message, NotReadyError, m_readiness->notReadyText());
            return;
        }
        const auto& action = clip ? m_actions.takeClip : m_actions.takeSnapshot;
        if (!action) {
            replyError(message, CaptureFailedError, m_readiness->notReadyText());
            return;
        }
        // An id that names no camera falls back to the active or first camera, as the camera
        // actions do for every caller.
        const std::optional<QString> cameraId = id.isEmpty() ? std::nullopt : std::optional<QString>(id);
        action(cameraId, this, [this, message](std::optional<QString> errorText) {
            if (errorText)
                replyError(message, CaptureFailedError, *errorText);
            else
                reply(message);
        });
    });
}

void OstrelBusAdaptor::TakeSnapshot(const QString& id, const QDBusMessage& message)
{
    capture(false, id, message);
}

void OstrelBusAdaptor::TakeClip(const QString& id, const QDBusMessage& message)
{
    capture(true, id, message);
}

CameraEntityList OstrelBusAdaptor::Cameras(const QDBusMessage& message)
{
    if (m_readiness->canServeCameras())
        return cameras();
    message.setDelayedReply(true);
    m_readiness->whenStarted(this, [this, message] {
        if (m_readiness->canServeCameras())
            reply(message, { QVariant::fromValue(cameras()) });
        else
            replyError(message, NotReadyError, m_readiness->notReadyText());
    });
    return {};
}

QString OstrelBusAdaptor::SetFocusFilter(bool muteAlerts, bool pauseCameras, const QDBusMessage& message)
{
    message.setDelayedReply(true);
    m_readiness->whenStarted(this, [this, muteAlerts, pauseCameras, message] {
        if (!m_focusFilter) {
            reply(message, { FocusFilter::subtitle(muteAlerts, pauseCameras) });
            return;
        }
        m_focusFilter->perform(
            muteAlerts, pauseCameras, this, [this, message](const QString& subtitle) { reply(message, { subtitle }); });
    });
    return {};
}
