#include "MotionMonitor.h"

#include <algorithm>
#include <cmath>

#include <QDeadlineTimer>
#include <QMutex>
#include <QPointer>
#include <QSet>
#include <QThread>
#include <QThreadPool>
#include <QTimer>
#include <QWaitCondition>

#include "Common/EventBus.h"
#include "Config/FocusFilterState.h"
#include "Config/MotionSensitivity.h"
#include "Config/PrivacyScheduleEvaluator.h"
#include "Data/DatabaseConnection.h"
#include "Services/AppNotification.h"
#include "Services/FrameDecoder.h"
#include "Services/FrameFetchCoordinator.h"
#include "Services/PowerAwareStreamingPolicy.h"

namespace {
const QString MotionDetected = QStringLiteral("motion_detected");
const QString AlertSent = QStringLiteral("alert_sent");
}

// The baselines, shared with the thread the frames arrive on: the comparison runs there, so a
// pass wakes the monitor's thread only for motion and for its end.
struct MotionMonitor::Shared
{
    QMutex mutex;
    // Cleared by the monitor's destructor: a pass under way then ends where it is.
    MotionMonitor* owner = nullptr;
    QHash<QString, QByteArray> previousLuma;
    // The serial of the last frame compared per camera: a frame is never compared twice.
    QHash<QString, quint64> lastSerial;
};

// The event writer's state between its tries, shared with the worker thread.
struct MotionMonitor::EventRows
{
    QMutex mutex;
    QWaitCondition wake;
    // The monitor is going: each row still waiting is tried once more, then given up.
    bool closing = false;
    // The terminal has been told that rows wait for the database.
    bool waiting = false;
    // The motion events (by serial) whose motion row was given up as the monitor went, those whose
    // alert row alone was (their motion row is stored), and why the last of each was refused.
    QSet<quint64> lostEvents;
    QString lostReason;
    QSet<quint64> lostAlerts;
    QString lostAlertReason;
    // Every try of the writer waits for another program's lock only until here: set as the monitor
    // goes, it cuts short the try under way as well as the last tries of the rows still waiting.
    DatabaseConnection::WaitCutoff cutoff;
};

// What one pass works from: the settings and camera list read at its start, and what its
// fetches need, copied so that no step off the monitor's thread reads the monitor itself.
struct MotionMonitor::Pass
{
    CameraSettings settings;
    double threshold = 0.0;
    QString sensitivity;
    QList<CameraConfig> cameras;
    std::function<void()> finish;
    std::shared_ptr<Shared> shared;
    FrameFetchCoordinator* coordinator = nullptr;
    Go2rtcClient go2rtc;
    double frameTimeout = 0.0;
};

MotionMonitor::MotionMonitor(Dependencies dependencies, QObject* parent)
    : QObject(parent)
    , m_deps(std::move(dependencies))
    , m_shared(std::make_shared<Shared>())
    , m_eventWriter(new QThreadPool(this))
    , m_eventRows(std::make_shared<EventRows>())
{
    m_shared->owner = this;
    m_eventWriter->setMaxThreadCount(1);
    if (!m_deps.clock)
        m_deps.clock = [] { return QDateTime::currentDateTimeUtc(); };
    if (!m_deps.alertsMuted)
        m_deps.alertsMuted = &MotionMonitor::alertsMutedAt;
}

MotionMonitor::~MotionMonitor()
{
    {
        QMutexLocker lock(&m_shared->mutex);
        m_shared->owner = nullptr;
    }
    // Rows already decided are still tried, once more each, all within one short span: a database
    // that stays locked does not hold up the quit. What could not be stored is said once.
    {
        QMutexLocker lock(&m_eventRows->mutex);
        m_eventRows->closing = true;
        m_eventRows->cutoff.cutAt(QDeadlineTimer(EventLastTriesMs));
        m_eventRows->wake.wakeAll();
    }
    waitForEventRows();
    // Counted as the person saw them: a motion and the alert sent for it are one event, lost when
    // its motion row is. An alert row given up alone loses only the note that the alert was sent.
    const QSet<quint64>& lost = m_eventRows->lostEvents;
    if (!lost.isEmpty())
        qWarning("Motion events not stored: %lld motion event%s given up as motion detection ended (%s).",
            qlonglong(lost.size()), lost.size() == 1 ? "" : "s", qUtf8Printable(m_eventRows->lostReason));
    qsizetype alertsAlone = 0;
    for (const quint64 event : std::as_const(m_eventRows->lostAlerts))
        alertsAlone += lost.contains(event) ? 0 : 1;
    if (alertsAlone > 0)
        qWarning("Motion alerts not stored: %lld alert%s given up as motion detection ended (%s); %s stored.",
            qlonglong(alertsAlone), alertsAlone == 1 ? "" : "s", qUtf8Printable(m_eventRows->lostAlertReason),
            alertsAlone == 1 ? "its motion event is" : "their motion events are");
}

