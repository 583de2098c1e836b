#include "ChildProcess.h"

#include <csignal>

#include <sys/prctl.h>

#include <QProcess>

void prepareChildProcess(QProcess* process)
{
    process->setChildProcessModifier([] {
        ::signal(SIGTERM, SIG_DFL);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    });
}
