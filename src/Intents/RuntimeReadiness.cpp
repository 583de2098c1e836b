#include "RuntimeReadiness.h"

#include <memory>

#include <QTimer>

#include "Runtime/LocalRuntime.h"

RuntimeReadiness::RuntimeReadiness(LocalRuntime* runtime, QObject* parent)
    : QObject(parent)
{
    setRuntime(runtime);
}

void RuntimeReadiness::setRuntime(LocalRuntime* runtime)
{
    if (!runtime || m_runtime)
        return;
    m_runtime = runtime;
    auto announce = [this] {
        if (isStarted())
            emit started();
    };
    connect(m_runtime, &LocalRuntime::bootstrapFinished, this, [this, announce] {
        m_bootstrapEnded = true;
        announce();
    });
    connect(m_runtime, &LocalRuntime::isReadyChanged, this, announce);
    connect(m_runtime, &LocalRuntime::cameraDocumentLoaded, this, announce);
    connect(m_runtime, &LocalRuntime::bootstrapErrorChanged, this, announce);
    QMetaObject::invokeMethod(this, announce, Qt::QueuedConnection);
}

bool RuntimeReadiness::isStarted() const
{
    if (!m_runtime)
        return false;
    return m_bootstrapEnded || m_runtime->isReady() || !m_runtime->bootstrapError().isEmpty();
}

bool RuntimeReadiness::canServeCameras() const
{
    return m_runtime && m_runtime->hasCameraDocument();
}

QString RuntimeReadiness::notReadyText() const
{
    const QString reason = m_runtime ? m_runtime->bootstrapError() : QString();
    return reason.isEmpty() ? NotReadyText : NotReadyText + u' ' + reason;
}

void RuntimeReadiness::whenStarted(QObject* context, std::function<void()> then, int waitMs)
{
    if (isStarted()) {
        QMetaObject::invokeMethod(context, std::move(then), Qt::QueuedConnection);
        return;
    }
    // Whichever of the two comes first runs `then`; the other finds it gone.
    auto pending = std::make_shared<std::function<void()>>(std::move(then));
    auto fire = [pending] {
        if (*pending)
            std::exchange(*pending, {})();
    };
    auto* timer = new QTimer(context);
    timer->setSingleShot(true);
    connect(timer, &QTimer::timeout, context, [fire, timer] {
        timer->deleteLater();
        fire();
    });
    connect(this, &RuntimeReadiness::started, timer, [fire, timer] {
        timer->deleteLater();
        timer->stop();
        fire();
    });
    timer->start(waitMs);
}
