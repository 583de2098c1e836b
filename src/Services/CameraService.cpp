/*
 * Keeps the cameras document in memory and carries its changes to the secret store, cameras.json
 * and go2rtc.yaml. A camera change is checked, its password is stored, the document is replaced,
 * and then the files are written, cameras.json first. The synchronous methods do this in one go;
 * those taking a context send secret-store work and YAML rendering to a single worker and come
 * back to this object to touch the document. A file state guards cameras.json, so that a file not
 * read yet or refused is not simply overwritten. A failed save doesn't restore the previous
 * document.
 */
#include "CameraService.h"

#include <cerrno>

#include <QFileInfo>
#include <QSet>
#include <QThreadPool>

#include "Common/WorkerThreads.h"
#include "Config/CameraConfigStore.h"
#include "Config/CameraIdValidator.h"
#include "Config/FocusFilterState.h"
#include "Config/Go2rtcConfigWriter.h"
#include "Config/OstrelPaths.h"
#include "Config/PrivacyScheduleEvaluator.h"
#include "Config/RTSPURLBuilder.h"
#include "Services/ContextCallback.h"

namespace {

// Meant for an id that isValid() has already refused; should validate() name no problem, the text
// is empty.
RuntimeError idError(const QString& id)
{
    const auto problem = CameraIdValidator::validate(id);
    return RuntimeError::captureFailed(problem.value_or(QString()));
}

bool pausedBySchedule(const CameraConfig& camera, const QList<PrivacySchedule>& schedules, const QDateTime& moment,
    const QTimeZone& timeZone)
{
    for (const PrivacySchedule& schedule : schedules) {
        if (!schedule.enabled || !schedule.disableCameras)
            continue;
        if (!PrivacyScheduleEvaluator::isActive(schedule, moment, timeZone))
            continue;
        // An empty camera list means the schedule covers every camera. One matching schedule is
        // enough, so the rest are not evaluated.
        if (schedule.cameraIds.isEmpty() || schedule.cameraIds.contains(camera.id))
            return true;
    }
    return false;
}

}

CameraService::CameraService(
    RTSPCredentialStore credentials, CamerasDocument document, MediaRepository media, QObject* parent)
    : QObject(parent)
    , m_credentials(credentials)
    , m_document(std::move(document))
    , m_media(std::move(media))
{
    // One thread makes the jobs run in the order they were started: a render queued after a
    // password was stored reads that password.
    m_workers.setMaxThreadCount(1);
}

void CameraService::setDocument(const CamerasDocument& document)
{
    // Setting an equal document emits nothing. Otherwise directly connected listeners run inside
    // this call, before any file is written.
    if (m_document == document)
        return;
    m_document = document;
    emit documentChanged();
}

void CameraService::setFileState(FileState state, const QByteArray& refusedFingerprint)
{
    m_fileState = state;
    // The fingerprint belongs to a refused file alone; keeping it in another state would leave a
    // stale one for moveAside().
    m_refusedFingerprint = state == FileState::Refused ? refusedFingerprint : QByteArray();
}

void CameraService::setCameras(const QList<CameraConfig>& cameras)
{
    // Starts from a copy of the whole document so that the settings, schedules included, survive a
    // change of cameras.
    CamerasDocument changed = m_document;
    changed.cameras = cameras;
    setDocument(changed);
}

QList<CameraConfig> CameraService::runtimeCameras() const
{
    return runtimeCameras(QDateTime::currentDateTime(), QTimeZone::systemTimeZone());
}

QList<CameraConfig> CameraService::runtimeCameras(const QDateTime& moment, const QTimeZone& timeZone) const
{
    const QList<PrivacySchedule>& schedules = m_document.settings.privacySchedules;
    QList<CameraConfig> cameras;
    cameras.reserve(m_document.cameras.size());
    QSet<QString> seen;
    // The loop variable is a copy: switching it off below pauses the camera for the caller and
    // leaves the user's own setting in the document. A camera the user disabled is not switched on
    // here.
    for (CameraConfig camera : m_document.cameras) {
        // A hand-edited file may hold an id that fails the check (it would name folders outside
        // the media folders) or one id twice: such cameras stay in the document, where the user
        // can mend them, but nothing works for them; of a repeated id only the first runs.
        if (!CameraIdValidator::isValid(camera.id) || seen.contains(camera.id))
            continue;
        seen.insert(camera.id);
        // Read for every camera, never cached: a Focus change shows at the next call.
        const bool paused = FocusFilterState::pauseCameras() || pausedBySchedule(camera, schedules, moment, timeZone);
        if (paused)
            camera.enabled = false;
        cameras.append(camera);
    }
    return cameras;
}

