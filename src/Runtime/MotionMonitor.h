#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>

#include "Config/CameraConfig.h"
#include "Config/CameraSettings.h"
#include "Data/MediaRepository.h"
#include "Services/Go2rtcClient.h"

class AppNotification;
class EventBus;
class FrameFetchCoordinator;
class PowerAwareStreamingPolicy;
class QThreadPool;

// Detects motion on the enabled cameras by comparing successive still frames. Every 2.5 seconds
// (stretched by the power policy's multiplier, idle while the screen is locked with pause-on-lock
// on) it fetches one frame per enabled camera through the frame-fetch coordinator, shrinks it to
// 32 × 18 luma samples and compares them with the camera's previous samples. A mean absolute
// difference at or above the sensitivity's threshold, outside the camera's 60-second cooldown, is
// a "motion_detected" event; unless alerts are muted it also raises the panel alert and, when the
// desktop shows notifications, a user notification with a full frame fetched for it ("alert_sent").
//
// The loop runs on the monitor's thread as timers and asynchronous requests; the frames arrive
// already reduced to luma samples by the frame-fetch coordinator (which hands over the grid's
// recent frames while the grid runs) and are compared on the coordinator's thread, where a camera
// without motion goes straight on to the next camera's fetch; motion (cooldown, event, alerts) and
// the pass's end come back to the monitor's thread. The event rows are written on a worker thread,
// in order, each stamped with the moment it was decided: a row the database refuses (another
// program holds its write lock past the busy time-out) is tried again, after 1 s and then up to
// EventRetryMaxMs apart, until it is stored, and the rows after it wait for it. The terminal hears
// once that rows wait, and once that they are stored again. As the monitor goes, the rows still
// waiting get one more try each, their waits for another program's lock within EventLastTriesMs in
// all, and the terminal hears once how many motion events could not be stored (their motion row
// given up) and, apart, once how many alerts alone (the motion row stored, the alert's given up).
// Passes never overlap: a loop (re)started while a pass is under way waits for that pass to finish.
class MotionMonitor final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(MotionMonitor)

public:
    static constexpr int pollIntervalMs = 2500;
    static constexpr int lockRecheckMs = 1000;
    static constexpr double cooldown = 60.0;
    static constexpr int sampleWidth = 32;
    static constexpr int sampleHeight = 18;
    static constexpr double FrameTimeout = 2.0;
    // A refused event row is tried again after EventRetryMs, doubling up to EventRetryMaxMs.
    static constexpr int EventRetryMs = 1000;
    static constexpr int EventRetryMaxMs = 30000;
    // As the monitor goes, the rows still waiting get their last tries within this span, together.
    static constexpr int EventLastTriesMs = 1000;

    struct Dependencies
    {
        Go2rtcClient go2rtc;
        MediaRepository media;
        // The application's shared coordinator, so the grid, the health monitor and this monitor
        // share requests for the same camera. Required.
        FrameFetchCoordinator* coordinator = nullptr;
        PowerAwareStreamingPolicy* power = nullptr;
        AppNotification* notifications = nullptr;
        EventBus* bus = nullptr;
        // The runtime camera list (paused cameras have `enabled` cleared) and the camera settings,
        // asked at every pass on the monitor's thread.
        std::function<QList<CameraConfig>()> camerasProvider;
        std::function<CameraSettings()> settingsProvider;
        // Whether alerts are muted at a moment; alertsMutedAt() when not given.
        std::function<bool(const CameraSettings&, const QDateTime& now)> alertsMuted;
        // The current time; tests pass their own clock.
        std::function<QDateTime()> clock;
        // Seconds one frame fetch may take: always 2.0 in the application; an end-to-end test
        // whose stand-in server needs longer per frame raises it.
        double frameTimeout = FrameTimeout;
    };

    explicit MotionMonitor(Dependencies dependencies, QObject* parent = nullptr);
    ~MotionMonitor() override;

    // Asks whether notifications can be shown and (re)starts the loop; baselines are kept.
    void start();
    // Ends the loop and forgets the baselines; cooldowns are kept.
    void stop();
    bool isRunning() const;

    // One detection pass over all cameras; `done` runs when it has finished. The loop calls it.
    void tick(std::function<void()> done = {});

    bool notificationsAllowed() const { return m_notificationsAllowed; }
    // Waits until the event rows decided so far are written (however long the database refuses
    // them).
    void waitForEventRows();

    // width × height luma samples of the image (BT.601 weights, rounded half away from zero), or
    // nothing when it cannot be decoded. Blocking: call it off the event loop's thread.
    static std::optional<QByteArray> downsampleLuma(const QByteArray& jpeg, int width, int height);
    // The mean of |a[i] - b[i]| over 255, between 0 and 1; 0 when a is empty or the lengths differ.
    static double meanAbsoluteDiff(const QByteArray& a, const QByteArray& b);
    // Muted by the Focus filter, or by any enabled schedule with muteAlerts whose window contains
    // `now` in the user's time zone. The schedule's camera list does not matter: a muting schedule
    // silences every camera.
    static bool alertsMutedAt(const CameraSettings& settings, const QDateTime& now);
    // "%.3f" with a point, whatever the locale.
    static QString formatScore(double score);

signals:
    // A pass has finished (for observers and tests).
    void tickFinished();

private:
    struct Pass;
    struct Shared;
    struct EventRows;

    void requestNotificationPermission();
    void runLoopStep(quint64 generation);
    void scheduleLoopStep(quint64 generation, int delayMs);
    static void processCamera(const std::shared_ptr<Pass>& pass, qsizetype index);
    // Runs `step` on the monitor's thread with the monitor, or not at all once it is gone.
    static void onOwner(const std::shared_ptr<Pass>& pass, std::function<void(MotionMonitor*)> step);
    void compare(const std::shared_ptr<Pass>& pass, qsizetype index, const QByteArray& jpeg, const QByteArray& luma,
        double score);
    void forgetBaselines();
    // `event` is the motion's serial: its rows ("motion_detected", "alert_sent") share it.
    void logEvent(quint64 event, const QString& type, const QString& cameraId, const QMap<QString, QString>& payload);

    Dependencies m_deps;
    // Bumped by start() and stop(): a loop step of an older generation ends the loop it belongs to.
    quint64 m_generation = 0;
    bool m_running = false;
    bool m_ticking = false;
    // The generation of a loop step that waits for the pass under way.
    std::optional<quint64> m_stepAfterPass;
    bool m_notificationsAllowed = false;
    // The baselines and serials, shared with the passes' steps on the coordinator's thread.
    std::shared_ptr<Shared> m_shared;
    QHash<QString, QDateTime> m_lastAlertAt;
    quint64 m_eventSerial = 0;
    // One thread: the event rows are written in the order they were decided.
    QThreadPool* m_eventWriter = nullptr;
    // The writer's retry pause, which the destructor cuts short.
    std::shared_ptr<EventRows> m_eventRows;
};
