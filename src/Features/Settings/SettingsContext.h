#pragma once

class CameraService;
class EventBus;
class PowerAwareStreamingPolicy;
class UpdaterManager;
class HotkeyManager;
class LoginItemService;

// What the settings screens use of the running application, handed in once by the application
// entry (the screens are built by the settings window without arguments). Any member may be
// absent (tests, a runtime that has not started): the screens then show what they can.
struct SettingsContext
{
    CameraService* cameraService = nullptr;
    EventBus* bus = nullptr;
    PowerAwareStreamingPolicy* powerPolicy = nullptr;
    UpdaterManager* updater = nullptr;
    HotkeyManager* hotkeys = nullptr;
    LoginItemService* loginItems = nullptr;

    static const SettingsContext& current();
    static void setCurrent(const SettingsContext& context);
};
