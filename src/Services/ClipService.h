#pragma once

#include <functional>

#include <QObject>
#include <QString>

#include "Common/Result.h"
#include "Data/ClipRecord.h"
#include "Data/MediaRepository.h"
#include "Runtime/FfmpegClipRecorder.h"
#include "Runtime/RuntimeError.h"
#include "Services/Go2rtcClient.h"

// Takes an on-demand MP4 clip of a camera: ffmpeg copies 5 to 30 seconds of go2rtc's re-stream
// into a new file under clips/<camera id>/, which is then indexed, logged as "clip_taken", and
// snapshots and clips older than 30 days are trimmed.
//
// Lives on a thread with an event loop (the UI thread); ffmpeg is waited for without blocking
// it and the database work runs on the thread pool. Captures may overlap, also for one camera:
// each has its own ffmpeg and its own file.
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

private:
    Go2rtcClient m_go2rtc;
    MediaRepository m_media;
    FfmpegClipRecorder m_recorder;
};
