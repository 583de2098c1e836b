#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

#include "Config/CameraConfig.h"
#include "Config/PrivacySchedule.h"
#include "Data/CameraHealthRecord.h"
#include "Data/CameraStatus.h"
#include "Data/MediaRepository.h"
#include "Runtime/ServerLosses.h"
#include "Services/Go2rtcClient.h"

class AppNotification;
class FrameFetchCoordinator;
class QThreadPool;

// Checks every 20 seconds whether the local go2rtc server answers and whether each camera gives
// a frame. Publishes the outcome (go2rtcOnline, cameraStatuses), keeps one camera_health row per
// camera and one for the server ("__go2rtc__"), logs the transitions between two checks as
// events, and tells the user when the server or a camera goes offline unless alerts are muted
// (Focus filter, or an active privacy schedule that mutes alerts).
//
// The transitions are always logged; only the notifications (and their "alert_sent" rows)
// depend on the desktop being able to show them. Nothing is remembered across restarts, so the
// first check after start logs nothing.
//
// Lives on the main thread. A check is a server check, then one frame probe per enabled camera,
// all side by side, each bounded by its total time-out, so a slow camera holds up no other and a
// check lasts at most about one probe time-out after the server check. Its health rows are
// written together, in one transaction, and its events after them, in order on a worker thread
// of the monitor's own. Checks follow each other 20 seconds after the previous one ended.
//
// Restarts of go2rtc (the supervisor's server episode changes):
// - A server that does not answer counts, always: it and every enabled camera are offline at that
//   check, with their events and notifications, however often it is being relaunched. While a
//   restart is under way (the episode changed during the question, or less than RestartSettleMs
//   ago) and it could still be one ordinary restart, the question is asked again for up to
//   ServerAnswerWaitMs, so that the second or so between a server's end and its successor's first
//   answer is not taken for an outage.
// - A server lost (Go2rtcProcessManager::serverLosses: it ended, or was relaunched, without
//   being asked to) within LossWindowMs of its previous loss is failing, until its last loss lies
//   failingHoldMs(the longest gap between consecutive losses of the loop, kept for as long as the
//   loop lasts) back: one and a half times that gap, at least StableAfterLossMs and at most
//   LossWindowMs. While failing, every
//   check counts it and every enabled camera offline, also when it happens to answer at that
//   moment. The verdict depends only on when the losses happened, never on when the checks come,
//   so a server that keeps dying at any pace up to LossWindowMs, even or uneven, stays reported
//   for as long as it does and is announced once; one put right is back at the first check after
//   the hold, two and a half minutes after its last loss at the slowest. Only a loop that slows
//   down can read online once: after short gaps nothing tells that the next one will be long.
// - Otherwise one check per restart is set aside: one during which the server changed, or that
//   began while a restarted server was still settling. It is not recorded, published or
//   announced, and the next check decides; that one counts whatever happened since.
// - After a restart, a camera that was online stays so while the new server answers and has not
//   yet served it a frame, for at most FirstFrameWaitMs after the last frame it was served: a
//   camera the new server has not reached yet (a busy machine) is not offline.
//
// stop() ends the check under way too: from then on nothing is recorded, published or announced,
// so a program that quits tells nobody its server went away.
class HealthMonitor final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(HealthMonitor)
    Q_PROPERTY(bool go2rtcOnline READ go2rtcOnline NOTIFY go2rtcOnlineChanged)
    Q_PROPERTY(CameraStatusMap cameraStatuses READ cameraStatuses NOTIFY cameraStatusesChanged)