std::optional<QDateTime> CameraService::nextPauseChange(const QDateTime& moment, const QTimeZone& timeZone) const
{
    std::optional<QDateTime> next;
    for (const PrivacySchedule& schedule : m_document.settings.privacySchedules) {
        // The same filter as in pausedBySchedule(), so a schedule that can't pause cameras causes
        // no wake-up.
        if (!schedule.enabled || !schedule.disableCameras)
            continue;
        const auto boundary = PrivacyScheduleEvaluator::nextBoundary(schedule, moment, timeZone);
        // Keeps the earliest boundary: with 22:00 and then 18:00 on the same day, 18:00 wins.
        // Schedules without a boundary are passed over, and the result is empty when none has one.
        if (boundary && (!next || *boundary < *next))
            next = boundary;
    }
    return next;
}

// Reads the user's own switch as stored. Unlike runtimeCameras(), it ignores schedules and Focus
// and doesn't drop invalid or repeated ids.
QList<CameraConfig> CameraService::enabledCameras() const
{
    QList<CameraConfig> cameras;
    for (const CameraConfig& camera : m_document.cameras) {
        if (camera.enabled)
            cameras.append(camera);
    }
    return cameras;
}

std::optional<RuntimeError> CameraService::newCameraProblem(const CameraConfig& camera) const
{
    // Trimming only decides blankness; the id is stored as given, and the id check then refuses
    // surrounding blanks.
    if (camera.id.trimmed().isEmpty())
        return RuntimeError::captureFailed(BlankIdText);
    if (!CameraIdValidator::isValid(camera.id))
        return idError(camera.id);
    for (const CameraConfig& existing : std::as_const(m_document.cameras)) {
        // An exact comparison, so ids that differ in case are different cameras here.
        if (existing.id == camera.id)
            return RuntimeError::captureFailed(DuplicateIdText);
    }
    return std::nullopt;
}

// Static and fed by its arguments, so it can run on the worker without touching the document. The
// camera it returns, not the one passed in, is what belongs in the document, because the migration
// may change it.
Result<CameraConfig, RuntimeError> CameraService::storeSecrets(const RTSPCredentialStore& credentials,
    const CameraConfig& camera, const std::optional<QString>& password, bool isNew)
{
    CameraConfig copy = camera;
    RTSPURLBuilder::migrateCredentials(copy, credentials);
    std::optional<QString> toStore = password;
    if (!toStore && isNew) {
        // The migration may have been refused by the store; storing once more reports that.
        const auto parsed = RTSPURLBuilder::parse(camera.rtspURL);
        // Parsed from the original camera, as the copy's URL may already have lost its password in
        // the migration.
        if (parsed.password)
            toStore = parsed.password;
    }
    // A password given by the caller is written after the migration and so wins over one in the
    // URL. With no password on an update, nothing more is stored here.
    if (toStore) {
        const auto stored = credentials.set(*toStore, copy.id);
        if (!stored)
            return RuntimeError::other(stored.errorText());
    }
    return copy;
}

QList<CameraConfig> CameraService::withCamera(QList<CameraConfig> cameras, const CameraConfig& camera, bool isNew)
{
    if (!isNew) {
        // An update replaces the first camera with this id and keeps its place in the list; when
        // there is none, the camera is appended.
        for (CameraConfig& existing : cameras) {
            if (existing.id == camera.id) {
                existing = camera;
                return cameras;
            }
        }
    }
    cameras.append(camera);
    return cameras;
}

CameraService::Outcome CameraService::add(const CameraConfig& camera, const std::optional<QString>& password)
{
    if (const auto problem = newCameraProblem(camera))
        return *problem;
    // The secret goes first: if the store refuses it, the document and both files stay as they
    // were. Rendering go2rtc.yaml during the save also needs the password in place.
    const auto stored = storeSecrets(m_credentials, camera, password, true);
    if (!stored)
        return stored.error();
    setCameras(withCamera(m_document.cameras, stored.value(), true));
    return save();
}

