#pragma once

#include <csignal>

class QProcess;

namespace ChildProcess {

// Makes the kernel send `signal` to the child of `process` as soon as this program ends, also
// when it is killed and cannot stop its children itself (PR_SET_PDEATHSIG, set in the child
// between fork and exec). Call before QProcess::start(), on the thread that keeps running for
// as long as the child may: the kernel ties the signal to the thread that forked.
void endWithParent(QProcess& process, int signal = SIGTERM);

}
