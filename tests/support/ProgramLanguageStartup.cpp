// Widget tests run in the language the programs run in: Portuguese (Brazil) dates and Qt's own
// texts, so screenshots and text checks show what a user sees.
#include <QCoreApplication>

#include "Common/ProgramLanguage.h"

namespace {

void installProgramLanguage()
{
    ProgramLanguage::install(QCoreApplication::instance());
}

}

Q_COREAPP_STARTUP_FUNCTION(installProgramLanguage)
