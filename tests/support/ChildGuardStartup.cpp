// Every test runs the guard the build made: the product looks for it only where Ostrel is
// installed or beside its own executable, and a test executable lies elsewhere.
#include <QCoreApplication>

#include "Common/ChildProcess.h"

namespace {

void useTheBuiltGuard()
{
    ChildProcess::setGuardProgram(QStringLiteral(OSTREL_TEST_CHILD_GUARD));
}

}

Q_COREAPP_STARTUP_FUNCTION(useTheBuiltGuard)
