/*
 * Stores and reads the rows of snapshots, clips, recordings, events and camera health, and deletes
 * old media together with their files. A method that touches the database first gets its queue,
 * returns the error if there is none, and then runs its SQL inside a read or write block of that
 * queue. The lists share one query builder and decode each row with the record type's fromRow; the
 * timeline merges three such lists. The purges depend on their order of steps: read the paths,
 * remove the files, then delete the rows by the same time limit.
 */
#include "MediaRepository.h"

#include <algorithm>

#include <QJsonDocument>
#include <QJsonObject>

#include "Data/AppDatabase.h"
#include "Data/DatabaseQueue.h"
#include "Data/MediaFiles.h"
#include "Data/StoredDate.h"

namespace {

// Appends the camera and day conditions of the lists and their arguments.
struct Conditions
{
    QStringList clauses;
    SqlArguments arguments;

    void add(const QString& clause, const SqlArguments& values)
    {
        clauses << clause;
        arguments << values;
    }
    QString where() const
    {
        return clauses.isEmpty() ? QString() : QStringLiteral(" WHERE ") + clauses.join(QStringLiteral(" AND "));
    }
};

template <typename Record>
Result<QList<Record>> fetchRecords(DatabaseConnection& db, const QString& sql, const SqlArguments& arguments)
{
    QList<Record> records;
    auto read = db.forEachRow(sql, arguments, [&records](const SqlRow& row) -> Result<void> {
        // A row that cannot be decoded hands its error to forEachRow. When the read fails, the
        // records gathered so far are dropped, so a caller gets a full list or an error, not a
        // shortened list.
        auto record = Record::fromRow(row);
        if (!record)
            return record.error();
        records << std::move(record).value();
        return Result<void>::success();
    });
    if (!read)
        return read.error();
    return records;
}

// Runs one INSERT and gives the id the database gave the row.
Result<qint64> insertRow(DatabaseConnection& db, const QString& sql, const SqlArguments& arguments)
{
    auto done = db.execute(sql, arguments);
    if (!done)
        return done.error();
    // Must run on the same connection and in the same block as the INSERT, before another insert
    // changes the value.
    return db.lastInsertRowId();
}

// The record carrying the id of its inserted row, or the insert's error.
template <typename Record> Result<Record> withId(Record record, const Result<qint64>& id)
{
    if (!id)
        return id.error();
    record.id = id.value();
    return record;
}

// Inserts one row and hands the record back carrying the id the database gave it.
template <typename Record>
Result<Record> insertRecord(DatabaseQueue& queue, Record record, const QString& sql, const SqlArguments& arguments)
{
    const auto id = queue.write([&sql, &arguments](DatabaseConnection& db) { return insertRow(db, sql, arguments); });
    return withId(std::move(record), id);
}

Result<QStringList> fetchPaths(DatabaseConnection& db, const QString& sql, const SqlArguments& arguments)
{
    QStringList paths;
    auto read = db.forEachRow(sql, arguments, [&paths](const SqlRow& row) -> Result<void> {
        // Looks the column up by name, so the SELECT has to yield "path". A row without a readable
        // path is passed over instead of failing the read.
        if (const auto path = row.text("path"))
            paths << *path;
        return Result<void>::success();
    });
    if (!read)
        return read.error();
    return paths;
}

void removeFiles(const QStringList& paths)
{
    // The result is ignored on purpose of the loop: a file that is already missing gives false,
    // and the remaining paths are still handled.
    for (const QString& path : paths)
        MediaFiles::removeMediaFile(path);
}

// Every camera id of `table`, one index seek each. SQLite has no skip-scan over an index
// without gathered statistics, so a day of every camera is read camera by camera through the
// (camera_id, time) index: a join of these ids with the table.
QString cameraIdsOf(const QLatin1String& table)
{
    // With cameras a and b the steps give a, then b as the smallest id above a, then NULL as
    // nothing is above b; the NULL row ends the recursion. That last row does no harm, since a
    // join on camera_id = NULL matches nothing. An empty table gives just the NULL row. The table
    // name is pasted into the SQL because a name cannot be a bound argument, so it has to be one
    // of the constants.
    return QStringLiteral("WITH RECURSIVE cams(id) AS (SELECT (SELECT min(camera_id) FROM ") + table
        + QStringLiteral(") UNION ALL SELECT (SELECT min(camera_id) FROM ") + table
        + QStringLiteral(" WHERE camera_id > cams.id) FROM cams WHERE cams.id IS NOT NULL) ");
}

QString selectColumns(const QStringList& columns)
{
    QStringList aliased;
    for (const QString& column : columns)
        aliased << QStringLiteral("t.") + column + QStringLiteral(" AS ") + column;
    return aliased.join(QStringLiteral(", "));
}

// One list query: the camera condition, the time conditions, the order and the limit. With a
// time condition but no camera, the rows are read camera by camera (cameraIdsOf).
QString listQuery(const QLatin1String& table, const QStringList& columns, bool byCamera,
    const QStringList& timeConditions, const QString& order)
{
    QStringList conditions;
    QString sql;
    // The placeholders come in a fixed order that callers must follow with their arguments:
    // camera, time conditions, limit. For one camera and a day of clips the text ends in "WHERE
    // t.camera_id = ? AND t.created_at >= ? AND t.created_at < ? ORDER BY t.created_at DESC LIMIT
    // ?".
    if (byCamera || timeConditions.isEmpty()) {
        sql = QStringLiteral("SELECT ") + selectColumns(columns) + QStringLiteral(" FROM ") + table
            + QStringLiteral(" t");
        if (byCamera)
            conditions << QStringLiteral("t.camera_id = ?");
    } else {
        sql = cameraIdsOf(table) + QStringLiteral("SELECT ") + selectColumns(columns)
            + QStringLiteral(" FROM cams JOIN ") + table + QStringLiteral(" t ON t.camera_id = cams.id");
    }
    conditions << timeConditions;
    if (!conditions.isEmpty())
        sql += QStringLiteral(" WHERE ") + conditions.join(QStringLiteral(" AND "));
    if (!order.isEmpty())
        sql += QStringLiteral(" ORDER BY ") + order;
    // The limit is part of each query, so callers that want all rows pass a negative number, which
    // SQLite takes as no limit.
    return sql + QStringLiteral(" LIMIT ?");
}

// The snapshots and clips lists differ only in their table and columns.
template <typename Record>
Result<QList<Record>> listCreated(DatabaseQueue& queue, const QStringList& columns,
    const std::optional<QString>& cameraId, const std::optional<QDateTime>& date, int limit)
{
    SqlArguments arguments;
    QStringList timeConditions;
    if (cameraId)
        arguments << *cameraId;
    if (date) {
        // Conditions and arguments are added together, to keep placeholders and values in step. A
        // date without a window adds neither, and the list is then not narrowed to a day.
        if (const auto window = MediaRepository::dayWindow(*date)) {
            // The window is half open, so a row stamped exactly at midnight belongs to the new day
            // alone.
            timeConditions << QStringLiteral("t.created_at >= ?") << QStringLiteral("t.created_at < ?");
            arguments << window->first << window->second;
        }
    }
    arguments << limit;
    const QString sql = listQuery(QLatin1String(Record::DatabaseTable), columns, cameraId.has_value(), timeConditions,
        QStringLiteral("t.created_at DESC"));
    return queue.read([&](DatabaseConnection& db) { return fetchRecords<Record>(db, sql, arguments); });
}

// Each column fromRow reads must be listed here, because a missing column fails the read. The same
// holds for the two lists below.
const QStringList SnapshotColumns
    = { QStringLiteral("id"), QStringLiteral("camera_id"), QStringLiteral("path"), QStringLiteral("created_at") };
const QStringList ClipColumns = { QStringLiteral("id"), QStringLiteral("camera_id"), QStringLiteral("path"),
    QStringLiteral("duration_seconds"), QStringLiteral("created_at") };
const QStringList RecordingColumns
    = { QStringLiteral("id"), QStringLiteral("camera_id"), QStringLiteral("path"), QStringLiteral("started_at"),
          QStringLiteral("ended_at"), QStringLiteral("duration_seconds"), QStringLiteral("byte_size") };

Error invalidDate(const char* column)
{
    return Error(QStringLiteral("Invalid date for %1").arg(QLatin1String(column)));
}

// Checked before the INSERT because fromRow requires both dates, and one row it cannot decode
// fails a whole list. With both invalid the start is reported.
std::optional<Error> invalidRecordingDates(const RecordingRecord& record)
{
    if (!record.startedAt.isValid())
        return invalidDate(RecordingRecord::Columns::startedAt);
    if (!record.endedAt.isValid())
        return invalidDate(RecordingRecord::Columns::endedAt);
    return std::nullopt;
}

const QString InsertRecordingSql
    = QStringLiteral("INSERT INTO recordings (camera_id, path, started_at, ended_at, duration_seconds, byte_size) "
                     "VALUES (?, ?, ?, ?, ?, ?)");

SqlArguments recordingArguments(const RecordingRecord& record)
{
    // The order must match the column list of InsertRecordingSql, as the values are bound by
    // position.
    return { record.cameraId, record.path, record.startedAt, record.endedAt, record.durationSeconds, record.byteSize };
}

}

