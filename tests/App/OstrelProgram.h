#pragma once

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <functional>
#include <source_location>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <QTcpSocket>
#include <QTest>

#include "Common/QuitDeadline.h"
#include "Runtime/ContinuousRecorder.h"
#include "Runtime/Go2rtcProcessManager.h"
#include "Services/ClipService.h"
#include "support/ProcessTree.h"
#include "support/RtspTestCamera.h"

// The pieces the tests of the whole ostrel program share: starting and ending it, finding the
// processes it left behind, and asking the X server about its windows. Each test target defines
// OSTREL_EXECUTABLE.
namespace OstrelProgram {

// Writes the camera document into the application folder `applicationSupport` with `camera` its
// one camera and the default settings.
inline bool writeOneCamera(const QString& applicationSupport, const QJsonObject& camera)
{
    QFile file(applicationSupport + QStringLiteral("/cameras.json"));
    if (!QDir().mkpath(applicationSupport) || !file.open(QIODevice::WriteOnly))
        return false;
    const QJsonObject document { { QStringLiteral("settings"), QJsonObject() },
        { QStringLiteral("cameras"), QJsonArray { camera } } };
    return file.write(QJsonDocument(document).toJson()) > 0 && file.flush();
}

// How long a picture of the test camera stays before changePictureUntil() changes it again: longer
// than the motion monitor takes from one frame of a camera to its next (a 2.5 s period after a pass
// whose frame requests may each wait their 2 s), so two frames in a row always straddle a change.
constexpr int PictureChangePeriodMs = 8000;

// Changes the camera's picture, and again every PictureChangePeriodMs until `seen` holds, as a scene
// that keeps moving does; whether it held within `timeoutMs`. A single change may come before the
// motion monitor's first usable frame of the camera (its baseline, whenever its first requests get
// a frame), and then nothing moves after it.
inline bool changePictureUntil(const RtspTestCamera& camera, const std::function<bool()>& seen, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    do {
        if (!camera.changePicture())
            return false;
        if (QTest::qWaitFor(seen, int(std::min<qint64>(PictureChangePeriodMs, deadline.remainingTime()))))
            return true;
    } while (!deadline.hasExpired());
    return seen();
}

// Starts the program on the Qt platform `platform` ("offscreen", "xcb"), its output going to the
// test's own. The caller checks waitForStarted().
inline void start(QProcess& ostrel, const QString& platform)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), platform);
    ostrel.setProcessEnvironment(environment);
    ostrel.setProcessChannelMode(QProcess::ForwardedChannels);
    ostrel.start(QStringLiteral(OSTREL_EXECUTABLE), {});
}

// As start(), but the program's standard error is kept for the test to read (readAllStandardError)
// instead of going to the test's own.
inline void startCapturingErrors(QProcess& ostrel, const QString& platform, const QStringList& arguments = {})
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), platform);
    ostrel.setProcessEnvironment(environment);
    ostrel.setProcessChannelMode(QProcess::ForwardedOutputChannel);
    ostrel.start(QStringLiteral(OSTREL_EXECUTABLE), arguments);
}

// As start(), but what the program writes on its standard error is also appended to `errors` as
// it passes on to the test's own (for the program's word that its quit is done, quitDone()). Once
// per QProcess.
inline void startWatchingErrors(QProcess& ostrel, const QString& platform, QByteArray* errors)
{
    QObject::connect(&ostrel, &QProcess::readyReadStandardError, &ostrel, [&ostrel, errors] {
        const QByteArray chunk = ostrel.readAllStandardError();
        errors->append(chunk);
        std::fwrite(chunk.constData(), 1, size_t(chunk.size()), stderr);
    });
    startCapturingErrors(ostrel, platform);
}

// Whether the program (started with startWatchingErrors) says within `ms` that its quit is done:
// the end of what the program itself does. The process may be gone only later: the system's
// teardown of one that held a web engine takes seconds on a busy machine.
inline bool quitDone(const QByteArray& errors, int ms)
{
    return QTest::qWaitFor([&] { return errors.contains(QuitDeadline::DoneLine); }, ms);
}

