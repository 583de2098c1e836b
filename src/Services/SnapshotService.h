#pragma once

#include <functional>

#include <QObject>
#include <QString>

#include "Common/Result.h"
#include "Data/MediaRepository.h"
#include "Data/SnapshotRecord.h"
#include "Runtime/RuntimeError.h"
#include "Services/Go2rtcClient.h"

// Takes one still picture of a camera on demand: a fresh JPEG frame from go2rtc is written under
// snapshots/<camera id>/, indexed in the media library, logged as "snapshot_taken", and
// snapshots and clips older than 30 days are trimmed.
//
// Lives on a thread with an event loop (the UI thread); the file and database work runs on
// Ostrel's database threads. Captures are independent and may overlap, also for one camera.
class SnapshotService final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(SnapshotService)

public:
    using Done = std::function<void(Result<SnapshotRecord, RuntimeError> outcome)>;

    static inline const QString FrameFailureText = QStringLiteral("Não foi possível capturar o frame da câmera.");
    static inline const QString TakenEvent = QStringLiteral("snapshot_taken");

    // Without a repository, the one on the shared database.
    explicit SnapshotService(Go2rtcClient go2rtc, MediaRepository media = MediaRepository(), QObject* parent = nullptr);

    // Fails with go2rtcOffline when the server does not answer, captureFailed when no JPEG
    // frame comes back (also for an id that is no valid camera id), or the file-system or
    // database error. `done` runs once on `context`'s thread, or not at all when `context` is
    // destroyed first (the capture itself still completes).
    void capture(const QString& cameraId, QObject* context, Done done);

private:
    Go2rtcClient m_go2rtc;
    MediaRepository m_media;
};