QString MediaRepository::timelineKindText(TimelineKind kind)
{
    switch (kind) {
    case TimelineKind::Snapshot:
        return QStringLiteral("snapshot");
    case TimelineKind::Clip:
        return QStringLiteral("clip");
    case TimelineKind::Recording:
        return QStringLiteral("recording");
    }
    return {};
}

// Compares with the texts of timelineKindText, so both directions share one spelling. The match is
// exact, including case. A new kind has to be added to this list as well as to the switch above.
std::optional<MediaRepository::TimelineKind> MediaRepository::timelineKindFromText(QStringView text)
{
    for (TimelineKind kind : { TimelineKind::Snapshot, TimelineKind::Clip, TimelineKind::Recording }) {
        if (text == timelineKindText(kind))
            return kind;
    }
    return std::nullopt;
}

MediaRepository::MediaRepository(std::shared_ptr<DatabaseQueue> dbQueue)
    : m_dbQueue(std::move(dbQueue))
{ }

// A queue given to the constructor wins. Otherwise the shared one is asked for on each call and
// not kept, so a call after a failed one asks again.
Result<std::shared_ptr<DatabaseQueue>> MediaRepository::queue() const
{
    if (m_dbQueue)
        return m_dbQueue;
    return AppDatabase::shared();
}

