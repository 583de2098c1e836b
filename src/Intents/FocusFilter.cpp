#include "FocusFilter.h"

#include <QPointer>
#include <QStringList>

#include "Common/EventBus.h"
#include "Common/WorkerThreads.h"
#include "Config/FocusFilterState.h"

FocusFilter::FocusFilter(std::function<void()> reconcileRecording, EventBus* bus, QObject* parent)
    : QObject(parent)
    , m_reconcileRecording(std::move(reconcileRecording))
    , m_bus(bus)
{ }

QString FocusFilter::subtitle(bool muteAlerts, bool pauseCameras)
{
    QStringList parts;
    if (muteAlerts)
        parts.append(QStringLiteral("Alertas off"));
    if (pauseCameras)
        parts.append(QStringLiteral("Câmeras pausadas"));
    return parts.isEmpty() ? QStringLiteral("Sem alterações") : parts.join(QStringLiteral(" · "));
}

void FocusFilter::perform(
    bool muteAlerts, bool pauseCameras, QObject* context, std::function<void(QString subtitle)> done)
{
    QPointer<FocusFilter> self(this);
    QPointer<QObject> guard(context);
    WorkerThreads::files().start([self, guard, muteAlerts, pauseCameras, done = std::move(done)]() mutable {
        // Every run writes both flags, so they always hold the latest run's values.
        FocusFilterState::setMuteAlerts(muteAlerts);
        FocusFilterState::setPauseCameras(pauseCameras);
        if (!self)
            return;
        QMetaObject::invokeMethod(
            self.data(),
            [self, guard, muteAlerts, pauseCameras, done = std::move(done)] {
                if (self->m_reconcileRecording)
                    self->m_reconcileRecording();
                if (self->m_bus)
                    self->m_bus->post(EventNames::PrivacyPolicyDidChange);
                if (guard && done)
                    done(subtitle(muteAlerts, pauseCameras));
            },
            Qt::QueuedConnection);
    });
}
