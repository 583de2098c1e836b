#pragma once

#include <functional>

#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUrl>

#include "Common/Result.h"
#include "Runtime/RuntimeError.h"
#include "Runtime/ServerLosses.h"
#include "Services/Go2rtcClient.h"

class QProcess;

// Starts, watches and stops the go2rtc streaming server as a child process, and publishes three
// facts about it for the views: whether a server is running, whether its HTTP API has answered,
// and the last error text. One instance, owned by the runtime hub, on the main thread.
//
// go2rtc's API has one fixed port, 1984. Before launching, the supervisor makes sure the port is
// free: go2rtc servers of this user started from the same executable (left by an earlier run,
// also from a since replaced file) are ended; a server of this user running that executable that
// still holds the port afterwards is adopted instead of launching a second one; any other
// listener (another program, another user's, a replaced go2rtc) is never adopted: the port is
// reported as taken, and nothing of ours sends it a request (Go2rtcServerTrust). After a launch
// or an adoption a keep-alive looks at the server every 3 seconds (a child of ours gets a start-up
// grace first) and relaunches it when it is gone, with a growing pause between failed attempts.
// See README.md for the states.
//
// Nothing here blocks the thread it lives on: port probes, the scan for old servers and the wait
// for the port run on Ostrel's probe threads; launching and stopping the child are asynchronous.
class Go2rtcProcessManager final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(Go2rtcProcessManager)
    Q_PROPERTY(bool isRunning READ isRunning NOTIFY isRunningChanged)
    Q_PROPERTY(bool isApiReady READ isApiReady NOTIFY isApiReadyChanged)
    Q_PROPERTY(QString lastError READ lastError NOTIFY lastErrorChanged)

public:
    static constexpr quint16 Port = 1984;
    static constexpr int KeepAliveIntervalMs = 3000;
    // How long a stopped child gets to end after SIGTERM before it is killed, so quitting never hangs.
    static constexpr int TerminationGraceMs = 5000;
    // How long a child of ours may take to open its API before the keep-alive judges it: a
    // slow machine's go2rtc may need several seconds, and killing it then never lets it come up.
    static constexpr int StartupGraceMs = 15000;
    // The pause before relaunching after a child that ended by itself or a failed relaunch:
    // doubled at each failure in a row, up to the maximum; back to the first once the API answered.
    static constexpr int FirstRelaunchDelayMs = 1000;
    static constexpr int MaxRelaunchDelayMs = 30000;

    using StartDone = std::function<void(Result<void, RuntimeError> outcome)>;

    explicit Go2rtcProcessManager(QObject* parent = nullptr);
    // Ends a child that is still running (SIGTERM, at most TerminationGraceMs, then SIGKILL),
    // blocking; call stop() first where waiting on the event loop is possible.
    ~Go2rtcProcessManager() override;

    bool isRunning() const { return m_isRunning; }
    bool isApiReady() const { return m_isApiReady; }
    // Empty when there is none.
    QString lastError() const { return m_lastError; }
    // Changes whenever the supervised server changes: a launch, an adoption, its end or a stop.
    // A health check during which it changed has seen two servers (a restart) and does not count.
    quint64 serverEpoch() const { return m_serverEpoch; }
    // Milliseconds since the server episode last changed.
    qint64 serverEpochAgeMs() const { return m_serverEpochStarted.elapsed(); }
    // When the supervised server was lost without being asked to end, on steadyClockMs(), and the
    // crash loop those losses make: a child that exited by itself, an adopted server whose process
    // went away, a server relaunched for not answering. A restart asked for (start(), stop()) is no
    // loss. A server lost again and again is failing, however well it answers in between.
    ServerLosses serverLosses() const { return m_serverLosses; }
    // Milliseconds on the steady clock (CLOCK_MONOTONIC), the clock of the loss times.
    static qint64 steadyClockMs();

    // Stops whatever runs, then launches go2rtc with the configuration file at `configURL` (a
    // local file URL), or adopts a server of ours that already holds port 1984, and starts the
    // keep-alive. Fails with go2rtcBinaryMissing, go2rtcConfigMissing, or the text of a log file
    // that cannot be opened, of a failed launch, or of a port held by another user (that one is
    // published in lastError too). A start overtaken by another start hands its caller the
    // outcome of that later start; one overtaken by stop() fails with go2rtcOffline. `done` runs
    // once on `context`'s thread unless `context` is destroyed first.
    void start(const QUrl& configURL, QObject* context, StartDone done);

    // Ends the keep-alive, terminates a running child (when `sendSignal`; SIGTERM, then SIGKILL
    // after TerminationGraceMs) and forgets it. `done`, if given, runs once the child has exited.
    void stop(bool sendSignal = true, QObject* context = nullptr, std::function<void()> done = {});

    // Asks `client` whether the API answers, every 150 ms, until it does or `timeout` seconds
    // have passed, and publishes the outcome. Destroying `context` cancels the wait (the time-out
    // is published then, as after a real time-out).
    void waitUntilReady(
        double timeout, const Go2rtcClient& client, QObject* context, std::function<void(bool ready)> done);

