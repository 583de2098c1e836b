#pragma once

#include <functional>
#include <optional>

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QThreadPool>
#include <QString>
#include <QTimeZone>

#include "Common/Result.h"
#include "Config/CamerasDocument.h"
#include "Config/RTSPCredentialStore.h"
#include "Data/MediaRepository.h"
#include "Runtime/RuntimeError.h"

// The camera document while the application runs: every change of cameras, camera settings or
// privacy schedules goes through here, and views observe documentChanged(). One instance, owned by
// the runtime hub, on the main thread. Its plain operations are synchronous and block that thread
// while they touch the secret store, cameras.json, go2rtc.yaml and the database; windows use the
// forms that take a context, which make every secret-store call (go2rtc.yaml holds the passwords)
// on a worker of their own.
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
    static inline const QString NotReadYetText
        = QStringLiteral("As câmeras do arquivo cameras.json ainda não foram carregadas; nada foi salvo, para não "
                         "substituí-las. Tente outra vez quando o Ostrel terminar de iniciar.");

    // `media` without a queue reaches the process's shared database at each use.
    explicit CameraService(RTSPCredentialStore credentials, CamerasDocument document = CamerasDocument::empty(),
        MediaRepository media = MediaRepository(), QObject* parent = nullptr);

    const CamerasDocument& document() const { return m_document; }
    // The passwords of this document's cameras (the camera editor shows whether one is kept).
    const RTSPCredentialStore& credentials() const { return m_credentials; }
    // Replaces the document (observers are told when it differs); nothing is saved.
    void setDocument(const CamerasDocument& document);

    // What cameras.json on disk is to the document held here, for the saves; the runtime hub sets
    // it around its loads.
    enum class FileState {
        // The document came from the file, or there was none: a save replaces the file.
        Taken,
        // Nothing has been read yet: a save writes the file where there is none, and never
        // replaces one, whose cameras the document held here does not have.
        NotReadYet,
        // A load refused the file without reading it (CameraConfigStore::load's `refused`): the
        // next save moves it aside first (CameraConfigStore::moveAside), and fails without
        // writing anything when it cannot. A save whose write fails after the move puts the file
        // back (never over a file that appeared meanwhile) and stays in this state.
        Refused,
    };
    // `refusedFingerprint`: what the refusing load found (CameraConfigStore::load's `fingerprint`).
    void setFileState(FileState state, const QByteArray& refusedFingerprint = QByteArray());
    FileState fileState() const { return m_fileState; }
    // Where a save moved the refused cameras.json; empty while none was.
    QString movedAsideFile() const { return m_movedAsideFile; }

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

    // The same three changes for windows: every call to the secret store (the password, the
    // credentials a URL carried, the passwords go2rtc.yaml is written with) runs on the thread
    // pool, so a slow or locked keyring never holds up the UI thread; the document is changed
    // and the files written on this thread, and `done` runs once on the context's thread (not
    // at all when the context is gone).
    void add(const CameraConfig& camera, const std::optional<QString>& password, QObject* context,
        std::function<void(Outcome)> done);
    void update(const CameraConfig& camera, const std::optional<QString>& password, QObject* context,
        std::function<void(Outcome)> done);
    void removeCamera(const QString& cameraId, QObject* context, std::function<void(Outcome)> done);
    // The same for the schedules and for a save of the document as it is: the document changes at
    // once, the files are written once go2rtc.yaml has been rendered on the thread pool.
    void upsertPrivacySchedule(const PrivacySchedule& schedule, QObject* context, std::function<void(Outcome)> done);
    void removePrivacySchedule(const QString& id, QObject* context, std::function<void(Outcome)> done);
    void save(QObject* context, std::function<void(Outcome)> done);

    // Replaces the schedule with the same id in place, or appends it; then saves.
    Outcome upsertPrivacySchedule(const PrivacySchedule& schedule);
    // Removes every schedule with this id (also when there is none); then saves.
    Outcome removePrivacySchedule(const QString& id);

    // Writes cameras.json, then go2rtc.yaml, then asks for recording to be reconciled; the first
    // failure ends it.
    Outcome save();

signals:
    void documentChanged();
    // A save moved the refused cameras.json to `path` before writing the document.
    void fileMovedAside(const QString& path);
    // A save could not move the refused cameras.json aside; it may have been put right or replaced
    // since it was refused, and wants reading again.
    void refusedFileMayHaveChanged();

private:
    enum class SaveStage { Nothing, CamerasWritten, Done };
    // `go2rtcYaml`: the file already rendered for the document's cameras (none: rendered here).
    Outcome save(SaveStage& reached, const std::optional<QByteArray>& go2rtcYaml = std::nullopt);
    // Makes way for the document at cameras.json as the file state asks; a failure ends the save.
    // Gives where the refused file was moved, or nothing when none was.
    Result<QString, RuntimeError> makeWayForFile();
    // cameras.json could not be written after the refused file was moved to `aside`: it goes back,
    // so that the path holds what it held and the runtime's watch of it has nothing new to read.
    // Gives the text of the failed save (`failure`, the write's, and what became of the moved file).
    QString afterFailedWrite(const QString& aside, const QString& failure);
    void announceMovedAside(const QString& aside);
    void setCameras(const QList<CameraConfig>& cameras);
    std::optional<RuntimeError> newCameraProblem(const CameraConfig& camera) const;
    // Moves the URL's credentials to the store and stores the password; the camera as it is kept.
    static Result<CameraConfig, RuntimeError> storeSecrets(const RTSPCredentialStore& credentials,
        const CameraConfig& camera, const std::optional<QString>& password, bool isNew);
    static QList<CameraConfig> withCamera(QList<CameraConfig> cameras, const CameraConfig& camera, bool isNew);
    Outcome finishUpdate(const QString& cameraId, const Outcome& saved);
    // The "camera_updated" row of an edited camera; blocking (the database may be locked).
    static Outcome logUpdated(const MediaRepository& media, const QString& cameraId);
    static bool passwordGoesWith(const QString& cameraId, const QList<CameraConfig>& left, SaveStage reached);
    void changeCamera(const CameraConfig& camera, const std::optional<QString>& password, bool isNew,
        QObject* context, std::function<void(Outcome)> done);
    void saveInBackground(std::function<void(Outcome, SaveStage)> done);
    static CamerasDocument withSchedule(CamerasDocument document, const PrivacySchedule& schedule);
    static CamerasDocument withoutSchedule(CamerasDocument document, const QString& id);

    RTSPCredentialStore m_credentials;
    CamerasDocument m_document;
    MediaRepository m_media;
    std::function<void()> m_reconcileRecording;
    FileState m_fileState = FileState::Taken;
    QByteArray m_refusedFingerprint;
    QString m_movedAsideFile;
    // The secret-store and rendering work of the window forms, one task at a time; destroying the
    // service waits for it, so no task outlives the store it was given.
    QThreadPool m_workers;
};