CameraService::Outcome CameraService::update(const CameraConfig& camera, const std::optional<QString>& password)
{
    if (!CameraIdValidator::isValid(camera.id))
        return idError(camera.id);
    const auto stored = storeSecrets(m_credentials, camera, password, false);
    if (!stored)
        return stored.error();
    setCameras(withCamera(m_document.cameras, stored.value(), false));
    // save() is evaluated before finishUpdate() runs, so the event is recorded for a change that
    // has reached the files.
    return finishUpdate(stored.value().id, save());
}

CameraService::Outcome CameraService::finishUpdate(const QString& cameraId, const Outcome& saved)
{
    if (!saved)
        return saved;
    return logUpdated(m_media, cameraId);
}

CameraService::Outcome CameraService::logUpdated(const MediaRepository& media, const QString& cameraId)
{
    // A failed event row makes the whole update report an error, although both files are already
    // written.
    if (auto logged = media.logEvent(CameraUpdatedEvent, cameraId); !logged)
        return RuntimeError::other(logged.errorText());
    return Outcome::success();
}

CameraService::Outcome CameraService::removeCamera(const QString& cameraId)
{
    QList<CameraConfig> cameras = m_document.cameras;
    // Removes every camera with this id, including the repeats a hand-edited file may hold.
    cameras.removeIf([&](const CameraConfig& camera) { return camera.id == cameraId; });
    setCameras(cameras);

    SaveStage reached = SaveStage::Nothing;
    const Outcome saved = save(reached);
    // The stage decides, not the outcome: if cameras.json was written and go2rtc.yaml then failed,
    // the save is an error but the password still goes.
    if (passwordGoesWith(cameraId, cameras, reached))
        m_credentials.remove(cameraId);
    return saved;
}

bool CameraService::passwordGoesWith(const QString& cameraId, const QList<CameraConfig>& left, SaveStage reached)
{
    // The password goes once cameras.json no longer lists the camera, and only when no camera
    // left shares its store account (the account is the trimmed id).
    const bool accountStillUsed = std::any_of(
        left.cbegin(), left.cend(), [&](const CameraConfig& camera) { return camera.id.trimmed() == cameraId.trimmed(); });
    // If "cam1" is removed while " cam1" remains, both trim to the account "cam1" and the password
    // stays. With SaveStage::Nothing the file may still list the camera, which then needs its
    // password.
    return reached != SaveStage::Nothing && !accountStillUsed;
}

void CameraService::add(const CameraConfig& camera, const std::optional<QString>& password, QObject* context,
    std::function<void(Outcome)> done)
{
    // An early answer that spares the secret store a pointless write; changeCamera() repeats the
    // check once the password is stored.
    if (const auto problem = newCameraProblem(camera)) {
        ContextCallback<Outcome>(context, std::move(done))(*problem);
        return;
    }
    changeCamera(camera, password, true, context, std::move(done));
}

void CameraService::update(const CameraConfig& camera, const std::optional<QString>& password, QObject* context,
    std::function<void(Outcome)> done)
{
    if (!CameraIdValidator::isValid(camera.id)) {
        ContextCallback<Outcome>(context, std::move(done))(idError(camera.id));
        return;
    }
    changeCamera(camera, password, false, context, std::move(done));
}

void CameraService::changeCamera(const CameraConfig& camera, const std::optional<QString>& password, bool isNew,
    QObject* context, std::function<void(Outcome)> done)
{
    const ContextCallback<Outcome> reply(context, std::move(done));
    // Brings the worker's result back to this object, where the document may be read and changed.
    const ContextCallback<Result<CameraConfig, RuntimeError>> stored(
        this, [this, isNew, reply](Result<CameraConfig, RuntimeError> kept) {
            if (!kept) {
                reply(kept.error());
                return;
            }
            // The document may have changed while the secret store worked: the change is applied
            // to the document as it is now.
            if (isNew) {
                // Two quick adds of "cam2" both pass the first check, since neither is in the
                // document yet; the later one is stopped here.
                if (const auto problem = newCameraProblem(kept.value())) {
                    reply(*problem);
                    return;
                }
            }
            setCameras(withCamera(m_document.cameras, kept.value(), isNew));
            saveInBackground([this, isNew, id = kept.value().id, reply](Outcome saved, SaveStage) {
                // A new camera records no update event, and a failed save has nothing to record.
                if (isNew || !saved) {
                    reply(saved);
                    return;
                }
                // The event row may wait for another program's lock on the database: never here.
                WorkerThreads::database().start(
                    [media = m_media, id, reply] { reply(logUpdated(media, id)); });
            });
        });
    // The job works on copies and reaches this object through `stored` alone.
    m_workers.start([credentials = m_credentials, camera, password, isNew, stored] {
        stored(storeSecrets(credentials, camera, password, isNew));
    });
}

