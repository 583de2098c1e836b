#pragma once

#include <functional>
#include <memory>

#include <QDateTime>
#include <QHash>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QTimer>

#include "Common/Result.h"
#include "Data/ClipRecord.h"
#include "Data/MediaRepository.h"
#include "Runtime/FfmpegClipRecorder.h"
#include "Runtime/OrphanFiles.h"
#include "Runtime/RuntimeError.h"
#include "Services/Go2rtcClient.h"

// Takes an on-demand MP4 clip of a camera: ffmpeg copies 5 to 30 seconds of go2rtc's re-stream
// into a new file under clips/<camera id>/, which is then indexed, logged as "clip_taken", and
// snapshots and clips older than 30 days are trimmed. A clip's row is dated by when its recording
// began (the moment its file was named, just before ffmpeg started), as its file name is; never by
// when ffmpeg finished it or its row was stored.
//
// Lives on a thread with an event loop (the UI thread); ffmpeg is waited for without blocking
// it and the database work runs on Ostrel's database threads. Captures may overlap, also for one camera:
// each has its own ffmpeg and its own file.
//
// No clip file is left without its row: quitting ends the captures under way early (ffmpeg closes
// each file, which keeps what it recorded) and waits, bounded, for their rows; a clip file that a
// killed program left without a row is indexed at the next start when it plays (indexOrphans),
// also one that ffmpeg of the killed program was still finishing then (looked at again later).
class ClipService final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ClipService)

public:
    using Done = std::function<void(Result<ClipRecord, RuntimeError> outcome)>;

    static inline const QString TakenEvent = QStringLiteral("clip_taken");

    explicit ClipService(Go2rtcClient go2rtc, MediaRepository media = MediaRepository(),
        FfmpegClipRecorder recorder = FfmpegClipRecorder(), QObject* parent = nullptr);

    // Records `durationSeconds` clamped to 5...30. Fails with go2rtcOffline when the server does
    // not answer (no ffmpeg is started), the recorder's error (e.g. captureFailed "Falha ao
    // gravar o clipe…"; also for an id that is no valid camera id), or the file-system or
    // database error. `done` runs once on `context`'s thread, or not at all when `context` is
    // destroyed first (the capture itself still completes).
    void capture(const QString& cameraId, int durationSeconds, QObject* context, Done done);

    // How long finishCaptures() waits for the captures under way to be stored.
    static constexpr int FinishWaitMs = 5000;
    // The program is quitting: every capture under way ends now and is stored with what it
    // recorded, no new one starts ("O Ostrel está encerrando.") and the orphan scan stops. `done`
    // runs on `context`'s thread once each is stored or failed, or after FinishWaitMs.
    void finishCaptures(QObject* context, std::function<void()> done);
    // Captures started and not yet stored or failed.
    int capturesUnderWay() const { return int(m_captures.size()); }

    using OrphanScan = OrphanFiles::Counts;
    // Every clips/<id>/*.mp4 without a row that is not one of the running program's captures
    // (`own`, paths relative to the application-support folder, taken before the rows are read)
    // and that nobody writes any more (OrphanFiles::Writers, as of `now`): indexed (row and
    // "clip_taken" event, dated by its last change, as long as its media) when it is a whole MP4,
    // removed when it is not (an empty reserved name, a file cut short), kept when it could not be
    // read (counted in `kept`). A camera whose rows cannot be read is left alone. Blocking: file and
    // database work.
    // Stops between two files once `stopping` is set.
    static OrphanScan indexOrphans(const MediaRepository& media, const QSet<QString>& own, const QDateTime& now,
        const std::atomic_bool* stopping = nullptr);

    // indexOrphans() on the scan's own thread, this service's captures left alone; while files are left
    // for later, again once they may have settled (OrphanFiles::SettlingScan). orphansIndexed()
    // follows each scan.
    void indexOrphansInBackground();

signals:
    void orphansIndexed(int indexed, int removed);

private:
    struct Capture
    {
        QPointer<QProcess> ffmpeg;
        bool endedEarly = false;
        QString relativePath;
    };

    // The files of the captures under way, until each has its row or is gone: read by the orphan
    // scan on its worker thread.
    struct OwnFiles
    {
        QMutex mutex;
        QSet<QString> paths;
            void insert(const QString& path)
        {
            QMutexLocker lock(&mutex);
            paths.insert(path);
        }
        void remove(const QString& path)
        {
            QMutexLocker lock(&mutex);
            paths.remove(path);
        }
        QSet<QString> snapshot()
        {
            QMutexLocker lock(&mutex);
            return paths;
        }
    };

    void captureEnded(quint64 id);
    void releaseFinishWaiters();

    Go2rtcClient m_go2rtc;
    MediaRepository m_media;
    FfmpegClipRecorder m_recorder;
    QHash<quint64, Capture> m_captures;
    quint64 m_lastCapture = 0;
    bool m_finishing = false;
    QList<std::function<void()>> m_finishWaiters;
    QTimer m_finishWait;
    std::shared_ptr<OwnFiles> m_ownFiles = std::make_shared<OwnFiles>();
    OrphanFiles::SettlingScan* m_orphanScan;
    // The terminal heard of clips kept without a row (once per start).
    bool m_toldKeptClips = false;
};
