#pragma once

#include <QPointer>

#include "Modules/NotchModule.h"

class EventBus;

// The column of recent snapshots to drag out: "drop-area", "Drop".
class DropAreaModule final : public NotchModule
{
public:
    static inline const QString Id = QStringLiteral("drop-area");

    explicit DropAreaModule(QPointer<EventBus> bus);

    QString id() const override { return Id; }
    QString title() const override { return QStringLiteral("Drop"); }
    QWidget* makeView(QWidget* parent) const override;

private:
    QPointer<EventBus> m_bus;
};
