#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QSet>
#include <QString>

#include "Config/CameraConfig.h"
#include "Data/MediaRepository.h"
#include "Runtime/FfmpegSegmenter.h"
#include "Runtime/OrphanFiles.h"
#include "Runtime/RecordingSegments.h"
#include "Services/Go2rtcClient.h"

class EventBus;
class PowerAwareStreamingPolicy;
class QTimer;

// Keeps one recording loop per wanted camera: an enabled camera (not paused by the Focus filter or a
// privacy schedule) with an RTSP URL, while the continuous-recording switch is on. Each loop runs
// one ffmpeg that reads go2rtc's re-stream once and cuts it into contiguous 60-second segments
// (FfmpegSegmenter); every finished segment gets its name recordings/<camera id>/seg-<UTC stamp>.mp4
// and its row, dated by its media, and recordings older than the retention setting are deleted.
//
// While recording is on, the wanted cameras are looked at again on every reconcile, on every
// change announcement of the event bus, and when the clock reaches the next moment a privacy
// schedule may begin or end (`nextWantedChange`); the screen lock as the power policy announces it.
// So a pause (privacy schedule, Focus filter, switch off, camera removed, screen locked with
// pause-on-lock) ends the camera's ffmpeg at once, without polling: ffmpeg gets SIGTERM, finishes
// the open segment, and the loop stores it before it ends. stop() waits (bounded) for that.
//
// A row that cannot be stored (a busy database) is tried again until it is stored; a file keeps
// its row. At the first reconcile the segment files a killed or quitting program left without a
// row are indexed or, when they do not play, removed (off the event loop), each once nobody
// writes it any more (OrphanFiles).
//
// Destroying the recorder (the program quits) waits for nothing: each ffmpeg is asked to finish
// its open segment and left to its guard; a segment that gets no row before the program ends gets
// it from the next start's orphan scan.
//
// Lives on the main thread; rows are stored on Ostrel's database threads, what an ended run left
// unannounced is probed on its file threads, and the scan of files without a row has a thread of
// its own (OrphanFiles::SettlingScan).
class ContinuousRecorder final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ContinuousRecorder)

public:
    static constexpr int SegmentSeconds = 60;
    static constexpr int LockedRetryMs = 2000;
    static constexpr int ServerDownRetryMs = 5000;
    static constexpr int FailureRetryMs = 3000;
    // How many causes of one failing camera the terminal is not told twice.
    static constexpr int MaxToldCauses = 8;
    // The wanted cameras are looked at this long after a schedule boundary (the schedules count
    // whole minutes), and at least once a minute while a schedule can pause cameras (a clock that
    // jumped, a suspended machine).
    static constexpr int BoundaryMarginMs = 250;
    static constexpr int LongestWakeMs = 60000;
    // How long stop() waits for open segments to be finished and stored before it answers.
    static constexpr int StopWaitMs = 5000;
    // A row that could not be stored is tried again after this, doubling up to StoreRetryMaxMs.
    static constexpr int StoreRetryMs = 1000;
    static constexpr int StoreRetryMaxMs = 30000;

    // The end of a recording error's text when the recordings folder has no room left.
    static inline const QString DiskFullDetail
        = QStringLiteral("o disco das gravações está cheio. Libere espaço ou reduza a retenção em Ajustes → Geral.");
    // "Falha ao gravar segmento: " + DiskFullDetail.
    static QString diskFullText();
    // A recording error as the person reads it, and as causes are told apart: without passwords,
    // without the addresses ffmpeg gives its objects ("[rtsp @ 0x…]") and with the staging file's
    // token and number masked (".seg-*-*.mp4"), one line.
    static QString causeOf(const QString& text);
    // What the desktop notification says of a recording error: the common causes (the recordings
    // folder refuses writing the segment's file, a full disk, a camera that refuses the user or
    // password, a camera stream that ended or cannot be reached) as a sentence that says what to
    // do, in Portuguese; any other cause as causeOf() gives it. ffmpeg's
    // own words go to the terminal only (logCause). `recordingsFolder` is named in the text about
    // writing.
    static QString noticeOf(const QString& text, const QString& recordingsFolder);

    struct Dependencies
    {
        Go2rtcClient go2rtc;
        MediaRepository media;
        FfmpegSegmenter::Options segmenter;
        PowerAwareStreamingPolicy* power = nullptr;
        // The runtime camera list: paused cameras have `enabled` cleared.
        std::function<QList<CameraConfig>()> camerasProvider;
        std::function<QDateTime()> clock;
        // Milliseconds on a clock that no step of `clock` moves and that counts on while the
        // machine is suspended (WallClockSteps; CLOCK_BOOTTIME when none is given): a run's
        // moments follow a step of the wall clock.
        std::function<qint64()> steadyClock = {};
        // The next moment after `now` at which the cameras the provider pauses may change by the
        // clock alone (a privacy schedule beginning or ending); nothing when none can.
        std::function<std::optional<QDateTime>(const QDateTime& now)> nextWantedChange = {};
        // Every change announcement posted here makes the recorder look at the wanted cameras.
        EventBus* bus = nullptr;
        // Always 60 in the application; tests record shorter segments.
        int segmentSeconds = SegmentSeconds;
        // The go2rtc supervisor's server episode (Go2rtcProcessManager::serverEpoch). A run that
        // ends by itself while it changed, or while the server does not answer, ended with the
        // server (a crash, a restart of ours after a camera change): no failure, the loop waits
        // for the server and records again. None: only the server's answer tells.
        std::function<quint64()> serverEpoch = {};
    };

    explicit ContinuousRecorder(Dependencies dependencies, QObject* parent = nullptr);
    // Asks every ffmpeg to finish its open segment and returns at once (see above).
    ~ContinuousRecorder() override;

    // Starts and stops loops to match the wanted cameras and the switch, and purges old
    // recordings; returns at once. The first call also indexes segment files left without a row.
    void reconcile();
    // Stops every loop: each ffmpeg finishes its open segment, which is stored. Returns at once;
    // `done` runs on `context`'s thread once every loop has ended or StopWaitMs has passed.
    void stop(QObject* context = nullptr, std::function<void()> done = {});

    // The program quits: the scan of files without a row stops between two files, and none follows;
    // so does the probing of what ended runs left unannounced (what is not probed is kept).
    void endOrphanScan();

    // The cameras the last reconcile wants recorded.
    QSet<QString> activeCameraIds() const { return m_activeCameraIds; }

    // The last failure of each camera whose recording keeps failing (ffmpeg's or the database's
    // text; a full disk and a segment cut short say so), so the settings can show why a camera
    // has no recordings. Cleared by the next stored segment and when the camera's loop ends.
    QHash<QString, QString> lastRecordingErrors() const { return m_lastErrors; }

