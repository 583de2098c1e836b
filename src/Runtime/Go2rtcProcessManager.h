#pragma once

#include <functional>

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUrl>

#include "Common/Result.h"
#include "Runtime/RuntimeError.h"
#include "Services/Go2rtcClient.h"

class QProcess;

// Starts, watches and stops the go2rtc streaming server as a child process, and publishes three
// facts about it for the views: whether a server is running, whether its HTTP API has answered,
// and the last error text. One instance, owned by the runtime hub, on the main thread.
//
// go2rtc's API has one fixed port, 1984. Before launching, the supervisor makes sure the port is
// free: go2rtc servers of this user started from the same executable (left by an earlier run) are
// ended; a server of this user that still holds the port afterwards is adopted instead of
// launching a second one; a listener of any other user is never adopted: the port is reported
// as taken. After a launch or an adoption a keep-alive checks the port every 3 seconds and
// relaunches the server when nothing of ours listens any more. See README.md for the states.
//
// Nothing here blocks the thread it lives on: port probes, the scan for old servers and the wait
// for the port run on the thread pool; launching and stopping the child are asynchronous.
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

    using StartDone = std::function<void(Result<void, RuntimeError> outcome)>;

    explicit Go2rtcProcessManager(QObject* parent = nullptr);
    // Ends a child that is still running (SIGTERM, at most TerminationGraceMs, then SIGKILL),
    // blocking; call stop() first where waiting on the event loop is possible.
    ~Go2rtcProcessManager() override;

    bool isRunning() const { return m_isRunning; }
    bool isApiReady() const { return m_isApiReady; }
    // Empty when there is none.
    QString lastError() const { return m_lastError; }

    // Stops whatever runs, then launches go2rtc with the configuration file at `configURL` (a
    // local file URL), or adopts a server of ours that already holds port 1984, and starts the
    // keep-alive. Fails with go2rtcBinaryMissing, go2rtcConfigMissing, or the text of a log file
    // that cannot be opened, of a failed launch, or of a port held by another user (that one is
    // published in lastError too). A start overtaken by another start or a stop fails with
    // go2rtcOffline. `done` runs once on `context`'s thread unless `context` is destroyed first.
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

    void continueStart(quint64 generation, const QUrl& configURL, const StartDone& done);
    void launch(const QString& binary, const QUrl& configURL, const StartDone& done);
    void startKeepAlive(const QUrl& configURL);
    void keepAlivePass();
    void onChildFinished(QProcess* child);
    void onEndingChildFinished(QProcess* child);

    bool m_isRunning = false;
    bool m_isApiReady = false;
    QString m_lastError;

    // The child we launched; null when none was launched or a server was adopted.
    QProcess* m_process = nullptr;
    // Children told to end whose exit we still wait for, and who waits for it.
    QList<QProcess*> m_ending;
    QList<std::function<void()>> m_stopWaiters;

    QTimer m_keepAlive;
    QUrl m_keepAliveConfig;
    bool m_keepAlivePassRunning = false;
    // Bumped by every stop (and so by every start): answers of work begun before are dropped.
    quint64 m_generation = 0;
};
