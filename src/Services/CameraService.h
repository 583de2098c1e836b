#pragma once

#include <functional>
#include <optional>

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimeZone>

#include "Common/Result.h"
#include "Config/CamerasDocument.h"
#include "Config/RTSPCredentialStore.h"
#include "Data/MediaRepository.h"
#include "Runtime/RuntimeError.h"

// The camera document while the application runs: every change of cameras, camera settings or
// privacy schedules goes through here, and views observe documentChanged(). One instance, owned by
// the runtime hub, on the main thread; its operations are synchronous and block that thread while
// they touch the secret store, cameras.json, go2rtc.yaml and the database.
//
// Two camera lists are computed from the document at every call, never stored:
// - runtimeCameras(): every camera whose id passes the id check (the first only, when an id is
//   repeated), with `enabled` cleared for those paused right now by the Focus filter or an active
//   privacy schedule (what the monitors, the recorder and the grid work from);
// - enabledCameras(): the cameras the user switched on, pauses ignored.
//
// Saving never restarts go2rtc: callers that need the running server to pick up camera changes
// ask the runtime hub to reload it.
class CameraService final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(CameraService)

public:
    using Outcome = Result<void, RuntimeError>;

    static inline const QString CameraUpdatedEvent = QStringLiteral("camera_updated");
    static inline const QString BlankIdText = QStringLiteral("ID da câmera é obrigatório.");
    static inline const QString DuplicateIdText = QStringLiteral("Já existe uma câmera com esse ID.");

    // `media` without a queue reaches the process's shared database at each use.
    explicit CameraService(RTSPCredentialStore credentials, CamerasDocument document = CamerasDocument::empty(),
        MediaRepository media = MediaRepository(), QObject* parent = nullptr);

    const CamerasDocument& document() const { return m_document; }
    // The passwords of this document's cameras (the camera editor shows whether one is kept).
    const RTSPCredentialStore& credentials() const { return m_credentials; }
    // Replaces the document (observers are told when it differs); nothing is saved.
    void setDocument(const CamerasDocument& document);

    // How a save brings continuous recording in line with the cameras now enabled; the runtime
    // hub hands in its recorder's reconcile. Without one, a save only writes the files.
    void setRecordingReconciler(std::function<void()> reconcile) { m_reconcileRecording = std::move(reconcile); }

    // At this moment, in the user's time zone.
    QList<CameraConfig> runtimeCameras() const;
    QList<CameraConfig> runtimeCameras(const QDateTime& moment, const QTimeZone& timeZone) const;
    // The next moment at which a privacy schedule may pause or resume cameras by the clock alone
    // (PrivacyScheduleEvaluator::nextBoundary of each enabled schedule that pauses cameras);
    // nothing when no schedule can.
    std::optional<QDateTime> nextPauseChange(
        const QDateTime& moment, const QTimeZone& timeZone = QTimeZone::systemTimeZone()) const;
    QList<CameraConfig> enabledCameras() const;

    // Appends a new camera after checking its id (not blank, an acceptable id, not taken),
    // moves URL credentials to the secret store, stores `password` (an empty one removes the
    // stored password; without one, a password the URL carried), then saves.
    Outcome add(const CameraConfig& camera, const std::optional<QString>& password);

    // Replaces the camera with the same id in place, or appends it; stores `password` when given;
    // saves; then logs "camera_updated". The id must be acceptable, as for add.
    Outcome update(const CameraConfig& camera, const std::optional<QString>& password);

    // Removes the cameras with this id and saves. The camera's password is removed only once
    // cameras.json no longer lists the camera, so a failed save never leaves a listed camera
    // without its password.
    Outcome removeCamera(const QString& cameraId);

    // Replaces the schedule with the same id in place, or appends it; then saves.
    Outcome upsertPrivacySchedule(const PrivacySchedule& schedule);
    // Removes every schedule with this id (also when there is none); then saves.
    Outcome removePrivacySchedule(const QString& id);

    // Writes cameras.json, then go2rtc.yaml, then asks for recording to be reconciled; the first
    // failure ends it.
    Outcome save();

signals:
    void documentChanged();

private:
    enum class SaveStage { Nothing, CamerasWritten, Done };
    Outcome save(SaveStage& reached);
    void setCameras(const QList<CameraConfig>& cameras);

    RTSPCredentialStore m_credentials;
    CamerasDocument m_document;
    MediaRepository m_media;
    std::function<void()> m_reconcileRecording;
};
