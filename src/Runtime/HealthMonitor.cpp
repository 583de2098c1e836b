#include "HealthMonitor.h"

#include <algorithm>

#include <QDateTime>
#include <QDeadlineTimer>
#include <QThreadPool>

#include "Config/FocusFilterState.h"
#include "Config/PrivacyScheduleEvaluator.h"
#include "Runtime/Go2rtcProcessManager.h"
#include "Services/AppNotification.h"
#include "Services/FrameFetchCoordinator.h"

struct HealthMonitor::Check
{
    // The monitor's generation when the check began (stop() and start() bump it).
    quint64 generation = 0;
    bool notify = true;
    std::function<void()> done;
    // What the previous check published.
    bool previousOnline = false;
    QHash<QString, CameraStatus> previousStatuses;

    // The supervised server's episode when the check began.
    quint64 serverEpoch = 0;
    qint64 serverEpochAgeMs = 0;
    // Until when a server being restarted is asked again.
    QDeadlineTimer answerDeadline;
    bool up = false;
    QList<CameraConfig> cameras;
    // Probes still under way.
    int pending = 0;
    QHash<QString, CameraStatus> statuses;
    // Camera ids in the order they were first checked, for the transitions.
    QStringList order;
    // The health rows of this check (the server's first), written together once it ends.
    QList<std::pair<QString, CameraStatus>> rows;
};

HealthMonitor::HealthMonitor(Dependencies dependencies, QObject* parent)
    : QObject(parent)
    , m_deps(std::move(dependencies))
    , m_writer(new QThreadPool(this))
{
    m_writer->setMaxThreadCount(1);
    // The supervisor's clock, so that its loss times and this clock agree.
    if (!m_deps.clockMs)
        m_deps.clockMs = &Go2rtcProcessManager::steadyClockMs;
    m_loopTimer.setSingleShot(true);
    m_loopTimer.setInterval(CheckIntervalMs);
    // stop() and start() stop the timer and bump the generation, so it only ever fires for the
    // current loop.
    connect(&m_loopTimer, &QTimer::timeout, this, [this] { runLoopStep(m_generation); });
}

HealthMonitor::~HealthMonitor()
{
    m_loopTimer.stop();
    m_writer->waitForDone();
}

void HealthMonitor::start()
{
    requestNotificationPermission();
    // Replaces a loop that ran before.
    const quint64 generation = ++m_generation;
    m_running = true;
    m_loopTimer.stop();
    runLoopStep(generation);
}

void HealthMonitor::stop()
{
    ++m_generation;
    m_running = false;
    m_loopTimer.stop();
}

void HealthMonitor::runLoopStep(quint64 generation)
{
    if (generation != m_generation)
        return;
    check(true, [this, generation] {
        if (generation != m_generation)
            return;
        // The next check starts a whole interval after this one ended.
        m_loopTimer.start();
    });
}

void HealthMonitor::requestNotificationPermission()
{
    if (!m_deps.notifications)
        return;
    m_deps.notifications->requestAuthorization(this, [this](bool granted) { m_notificationsAllowed = granted; });
}

void HealthMonitor::check(bool notify, std::function<void()> done)
{
    auto check = std::make_shared<Check>();
    check->generation = m_generation;
    check->notify = notify;
    check->done = std::move(done);
    check->previousOnline = m_go2rtcOnline;
    check->previousStatuses = m_cameraStatuses;
    check->serverEpoch = m_deps.serverEpoch ? m_deps.serverEpoch() : 0;
    check->serverEpochAgeMs = m_deps.serverEpochAgeMs ? m_deps.serverEpochAgeMs() : RestartSettleMs;
    check->answerDeadline = QDeadlineTimer(ServerAnswerWaitMs);
    askServer(check);
}

void HealthMonitor::askServer(const std::shared_ptr<Check>& check)
{
    m_deps.go2rtc.isUp(this, [this, check](bool up) {
        if (dropped(check))
            return;
        // Between a server's end and its successor's first answer lies a second or so: a
        // restart under way is given a few seconds, unless the server keeps being lost.
        if (!up && restartUnderWay(*check) && !failing() && !check->answerDeadline.hasExpired()) {
            QTimer::singleShot(ServerRetryMs, this, [this, check] {
                if (!dropped(check))
                    askServer(check);
            });
            return;
        }
        check->up = up;
        if (m_deps.camerasProvider)
            check->cameras = m_deps.camerasProvider();
        probeAll(check);
    });
}

bool HealthMonitor::restartUnderWay(const Check& check) const
{
    if (!m_deps.serverEpoch || !m_countedEpoch)
        return false;
    const qint64 age = m_deps.serverEpochAgeMs ? m_deps.serverEpochAgeMs() : RestartSettleMs;
    return m_deps.serverEpoch() != check.serverEpoch || age < RestartSettleMs;
}

