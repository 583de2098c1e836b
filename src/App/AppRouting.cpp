#include "AppRouting.h"

#include <QMetaObject>
#include <QPointer>

#include "App/DeepLink.h"
#include "Core/CameraActions.h"
#include "Services/AppNotification.h"

namespace {

// A task on the main thread: runs after the caller has returned, and not at all once the actions
// are gone.
template <typename Fn> void later(CameraActions* actions, Fn fn)
{
    if (!actions)
        return;
    QPointer<CameraActions> guard(actions);
    QMetaObject::invokeMethod(
        actions,
        [guard, fn] {
            if (guard)
                fn(guard.data());
        },
        Qt::QueuedConnection);
}

}

void AppRouting::handleDeepLink(CameraActions* actions, const QString& rawUrl)
{
    const std::optional<DeepLink> link = DeepLink::parse(rawUrl);
    if (!link)
        return;
    if (link->kind == DeepLink::Kind::Camera) {
        const QString id = link->cameraId;
        later(actions, [id](CameraActions* a) { a->showCamera(id); });
    } else {
        later(actions, [](CameraActions* a) { a->openPanel(); });
    }
}

void AppRouting::open(CameraActions* actions, const QStringList& rawUrls)
{
    for (const QString& url : rawUrls)
        handleDeepLink(actions, url);
}

void AppRouting::handleNotificationResponse(
    CameraActions* actions, const QString& actionKey, const QVariantMap& userInfo)
{
    const QVariant value = userInfo.value(AppNotification::CameraIdKey);
    const std::optional<QString> cameraId
        = value.typeId() == QMetaType::QString ? std::optional<QString>(value.toString()) : std::nullopt;
    // A camera removed since the notification was shown: the click does nothing.
    if (cameraId && actions && !actions->hasCamera(*cameraId)
        && (actionKey == AppNotification::OpenCameraAction || actionKey == AppNotification::DefaultAction))
        return;

    if (actionKey == AppNotification::OpenCameraAction) {
        if (cameraId) {
            const QString id = *cameraId;
            later(actions, [id](CameraActions* a) { a->showCamera(id); });
        } else {
            later(actions, [](CameraActions* a) { a->openPanel(); });
        }
    } else if (actionKey == AppNotification::OpenGridAction) {
        later(actions, [](CameraActions* a) { a->openPanel(); });
    } else if (actionKey == AppNotification::DefaultAction && cameraId) {
        const QString id = *cameraId;
        later(actions, [id](CameraActions* a) { a->showCamera(id); });
    }
}
