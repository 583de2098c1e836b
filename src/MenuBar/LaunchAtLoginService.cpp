#include "LaunchAtLoginService.h"

#include <QDesktopServices>
#include <QDir>
#include <QUrl>

#include "Platform/XdgAutostartLoginItem.h"

namespace LaunchAtLoginService {

namespace {

LoginItemService& serviceOr(LoginItemService* service)
{
    static XdgAutostartLoginItem autostart;
    return service ? *service : autostart;
}

}

Result<bool> setEnabled(bool enabled, LoginItemService* service)
{
    LoginItemService& item = serviceOr(service);
    const LoginItemService::Status status = item.status();
    if (enabled) {
        if (status == LoginItemService::Status::Enabled)
            return true;
        if (Result<void> registered = item.registerItem(); !registered)
            return registered.error();
        return item.status() == LoginItemService::Status::Enabled;
    }
    if (status == LoginItemService::Status::NotRegistered)
        return false;
    if (Result<void> unregistered = item.unregisterItem(); !unregistered)
        return unregistered.error();
    return item.status() == LoginItemService::Status::Enabled;
}

bool isEnabled(LoginItemService* service)
{
    return serviceOr(service).status() == LoginItemService::Status::Enabled;
}

void openLoginItemsSettings(LoginItemService* service)
{
    const QString location = serviceOr(service).settingsLocation();
    if (location.isEmpty() || !QDir().mkpath(location))
        return;
    QDesktopServices::openUrl(QUrl::fromLocalFile(location));
}

}
