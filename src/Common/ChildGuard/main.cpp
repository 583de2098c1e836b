// ostrel-child-guard: the parent of one child program (ffmpeg) that must finish its file however
// Ostrel ends.
//
//   ostrel-child-guard <life fd> <grace ms> <program> [arguments...]
//
// ffmpeg finishes its open file (writes the MP4's index) on its first SIGTERM, but gives up at
// once past its third signal. The kernel's parent-death signal cannot be used to tell it Ostrel
// died: it comes again each time one of the dying program's threads exits. So this small process
// sits between the two and asks the child to finish exactly once:
// - when Ostrel ends in any way (also kill -9): the read end `life fd` of a pipe whose write end
//   only Ostrel holds reaches end-of-file;
// - when any signal that would end a process reaches this one (SIGTERM from Ostrel; SIGINT,
//   SIGQUIT or SIGHUP from the terminal; SIGUSR1, SIGALRM, ... from anyone, also a fault's signal
//   such as SIGSEGV sent with kill()), however often.
// The request is SIGTERM followed by SIGCONT: a stopped child would hold it until the grace ended.
// After that request the child has `grace ms` to end before it gets SIGKILL. Only SIGKILL, which
// cannot be caught, and a fault of its own end this process otherwise: then the child gets SIGKILL
// (its parent-death signal, this process having one thread). The terminal's stop signals
// (SIGTSTP, SIGTTIN, SIGTTOU) and SIGPIPE are ignored: a stopped guard could not pass on the
// request. It ends with the child's exit code, or by the signal that ended the child, so its own
// parent sees what the child did. The child keeps standard input, output and error, and the
// signal mask and dispositions this process was started with.
//
// The child leads a process group of its own: what is sent to Ostrel's group (the hang-up of the
// terminal that started it, Ctrl+C, Ctrl+\, Ctrl+Z) never reaches it directly. This process stays
// in Ostrel's group, hears such a signal, and passes on the one SIGTERM. A group signal that
// comes between the fork and the child's own group is held (every signal is blocked across the
// fork) and dropped in the child: this process heard it too.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

bool parseNumber(const char* text, long& value)
{
    char* end = nullptr;
    errno = 0;
    value = std::strtol(text, &end, 10);
    return errno == 0 && end != text && *end == '\0' && value >= 0;
}

