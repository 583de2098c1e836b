#include "ContinuousRecorder.h"

#include <cmath>

#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

#include "Config/OstrelPaths.h"
#include "Data/MediaFiles.h"
#include "Services/PowerAwareStreamingPolicy.h"
#include "Services/RecordingRetention.h"

namespace {

// Whole seconds to the nearest, halves away from zero, at least 1.
qint64 durationSeconds(const QDateTime& start, const QDateTime& end)
{
    return std::max<qint64>(1, std::llround(double(start.msecsTo(end)) / 1000.0));
}

}

// The loop of one camera, pass after pass: paused while locked (2 s polls), waiting for the server
// (5 s polls), recording a segment, backing off after a failure (3 s), or ended.
class ContinuousRecorder::Loop final : public QObject
{
public:
    Loop(ContinuousRecorder* recorder, QString cameraId)
        : QObject(recorder)
        , m_recorder(recorder)
        , m_cameraId(std::move(cameraId))
        , m_sleep(new QTimer(this))
    {
        m_sleep->setSingleShot(true);
        connect(m_sleep, &QTimer::timeout, this, &Loop::pass);
    }

    // The first pass runs on a later turn of the event loop.
    void begin() { m_sleep->start(0); }

    // Seen at the top of the next pass; a sleep ends early, a segment under way runs to its end.
    void cancel()
    {
        m_cancelled = true;
        if (m_sleep->isActive())
            m_sleep->start(0);
    }

private:
    void pass();
    void record();
    void stored(const Result<RecordingRecord>& row);
    void failed(const QString& text);
    void sleep(int ms) { m_sleep->start(ms); }
    void leave();

    QPointer<ContinuousRecorder> m_recorder;
    QString m_cameraId;
    QTimer* m_sleep;
    bool m_cancelled = false;
    QString m_outputPath;
};

void ContinuousRecorder::Loop::pass()
{
    if (m_cancelled || !m_recorder || !RecordingRetention::continuousRecordingEnabled()) {
        leave();
        return;
    }
    const Dependencies& deps = m_recorder->m_deps;
    if (deps.power && deps.power->shouldPauseForLock()) {
        sleep(LockedRetryMs);
        return;
    }
    deps.go2rtc.isUp(this, [this](bool up) {
        if (m_cancelled || !m_recorder) {
            leave();
            return;
        }
        if (!up) {
            sleep(ServerDownRetryMs);
            return;
        }
        record();
    });
}

void ContinuousRecorder::Loop::record()
{
    const Dependencies& deps = m_recorder->m_deps;
    const QDateTime startedAt = deps.clock();
    const QString folderRelative = OstrelPaths::RecordingsFolder + QLatin1Char('/') + m_cameraId;
    const QString folder = OstrelPaths::path(folderRelative);
    // A failure here is the recorder's to report: it makes the folder again.
    (void)MediaFiles::makeFolder(folder);

    // Two loops of one camera (one cancelled but still finishing its segment) may start within the
    // same second: reserving the name keeps their files apart. ffmpeg then overwrites the empty file.
    const auto nameFor = [startedAt](int attempt) { return MediaFiles::segmentName(startedAt, attempt); };
    const auto reserved = MediaFiles::createExclusive(folder, nameFor);
    const QString fileName = reserved ? reserved.value() : nameFor(0);
    const QString relativePath = folderRelative + QLatin1Char('/') + fileName;
    m_outputPath = OstrelPaths::path(relativePath);

    deps.segmentRecorder.record(m_cameraId, deps.segmentSeconds, m_outputPath, this,
        [this, startedAt, relativePath](Result<void, RuntimeError> outcome) {
            if (!m_recorder) {
                leave();
                return;
            }
            if (!outcome) {
                failed(outcome.errorText());
                return;
            }
            const QDateTime endedAt = m_recorder->m_deps.clock();
            RecordingRecord row;
            row.cameraId = m_cameraId;
            row.path = relativePath;
            row.startedAt = startedAt;
            row.endedAt = endedAt;
            row.durationSeconds = durationSeconds(startedAt, endedAt);
            // File size, row and purge touch the disk and the database: off the event loop.
            QtConcurrent::run([media = m_recorder->m_deps.media, row, path = m_outputPath]() mutable {
                const QFileInfo file(path);
                row.byteSize = file.exists() ? std::max<qint64>(0, file.size()) : 0;
                auto inserted = media.insertRecording(row);
                if (inserted)
                    (void)media.purgeRecordingsOlderThan(RecordingRetention::retentionDays());
                return inserted;
            }).then(this, [this](Result<RecordingRecord> inserted) { stored(inserted); });
        });
}

