#include "ModuleRegistry.h"

#include "Common/AppSettings.h"
#include "Common/EventBus.h"
#include "Common/SettingsKeys.h"
#include "Modules/DropAreaModule.h"
#include "Modules/LiveGridModule.h"
#include "Services/PowerAwareStreamingPolicy.h"

namespace {
ModuleContext& defaultContext()
{
    static ModuleContext context;
    return context;
}
}

bool NotchPanelPreferences::showDropArea()
{
    return AppSettings::shared()
        .value(SettingsKeys::NotchShowDropArea, SettingsKeys::NotchShowDropAreaDefault)
        .toBool();
}

void NotchPanelPreferences::setShowDropArea(bool show, EventBus* bus)
{
    AppSettings::shared().setValue(SettingsKeys::NotchShowDropArea, show);
    if (bus)
        bus->post(EventNames::NotchModulesDidChange);
}

NotchModuleList ModuleRegistry::makeDefaultModules(const ModuleContext& context)
{
    NotchModuleList modules { std::make_shared<LiveGridModule>(context.runtime, context.bus, context.power) };
    if (NotchPanelPreferences::showDropArea())
        modules.append(std::make_shared<DropAreaModule>(context.bus));
    return modules;
}

NotchModuleList ModuleRegistry::makeDefaultModules()
{
    return makeDefaultModules(defaultContext());
}

void ModuleRegistry::setDefaultContext(const ModuleContext& context)
{
    defaultContext() = context;
}