void MotionMonitor::waitForEventRows()
{
    m_eventWriter->waitForDone();
}

void MotionMonitor::start()
{
    requestNotificationPermission();
    const quint64 generation = ++m_generation;
    m_running = true;
    scheduleLoopStep(generation, 0);
}

void MotionMonitor::stop()
{
    ++m_generation;
    m_running = false;
    forgetBaselines();
}

void MotionMonitor::forgetBaselines()
{
    QMutexLocker lock(&m_shared->mutex);
    m_shared->previousLuma.clear();
}

bool MotionMonitor::isRunning() const
{
    return m_running;
}

void MotionMonitor::requestNotificationPermission()
{
    if (!m_deps.notifications)
        return;
    // Until the answer arrives the old value stays.
    m_deps.notifications->requestAuthorization(this, [this](bool granted) { m_notificationsAllowed = granted; });
}

void MotionMonitor::scheduleLoopStep(quint64 generation, int delayMs)
{
    QTimer::singleShot(delayMs, this, [this, generation] { runLoopStep(generation); });
}

void MotionMonitor::runLoopStep(quint64 generation)
{
    // A newer start() or a stop() ended this loop.
    if (generation != m_generation)
        return;
    if (m_ticking) {
        m_stepAfterPass = generation;
        return;
    }
    if (m_deps.power && m_deps.power->shouldPauseForLock()) {
        scheduleLoopStep(generation, lockRecheckMs);
        return;
    }
    tick([this, generation] {
        if (generation != m_generation)
            return;
        const int multiplier = m_deps.power ? m_deps.power->periodMultiplier() : 1;
        scheduleLoopStep(generation, pollIntervalMs * multiplier);
    });
}

void MotionMonitor::tick(std::function<void()> done)
{
    m_ticking = true;
    auto finish = [this, done = std::move(done)] {
        m_ticking = false;
        if (const auto waiting = std::exchange(m_stepAfterPass, std::nullopt))
            scheduleLoopStep(*waiting, 0);
        emit tickFinished();
        if (done)
            done();
    };
    const CameraSettings settings = m_deps.settingsProvider ? m_deps.settingsProvider() : CameraSettings::defaults();
    if (!settings.motionEnabled) {
        // Switched on again later, every camera starts from a fresh baseline.
        forgetBaselines();
        finish();
        return;
    }
    m_deps.go2rtc.isUp(this, [this, settings, finish = std::move(finish)](bool up) {
        if (!up) {
            finish();
            return;
        }
        auto pass = std::make_shared<Pass>();
        pass->settings = settings;
        // The sensitivity read at the start is the one used and reported for the whole pass.
        pass->threshold = MotionSensitivities::threshold(settings.motionSensitivity);
        pass->sensitivity = MotionSensitivities::text(settings.motionSensitivity);
        pass->cameras = m_deps.camerasProvider ? m_deps.camerasProvider() : QList<CameraConfig>();
        pass->finish = finish;
        pass->shared = m_shared;
        pass->coordinator = m_deps.coordinator;
        pass->go2rtc = m_deps.go2rtc;
        pass->frameTimeout = m_deps.frameTimeout;
        processCamera(pass, 0);
    });
}