qint64 HealthMonitor::failingHoldMs(qint64 gapMs)
{
    return std::clamp(gapMs + gapMs / 2, StableAfterLossMs, LossWindowMs);
}

bool HealthMonitor::failing() const
{
    if (!m_deps.serverLosses)
        return false;
    // A loop at an uneven pace (40 s, then 115 s, and again) is held for its longest gap: held for
    // the last gap alone it would come back during each long one and be announced anew.
    const ServerLosses losses = m_deps.serverLosses();
    const std::optional<qint64> gap = losses.loopLongestGapMs();
    const std::optional<qint64> latest = losses.latestMs();
    if (!gap || !latest)
        return false;
    return m_deps.clockMs() - *latest < failingHoldMs(*gap);
}

bool HealthMonitor::dropped(const std::shared_ptr<Check>& check)
{
    if (check->generation == m_generation)
        return false;
    // Nothing of it is recorded or announced; whoever waits for it is still told it ended.
    if (auto done = std::exchange(check->done, {}))
        done();
    return true;
}

void HealthMonitor::probeAll(const std::shared_ptr<Check>& check)
{
    // Every camera's status is decided in list order; the probes run side by side, each bounded
    // by its own total time-out, so a slow camera delays no other.
    QList<CameraConfig> probed;
    for (const CameraConfig& camera : std::as_const(check->cameras)) {
        if (!camera.enabled) {
            record(check, camera.id, CameraStatus::Disabled);
        } else if (!check->up) {
            // No probes while the server is down: every enabled camera is offline.
            record(check, camera.id, CameraStatus::Offline);
        } else {
            // Offline until its probe says otherwise.
            record(check, camera.id, CameraStatus::Offline);
            probed.append(camera);
        }
    }
    check->pending = int(probed.size());
    if (check->pending == 0) {
        finish(check);
        return;
    }
    for (const CameraConfig& camera : std::as_const(probed)) {
        auto answered = [this, check, id = camera.id](std::optional<QByteArray> jpeg) {
            if (jpeg)
                record(check, id, CameraStatus::Online);
            if (--check->pending == 0)
                finish(check);
        };
        if (m_deps.coordinator)
            m_deps.coordinator->fetch(camera.id, m_deps.go2rtc, m_deps.probeTimeout, this, answered);
        else
            m_deps.go2rtc.fetchFrame(camera.id, m_deps.probeTimeout, this, answered);
    }
}

void HealthMonitor::record(const std::shared_ptr<Check>& check, const QString& cameraId, CameraStatus status)
{
    if (!check->statuses.contains(cameraId))
        check->order.append(cameraId);
    check->statuses.insert(cameraId, status);
}

void HealthMonitor::finish(const std::shared_ptr<Check>& check)
{
    if (dropped(check))
        return;
    if (m_deps.serverEpoch) {
        const quint64 epoch = m_deps.serverEpoch();
        // The first check of the monitor has nothing to compare with, so it always counts.
        const bool first = !m_countedEpoch;
        // Lost again and again of late: the server is failing, also if it answered this time. It
        // and every enabled camera are offline.
        const bool failing = !first && this->failing();
        // A check during which go2rtc was restarted saw two servers: its probes failed because
        // of the restart, not because of the cameras. Nor does one count that began while a
        // restarted server was still reaching its cameras. One such check per restart is set
        // aside: nothing is recorded, published or announced, and the next check decides. A
        // server that does not answer is never set aside.
        const bool restartedDuring = epoch != check->serverEpoch;
        const bool settling
            = !first && *m_countedEpoch != check->serverEpoch && check->serverEpochAgeMs < RestartSettleMs;
        if (check->up && !failing && !m_setAside && (restartedDuring || settling)) {
            m_setAside = true;
            emit checkFinished();
            if (check->done)
                check->done();
            return;
        }
        m_countedEpoch = epoch;
        m_setAside = false;
        if (failing) {
            check->up = false;
            for (const QString& cameraId : std::as_const(check->order)) {
                if (check->statuses.value(cameraId) != CameraStatus::Disabled)
                    check->statuses.insert(cameraId, CameraStatus::Offline);
            }
        } else {
            holdCamerasNotYetServed(*check);
        }
    }
    check->rows.append({ ServerKey, check->up ? CameraStatus::Online : CameraStatus::Offline });
    for (const QString& cameraId : std::as_const(check->order))
        check->rows.append({ cameraId, check->statuses.value(cameraId) });
    writeHealth(check->rows);
    m_hasChecked = true;
    if (m_go2rtcOnline != check->up) {
        m_go2rtcOnline = check->up;
        emit go2rtcOnlineChanged(m_go2rtcOnline);
    }
    // Announced after every check, also when nothing changed: it is the check's heartbeat.
    m_cameraStatuses = check->statuses;
    emit cameraStatusesChanged();
    if (m_deps.statusesPublished)
        m_deps.statusesPublished();

    if (check->notify)
        evaluateTransitions(*check);

    emit checkFinished();
    if (check->done)
        check->done();
}

