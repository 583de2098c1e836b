#pragma once

#include <chrono>
#include <csignal>

#include <optional>

#include <QByteArray>
#include <QString>

class QProcess;

namespace ChildProcess {

// Makes the kernel send `signal` to the child of `process` as soon as this program ends, also
// when it is killed and cannot stop its children itself (PR_SET_PDEATHSIG, set in the child
// between fork and exec). Call before QProcess::start(), on the thread that keeps running for
// as long as the child may: the kernel ties the signal to the thread that forked. The signal may
// come more than once (again as each of the dying program's threads exits): for children that
// end on any signal at once.
void endWithParent(QProcess& process, int signal = SIGTERM);

// For a child that must finish its work when asked (ffmpeg writing an MP4's index): it runs under
// the small guard program ostrel-child-guard, which sends it SIGTERM exactly once, when this
// program ends in any way (also kill -9, seen as the end of a pipe only this program holds), when
// terminate() is called or when a signal that would end a process reaches this program's process
// group (the terminal's hang-up, Ctrl+C, Ctrl+\), and SIGKILL `grace` after that request.
// kill() ends the guard and with it the child at once. Exit code and crash look as the child's
// own; processId() is the guard's. Call after setProgram()/setArguments() and before start(),
// from any thread. Without the guard (an incomplete installation) the child is started as
// endWithParent() does.
void finishWithParent(QProcess& process, std::chrono::milliseconds grace);

// The time a guarded ffmpeg is given to write its file's index once the program has ended: a
// minute of video moved in front of its index on a busy machine.
constexpr std::chrono::milliseconds OrphanFinishGrace = std::chrono::seconds(30);

// Where ostrel-child-guard was found: beside the executable, in <prefix>/lib/ostrel relative to
// it, or under the install prefix; empty when it was not.
QString guardProgram();

// For tests only (their executables lie elsewhere): the guard to run instead, or none when empty.
void setGuardProgram(const QString& path);

// For a run under the guard that ended normally with `exitCode` after writing `errorOutput`: the
// reason the guard could not start the program (the system's words), as QProcess would have said
// it; nothing when the program did run.
std::optional<QString> guardStartFailure(int exitCode, const QByteArray& errorOutput);
}
