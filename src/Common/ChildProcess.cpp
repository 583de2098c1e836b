#include "ChildProcess.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <QProcess>

namespace ChildProcess {

void endWithParent(QProcess& process, int signal)
{
    const pid_t parent = ::getpid();
    // Runs in the child after fork: only async-signal-safe calls.
    process.setChildProcessModifier([parent, signal] {
        ::prctl(PR_SET_PDEATHSIG, signal);
        // The parent may have died between fork and prctl: then no signal would ever come.
        if (::getppid() != parent)
            ::_exit(127);
    });
}

}
