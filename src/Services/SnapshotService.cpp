#include "SnapshotService.h"


#include "Common/WorkerThreads.h"
#include "Config/CameraIdValidator.h"
#include "Config/OstrelPaths.h"
#include "Data/MediaFiles.h"
#include "Services/CaptureRetention.h"
#include "Services/ContextCallback.h"

namespace {

using Outcome = Result<SnapshotRecord, RuntimeError>;

// Everything after the frame arrived: blocking file and database work.
Outcome store(const MediaRepository& media, const QString& cameraId, const QByteArray& jpeg)
{
    const QString relativeFolder = OstrelPaths::SnapshotsFolder + QLatin1Char('/') + cameraId;
    const QString folder = OstrelPaths::path(relativeFolder);
    if (auto made = MediaFiles::makeFolder(folder); !made)
        return RuntimeError::other(made.errorText());

    // A clash with an existing file draws a new suffix: a snapshot never replaces another.
    const QDateTime stamped = QDateTime::currentDateTimeUtc();
    auto name = MediaFiles::writeNewFile(
        folder, [&stamped](int) { return MediaFiles::uniqueName(stamped, QStringLiteral("jpg")); }, jpeg);
    if (!name)
        return RuntimeError::other(name.errorText());

    SnapshotRecord record;
    record.cameraId = cameraId;
    record.path = relativeFolder + QLatin1Char('/') + name.value();
    record.createdAt = QDateTime::currentDateTimeUtc();
    auto inserted = media.insertSnapshot(record);
    if (!inserted)
        return RuntimeError::other(inserted.errorText()); // the file stays, without a row

    auto logged = media.logEvent(
        SnapshotService::TakenEvent, cameraId, { { QStringLiteral("snapshot_id"), QString::number(*inserted->id) } });
    if (!logged)
        return RuntimeError::other(logged.errorText());

    CaptureRetention::purgeAfterCapture(media);
    return inserted.value();
}

}

SnapshotService::SnapshotService(Go2rtcClient go2rtc, MediaRepository media, QObject* parent)
    : QObject(parent)
    , m_go2rtc(std::move(go2rtc))
    , m_media(std::move(media))
{ }

void SnapshotService::capture(const QString& cameraId, QObject* context, Done done)
{
    const ContextCallback<Outcome> finish(context, std::move(done));
    m_go2rtc.isUp(this, [this, cameraId, finish](bool up) {
        if (!up) {
            finish(RuntimeError::go2rtcOffline());
            return;
        }
        // The id names a folder: one that is no valid camera id is never asked for (go2rtc
        // serves no such stream either) and never reaches a path.
        if (!CameraIdValidator::isValid(cameraId)) {
            finish(RuntimeError::captureFailed(FrameFailureText));
            return;
        }
        m_go2rtc.fetchFrame(
            cameraId, std::nullopt, this, [media = m_media, cameraId, finish](std::optional<QByteArray> jpeg) {
                if (!jpeg) {
                    finish(RuntimeError::captureFailed(FrameFailureText));
                    return;
                }
                WorkerThreads::database().start(
                    [media, cameraId, finish, jpeg = std::move(*jpeg)] { finish(store(media, cameraId, jpeg)); });
            });
    });
}
