#pragma once

#include <utility>

#include <QMetaObject>
#include <QObject>
#include <QPointer>

// Hands an answer to `context`'s thread on a later turn of its event loop, and drops it when
// the context is gone by then. Every asynchronous operation of the ONVIF services answers this
// way, so an answer never arrives inside the call that asked for it.
template <typename Function> void onvifDeliver(const QPointer<QObject>& context, Function&& function)
{
    if (!context)
        return;
    QMetaObject::invokeMethod(context.data(), std::forward<Function>(function), Qt::QueuedConnection);
}
