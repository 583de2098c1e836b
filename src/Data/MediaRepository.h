#pragma once

#include <memory>
#include <optional>
#include <utility>

#include <QDateTime>
#include <QList>
#include <QMap>
#include <QString>

#include "Common/Result.h"
#include "Data/CameraStatus.h"
#include "Data/ClipRecord.h"
#include "Data/RecordingRecord.h"
#include "Data/SnapshotRecord.h"

class DatabaseQueue;

// The one gateway to the media library's rows. A small value, copied freely and shared between
// threads; it keeps no state besides its optional queue. Every operation is synchronous and
// blocks its caller until its database blocks have run, so callers on the UI thread move the
// longer ones (timeline, purges) to a worker.
//
// Built without a queue, each operation reaches the process's database through
// AppDatabase::shared() when it starts, and fails with its "Failed to open the Ostrel database: "
// error when that cannot be opened.
class MediaRepository
{
public:
    enum class TimelineKind {
        Snapshot,
        Clip,
        Recording,
    };
    static QString timelineKindText(TimelineKind kind);
    static std::optional<TimelineKind> timelineKindFromText(QStringView text);

    // One entry of the day timeline of the media browser.
    struct TimelineItem
    {
        // "snapshot-", "clip-" or "recording-" and the row id.
        QString id;
        TimelineKind kind = TimelineKind::Snapshot;
        QString cameraId;
        // A snapshot's or clip's creation, a recording's start.
        QDateTime createdAt;
        std::optional<SnapshotRecord> snapshot;
        std::optional<ClipRecord> clip;
        std::optional<RecordingRecord> recording;
    };

    // The limits the timeline uses for snapshots and clips.
    static constexpr int TimelineSnapshotLimit = 300;
    static constexpr int TimelineClipLimit = 300;
    // The limit for the recordings of one day (timeline and scrubber): none, since the day window
    // already bounds the list. A camera recording around the clock stores 1,440 segments a day,
    // and every camera's whole day must be shown.
    static constexpr int WholeDay = -1;

    // The longest a recording segment can last, for the day and moment queries on recordings:
    // bounding the start of a segment that overlaps a moment keeps those queries on a short range
    // of the (camera_id, started_at) index instead of the camera's whole history. Twelve times the
    // longest segment the recorder makes (300 s, cut at 335 s by its watchdog).
    static constexpr qint64 MaxSegmentSpanSeconds = 3600;

    explicit MediaRepository(std::shared_ptr<DatabaseQueue> dbQueue = nullptr);

    // Each insert takes a record without id and gives it back carrying the row id assigned.
    Result<SnapshotRecord> insertSnapshot(SnapshotRecord record) const;
    Result<ClipRecord> insertClip(ClipRecord record) const;
    // A recording keeps the span it is given, whatever rows of its camera it meets: two rows may
    // cover the same moments (a new run given again what the last one recorded, the same hour
    // twice after the clock was set back), and each keeps its file's first frame at its start.
    Result<RecordingRecord> insertRecording(RecordingRecord record) const;

    // Newest first; at most `limit` rows (a negative limit: no limit). A given camera id, even an
    // empty one, keeps only that camera; a given day keeps the rows of that local calendar day.
    Result<QList<SnapshotRecord>> listSnapshots(
        const std::optional<QString>& cameraId, const std::optional<QDateTime>& date, int limit) const;
    Result<QList<ClipRecord>> listClips(
        const std::optional<QString>& cameraId, const std::optional<QDateTime>& date, int limit) const;
    // Oldest start first; a day keeps every segment that overlaps it (also one across midnight).
    // Segments are taken to last at most MaxSegmentSpanSeconds.
    Result<QList<RecordingRecord>> listRecordings(
        const std::optional<QString>& cameraId, const std::optional<QDateTime>& date, int limit) const;

    // The latest-starting segment of the camera with start <= at <= end, or nothing (segments are
    // taken to last at most MaxSegmentSpanSeconds).
    Result<std::optional<RecordingRecord>> recordingCovering(const QString& cameraId, const QDateTime& at) const;

    // The paths of every recordings row of the camera (to find segment files without a row).
    Result<QStringList> recordingPaths(const QString& cameraId) const;

    // The day's snapshots, clips and recordings, newest first (stable: at equal times a snapshot
    // comes before a clip, a clip before a recording).
    Result<QList<TimelineItem>> timeline(const QDateTime& date, const std::optional<QString>& cameraId) const;

    // An events row stamped `at`, or now when none is given (a row written late, after a busy
    // database, keeps the moment of its event); an empty payload is stored as NULL, any other as
    // compact JSON.
    Result<void> logEvent(const QString& type, const std::optional<QString>& cameraId,
        const QMap<QString, QString>& payload = {}, const std::optional<QDateTime>& at = std::nullopt) const;

    // Keeps one camera_health row per key with the latest status and when it was written.
    Result<void> setHealth(const QString& cameraId, CameraStatus status) const;
    // The same for several keys in one transaction, all stamped with the same moment: readers
    // never see half of one health check.
    Result<void> setHealth(const QList<std::pair<QString, CameraStatus>>& rows) const;

    // Deletes snapshots and clips created more than `days` calendar days ago: first their files
    // (only inside the media folders; a file that cannot be removed is skipped), then the rows.
    Result<void> purgeOlderThan(int days) const;
    // The same for recording segments that ended more than `days` calendar days ago.
    Result<void> purgeRecordingsOlderThan(int days) const;

    // The local calendar day that contains `date`: from its first moment to the first moment of
    // the next day (23 or 25 hours across a daylight-saving change). Nothing for an invalid date.
    static std::optional<std::pair<QDateTime, QDateTime>> dayWindow(const QDateTime& date);

    // The same clock time `days` calendar days before `now`, in the local zone.
    static QDateTime cutoff(const QDateTime& now, int days);

private:
    Result<std::shared_ptr<DatabaseQueue>> queue() const;

    std::shared_ptr<DatabaseQueue> m_dbQueue;
};
