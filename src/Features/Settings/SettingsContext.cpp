#include "SettingsContext.h"

namespace {
SettingsContext s_current;
}

const SettingsContext& SettingsContext::current()
{
    return s_current;
}

void SettingsContext::setCurrent(const SettingsContext& context)
{
    s_current = context;
}