// One camera at a time: its frame, reduction and comparison finish before the next fetch starts.
// Runs on the monitor's thread or on the coordinator's, where the frames arrive: a camera without
// motion goes on to the next camera there, without a round trip through the monitor's thread.
void MotionMonitor::processCamera(const std::shared_ptr<Pass>& pass, qsizetype index)
{
    while (index < pass->cameras.size() && !pass->cameras.at(index).enabled)
        ++index;
    if (index >= pass->cameras.size() || !pass->coordinator) {
        onOwner(pass, [pass](MotionMonitor*) { pass->finish(); });
        return;
    }
    const QString cameraId = pass->cameras.at(index).id;
    FrameFetchCoordinator::Request request;
    request.timeout = pass->frameTimeout;
    request.luma = true;
    // A frame the grid fetched since this camera's last pass serves as well as a new one: while
    // the panel is open, motion mostly works from the grid's frames and asks go2rtc for none.
    request.reuseWithinMs = pollIntervalMs;
    {
        QMutexLocker lock(&pass->shared->mutex);
        request.after = pass->shared->lastSerial.value(cameraId, 0);
    }
    // The frame arrives decoded to luma samples on the coordinator's thread; only the samples and
    // the bytes come here. Asked for alone, it is a small frame (FrameFetchCoordinator::SmallFrameWidth
    // pixels across); a grid frame taken instead is full size. A notification fetches a full frame
    // of its own (compare()).
    pass->coordinator->fetchFrame(cameraId, pass->go2rtc, request, pass->coordinator,
        [pass, index, cameraId](std::optional<FrameFetchCoordinator::Frame> frame) {
            // No frame, or one that does not decode: the baseline is kept.
            if (!frame || frame->luma.isEmpty()) {
                processCamera(pass, index + 1);
                return;
            }
            std::optional<double> score;
            {
                QMutexLocker lock(&pass->shared->mutex);
                if (!pass->shared->owner)
                    return; // the monitor is gone: so is its pass
                pass->shared->lastSerial.insert(cameraId, frame->serial);
                // A camera's first usable frame is only its baseline.
                const auto baseline = pass->shared->previousLuma.constFind(cameraId);
                if (baseline != pass->shared->previousLuma.cend())
                    score = meanAbsoluteDiff(*baseline, frame->luma);
                // Equality counts as motion.
                if (!score || *score < pass->threshold)
                    pass->shared->previousLuma.insert(cameraId, frame->luma);
            }
            if (!score || *score < pass->threshold) {
                processCamera(pass, index + 1);
                return;
            }
            onOwner(pass, [pass, index, jpeg = frame->jpeg, luma = frame->luma, score = *score](MotionMonitor* owner) {
                owner->compare(pass, index, jpeg, luma, score);
            });
        });
}

void MotionMonitor::onOwner(const std::shared_ptr<Pass>& pass, std::function<void(MotionMonitor*)> step)
{
    MotionMonitor* owner = nullptr;
    {
        QMutexLocker lock(&pass->shared->mutex);
        owner = pass->shared->owner;
        if (!owner)
            return;
        if (owner->thread() != QThread::currentThread()) {
            // Posted while the monitor certainly exists; dropped by Qt should it go first.
            QMetaObject::invokeMethod(
                owner, [owner, step = std::move(step)] { step(owner); }, Qt::QueuedConnection);
            return;
        }
    }
    // On the monitor's own thread, which alone destroys it.
    step(owner);
}

