#pragma once

#include <QPointer>

#include "Common/EventBus.h"
#include "Modules/NotchModule.h"
#include "Runtime/LocalRuntime.h"
#include "Services/PowerAwareStreamingPolicy.h"

class EventBus;
class LocalRuntime;

// The camera grid, always the first module: "live-grid", "Câmeras".
class LiveGridModule final : public NotchModule
{
public:
    static inline const QString Id = QStringLiteral("live-grid");

    LiveGridModule(QPointer<LocalRuntime> runtime, QPointer<EventBus> bus, QPointer<PowerAwareStreamingPolicy> power);

    QString id() const override { return Id; }
    QString title() const override { return QStringLiteral("Câmeras"); }
    // The grid screen over the runtime hub, clipped to corners of radius 16.
    QWidget* makeView(QWidget* parent) const override;

private:
    QPointer<LocalRuntime> m_runtime;
    QPointer<EventBus> m_bus;
    QPointer<PowerAwareStreamingPolicy> m_power;
};
