#pragma once

#include <chrono>
#include <functional>

#include <QByteArray>
#include <QString>
#include <QStringList>

class QProcess;

// One run of ffmpeg as the recorders and the connection check need it: an argument list (never a
// shell), no standard input (ffmpeg would read keyboard commands from it), standard output
// discarded, standard error drained as it arrives so a chatty run can never stall on a full
// pipe, and a watchdog that ends a run past its limit with SIGTERM, then SIGKILL after a grace.
//
// The process belongs to nobody's lifetime but its own: it runs to its end and `done` is called
// once, on the calling thread (which must run an event loop), when it has ended or failed to
// start.
namespace FfmpegProcess {

struct Outcome
{
    bool started = false;
    QString startError; // when it could not be started
    bool normalExit = false;
    int exitCode = -1;
    bool timedOut = false; // the watchdog ended it
    bool stopRequested = false; // finishEarly() ended it
    QByteArray errorOutput;

    bool succeeded() const { return started && normalExit && exitCode == 0 && !timedOut; }
};

// The process, valid until `done` has been called (hold it in a QPointer); nothing when it could
// not even be made.
QProcess* run(const QString& program, const QStringList& arguments, std::chrono::milliseconds limit,
    std::chrono::milliseconds killGrace, std::function<void(const Outcome&)> done);

// Asks a run to end now, as its watchdog would (SIGTERM, so ffmpeg closes its file; SIGKILL after
// the grace); its outcome then says stopRequested. Nothing happens for a run that has ended.
void finishEarly(QProcess* process);

}
