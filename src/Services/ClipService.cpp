#include "ClipService.h"

#include <cmath>
#include <utility>
#include <limits>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSet>

#include "Common/WorkerThreads.h"
#include "Config/CameraIdValidator.h"
#include "Config/OstrelPaths.h"
#include "Data/MediaFiles.h"
#include "Data/Mp4File.h"
#include "Runtime/FfmpegProcess.h"
#include "Services/CaptureRetention.h"
#include "Services/ContextCallback.h"

namespace {

using Outcome = Result<ClipRecord, RuntimeError>;

// The row and its "clip_taken" event: blocking database work. A failure leaves the file, and the
// row when only the event failed.
Result<ClipRecord> insertAndLog(const MediaRepository& media, const QString& cameraId, const QString& relativePath,
    int seconds, const QDateTime& createdAt)
{
    ClipRecord record;
    record.cameraId = cameraId;
    record.path = relativePath;
    record.durationSeconds = seconds;
    record.createdAt = createdAt;
    auto inserted = media.insertClip(record);
    if (!inserted)
        return inserted;
    auto logged = media.logEvent(ClipService::TakenEvent, cameraId,
        { { QStringLiteral("clip_id"), QString::number(*inserted->id) },
            { QStringLiteral("duration_seconds"), QString::number(seconds) } });
    if (!logged)
        return Error(logged.errorText());
    return inserted;
}

// Indexes a recorded clip, logs it and trims the library. A clip is dated by when its recording
// began (`started`: the moment it was named, which its name carries), not by when ffmpeg finished it.
Outcome store(const MediaRepository& media, const QString& cameraId, const QString& relativePath, int seconds,
    const QDateTime& started)
{
    auto stored = insertAndLog(media, cameraId, relativePath, seconds, started);
    if (!stored)
        return RuntimeError::other(stored.errorText());
    CaptureRetention::purgeAfterCapture(media);
    return stored.value();
}

// At least 1; a length beyond what a row keeps (never one of ours) is held at the largest.
int wholeSeconds(double seconds)
{
    if (!(seconds < double(std::numeric_limits<int>::max())))
        return std::numeric_limits<int>::max();
    return int(std::max<qint64>(1, std::llround(seconds)));
}

}

ClipService::ClipService(Go2rtcClient go2rtc, MediaRepository media, FfmpegClipRecorder recorder, QObject* parent)
    : QObject(parent)
    , m_go2rtc(std::move(go2rtc))
    , m_media(std::move(media))
    , m_recorder(std::move(recorder))
    , m_orphanScan(new OrphanFiles::SettlingScan(
          [this] {
              return [media = m_media, own = m_ownFiles](const std::atomic_bool& stopping) {
                  // The captures under way first, then the rows: a capture that stores its row in
                  // between is still one of them, and gets no second row.
                  const QSet<QString> ownPaths = own->snapshot();
                  return indexOrphans(media, ownPaths, QDateTime::currentDateTimeUtc(), &stopping);
              };
          },
          [this](const OrphanScan& scan) {
              if (scan.indexed + scan.removed > 0)
                  qInfo("Clips found without a row: %d indexed, %d removed", scan.indexed, scan.removed);
              if (scan.kept > 0 && !std::exchange(m_toldKeptClips, true))
                  qWarning("Clips not indexed: %d file%s without a row kept for a later start (%s).", scan.kept,
                      scan.kept == 1 ? "" : "s", qUtf8Printable(scan.keptWhy));
              emit orphansIndexed(scan.indexed, scan.removed);
          },
          this))
{
    m_finishWait.setSingleShot(true);
    connect(&m_finishWait, &QTimer::timeout, this, &ClipService::releaseFinishWaiters);
}

void ClipService::capture(const QString& cameraId, int durationSeconds, QObject* context, Done done)
{
    const ContextCallback<Outcome> reply(context, std::move(done));
    if (m_finishing) {
        reply(RuntimeError::other(QStringLiteral("O Ostrel está encerrando.")));
        return;
    }
    const quint64 id = ++m_lastCapture;
    m_captures.insert(id, {});
    // Every way out passes here once: the capture is no longer under way.
    const auto finish = [this, id, reply](Outcome outcome) {
        captureEnded(id);
        reply(std::move(outcome));
    };
    m_go2rtc.isUp(this, [this, id, cameraId, durationSeconds, finish](bool up) {
        if (!up) {
            finish(RuntimeError::go2rtcOffline());
            return;
        }
        if (m_finishing) {
            finish(RuntimeError::other(QStringLiteral("O Ostrel está encerrando.")));
            return;
        }
        // The id names a folder: one that is no valid camera id never reaches a path (go2rtc
        // serves no such stream, so ffmpeg could not have recorded it either).
        if (!CameraIdValidator::isValid(cameraId)) {
            finish(RuntimeError::captureFailed(FfmpegClipRecorder::Profile.failure));
            return;
        }
        const int seconds = FfmpegRecorder::clampedSeconds(FfmpegClipRecorder::Profile, durationSeconds);

        const QString relativeFolder = OstrelPaths::ClipsFolder + QLatin1Char('/') + cameraId;
        const QString folder = OstrelPaths::path(relativeFolder);
        if (auto made = MediaFiles::makeFolder(folder); !made) {
            finish(RuntimeError::other(made.errorText()));
            return;
        }
        // The name is taken by creating the file exclusively; ffmpeg then writes into that
        // reserved file. A clash with an existing file draws a new suffix.
        const QDateTime stamped = QDateTime::currentDateTimeUtc();
        auto name = MediaFiles::createExclusive(
            folder, [&stamped](int) { return MediaFiles::uniqueName(stamped, QStringLiteral("mp4")); });
        if (!name) {
            finish(RuntimeError::other(name.errorText()));
            return;
        }
        const QString relativePath = relativeFolder + QLatin1Char('/') + name.value();
        const QString outputPath = folder + QLatin1Char('/') + name.value();
        // The orphan scan leaves the file alone until it has its row or is gone.
        m_ownFiles->insert(relativePath);
        if (const auto capture = m_captures.find(id); capture != m_captures.end())
            capture->relativePath = relativePath;

        QProcess* ffmpeg = m_recorder.record(cameraId, seconds, outputPath, this,
            [this, id, media = m_media, cameraId, relativePath, outputPath, seconds, stamped, finish](
                Result<void, RuntimeError> recorded) {
                if (!recorded) {
                    // The reserved name goes too when ffmpeg never wrote into it.
                    QFile::remove(outputPath);
                    finish(recorded.error());
                    return;
                }
                // A clip ended early at quit lasts as long as what ffmpeg wrote.
                const bool early = m_captures.value(id).endedEarly;
                const ContextCallback<Outcome> stored(this, finish);
                WorkerThreads::database().start(
                    [media, cameraId, relativePath, outputPath, seconds, early, stamped, stored] {
                        const int length
                            = early ? wholeSeconds(Mp4File::playableSeconds(outputPath).value_or(seconds)) : seconds;
                        stored(store(media, cameraId, relativePath, length, stamped));
                    });
            });
        const auto capture = m_captures.find(id);
        if (capture != m_captures.end()) {
            capture->ffmpeg = ffmpeg;
            if (m_finishing) {
                capture->endedEarly = true;
                FfmpegProcess::finishEarly(ffmpeg);
            }
        }
    });
}