signals:
    void isRunningChanged(bool isRunning);
    void isApiReadyChanged(bool isApiReady);
    void lastErrorChanged(const QString& lastError);

private:
    void setRunning(bool value);
    void setApiReady(bool value);
    void setLastError(const QString& text);
    // Whether a server we launched or adopted holds the port; the only writer of Go2rtcServerTrust.
    void setSupervisedServer(bool present);

    void beginStart(const QUrl& configURL);
    void endProcesses(bool sendSignal, std::function<void()> notify);
    void continueStart(quint64 generation, const QUrl& configURL);
    void launch(quint64 generation, const QString& binary, const QUrl& configURL);
    void finishStart(quint64 generation, Result<void, RuntimeError> outcome);
    void startKeepAlive(const QUrl& configURL);
    void keepAlivePass();
    void judgeChild(bool apiAnswers);
    void scheduleRelaunch();
    void onChildFinished(QProcess* child, int exitCode, bool crashed);
    void onEndingChildFinished(QProcess* child);
    void noteServerLost();

    bool m_isRunning = false;
    bool m_isApiReady = false;
    QString m_lastError;
    bool m_serverPresent = false;
    quint64 m_serverEpoch = 0;
    QElapsedTimer m_serverEpochStarted;
    ServerLosses m_serverLosses;

    // The child we launched; null when none was launched or a server was adopted.
    QProcess* m_process = nullptr;
    // Children told to end whose exit we still wait for, and who waits for it.
    QList<QProcess*> m_ending;
    QList<std::function<void()>> m_stopWaiters;

    // Callers of the start under way; a start overtaken by another one hands them on.
    QList<StartDone> m_startWaiters;
    // Whether a server is supervised: set by a successful start, cleared by stop() and by a
    // start from outside until it succeeds. While set, a failed relaunch is retried.
    bool m_supervising = false;
    // The missing executable has been reported in the journal (once until it is found again).
    bool m_reportedMissingBinary = false;
    // The executable of the last start: an adopted server must be running it.
    QString m_binary;
    // The adopted server's process; 0 when none was adopted.
    qint64 m_adoptedPid = 0;
    QElapsedTimer m_launchedAt;
    // Keep-alive passes in a row, after the grace, in which nothing answered on the port.
    int m_missedPasses = 0;
    // Failed launches or early exits in a row, for the pause before the next relaunch.
    int m_failures = 0;
    QTimer m_relaunch;

    QTimer m_keepAlive;
    QUrl m_keepAliveConfig;
    bool m_keepAlivePassRunning = false;
    // Since the keep-alive's own last answer from the API: only answers others got after it
    // serve a pass, so the keep-alive never lives on its own old answer.
    QElapsedTimer m_ownAnswer;
    // Bumped by every stop (and so by every start): answers of work begun before are dropped.
    quint64 m_generation = 0;
};