void ContinuousRecorder::Loop::stored(const Result<RecordingRecord>& row)
{
    if (!row) {
        // The file stays on disk without a row.
        failed(row.errorText());
        return;
    }
    if (m_recorder)
        m_recorder->setLastError(m_cameraId, QString());
    // No pause between segments.
    pass();
}

void ContinuousRecorder::Loop::failed(const QString& text)
{
    // A reserved name that ffmpeg never wrote to.
    if (QFileInfo(m_outputPath).size() == 0)
        QFile::remove(m_outputPath);
    if (m_recorder)
        m_recorder->setLastError(m_cameraId, text);
    sleep(FailureRetryMs);
}

void ContinuousRecorder::Loop::leave()
{
    m_sleep->stop();
    if (m_recorder)
        m_recorder->loopEnded(m_cameraId, this);
    deleteLater();
}

ContinuousRecorder::ContinuousRecorder(Dependencies dependencies, QObject* parent)
    : QObject(parent)
    , m_deps(std::move(dependencies))
{
    if (!m_deps.clock)
        m_deps.clock = [] { return QDateTime::currentDateTimeUtc(); };
}

ContinuousRecorder::~ContinuousRecorder() = default;

void ContinuousRecorder::reconcile()
{
    if (!RecordingRetention::continuousRecordingEnabled()) {
        stop();
        return;
    }

    const QList<CameraConfig> cameras = m_deps.camerasProvider ? m_deps.camerasProvider() : QList<CameraConfig>();
    QStringList wanted;
    for (const CameraConfig& camera : cameras) {
        if (camera.enabled && !camera.rtspURL.trimmed().isEmpty() && !wanted.contains(camera.id))
            wanted.append(camera.id);
    }
    const QSet<QString> wantedSet(wanted.cbegin(), wanted.cend());

    for (auto it = m_tasks.begin(); it != m_tasks.end();) {
        if (wantedSet.contains(it.key())) {
            ++it;
            continue;
        }
        Loop* loop = it.value();
        it = m_tasks.erase(it);
        loop->cancel();
    }
    // A camera that stays wanted keeps its loop untouched.
    for (const QString& cameraId : std::as_const(wanted)) {
        if (m_tasks.contains(cameraId))
            continue;
        auto* loop = new Loop(this, cameraId);
        m_tasks.insert(cameraId, loop);
        loop->begin();
    }
    setActiveCameraIds(wantedSet);
    purgeInBackground();
}

void ContinuousRecorder::stop()
{
    const QHash<QString, Loop*> tasks = std::exchange(m_tasks, {});
    for (Loop* loop : tasks)
        loop->cancel();
    setActiveCameraIds({});
}

void ContinuousRecorder::setActiveCameraIds(const QSet<QString>& ids)
{
    if (m_activeCameraIds == ids)
        return;
    m_activeCameraIds = ids;
    emit activeCameraIdsChanged();
}

void ContinuousRecorder::setLastError(const QString& cameraId, const QString& text)
{
    if (text.isEmpty()) {
        if (!m_lastErrors.remove(cameraId))
            return;
    } else {
        const auto it = m_lastErrors.constFind(cameraId);
        if (it != m_lastErrors.cend() && it.value() == text)
            return;
        m_lastErrors.insert(cameraId, text);
    }
    emit lastRecordingErrorsChanged();
}

void ContinuousRecorder::loopEnded(const QString& cameraId, Loop* loop)
{
    // A loop that reconcile already replaced leaves the new loop's entry and id alone.
    if (m_tasks.value(cameraId) == loop) {
        m_tasks.remove(cameraId);
        QSet<QString> ids = m_activeCameraIds;
        ids.remove(cameraId);
        setActiveCameraIds(ids);
    }
    if (!m_tasks.contains(cameraId))
        setLastError(cameraId, QString());
}

void ContinuousRecorder::purgeInBackground() const
{
    // Reads rows, removes files and deletes rows: off the event loop. A failure is ignored.
    (void)QtConcurrent::run(
        [media = m_deps.media] { (void)media.purgeRecordingsOlderThan(RecordingRetention::retentionDays()); });
}