std::optional<std::pair<QDateTime, QDateTime>> MediaRepository::dayWindow(const QDateTime& date)
{
    if (!date.isValid())
        return std::nullopt;
    // The day is a calendar day in the machine's zone, not in UTC: 23:30 UTC on 3 May falls on 4
    // May in a zone two hours ahead.
    const QDate day = date.toLocalTime().date();
    // startOfDay() finds the first moment that exists, also where a zone skips midnight.
    const QDateTime start = day.startOfDay(Qt::LocalTime);
    // Steps by a calendar day, not by 24 hours, because a day on which the clocks change can last
    // 23 or 25 hours.
    const QDateTime end = day.addDays(1).startOfDay(Qt::LocalTime);
    if (!start.isValid() || !end.isValid())
        return std::nullopt;
    return std::make_pair(start, end);
}

QDateTime MediaRepository::cutoff(const QDateTime& now, int days)
{
    // Works on local time, so the cutoff keeps the same clock time across a change of the clocks.
    // Widening to qint64 before the minus matters for the smallest int, whose negation does not
    // fit in an int.
    const QDateTime moved = now.toLocalTime().addDays(-qint64(days));
    if (!moved.isValid())
        return QDateTime(QDate(1, 1, 1), QTime(0, 0), Qt::UTC); // nothing is older than this
    return moved;
}

