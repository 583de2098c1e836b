#include "CameraService.h"

#include <QSet>

#include "Config/CameraConfigStore.h"
#include "Config/CameraIdValidator.h"
#include "Config/FocusFilterState.h"
#include "Config/Go2rtcConfigWriter.h"
#include "Config/OstrelPaths.h"
#include "Config/PrivacyScheduleEvaluator.h"
#include "Config/RTSPURLBuilder.h"

namespace {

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
{ }

void CameraService::setDocument(const CamerasDocument& document)
{
    if (m_document == document)
        return;
    m_document = document;
    emit documentChanged();
}

void CameraService::setCameras(const QList<CameraConfig>& cameras)
{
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
        if (!schedule.enabled || !schedule.disableCameras)
            continue;
        const auto boundary = PrivacyScheduleEvaluator::nextBoundary(schedule, moment, timeZone);
        if (boundary && (!next || *boundary < *next))
            next = boundary;
    }
    return next;
}

QList<CameraConfig> CameraService::enabledCameras() const
{
    QList<CameraConfig> cameras;
    for (const CameraConfig& camera : m_document.cameras) {
        if (camera.enabled)
            cameras.append(camera);
    }
    return cameras;
}

CameraService::Outcome CameraService::add(const CameraConfig& camera, const std::optional<QString>& password)
{
    // Trimming only decides blankness; the id is stored as given, and the id check then refuses
    // surrounding blanks.
    if (camera.id.trimmed().isEmpty())
        return RuntimeError::captureFailed(BlankIdText);
    if (!CameraIdValidator::isValid(camera.id))
        return idError(camera.id);
    for (const CameraConfig& existing : std::as_const(m_document.cameras)) {
        if (existing.id == camera.id)
            return RuntimeError::captureFailed(DuplicateIdText);
    }

    CameraConfig copy = camera;
    RTSPURLBuilder::migrateCredentials(copy, m_credentials);

    std::optional<QString> toStore = password;
    if (!toStore) {
        // The migration may have been refused by the store; storing once more reports that.
        const auto parsed = RTSPURLBuilder::parse(camera.rtspURL);
        if (parsed.password)
            toStore = parsed.password;
    }
    if (toStore) {
        const auto stored = m_credentials.set(*toStore, copy.id);
        if (!stored)
            return RuntimeError::other(stored.errorText());
    }

    QList<CameraConfig> cameras = m_document.cameras;
    cameras.append(copy);
    setCameras(cameras);
    return save();
}

CameraService::Outcome CameraService::update(const CameraConfig& camera, const std::optional<QString>& password)
{
    if (!CameraIdValidator::isValid(camera.id))
        return idError(camera.id);

    CameraConfig copy = camera;
    RTSPURLBuilder::migrateCredentials(copy, m_credentials);
    if (password) {
        const auto stored = m_credentials.set(*password, copy.id);
        if (!stored)
            return RuntimeError::other(stored.errorText());
    }

    QList<CameraConfig> cameras = m_document.cameras;
    bool replaced = false;
    for (CameraConfig& existing : cameras) {
        if (existing.id == copy.id) {
            existing = copy;
            replaced = true;
            break;
        }
    }
    if (!replaced)
        cameras.append(copy);
    setCameras(cameras);

    if (auto saved = save(); !saved)
        return saved;
    if (auto logged = m_media.logEvent(CameraUpdatedEvent, copy.id); !logged)
        return RuntimeError::other(logged.errorText());
    return Outcome::success();
}

CameraService::Outcome CameraService::removeCamera(const QString& cameraId)
{
    QList<CameraConfig> cameras = m_document.cameras;
    cameras.removeIf([&](const CameraConfig& camera) { return camera.id == cameraId; });
    setCameras(cameras);

    SaveStage reached = SaveStage::Nothing;
    const Outcome saved = save(reached);
    // The password goes once cameras.json no longer lists the camera, and only when no camera
    // left shares its store account (the account is the trimmed id).
    const bool accountStillUsed = std::any_of(cameras.cbegin(), cameras.cend(),
        [&](const CameraConfig& camera) { return camera.id.trimmed() == cameraId.trimmed(); });
    if (reached != SaveStage::Nothing && !accountStillUsed)
        m_credentials.remove(cameraId);
    return saved;
}

CameraService::Outcome CameraService::upsertPrivacySchedule(const PrivacySchedule& schedule)
{
    CamerasDocument changed = m_document;
    QList<PrivacySchedule>& schedules = changed.settings.privacySchedules;
    auto it = std::find_if(schedules.begin(), schedules.end(),
        [&](const PrivacySchedule& existing) { return existing.id == schedule.id; });
    if (it != schedules.end())
        *it = schedule;
    else
        schedules.append(schedule);
    setDocument(changed);
    return save();
}

CameraService::Outcome CameraService::removePrivacySchedule(const QString& id)
{
    CamerasDocument changed = m_document;
    changed.settings.privacySchedules.removeIf([&](const PrivacySchedule& schedule) { return schedule.id == id; });
    setDocument(changed);
    return save();
}

CameraService::Outcome CameraService::save()
{
    SaveStage reached = SaveStage::Nothing;
    return save(reached);
}

CameraService::Outcome CameraService::save(SaveStage& reached)
{
    if (auto written = CameraConfigStore::save(m_document); !written)
        return RuntimeError::other(written.errorText());
    reached = SaveStage::CamerasWritten;

    const QString configPath = OstrelPaths::path(Go2rtcConfigWriter::FileName);
    if (auto written = Go2rtcConfigWriter::write(m_document.cameras, configPath, m_credentials); !written)
        return RuntimeError::other(written.errorText());
    reached = SaveStage::Done;

    if (m_reconcileRecording)
        m_reconcileRecording();
    return Outcome::success();
}