long long nowMs()
{
    timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

[[noreturn]] void endBy(int signal)
{
    ::signal(signal, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(signal);
    ::_exit(128 + signal);
}

[[noreturn]] void endLike(int status)
{
    if (WIFEXITED(status))
        ::_exit(WEXITSTATUS(status));
    endBy(WIFSIGNALED(status) ? WTERMSIG(status) : SIGKILL);
}

bool isFault(int signal)
{
    return signal == SIGSEGV || signal == SIGBUS || signal == SIGILL || signal == SIGFPE || signal == SIGTRAP
        || signal == SIGSYS;
}

// A signal whose default action ends a process: for this one, a request to finish the child.
bool endsAProcess(int signal)
{
    switch (signal) {
    case SIGCHLD:
    case SIGCONT:
    case SIGURG:
    case SIGWINCH:
    // The terminal's job control: neither stops this process nor ends the child.
    case SIGTSTP:
    case SIGTTIN:
    case SIGTTOU:
    // Only a write of this process's own could raise it, and it writes nothing that matters.
    case SIGPIPE:
        return false;
    default:
        return true;
    }
}

}

int main(int argc, char* argv[])
{
    long lifeFd = -1;
    long graceMs = 0;
    if (argc < 4 || !parseNumber(argv[1], lifeFd) || !parseNumber(argv[2], graceMs)) {
        std::fprintf(stderr, "usage: %s <life fd> <grace ms> <program> [arguments...]\n", argv[0]);
        return 2;
    }
    ::fcntl(int(lifeFd), F_SETFD, FD_CLOEXEC);

    // Every signal that can be caught is taken from the signalfd, never by a handler or a default
    // action; the faults' signals too, as another process may send them. A fault of this process's
    // own is delivered even while blocked, and ends it by the default action.
    sigset_t handled;
    sigfillset(&handled);
    sigset_t previous;
    ::sigprocmask(SIG_BLOCK, &handled, &previous);
    const int signals = ::signalfd(-1, &handled, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signals < 0) {
        std::perror("ostrel-child-guard: signalfd");
        return 2;
    }
    // Closes in the child at its exec (or its end): the child is asked to finish only once it runs
    // the program, so the request is never lost with the signals dropped before the exec.
    int started[2] = { -1, -1 };
    if (::pipe2(started, O_CLOEXEC) != 0) {
        std::perror("ostrel-child-guard: pipe");
        return 2;
    }

    const pid_t guard = ::getpid();
    const pid_t child = ::fork();
    if (child < 0) {
        std::perror("ostrel-child-guard: fork");
        return 2;
    }
    if (child == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != guard)
            ::_exit(127);
        ::setpgid(0, 0);
        // Out of Ostrel's group now. What reached the group before is held here, blocked; the
        // guard heard it as well and acts for both.
        const timespec now {};
        while (::sigtimedwait(&handled, nullptr, &now) > 0) {
        }
        ::sigprocmask(SIG_SETMASK, &previous, nullptr);
        ::execvp(argv[3], argv + 3);
        // Told apart from the child's own output and exit by ChildProcess::guardStartFailure().
        std::fprintf(stderr, "ostrel-child-guard: cannot run: %s\n", std::strerror(errno));
        ::_exit(127);
    }
    ::close(started[1]);
    {
        char byte;
        while (::read(started[0], &byte, 1) < 0 && errno == EINTR) {
        }
        ::close(started[0]);
    }
    // The child works in the folder it was given; this process holds none.
    if (::chdir("/") != 0) {
        // Nothing depends on it.
    }

    bool lifeOpen = true;
    long long killAt = -1; // when the child gets SIGKILL, once it was asked to finish
    auto askToFinish = [&] {
        if (killAt >= 0)
            return;
        ::kill(child, SIGTERM);
        ::kill(child, SIGCONT);
        killAt = nowMs() + graceMs;
    };

    for (;;) {
        pollfd watched[2] = { { signals, POLLIN, 0 }, { int(lifeFd), POLLIN, 0 } };
        int timeout = -1;
        if (killAt >= 0)
            timeout = int(std::max(0LL, killAt - nowMs()));
        const int ready = ::poll(watched, lifeOpen ? 2 : 1, timeout);
        if (ready < 0 && errno != EINTR)
            std::perror("ostrel-child-guard: poll");
        if (ready == 0 && killAt >= 0 && nowMs() >= killAt) {
            ::kill(child, SIGKILL);
            killAt = nowMs() + 60 * 60 * 1000; // nothing more to do but wait for it
        }
        if (lifeOpen && (watched[1].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) {
            char byte;
            const ssize_t read = ::read(int(lifeFd), &byte, 1);
            // Nobody writes: anything but a retry means Ostrel has ended.
            if (!(read < 0 && (errno == EINTR || errno == EAGAIN))) {
                lifeOpen = false;
                ::close(int(lifeFd));
                askToFinish();
            }
        }
        if (watched[0].revents & POLLIN) {
            signalfd_siginfo info {};
            while (::read(signals, &info, sizeof info) == ssize_t(sizeof info)) {
                const int signal = int(info.ssi_signo);
                // This process's own faults never come here: the kernel delivers a fault at the
                // instruction that caused it, blocked or not, and its default action ends this
                // process there. What comes here with a code above 0 is a fault's signal that the
                // kernel queued without such an instruction (SIGBUS for a memory error found in
                // the background, BUS_MCEERR_AO): it ends this process as the default action
                // would. A code of 0 or below was sent by a process (kill, sigqueue): below, it is
                // a request to finish the child like any other ending signal.
                if (isFault(signal) && info.ssi_code > 0)
                    endBy(signal);
                if (endsAProcess(signal))
                    askToFinish();
            }
        }
        int status = 0;
        const pid_t ended = ::waitpid(child, &status, WNOHANG);
        if (ended == child)
            endLike(status);
        if (ended < 0 && errno == ECHILD)
            ::_exit(127);
    }
}