void CameraService::removeCamera(const QString& cameraId, QObject* context, std::function<void(Outcome)> done)
{
    const ContextCallback<Outcome> reply(context, std::move(done));
    QList<CameraConfig> cameras = m_document.cameras;
    cameras.removeIf([&](const CameraConfig& camera) { return camera.id == cameraId; });
    // The camera leaves the document at once, before any file is written, so callers that read the
    // document next no longer see it.
    setCameras(cameras);
    saveInBackground([this, cameraId, reply](Outcome saved, SaveStage reached) {
        // Looks at the document as it is after the save, not at the list made above: a camera
        // added meanwhile under the same account keeps its password.
        if (!passwordGoesWith(cameraId, m_document.cameras, reached)) {
            reply(saved);
            return;
        }
        m_workers.start([credentials = m_credentials, cameraId, saved, reply] {
            credentials.remove(cameraId);
            // Replies after the password is gone, with the save's own outcome; the removal's
            // result is not reported.
            reply(saved);
        });
    });
}

void CameraService::save(QObject* context, std::function<void(Outcome)> done)
{
    saveInBackground([reply = ContextCallback<Outcome>(context, std::move(done))](
                         Outcome saved, SaveStage) { reply(saved); });
}

void CameraService::saveInBackground(std::function<void(Outcome, SaveStage)> done)
{
    // go2rtc.yaml carries every camera's password: it is rendered on the thread pool, then both
    // files are written here for the document as it is then (rendered again if its cameras
    // changed meanwhile).
    const QList<CameraConfig> cameras = m_document.cameras;
    const ContextCallback<QByteArray> rendered(this, [this, cameras, done](QByteArray yaml) {
        // If cameras [a] were rendered and b was added meanwhile, this YAML would lack b, so the
        // round starts again and `done` waits for the later one. A change to the settings alone
        // needs no new round, because save() writes the current document anyway.
        if (m_document.cameras != cameras) {
            saveInBackground(done);
            return;
        }
        SaveStage reached = SaveStage::Nothing;
        const Outcome saved = save(reached, yaml);
        done(saved, reached);
    });
    m_workers.start([credentials = m_credentials, cameras, rendered] {
        rendered(Go2rtcConfigWriter::render(cameras, OstrelPaths::resolveBinary(QStringLiteral("ffmpeg")), credentials));
    });
}

void CameraService::upsertPrivacySchedule(
    const PrivacySchedule& schedule, QObject* context, std::function<void(Outcome)> done)
{
    // The schedule takes effect in memory at once; `done` reports on the files later.
    setDocument(withSchedule(m_document, schedule));
    save(context, std::move(done));
}

void CameraService::removePrivacySchedule(const QString& id, QObject* context, std::function<void(Outcome)> done)
{
    setDocument(withoutSchedule(m_document, id));
    save(context, std::move(done));
}

CamerasDocument CameraService::withSchedule(CamerasDocument document, const PrivacySchedule& schedule)
{
    QList<PrivacySchedule>& schedules = document.settings.privacySchedules;
    auto it = std::find_if(schedules.begin(), schedules.end(),
        [&](const PrivacySchedule& existing) { return existing.id == schedule.id; });
    // A known id is replaced where it stands, so the order of the schedules doesn't change; a new
    // one goes to the end.
    if (it != schedules.end())
        *it = schedule;
    else
        schedules.append(schedule);
    return document;
}

CamerasDocument CameraService::withoutSchedule(CamerasDocument document, const QString& id)
{
    document.settings.privacySchedules.removeIf([&](const PrivacySchedule& schedule) { return schedule.id == id; });
    return document;
}

CameraService::Outcome CameraService::upsertPrivacySchedule(const PrivacySchedule& schedule)
{
    setDocument(withSchedule(m_document, schedule));
    return save();
}

CameraService::Outcome CameraService::removePrivacySchedule(const QString& id)
{
    // An unknown id leaves the document equal and emits no change, but the files are still
    // written.
    setDocument(withoutSchedule(m_document, id));
    return save();
}

CameraService::Outcome CameraService::save()
{
    SaveStage reached = SaveStage::Nothing;
    return save(reached);
}