// The time the system may take, after the program's quit is done or after SIGKILL, to tear down a
// process that held a web engine, on a busy machine (seen: 13 s after a SIGKILL).
constexpr int TeardownLimitMs = 60000;

// How long a start of the program may take to show its first window, own its bus name, say what it
// found missing, or hand over to the running one and leave: a start takes a busy machine up to a
// minute.
constexpr int StartLimitMs = 60000;

// How long the program may take to end once asked to quit (SIGTERM, SIGHUP): the recordings and
// clips get their bounded wait to finish, then go2rtc its grace to end, then the rest of the quit
// its bound, and then the system tears the process down.
constexpr int QuitLimitMs = std::max(ContinuousRecorder::StopWaitMs, ClipService::FinishWaitMs)
    + Go2rtcProcessManager::TerminationGraceMs + QuitDeadline::RestLimitMs + TeardownLimitMs;

// Whether the program has ended within `ms`. Also when it ended while the test waited for
// something else (quitDone() runs the event loop): QProcess::waitForFinished() says false then.
inline bool ended(QProcess& ostrel, int ms = TeardownLimitMs)
{
    return ostrel.state() == QProcess::NotRunning || ostrel.waitForFinished(ms);
}

// The program's settings file (QSettings "Ostrel"/"Ostrel") under the test's home.
inline QString settingsFile(const QString& home)
{
    return home + QStringLiteral("/.config/Ostrel/Ostrel.conf");
}

// Ends the program at once if it still runs, and waits until it has: a busy machine may take
// seconds to tear down a process that held a web engine, and a test that goes on meanwhile would
// start its next program on a QProcess still running (which refuses to start) or find the old
// one's windows. Says so when that took long. A program still running after the wait fails the
// running test at the caller's line, where it went wrong, rather than at the next start; the
// caller's own clean-up goes on.
inline void kill(QProcess& ostrel, const std::source_location caller = std::source_location::current())
{
    if (ostrel.state() == QProcess::NotRunning)
        return;
    QElapsedTimer clock;
    clock.start();
    const qint64 pid = ostrel.processId();
    ostrel.kill();
    if (!ostrel.waitForFinished(TeardownLimitMs) && ostrel.state() != QProcess::NotRunning) {
        QTest::qFail(qPrintable(QStringLiteral("the program (pid %1) did not end within %2 s of SIGKILL")
                                    .arg(pid)
                                    .arg(TeardownLimitMs / 1000)),
            caller.file_name(), int(caller.line()));
        return;
    }
    if (clock.elapsed() > 5000)
        qWarning("the program took %lld ms to end after SIGKILL", qlonglong(clock.elapsed()));
}

// How much longer than its bound a quit that waits for its children may take, from SIGTERM to the
// program's end: what the program does after the wait, and the scheduling of a busy machine (on
// two CPUs beside a busy loop such a quit took at most about 0.3 s past its bound).
constexpr int QuitSlackMs = 3000;

// An ffmpeg for the test's home (TestHome::installBinary(QStringLiteral("ffmpeg"), ...)) that is the
// real one, but can be made slow to finish: a run writing an MP4 that is asked to stop (SIGTERM)
// while the file `slowSwitch` exists ends `delaySeconds` after the request, its file finished by
// ffmpeg in the meantime, as a busy machine's ffmpeg still writing a long index would; each such
// run appends a line to `endLog` as it ends. Runs that write no MP4 are ffmpeg itself.
// With `outputLog`, what each MP4 run writes on its standard output (the segment list: a line
// "<staging name>,<start>,<end>" as each segment closes, and the progress blocks) is also appended
// to that file as it passes on to the program, and the run ends only once all of it has.
inline QByteArray slowFinishingFfmpeg(
    const QString& slowSwitch, const QString& endLog, int delaySeconds, const QString& outputLog = {})
{
    QByteArray script = R"sh(#!/bin/sh
for last; do :; done
case "$last" in *.mp4) ;; *) exec /usr/bin/ffmpeg "$@" ;; esac
@START@
child=$!
slow=""
trap 'if [ -e @SWITCH@ ]; then slow=1; sleep @DELAY@ & delay=$!; fi; kill -TERM $child 2>/dev/null' TERM
while :; do
  wait $child
  code=$?
  kill -0 $child 2>/dev/null || break