public:
    using CameraStatusMap = QHash<QString, CameraStatus>;

    static constexpr int CheckIntervalMs = 20000;
    static constexpr double ProbeTimeout = 3.0;
    // A freshly (re)started go2rtc needs a few seconds to reach its cameras: a check that begins
    // this soon after a restart does not count either.
    static constexpr qint64 RestartSettleMs = 8000;
    // How long a check keeps asking a server that is being restarted before it counts as not
    // answering, and the pause between the questions.
    static constexpr qint64 ServerAnswerWaitMs = 5000;
    static constexpr int ServerRetryMs = 250;
    // How long after its last served frame a camera that was online may go without a frame of a
    // restarted (and answering) server before it counts as offline.
    static constexpr qint64 FirstFrameWaitMs = 60000;
    // A loss within this window of the previous one makes the server failing; it is back once its
    // last loss lies failingHoldMs(gap) behind (and it answers), never less than StableAfterLossMs.
    static constexpr qint64 LossWindowMs = ServerLosses::LoopWindowMs;
    static constexpr qint64 StableAfterLossMs = 45000;
    // How long a server lost twice `gapMs` apart stays failing after its last loss.
    static qint64 failingHoldMs(qint64 gapMs);
    static inline const QString ServerKey = CameraHealthRecord::HealthServerKey;

    static inline const QString Go2rtcOfflineEvent = QStringLiteral("go2rtc_offline");
    static inline const QString Go2rtcOnlineEvent = QStringLiteral("go2rtc_online");
    static inline const QString CameraOfflineEvent = QStringLiteral("camera_offline");
    static inline const QString CameraOnlineEvent = QStringLiteral("camera_online");
    static inline const QString AlertSentEvent = QStringLiteral("alert_sent");

    struct Dependencies
    {
        Go2rtcClient go2rtc;
        MediaRepository media;
        // Merges the probes with the grid's and the motion monitor's requests for the same camera.
        FrameFetchCoordinator* coordinator = nullptr;
        // Without one, nothing is ever notified (the events are still logged).
        AppNotification* notifications = nullptr;
        // The runtime camera list (paused cameras have `enabled` cleared); called on the main thread.
        std::function<QList<CameraConfig>()> camerasProvider;
        // The camera document's privacy schedules, for the alert mute.
        std::function<QList<PrivacySchedule>()> schedulesProvider;
        // Called right after each check has published its values (the widget payload follows them).
        std::function<void()> statusesPublished;
        // The go2rtc supervisor's server episode (Go2rtcProcessManager::serverEpoch); a check
        // during which it changed does not count. None: every check counts.
        std::function<quint64()> serverEpoch;
        // Milliseconds since that episode began (Go2rtcProcessManager::serverEpochAgeMs).
        std::function<qint64()> serverEpochAgeMs;
        // When the server was lost without being asked to end, on the clockMs clock, and the loop
        // those losses make (Go2rtcProcessManager::serverLosses). None: never.
        std::function<ServerLosses()> serverLosses;
        // Milliseconds on a steady clock, for the wait for a restarted server's first frame and
        // the age of its losses. None: Go2rtcProcessManager::steadyClockMs, the losses' clock.
        std::function<qint64()> clockMs;
        // Seconds one frame probe may take in all: always 3.0 in the application; a test whose stand-in
        // server needs longer per frame raises it.
        double probeTimeout = ProbeTimeout;
    };

    explicit HealthMonitor(Dependencies dependencies, QObject* parent = nullptr);
    ~HealthMonitor() override;

    bool go2rtcOnline() const { return m_go2rtcOnline; }
    CameraStatusMap cameraStatuses() const { return m_cameraStatuses; }
    bool notificationsAllowed() const { return m_notificationsAllowed; }
    // Whether a check has published its values yet: until then go2rtcOnline says nothing.
    bool hasChecked() const { return m_hasChecked; }

    // Asks whether notifications can be shown and (re)starts the loop; the first check runs at once.
    void start();
    // Ends the loop and drops a check under way: it records, publishes and announces nothing.
    void stop();
    bool isRunning() const { return m_running; }

    // One full check. With `notify` false it publishes and records statuses but evaluates no
    // transition (no events, no notifications). `done` runs when it has finished, or has been
    // dropped by stop() or start().
    void check(bool notify, std::function<void()> done = {});

    // Blocks until the rows decided so far are written.
    void waitForWrites();

    // Whether alerts are muted now: the Focus flag, or an enabled schedule with muteAlerts whose
    // window contains the moment (its camera list does not matter).
    static bool alertsMuted(const QList<PrivacySchedule>& schedules, const QDateTime& moment);

signals:
    void go2rtcOnlineChanged(bool online);
    // After every check, changed or not: the grid refreshes its tiles on it.
    void cameraStatusesChanged();
    void checkFinished();

private:
    struct Check;

    void requestNotificationPermission();
    void runLoopStep(quint64 generation);
    void askServer(const std::shared_ptr<Check>& check);
    bool restartUnderWay(const Check& check) const;
    // Whether the server is lost too often to count as online (see the class comment).
    bool failing() const;
    // A check begun before the last stop() or start(): it goes no further.
    bool dropped(const std::shared_ptr<Check>& check);
    void probeAll(const std::shared_ptr<Check>& check);
    void record(const std::shared_ptr<Check>& check, const QString& cameraId, CameraStatus status);
    void finish(const std::shared_ptr<Check>& check);
    void holdCamerasNotYetServed(Check& check);
    void evaluateTransitions(const Check& check);
    void writeHealth(const QList<std::pair<QString, CameraStatus>>& rows);
    void logEvent(const QString& type, const std::optional<QString>& cameraId);
    void postNotification(const QString& title, const QString& body);
    QString cameraName(const QString& cameraId) const;

    Dependencies m_deps;
    bool m_go2rtcOnline = false;
    QHash<QString, CameraStatus> m_cameraStatuses;
    bool m_notificationsAllowed = false;
    bool m_hasChecked = false;
    bool m_running = false;
    // Bumped by start() and stop(): a loop step or a check of an older generation does not go on.
    quint64 m_generation = 0;
    QTimer m_loopTimer;
    // The server episode at the end of the last check that counted; none before the first.
    std::optional<quint64> m_countedEpoch;
    // A check has been set aside since the last one that counted: the next one counts.
    bool m_setAside = false;
    struct Served
    {
        // The server episode in which the camera last gave a frame, and when (clockMs).
        quint64 epoch = 0;
        qint64 atMs = 0;
    };
    QHash<QString, Served> m_served;
    // One thread: rows are written in the order they were decided.
    QThreadPool* m_writer = nullptr;
};
