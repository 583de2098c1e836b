#include "ClipService.h"

#include <QFile>
#include <QThreadPool>

#include "Config/CameraIdValidator.h"
#include "Config/OstrelPaths.h"
#include "Data/MediaFiles.h"
#include "Services/CaptureRetention.h"
#include "Services/ContextCallback.h"

namespace {

using Outcome = Result<ClipRecord, RuntimeError>;

// Indexes a recorded clip, logs it and trims the library: blocking database work.
Outcome store(const MediaRepository& media, const QString& cameraId, const QString& relativePath, int seconds)
{
    ClipRecord record;
    record.cameraId = cameraId;
    record.path = relativePath;
    record.durationSeconds = seconds;
    record.createdAt = QDateTime::currentDateTimeUtc();
    auto inserted = media.insertClip(record);
    if (!inserted)
        return RuntimeError::other(inserted.errorText()); // the file stays, without a row

    auto logged = media.logEvent(ClipService::TakenEvent, cameraId,
        { { QStringLiteral("clip_id"), QString::number(*inserted->id) },
            { QStringLiteral("duration_seconds"), QString::number(seconds) } });
    if (!logged)
        return RuntimeError::other(logged.errorText());

    CaptureRetention::purgeAfterCapture(media);
    return inserted.value();
}

}

ClipService::ClipService(Go2rtcClient go2rtc, MediaRepository media, FfmpegClipRecorder recorder, QObject* parent)
    : QObject(parent)
    , m_go2rtc(std::move(go2rtc))
    , m_media(std::move(media))
    , m_recorder(std::move(recorder))
{ }

void ClipService::capture(const QString& cameraId, int durationSeconds, QObject* context, Done done)
{
    const ContextCallback<Outcome> finish(context, std::move(done));
    m_go2rtc.isUp(this, [this, cameraId, durationSeconds, finish](bool up) {
        if (!up) {
            finish(RuntimeError::go2rtcOffline());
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

        m_recorder.record(cameraId, seconds, outputPath, this,
            [media = m_media, cameraId, relativePath, outputPath, seconds, finish](
                Result<void, RuntimeError> recorded) {
                if (!recorded) {
                    // The reserved name goes too when ffmpeg never wrote into it.
                    QFile::remove(outputPath);
                    finish(recorded.error());
                    return;
                }
                QThreadPool::globalInstance()->start([media, cameraId, relativePath, seconds, finish] {
                    finish(store(media, cameraId, relativePath, seconds));
                });
            });
    });
}