done
@COPIED@
if [ -n "$slow" ]; then wait $delay; echo ended >> @LOG@; fi
exit $code
)sh";
    const auto quoted = [](const QString& path) { return QByteArray("'" + QFile::encodeName(path) + "'"); };
    if (outputLog.isEmpty()) {
        script.replace("@START@", R"sh(/usr/bin/ffmpeg "$@" <&0 &)sh").replace("@COPIED@", "");
    } else {
        // ffmpeg writes into a pipe of its own that tee copies to the program and the log.
        script
            .replace("@START@", R"sh(pipe=@OUTPUT@.$$
mkfifo "$pipe" || exit 1
tee -a @OUTPUT@ < "$pipe" &
copy=$!
/usr/bin/ffmpeg "$@" <&0 > "$pipe" &)sh")
            .replace("@COPIED@", R"sh(while kill -0 $copy 2>/dev/null; do wait $copy; done
rm -f "$pipe")sh")
            .replace("@OUTPUT@", quoted(outputLog));
    }
    return script.replace("@SWITCH@", quoted(slowSwitch))
        .replace("@LOG@", quoted(endLog))
        .replace("@DELAY@", QByteArray::number(delaySeconds));
}

// The lines in the file at `path` (none when it is not there).
inline int linesIn(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? int(file.readAll().count('\n')) : 0;
}

// Processes whose executable is `path` (the go2rtc the product runs from the test's home). A child
// one of them has forked runs `path` too until it starts its own program (the go2rtc stand-in
// starts an ffmpeg for a frame asked of it): such a child is not counted.
inline QList<qint64> processesOf(const QString& path)
{
    const auto runs
        = [&](qint64 pid) { return QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget() == path; };
    QList<qint64> pids;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& entry : entries) {
        bool numeric = false;
        const qint64 pid = entry.toLongLong(&numeric);
        if (numeric && runs(pid) && !runs(ProcessTree::parentOf(pid)))
            pids.append(pid);
    }
    return pids;
}

// Processes other than this one whose command line or working directory names something under
// `folder` (ffmpeg writing a recording segment there: segments are written relative to their folder).
inline QList<qint64> processesUsing(const QString& folder)
{
    QList<qint64> pids;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& entry : entries) {
        bool numeric = false;
        const qint64 pid = entry.toLongLong(&numeric);
        if (!numeric || pid == QCoreApplication::applicationPid())
            continue;
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(entry));
        const QString cwd = QFileInfo(QStringLiteral("/proc/%1/cwd").arg(entry)).symLinkTarget();
        if ((cmdline.open(QIODevice::ReadOnly) && cmdline.readAll().contains(QFile::encodeName(folder)))
            || cwd.startsWith(folder))
            pids.append(pid);
    }
    return pids;
}

// Kills the go2rtc at `go2rtc` (when given) and, after waiting up to `waitMs` for them to end on
// their own, the processes still writing under `home`.
inline void killLeftovers(const QString& go2rtc, const QString& home, int waitMs)
{
    if (!go2rtc.isEmpty()) {
        for (qint64 pid : processesOf(go2rtc))
            ::kill(pid_t(pid), SIGKILL);
    }
    if (!QTest::qWaitFor([&] { return processesUsing(home).isEmpty(); }, waitMs)) {
        for (qint64 pid : processesUsing(home))
            ::kill(pid_t(pid), SIGKILL);
    }
}

// Whether something listens on go2rtc's API port.
inline bool apiListens()
{
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), 1984);
    return socket.waitForConnected(500);
}

inline bool xdotool(const QStringList& arguments)
{
    return QProcess::execute(QStringLiteral("xdotool"), arguments) == 0;
}

// The X server's window tree as xwininfo prints it.
inline QString windowTree()
{
    QProcess tree;
    tree.start(QStringLiteral("xwininfo"), { QStringLiteral("-root"), QStringLiteral("-tree") });
    // A busy X server answers its many questions slowly: the limit of the tests' other X tools.
    tree.waitForFinished(30000);
    return QString::fromUtf8(tree.readAllStandardOutput());
}

}