void ClipService::finishCaptures(QObject* context, std::function<void()> done)
{
    m_finishing = true;
    // Nothing holds up the program's end: the scan of clips without a row stops between two files.
    m_orphanScan->stop();
    for (Capture& capture : m_captures) {
        if (capture.ffmpeg) {
            capture.endedEarly = true;
            FfmpegProcess::finishEarly(capture.ffmpeg);
        }
    }
    if (!done)
        return;
    const ContextCallback<bool> callback(context, [done = std::move(done)](bool) { done(); });
    if (m_captures.isEmpty()) {
        callback(true);
        return;
    }
    m_finishWaiters.append([callback] { callback(true); });
    if (!m_finishWait.isActive())
        m_finishWait.start(FinishWaitMs);
}

void ClipService::captureEnded(quint64 id)
{
    const QString relativePath = m_captures.value(id).relativePath;
    if (!relativePath.isEmpty())
        m_ownFiles->remove(relativePath);
    m_captures.remove(id);
    if (m_captures.isEmpty())
        releaseFinishWaiters();
}

void ClipService::releaseFinishWaiters()
{
    m_finishWait.stop();
    const QList<std::function<void()>> waiters = std::exchange(m_finishWaiters, {});
    for (const auto& waiter : waiters)
        waiter();
}

void ClipService::indexOrphansInBackground()
{
    m_orphanScan->start();
}

ClipService::OrphanScan ClipService::indexOrphans(
    const MediaRepository& media, const QSet<QString>& own, const QDateTime& now, const std::atomic_bool* stopping)
{
    OrphanScan scan;
    const QString root = OstrelPaths::path(OstrelPaths::ClipsFolder);
    const OrphanFiles::Writers writers = OrphanFiles::Writers::under(root);
    for (const QString& cameraId : MediaFiles::cameraFolders(root)) {
        // Without the rows nothing can be told apart: nothing is indexed and nothing removed.
        const auto rows = media.listClips(cameraId, std::nullopt, -1);
        if (!rows)
            continue;
        QSet<QString> known;
        for (const ClipRecord& row : rows.value())
            known.insert(row.path);
        const QString relativeFolder = OstrelPaths::ClipsFolder + QLatin1Char('/') + cameraId;
        const QFileInfoList files = QDir(root + QLatin1Char('/') + cameraId)
                                        .entryInfoList({ QStringLiteral("*.mp4") }, QDir::Files | QDir::NoSymLinks);
        for (const QFileInfo& file : files) {
            if (stopping && stopping->load())
                return scan;
            const QString relativePath = relativeFolder + QLatin1Char('/') + file.fileName();
            if (known.contains(relativePath) || own.contains(relativePath))
                continue;
            if (writers.mayStillBeWritten(file, now)) {
                ++scan.deferred;
                continue;
            }
            std::optional<double> seconds;
            if (file.size() >= FfmpegRecorder::MinimumGoodSize) {
                const Mp4File::Look look = Mp4File::look(file.filePath());
                // A file that could not be read says nothing of itself: it stays for a later scan.
                if (!look.unreadable.isEmpty()) {
                    if (scan.kept++ == 0)
                        scan.keptWhy = QStringLiteral("the file could not be read: %1").arg(look.unreadable);
                    continue;
                }
                if (look.movie)
                    seconds = look.movie->seconds;
            }
            if (!seconds) {
                scan.removed += QFile::remove(file.filePath()) ? 1 : 0;
                continue;
            }
            // Dated by its start: the moment its name carries; a name of another form (or one
            // after the file's last change: the clock was set back) by its last change minus its
            // length.
            const QDateTime changed = file.lastModified().toUTC();
            const auto named = MediaFiles::uniqueNameMoment(file.fileName());
            const QDateTime started
                = named && *named <= changed ? *named : changed.addMSecs(-std::llround(*seconds * 1000.0));
            if (insertAndLog(media, cameraId, relativePath, wholeSeconds(*seconds), started))
                ++scan.indexed;
        }
    }
    return scan;
}
