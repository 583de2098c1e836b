#pragma once

#include <QPointer>

#include "Modules/NotchModule.h"

class LocalRuntime;

// The camera grid, always the first module: "live-grid", "Câmeras".
class LiveGridModule final : public NotchModule
{
public:
    static inline const QString Id = QStringLiteral("live-grid");

    explicit LiveGridModule(QPointer<LocalRuntime> runtime);

    QString id() const override { return Id; }
    QString title() const override { return QStringLiteral("Câmeras"); }
    // The grid screen over the runtime hub, clipped to corners of radius 16.
    QWidget* makeView(QWidget* parent) const override;

private:
    QPointer<LocalRuntime> m_runtime;
};