void HealthMonitor::holdCamerasNotYetServed(Check& check)
{
    const qint64 now = m_deps.clockMs();
    for (const QString& cameraId : std::as_const(check.order)) {
        const CameraStatus status = check.statuses.value(cameraId);
        if (status == CameraStatus::Online) {
            m_served.insert(cameraId, { check.serverEpoch, now });
            continue;
        }
        // A camera online before whose probe fails while the server that served it has been
        // replaced, the new one answers and has not yet served it a frame: it keeps its status
        // until the new server serves it or a minute has passed since its last frame. A server
        // that does not answer serves nobody: then nothing is held.
        if (!check.up || status != CameraStatus::Offline)
            continue;
        const auto served = m_served.constFind(cameraId);
        const auto previous = check.previousStatuses.constFind(cameraId);
        if (previous != check.previousStatuses.cend() && previous.value() == CameraStatus::Online
            && served != m_served.cend() && served->epoch != check.serverEpoch && now - served->atMs < FirstFrameWaitMs)
            check.statuses.insert(cameraId, CameraStatus::Online);
    }
}

void HealthMonitor::evaluateTransitions(const Check& check)
{
    const bool muted = alertsMuted(
        m_deps.schedulesProvider ? m_deps.schedulesProvider() : QList<PrivacySchedule>(), QDateTime::currentDateTime());
    // A notification needs the desktop's consent; the events are logged whatever it said.
    const bool mayNotify = !muted && m_notificationsAllowed;

    if (check.previousOnline && !check.up) {
        if (mayNotify)
            postNotification(QStringLiteral("Ostrel"), QStringLiteral("O streaming das câmeras ficou offline."));
        logEvent(Go2rtcOfflineEvent, std::nullopt);
    } else if (!check.previousOnline && check.up && !check.previousStatuses.isEmpty()) {
        logEvent(Go2rtcOnlineEvent, std::nullopt);
    }

    if (check.previousStatuses.isEmpty())
        return;
    for (const QString& cameraId : check.order) {
        const auto previous = check.previousStatuses.constFind(cameraId);
        if (previous == check.previousStatuses.cend())
            continue;
        const CameraStatus now = check.statuses.value(cameraId);
        if (previous.value() == CameraStatus::Online && now == CameraStatus::Offline) {
            logEvent(CameraOfflineEvent, cameraId);
            if (mayNotify) {
                postNotification(
                    QStringLiteral("Câmera offline"), cameraName(cameraId) + QStringLiteral(" não responde."));
                logEvent(AlertSentEvent, cameraId);
            }
        } else if (previous.value() == CameraStatus::Offline && now == CameraStatus::Online) {
            logEvent(CameraOnlineEvent, cameraId);
        }
    }
}

QString HealthMonitor::cameraName(const QString& cameraId) const
{
    // The current name: the camera may have been renamed, or deleted, since the check began.
    if (m_deps.camerasProvider) {
        const QList<CameraConfig> cameras = m_deps.camerasProvider();
        for (const CameraConfig& camera : cameras) {
            if (camera.id == cameraId)
                return camera.name;
        }
    }
    return cameraId;
}

bool HealthMonitor::alertsMuted(const QList<PrivacySchedule>& schedules, const QDateTime& moment)
{
    if (FocusFilterState::muteAlerts())
        return true;
    return std::any_of(schedules.cbegin(), schedules.cend(), [&](const PrivacySchedule& schedule) {
        return schedule.enabled && schedule.muteAlerts && PrivacyScheduleEvaluator::isActive(schedule, moment);
    });
}

void HealthMonitor::writeHealth(const QList<std::pair<QString, CameraStatus>>& rows)
{
    // A failed write is ignored: the published values still follow the check.
    m_writer->start([media = m_deps.media, rows] { (void)media.setHealth(rows); });
}

void HealthMonitor::logEvent(const QString& type, const std::optional<QString>& cameraId)
{
    m_writer->start([media = m_deps.media, type, cameraId] { (void)media.logEvent(type, cameraId); });
}

void HealthMonitor::postNotification(const QString& title, const QString& body)
{
    if (m_deps.notifications)
        m_deps.notifications->post(title, body);
}

void HealthMonitor::waitForWrites()
{
    m_writer->waitForDone();
}