Result<SnapshotRecord> MediaRepository::insertSnapshot(SnapshotRecord record) const
{
    auto q = queue();
    if (!q)
        return q.error();
    if (!record.createdAt.isValid())
        return invalidDate(SnapshotRecord::Columns::createdAt);
    // Filled before the record is moved into insertRecord, since a moved-from record no longer has
    // reliable strings. The other inserts keep the same order.
    const SqlArguments arguments { record.cameraId, record.path, record.createdAt };
    return insertRecord(*q.value(), std::move(record),
        QStringLiteral("INSERT INTO snapshots (camera_id, path, created_at) VALUES (?, ?, ?)"), arguments);
}

Result<ClipRecord> MediaRepository::insertClip(ClipRecord record) const
{
    auto q = queue();
    if (!q)
        return q.error();
    if (!record.createdAt.isValid())
        return invalidDate(ClipRecord::Columns::createdAt);
    const SqlArguments arguments { record.cameraId, record.path, record.durationSeconds, record.createdAt };
    return insertRecord(*q.value(), std::move(record),
        QStringLiteral("INSERT INTO clips (camera_id, path, duration_seconds, created_at) VALUES (?, ?, ?, ?)"),
        arguments);
}

Result<RecordingRecord> MediaRepository::insertRecording(RecordingRecord record) const
{
    auto q = queue();
    if (!q)
        return q.error();
    // Refused before any SQL runs, so an invalid date leaves no row behind.
    if (auto invalid = invalidRecordingDates(record))
        return *invalid;
    const SqlArguments arguments = recordingArguments(record);
    return insertRecord(*q.value(), std::move(record), InsertRecordingSql, arguments);
}

// The paths come in no set order and without a limit; a camera without recordings gives an empty
// list.
Result<QStringList> MediaRepository::recordingPaths(const QString& cameraId) const
{
    auto q = queue();
    if (!q)
        return q.error();
    return q.value()->read([&cameraId](DatabaseConnection& db) {
        return fetchPaths(db, QStringLiteral("SELECT path FROM recordings WHERE camera_id = ?"), { cameraId });
    });
}

Result<QList<SnapshotRecord>> MediaRepository::listSnapshots(
    const std::optional<QString>& cameraId, const std::optional<QDateTime>& date, int limit) const
{
    auto q = queue();
    if (!q)
        return q.error();
    return listCreated<SnapshotRecord>(*q.value(), SnapshotColumns, cameraId, date, limit);
}

Result<QList<ClipRecord>> MediaRepository::listClips(
    const std::optional<QString>& cameraId, const std::optional<QDateTime>& date, int limit) const
{
    auto q = queue();
    if (!q)
        return q.error();
    return listCreated<ClipRecord>(*q.value(), ClipColumns, cameraId, date, limit);
}

