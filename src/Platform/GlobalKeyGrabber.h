#pragma once

#include <QKeyCombination>
#include <QObject>
#include <QString>

#include "Common/Result.h"

// Desktop-wide keyboard shortcuts: a key combination held under a name fires `released(name)`
// when the combination's key is let go, wherever the keyboard focus is. A key held down fires
// once, when it is released. On Linux this is a key grab on the X server's root window.
class GlobalKeyGrabber : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;

    // Takes `keys` for `name`, letting go of the key that name held before. An empty combination
    // (Qt::Key_unknown) only lets go. Fails, holding nothing for the name, when the desktop has no
    // global shortcuts, the key cannot be grabbed or another program holds the combination.
    virtual Result<void> setKey(const QString& name, QKeyCombination keys) = 0;

signals:
    void released(const QString& name);
};
