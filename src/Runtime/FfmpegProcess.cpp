/*
 * Runs ffmpeg in a QProcess that deletes itself, and turns whatever ends it into one Outcome.
 * run() wires the signal handlers and two timers before it starts the process; the handlers fill a
 * single Outcome held by a shared_ptr, and either finished() or a failed start hands it to the
 * callback. finishEarly() finds the run again through a property and a named child timer, so an
 * early end takes the watchdog's path.
 */
#include "FfmpegProcess.h"

#include <algorithm>
#include <memory>

#include <QProcess>
#include <QTimer>
#include <QVariant>

#include "Common/ChildProcess.h"

namespace FfmpegProcess {

namespace {
const char* const StopRequested = "ostrelStopRequested";
const QString WatchdogName = QStringLiteral("ffmpegWatchdog");
}

QProcess* run(const QString& program, const QStringList& arguments, std::chrono::milliseconds limit,
    std::chrono::milliseconds killGrace, std::function<void(const Outcome&)> done)
{
    auto* process = new QProcess;
    process->setProgram(program);
    process->setArguments(arguments);
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setStandardInputFile(QProcess::nullDevice());
    // ffmpeg must not outlive a killed Ostrel; one SIGTERM lets a recording close its file.
    ChildProcess::finishWithParent(*process, std::max(killGrace, ChildProcess::OrphanFinishGrace));

    auto outcome = std::make_shared<Outcome>();
    QObject::connect(process, &QProcess::readyReadStandardError, process,
        [process, outcome] { outcome->errorOutput.append(process->readAllStandardError()); });

    auto* watchdog = new QTimer(process);
    watchdog->setObjectName(WatchdogName);
    watchdog->setSingleShot(true);
    auto* killer = new QTimer(process);
    killer->setSingleShot(true);
    QObject::connect(watchdog, &QTimer::timeout, process, [process, killer, outcome, killGrace] {
        if (process->state() == QProcess::NotRunning)
            return;
        // Set before SIGTERM, so that a run which then exits with 0 still does not count as
        // succeeded().
        outcome->timedOut = true;
        process->terminate();
        killer->start(killGrace);
    });
    QObject::connect(killer, &QTimer::timeout, process, [process] {
        if (process->state() != QProcess::NotRunning)
            process->kill();
    });

    QObject::connect(process, &QProcess::finished, process,
        [process, watchdog, killer, outcome, done](int exitCode, QProcess::ExitStatus exitStatus) {
            watchdog->stop();
            killer->stop();
            // Picks up what arrived since the last readyRead signal; the start failure check below
            // needs the whole text.
            outcome->errorOutput.append(process->readAllStandardError());
            // ffmpeg could not be started by the guard it runs under: as QProcess would have said.
            if (exitStatus == QProcess::NormalExit) {
                if (auto failure = ChildProcess::guardStartFailure(exitCode, outcome->errorOutput)) {
                    outcome->startError = *failure;
                    process->deleteLater();
                    done(*outcome);
                    return;
                }
            }
            outcome->started = true;
            outcome->normalExit = exitStatus == QProcess::NormalExit;
            outcome->exitCode = exitCode;
            outcome->stopRequested = process->property(StopRequested).toBool();
            // Deletion waits for the event loop, so the process still exists while `done` runs.
            process->deleteLater();
            done(*outcome);
        });
    QObject::connect(
        process, &QProcess::errorOccurred, process, [process, watchdog, outcome, done](QProcess::ProcessError error) {
            if (error != QProcess::FailedToStart)
                return; // everything else ends in finished()
            // No finished() follows a failed start, so the answer and the cleanup happen here,
            // with `started` left false.
            watchdog->stop();
            outcome->startError = process->errorString();
            process->deleteLater();
            done(*outcome);
        });

    watchdog->start(limit);
    process->start();
    return process;
}

void finishEarly(QProcess* process)
{
    if (!process || process->state() == QProcess::NotRunning || process->property(StopRequested).toBool())
        return;
    // Marked before the timer fires: the finished() handler copies it into stopRequested, and a
    // repeated call returns above instead of setting off another SIGTERM.
    process->setProperty(StopRequested, true);
    // A zero interval fires from the event loop, not inside this call; the outcome then has both
    // timedOut and stopRequested set.
    if (auto* watchdog = process->findChild<QTimer*>(WatchdogName))
        watchdog->start(0);
}

}
