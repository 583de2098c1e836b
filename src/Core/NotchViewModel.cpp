#include "NotchViewModel.h"

#include "Common/EventBus.h"
#include "Core/CameraActions.h"
#include "Core/NotchController.h"

NotchViewModel::NotchViewModel(NotchModuleList modules, EventBus* bus, std::shared_ptr<NotchScheduler> scheduler,
    CameraActions* actions, QObject* parent)
    : QObject(parent)
    , m_modules(std::move(modules))
    , m_scheduler(std::move(scheduler))
    , m_actions(actions)
{
    if (bus) {
        connect(bus, &EventBus::posted, this, [this](const QString& name, const QVariantMap& userInfo) {
            if (name == EventNames::TransientNotchAlert)
                receiveAlert(userInfo);
        });
    }
}

void NotchViewModel::setExpansion(NotchExpansionState expansion)
{
    if (m_expansion == expansion)
        return;
    m_expansion = expansion;
    emit expansionChanged(expansion);
}

void NotchViewModel::setStreamingOnline(bool online)
{
    if (m_streamingOnline == online)
        return;
    m_streamingOnline = online;
    emit streamingOnlineChanged(online);
}

void NotchViewModel::setModules(NotchModuleList modules)
{
    m_modules = std::move(modules);
    emit modulesChanged();
}

void NotchViewModel::setTransientAlert(std::optional<NotchTransientAlert> alert)
{
    if (m_transientAlert == alert)
        return;
    m_transientAlert = std::move(alert);
    emit transientAlertChanged();
}

void NotchViewModel::receiveAlert(const QVariantMap& userInfo)
{
    // Values of another type count as missing.
    auto text = [&](const QString& key) -> std::optional<QString> {
        const QVariant value = userInfo.value(key);
        if (value.typeId() != QMetaType::QString)
            return std::nullopt;
        return value.toString();
    };
    const QString title = text(QStringLiteral("title")).value_or(QStringLiteral("Ostrel"));
    const QString subtitle = text(QStringLiteral("subtitle")).value_or(QString());
    const std::optional<QString> cameraId = text(QStringLiteral("cameraId"));
    // Shown on a later turn than the post, like every alert.
    m_scheduler->schedule(
        0, this, [this, title, subtitle, cameraId] { showTransientAlert(title, subtitle, cameraId, alertDuration); });
}

void NotchViewModel::showTransientAlert(
    const QString& title, const QString& subtitle, const std::optional<QString>& cameraId, double duration)
{
    NotchTransientAlert alert { QUuid::createUuid(), title, subtitle, cameraId,
        m_scheduler->now().addMSecs(qRound64(duration * 1000.0)) };
    const QUuid id = alert.id;
    setTransientAlert(std::move(alert));
    m_alertClearTask.cancel();
    // Clears only the alert it was made for: a newer alert has its own task.
    m_alertClearTask = m_scheduler->schedule(duration, this, [this, id] {
        if (m_transientAlert && m_transientAlert->id == id)
            setTransientAlert(std::nullopt);
    });
}

CameraActions* NotchViewModel::actions() const
{
    return m_actions ? m_actions.data() : CameraActions::shared();
}

void NotchViewModel::handleTransientAlertTap()
{
    if (!m_transientAlert)
        return;
    const NotchTransientAlert alert = *m_transientAlert;
    setTransientAlert(std::nullopt);
    QPointer<NotchViewModel> self(this);
    CameraActions* cameraActions = actions();
    if (!cameraActions)
        return;
    if (NotchController* controller = cameraActions->notchController()) {
        controller->cancelPendingCollapse();
        controller->expand();
    }
    if (self && alert.cameraId)
        cameraActions->showCamera(*alert.cameraId);
}