signals:
    void activeCameraIdsChanged();
    void lastRecordingErrorsChanged();
    // The indexing of segment files found without a row has ended.
    void orphansIndexed(int indexed, int removed);

private:
    class Loop;

    void apply(bool purge);
    void watch();
    void armWake();
    void powerChanged();
    void setActiveCameraIds(const QSet<QString>& ids);
    void setLastError(const QString& cameraId, const QString& text);
    void logCause(const QString& cameraId, const QString& text);
    void loopEnded(const QString& cameraId, Loop* loop);
    void finishStopWait();
    void purgeInBackground() const;

    Dependencies m_deps;
    QHash<QString, Loop*> m_tasks;
    // Every loop still alive, also those stopped and finishing their last segment.
    QSet<Loop*> m_loops;
    QSet<QString> m_activeCameraIds;
    QHash<QString, QString> m_lastErrors;
    // The causes written to the terminal for each failing camera since it last recorded, oldest
    // first, at most MaxToldCauses.
    QHash<QString, QStringList> m_loggedCauses;
    // Set while recording is on (between a reconcile with the switch on and stop()).
    bool m_watching = false;
    QTimer* m_wake;
    QTimer* m_wakeSoon;
    QTimer* m_stopWait;
    QList<std::function<void()>> m_stopWaiters;
    // The staging names of this recorder's own ffmpeg runs, which the orphan scan (on a worker)
    // leaves alone.
    struct Tokens
    {
        QMutex mutex;
        QSet<QString> tokens;
    };
    std::shared_ptr<Tokens> m_tokens = std::make_shared<Tokens>();
    // Set as the program quits: the probes of ended runs' leftovers (on the file threads) stop.
    std::shared_ptr<std::atomic_bool> m_quitting = std::make_shared<std::atomic_bool>(false);
    QDateTime m_createdAt;
    bool m_orphansScanned = false;
    // What this start's orphan scans kept (they run one at a time, on the scan's own thread).
    std::shared_ptr<RecordingSegments::KeptFiles> m_keptOrphans = std::make_shared<RecordingSegments::KeptFiles>();
    OrphanFiles::SettlingScan* m_orphanScan;
};
