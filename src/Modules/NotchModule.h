#pragma once

#include <memory>

#include <QList>
#include <QString>

class QWidget;

// A panel module: names itself and builds a new view each time the expanded panel builds its row.
// Module values are immutable; a preference change replaces the whole list.
class NotchModule
{
public:
    virtual ~NotchModule() = default;

    // Stable; the expanded panel keys the module's place in the row by it.
    virtual QString id() const = 0;
    virtual QString title() const = 0;
    // A new view tree, owned by `parent`.
    virtual QWidget* makeView(QWidget* parent) const = 0;
};

using NotchModuleList = QList<std::shared_ptr<const NotchModule>>;