Result<QList<RecordingRecord>> MediaRepository::listRecordings(
    const std::optional<QString>& cameraId, const std::optional<QDateTime>& date, int limit) const
{
    auto q = queue();
    if (!q)
        return q.error();
    SqlArguments arguments;
    QStringList timeConditions;
    if (cameraId)
        arguments << *cameraId;
    if (date) {
        if (const auto window = dayWindow(*date)) {
            // The overlap of the segment with the day. The lower bound on the start follows from it
            // for any segment shorter than MaxSegmentSpan and keeps the index range to the day.
            timeConditions << QStringLiteral("t.started_at >= ?") << QStringLiteral("t.started_at < ?")
                           << QStringLiteral("t.ended_at >= ?");
            // The values follow the three placeholders: the earliest start, the end of the day,
            // the start of the day. A segment from 23:55 to 00:05 started the day before but ended
            // after midnight, so it is listed on both days.
            arguments << window->first.addSecs(-MaxSegmentSpanSeconds) << window->second << window->first;
        }
    }
    // With one camera, or without a day, a single query can sort and cut the rows itself.
    if (cameraId || timeConditions.isEmpty()) {
        arguments << limit;
        const QString sql = listQuery(QLatin1String(RecordingRecord::DatabaseTable), RecordingColumns,
            cameraId.has_value(), timeConditions, QStringLiteral("t.started_at ASC"));
        return q.value()->read(
            [&](DatabaseConnection& db) { return fetchRecords<RecordingRecord>(db, sql, arguments); });
    }

    // A day of every camera, read camera by camera: each camera's rows come in index order, so
    // the whole list is put in start order here, by a merge sort over those runs, instead of a
    // full sort in SQLite.
    arguments << -1;
    // The -1 lifts SQLite's limit. The rows arrive camera by camera, so a limit in the query would
    // keep the first cameras' rows and lose earlier starts of the others; it is applied after the
    // sort instead.
    const QString sql
        = listQuery(QLatin1String(RecordingRecord::DatabaseTable), RecordingColumns, false, timeConditions, QString());
    auto rows
        = q.value()->read([&](DatabaseConnection& db) { return fetchRecords<RecordingRecord>(db, sql, arguments); });
    if (!rows)
        return rows;
    QList<RecordingRecord>& list = rows.value();
    // Stable, so segments that start at the same moment stay in the order the query gave them.
    std::stable_sort(list.begin(), list.end(),
        [](const RecordingRecord& a, const RecordingRecord& b) { return a.startedAt < b.startedAt; });
    // A negative limit keeps the whole list, matching what SQLite does in the branch above. The
    // order is ascending, so the latest starts are the ones cut off.
    if (limit >= 0 && list.size() > limit)
        list.resize(limit);
    return rows;
}

Result<std::optional<RecordingRecord>> MediaRepository::recordingCovering(
    const QString& cameraId, const QDateTime& at) const
{
    auto q = queue();
    if (!q)
        return q.error();
    // An invalid moment is answered like a moment nothing covers: success with an empty optional,
    // not an error.
    if (!at.isValid())
        return std::optional<RecordingRecord>();
    // Both ends count as covered, and the latest start wins. With segments 10:00 to 10:05 and
    // 10:05 to 10:10, the moment 10:05 matches both and gives the second. The lower bound on the
    // start limits how far back the search goes, so a segment longer than MaxSegmentSpanSeconds is
    // not found near its end.
    const QString sql = QStringLiteral("SELECT ") + selectColumns(RecordingColumns)
        + QStringLiteral(" FROM recordings t WHERE t.camera_id = ? AND t.started_at <= ? AND t.started_at >= ? "
                         "AND t.ended_at >= ? ORDER BY t.started_at DESC LIMIT 1");
    auto rows = q.value()->read([&](DatabaseConnection& db) {
        return fetchRecords<RecordingRecord>(db, sql, { cameraId, at, at.addSecs(-MaxSegmentSpanSeconds), at });
    });
    if (!rows)
        return rows.error();
    if (rows->isEmpty())
        return std::optional<RecordingRecord>();
    return std::optional<RecordingRecord>(rows->first());
}

