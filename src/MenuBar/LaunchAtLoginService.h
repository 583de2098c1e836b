#pragma once

#include "Common/Result.h"

class LoginItemService;

// The switch that starts Ostrel at login, over the desktop's login-item record (an XDG autostart
// entry). Nothing is cached: the record is read at every call.
namespace LaunchAtLoginService {

// Registers or unregisters Ostrel and answers whether it is now enabled. Enabling what is already
// enabled, or disabling what is not registered, touches nothing. `service` defaults to the
// autostart entry of the running program.
Result<bool> setEnabled(bool enabled, LoginItemService* service = nullptr);
bool isEnabled(LoginItemService* service = nullptr);

// Opens the folder of the autostart entries in the file manager (creating it when missing).
void openLoginItemsSettings(LoginItemService* service = nullptr);

}
