#include "AppSettings.h"

namespace AppSettings {

std::unique_ptr<QSettings> create()
{
    return std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Ostrel"),
                                       QStringLiteral("Ostrel"));
}

}