// Decides whether cameras.json may be written. An empty string means the path is clear, a path
// names the refused file just moved aside, and an error means that nothing may be written.
Result<QString, RuntimeError> CameraService::makeWayForFile()
{
    switch (m_fileState) {
    case FileState::Taken:
        return QString();
    case FileState::NotReadYet:
        // The document here is not the file's: written over it, the user's cameras would be gone.
        if (CameraConfigStore::exists())
            return RuntimeError::other(NotReadYetText);
        return QString();
    case FileState::Refused:
        break;
    }
    const auto moved = CameraConfigStore::moveAside(m_refusedFingerprint);
    // The file stays where it is and the save stops; the signal lets listeners know that it may no
    // longer be the file that was refused.
    if (!moved) {
        emit refusedFileMayHaveChanged();
        return RuntimeError::other(moved.errorText());
    }
    // The refused file had gone meanwhile: the path is clear.
    if (moved.value().isEmpty())
        setFileState(FileState::Taken);
    // When a file was moved, the state stays Refused until the new file is written, so that a
    // failed write can put the old one back with the state still right.
    return moved.value();
}

QString CameraService::afterFailedWrite(const QString& aside, const QString& failure)
{
    if (aside.isEmpty())
        return failure;
    // The store's text ends without a full stop; a sentence follows it here.
    const QString writeError = failure.endsWith(QLatin1Char('.')) ? failure : failure + QLatin1Char('.');
    const auto back = CameraConfigStore::putBack(aside);
    if (back) {
        // Where it was, as it was: still the file refused, which the next save moves again.
        return writeError + QStringLiteral(" O cameras.json que o Ostrel não conseguiu ler continua no lugar.");
    }
    // It stays aside, named as after a save that went through. A file that appeared at its place
    // meanwhile has not been read: it is neither replaced nor taken before it is.
    const bool replaced = back.error().code() == EEXIST;
    // NotReadYet makes later saves fail for as long as the unread file stands there. Taken lets
    // them write, as the refused file is kept under its other name.
    setFileState(replaced ? FileState::NotReadYet : FileState::Taken);
    announceMovedAside(aside);
    if (replaced)
        emit refusedFileMayHaveChanged();
    return writeError
        + QStringLiteral(" O cameras.json que o Ostrel não conseguiu ler não pôde voltar ao lugar (%1) e ficou "
                         "guardado como “%2”.")
              .arg(back.errorText(), QFileInfo(aside).fileName());
}

// Reached from a save that went through and from a failed one whose file could not be put back, so
// listeners learn the name in both cases.
void CameraService::announceMovedAside(const QString& aside)
{
    m_movedAsideFile = aside;
    qWarning("Ostrel: o cameras.json que não pôde ser lido foi guardado como %s.", qUtf8Printable(m_movedAsideFile));
    emit fileMovedAside(m_movedAsideFile);
}

CameraService::Outcome CameraService::save(SaveStage& reached, const std::optional<QByteArray>& go2rtcYaml)
{
    const auto cleared = makeWayForFile();
    if (!cleared)
        return cleared.error();
    const QString aside = cleared.value();
    // On failure `reached` is left as the caller set it, SaveStage::Nothing, which keeps a removed
    // camera's password in the store.
    if (auto written = CameraConfigStore::save(m_document); !written)
        return RuntimeError::other(afterFailedWrite(aside, written.errorText()));
    reached = SaveStage::CamerasWritten;
    // The file holds this document now, whatever stood there before.
    setFileState(FileState::Taken);
    // Announced after the write has succeeded, since a failed write may return the file to its
    // place.
    if (!aside.isEmpty())
        announceMovedAside(aside);

    const QString configPath = OstrelPaths::path(Go2rtcConfigWriter::FileName);
    // A background save brings its YAML ready-made; a direct one renders it here, reading the
    // passwords on the calling thread.
    const auto written = go2rtcYaml ? Go2rtcConfigWriter::writeRendered(*go2rtcYaml, configPath)
                                    : Go2rtcConfigWriter::write(m_document.cameras, configPath, m_credentials);
    // cameras.json is already written at this point, so the caller gets an error together with
    // SaveStage::CamerasWritten.
    if (!written)
        return RuntimeError::other(written.errorText());
    reached = SaveStage::Done;

    // Runs after both files hold the new cameras; a save that failed earlier leaves recording as
    // it was.
    if (m_reconcileRecording)
        m_reconcileRecording();
    return Outcome::success();
}
