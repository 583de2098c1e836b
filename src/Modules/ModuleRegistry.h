#pragma once

#include <QPointer>

#include "Common/EventBus.h"
#include "Modules/NotchModule.h"
#include "Runtime/LocalRuntime.h"
#include "Services/PowerAwareStreamingPolicy.h"

// Whether the expanded panel shows the drop area ("ostrel.notch.showDropArea", on when never
// written). Writing it posts "ostrelNotchModulesDidChange" so the open panel follows at once.
namespace NotchPanelPreferences {
bool showDropArea();
void setShowDropArea(bool show, EventBus* bus);
}

// What the modules reach when they build their views: the runtime hub and the power policy (the
// grid) and the event bus (the grid's and the drop area's "ostrelOpenCamera"). Set once by the
// application entry.
struct ModuleContext
{
    QPointer<LocalRuntime> runtime;
    QPointer<EventBus> bus;
    QPointer<PowerAwareStreamingPolicy> power;
};

// Builds the panel's module list: the live grid first, then the drop area when switched on.
namespace ModuleRegistry {
NotchModuleList makeDefaultModules(const ModuleContext& context);
// With the context the application entry set.
NotchModuleList makeDefaultModules();
void setDefaultContext(const ModuleContext& context);
}