Result<QList<MediaRepository::TimelineItem>> MediaRepository::timeline(
    const QDateTime& date, const std::optional<QString>& cameraId) const
{
    // Each kind is read in its own block, so a row written in between can show up in a later list.
    // Snapshots and clips come newest first, so when their limit bites it is the oldest of the day
    // that are left out.
    auto snapshots = listSnapshots(cameraId, date, TimelineSnapshotLimit);
    if (!snapshots)
        return snapshots.error();
    auto clips = listClips(cameraId, date, TimelineClipLimit);
    if (!clips)
        return clips.error();
    auto recordings = listRecordings(cameraId, date, WholeDay);
    if (!recordings)
        return recordings.error();

    // Row ids repeat across the tables; the prefix tells "snapshot-7" from "clip-7".
    auto itemId = [](const char* prefix, const std::optional<qint64>& id) -> QString {
        return QLatin1String(prefix) + QString::number(id.value_or(0));
    };

    // Newest first, stable: at equal times snapshots come before clips and clips before
    // recordings, each kind in its list order. Small keys are sorted, and each item is built
    // once, straight into its place.
    enum Source { FromSnapshots, FromClips, FromRecordings };
    struct Key
    {
        qint64 time;
        Source source;
        qsizetype index;
    };
    std::vector<Key> order;
    order.reserve(size_t(snapshots->size() + clips->size() + recordings->size()));
    // The order of these three loops settles ties: the stable sort leaves equal times in the order
    // they were pushed.
    for (qsizetype i = 0; i < snapshots->size(); ++i)
        order.push_back({ snapshots->at(i).createdAt.toMSecsSinceEpoch(), FromSnapshots, i });
    for (qsizetype i = 0; i < clips->size(); ++i)
        order.push_back({ clips->at(i).createdAt.toMSecsSinceEpoch(), FromClips, i });
    // A recording is placed by its start, which may lie before the day itself when the segment
    // runs over midnight; it then sorts to the end of the list.
    for (qsizetype i = 0; i < recordings->size(); ++i)
        order.push_back({ recordings->at(i).startedAt.toMSecsSinceEpoch(), FromRecordings, i });
    // The comparison must stay strict: with >= two equal keys would each come before the other,
    // which std::stable_sort does not allow.
    std::stable_sort(order.begin(), order.end(), [](const Key& a, const Key& b) { return a.time > b.time; });

    QList<TimelineItem> items(qsizetype(order.size()));
    for (size_t n = 0; n < order.size(); ++n) {
        TimelineItem& item = items[qsizetype(n)];
        const qsizetype i = order[n].index;
        switch (order[n].source) {
        case FromSnapshots: {
            SnapshotRecord& snapshot = snapshots.value()[i];
            item.id = itemId("snapshot-", snapshot.id);
            item.kind = TimelineKind::Snapshot;
            item.cameraId = snapshot.cameraId;
            item.createdAt = snapshot.createdAt;
            // The move comes last, after the id, camera and time have been read from the record.
            // Each index occurs once in the sorted keys, so no moved-from record is read again.
            // The other two cases follow the same order.
            item.snapshot = std::move(snapshot);
            break;
        }
        case FromClips: {
            ClipRecord& clip = clips.value()[i];
            item.id = itemId("clip-", clip.id);
            item.kind = TimelineKind::Clip;
            item.cameraId = clip.cameraId;
            item.createdAt = clip.createdAt;
            item.clip = std::move(clip);
            break;
        }
        case FromRecordings: {
            RecordingRecord& recording = recordings.value()[i];
            item.id = itemId("recording-", recording.id);
            item.kind = TimelineKind::Recording;
            item.cameraId = recording.cameraId;
            // The same value as the sort key, so the items' createdAt agrees with their order.
            item.createdAt = recording.startedAt;
            item.recording = std::move(recording);
            break;
        }
        }
    }
    return items;
}

Result<void> MediaRepository::logEvent(const QString& type, const std::optional<QString>& cameraId,
    const QMap<QString, QString>& payload, const std::optional<QDateTime>& at) const
{
    auto q = queue();
    if (!q)
        return q.error();
    std::optional<QString> payloadText;
    // An empty map is passed on as no payload, not as the text "{}", and fromRow reads such a row
    // back without a payload.
    if (!payload.isEmpty()) {
        QJsonObject object;
        for (auto it = payload.cbegin(); it != payload.cend(); ++it)
            object.insert(it.key(), it.value());
        payloadText = QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
    }
    return q.value()->write([&](DatabaseConnection& db) {
        // Without a moment of its own, stamped inside the block: the time says when the row was written.
        return db.execute(
            QStringLiteral("INSERT INTO events (type, camera_id, payload, created_at) VALUES (?, ?, ?, ?)"),
            { type, cameraId, payloadText, at ? at->toUTC() : QDateTime::currentDateTimeUtc() });
    });
}

Result<void> MediaRepository::setHealth(const QString& cameraId, CameraStatus status) const
{
    // Uses the list overload, so one camera and many follow the same update-or-insert path.
    return setHealth(QList<std::pair<QString, CameraStatus>> { { cameraId, status } });
}

