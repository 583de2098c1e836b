#pragma once

#include <QString>
#include <QStringList>
#include <QVariantMap>

class CameraActions;

// What the application entry does with the outside world's requests: deep links and clicks on
// notifications. Each ends in the shared camera actions, on a later turn of the event loop than
// the request (the caller returns first).
namespace AppRouting {

// "ostrel://camera/<id>" shows the camera, "ostrel://grid" opens the panel; anything else does nothing.
void handleDeepLink(CameraActions* actions, const QString& rawUrl);
void open(CameraActions* actions, const QStringList& rawUrls);

// A click on one of our notifications: the notification itself ("default"), "OPEN_CAMERA" or
// "OPEN_GRID", with the user info it was posted with.
void handleNotificationResponse(CameraActions* actions, const QString& actionKey, const QVariantMap& userInfo);

}