// A score at or above the threshold: the cooldown, the event and the alerts, on the monitor's
// thread.
void MotionMonitor::compare(
    const std::shared_ptr<Pass>& pass, qsizetype index, const QByteArray& jpeg, const QByteArray& luma, double score)
{
    const CameraConfig camera = pass->cameras.at(index);
    auto next = [pass, index, cameraId = camera.id, luma] {
        {
            QMutexLocker lock(&pass->shared->mutex);
            pass->shared->previousLuma.insert(cameraId, luma);
        }
        processCamera(pass, index + 1);
    };

    const QDateTime now = m_deps.clock();
    const auto last = m_lastAlertAt.constFind(camera.id);
    if (last != m_lastAlertAt.cend() && last->msecsTo(now) < qint64(cooldown * 1000)) {
        next();
        return;
    }
    // The cooldown runs from the last motion event, muted or not.
    m_lastAlertAt.insert(camera.id, now);
    const quint64 event = ++m_eventSerial;
    logEvent(event, MotionDetected, camera.id,
        { { QStringLiteral("score"), formatScore(score) }, { QStringLiteral("sensitivity"), pass->sensitivity } });

    const bool muted = m_deps.alertsMuted(pass->settings, now);
    if (!muted) {
        if (m_deps.bus) {
            QPointer<MotionMonitor> guard(this);
            AppNotification::postTransientNotchAlert(*m_deps.bus, QStringLiteral("Movimento"), camera.name, camera.id);
            if (!guard)
                return;
        }
        if (m_notificationsAllowed && m_deps.notifications && m_deps.coordinator) {
            // The frame that showed the motion is mostly the small one asked for the samples alone:
            // the notification gets a full frame, fetched now (the pass waits for it). Without
            // one, the small frame is still better than no picture.
            m_deps.coordinator->fetch(camera.id, m_deps.go2rtc, m_deps.frameTimeout, this,
                [this, event, camera, jpeg, next](std::optional<QByteArray> full) {
                    m_deps.notifications->postMotion(camera.id, camera.name, full ? *full : jpeg);
                    logEvent(event, AlertSent, camera.id, {});
                    next();
                });
            return;
        }
    }
    next();
}

void MotionMonitor::logEvent(
    quint64 event, const QString& type, const QString& cameraId, const QMap<QString, QString>& payload)
{
    // Stamped now: a row that waits for a busy database keeps the moment of its event. Detection
    // and alerts go on meanwhile; the rows after it wait, so they stay in order.
    m_eventWriter->start(
        [media = m_deps.media, rows = m_eventRows, event, type, cameraId, payload,
            at = QDateTime::currentDateTimeUtc()] {
            const DatabaseConnection::WaitLimit limit(rows->cutoff);
            int pauseMs = EventRetryMs;
            for (;;) {
                const Result<void> logged = media.logEvent(type, cameraId, payload, at);
                QMutexLocker lock(&rows->mutex);
                if (logged) {
                    if (std::exchange(rows->waiting, false))
                        qInfo("Motion events are stored again.");
                    return;
                }
                if (rows->closing) {
                    if (type == AlertSent) {
                        rows->lostAlerts.insert(event);
                        rows->lostAlertReason = logged.errorText();
                    } else {
                        rows->lostEvents.insert(event);
                        rows->lostReason = logged.errorText();
                    }
                    return;
                }
                if (!std::exchange(rows->waiting, true))
                    qWarning("Motion events cannot be stored yet (%s); trying again until they are.",
                        qUtf8Printable(logged.errorText()));
                rows->wake.wait(&rows->mutex, QDeadlineTimer(pauseMs));
                pauseMs = std::min(pauseMs * 2, EventRetryMaxMs);
            }
        });
}

std::optional<QByteArray> MotionMonitor::downsampleLuma(const QByteArray& jpeg, int width, int height)
{
    return FrameDecoder::lumaFromJpeg(jpeg, width, height);
}

double MotionMonitor::meanAbsoluteDiff(const QByteArray& a, const QByteArray& b)
{
    if (a.isEmpty() || a.size() != b.size())
        return 0.0;
    double sum = 0.0;
    const auto* left = reinterpret_cast<const uchar*>(a.constData());
    const auto* right = reinterpret_cast<const uchar*>(b.constData());
    for (qsizetype i = 0; i < a.size(); ++i)
        sum += std::fabs(double(left[i]) - double(right[i]));
    return sum / double(a.size()) / 255.0;
}

bool MotionMonitor::alertsMutedAt(const CameraSettings& settings, const QDateTime& now)
{
    if (FocusFilterState::muteAlerts())
        return true;
    return std::any_of(
        settings.privacySchedules.cbegin(), settings.privacySchedules.cend(), [&now](const PrivacySchedule& schedule) {
            return schedule.enabled && schedule.muteAlerts && PrivacyScheduleEvaluator::isActive(schedule, now);
        });
}

QString MotionMonitor::formatScore(double score)
{
    // QString::number always writes the C locale's point.
    return QString::number(score, 'f', 3);
}