Result<void> MediaRepository::setHealth(const QList<std::pair<QString, CameraStatus>>& rows) const
{
    auto q = queue();
    if (!q)
        return q.error();
    return q.value()->write([&](DatabaseConnection& db) -> Result<void> {
        // Taken once, so all cameras of one call carry the same time.
        const QDateTime now = QDateTime::currentDateTimeUtc();
        for (const auto& [cameraId, status] : rows) {
            const QString statusText = cameraStatusText(status);
            // Tries the update first and inserts when it touched no row. A camera listed twice is
            // inserted or updated the first time and updated the second, so its last status stays.
            auto updated
                = db.execute(QStringLiteral("UPDATE camera_health SET status = ?, updated_at = ? WHERE camera_id = ?"),
                    { statusText, now, cameraId });
            if (!updated)
                return updated;
            // Counts the rows of the statement just run, so it must be read before another one
            // executes on this connection.
            if (db.changes() > 0)
                continue;
            auto inserted = db.execute(
                QStringLiteral("INSERT INTO camera_health (camera_id, status, updated_at) VALUES (?, ?, ?)"),
                { cameraId, statusText, now });
            if (!inserted)
                return inserted;
        }
        return Result<void>::success();
    });
}

Result<void> MediaRepository::purgeOlderThan(int days) const
{
    auto q = queue();
    if (!q)
        return q.error();
    DatabaseQueue& db = *q.value();
    // Computed once and used for the reads and the deletes. A second, later cutoff would also
    // delete rows whose paths were not read, and their files would stay on disk without a row.
    const QDateTime limit = cutoff(QDateTime::currentDateTime(), days);

    auto snapshotPaths = db.read([&](DatabaseConnection& c) {
        return fetchPaths(c, QStringLiteral("SELECT path FROM snapshots WHERE created_at < ?"), { limit });
    });
    if (!snapshotPaths)
        return snapshotPaths.error();
    // Both path lists are read before the first file goes, so a failed read leaves files and rows
    // untouched.
    auto clipPaths = db.read([&](DatabaseConnection& c) {
        return fetchPaths(c, QStringLiteral("SELECT path FROM clips WHERE created_at < ?"), { limit });
    });
    if (!clipPaths)
        return clipPaths.error();

    // No block is open while files go, so other users of the database are not held up.
    removeFiles(snapshotPaths.value());
    // Files go before rows. If the work stops in between, the rows still name their paths and the
    // next purge picks them up again, passing over the files already gone; in the reverse order
    // nothing would lead to the remaining files.
    removeFiles(clipPaths.value());

    // Both deletes share one block, and the clips are not tried when the snapshots fail.
    return db.write([&](DatabaseConnection& c) -> Result<void> {
        if (auto done = c.execute(QStringLiteral("DELETE FROM snapshots WHERE created_at < ?"), { limit }); !done)
            return done;
        return c.execute(QStringLiteral("DELETE FROM clips WHERE created_at < ?"), { limit });
    });
}

Result<void> MediaRepository::purgeRecordingsOlderThan(int days) const
{
    auto q = queue();
    if (!q)
        return q.error();
    DatabaseQueue& db = *q.value();
    const QDateTime limit = cutoff(QDateTime::currentDateTime(), days);

    // Goes by the end of a segment, not its start: with 7 days, one that began just before the
    // cutoff and ended after it is kept until a later purge.
    auto paths = db.read([&](DatabaseConnection& c) {
        return fetchPaths(c, QStringLiteral("SELECT path FROM recordings WHERE ended_at < ?"), { limit });
    });
    if (!paths)
        return paths.error();
    removeFiles(paths.value());
    // The same limit and the same comparison as the read above, and again after the files, for the
    // reasons given in purgeOlderThan.
    return db.write([&](DatabaseConnection& c) {
        return c.execute(QStringLiteral("DELETE FROM recordings WHERE ended_at < ?"), { limit });
    });
}
