// Row decoding of the five record types. A column that is missing, NULL where the schema
// forbids it, of the wrong storage class, or a date not in the stored form fails the read with
// an error naming the column, instead of producing a record with a made-up value.
#include "CameraHealthRecord.h"
#include "ClipRecord.h"
#include "EventRecord.h"
#include "RecordingRecord.h"
#include "SnapshotRecord.h"

#include <algorithm>
#include <cmath>

#include "Data/SqlRow.h"

namespace {

Error badColumn(const char* table, const char* column)
{
    return Error(QStringLiteral("Invalid value in %1.%2").arg(QLatin1String(table), QLatin1String(column)));
}

// Reads required columns; the first failure is kept.
class Reader
{
public:
    Reader(const SqlRow& row, const char* table)
        : m_row(row)
        , m_table(table)
    { }

    qint64 integer(const char* column)
    {
        const auto value = m_row.integer(column);
        if (!value)
            fail(column);
        return value.value_or(0);
    }
    QString text(const char* column)
    {
        const auto value = m_row.text(column);
        if (!value)
            fail(column);
        return value.value_or(QString());
    }
    QDateTime date(const char* column)
    {
        const auto value = m_row.date(column);
        if (!value)
            fail(column);
        return value.value_or(QDateTime());
    }
    // Only a column that is present and NULL counts as no value. A missing column falls through to
    // text(), which fails: a query that forgot to select payload gives an error, not an event
    // without a payload.
    std::optional<QString> optionalText(const char* column)
    {
        if (m_row.hasColumn(column) && m_row.isNull(column))
            return std::nullopt;
        return text(column);
    }
    std::optional<QDateTime> optionalDate(const char* column)
    {
        if (m_row.hasColumn(column) && m_row.isNull(column))
            return std::nullopt;
        return date(column);
    }

    bool ok() const { return !m_error; }
    // Valid only when ok() is false; otherwise there is no error to dereference.
    Error error() const { return *m_error; }

private:
    void fail(const char* column)
    {
        // With both id and path bad, the error names id, the column read first.
        if (!m_error)
            m_error = badColumn(m_table, column);
    }

    // The row is referenced, not copied, so a Reader must not outlive it. Each fromRow keeps its
    // Reader as a local.
    const SqlRow& m_row;
    const char* m_table;
    std::optional<Error> m_error;
};

}

Result<SnapshotRecord> SnapshotRecord::fromRow(const SqlRow& row)
{
    Reader r(row, DatabaseTable);
    SnapshotRecord record;
    record.id = r.integer(Columns::id);
    record.cameraId = r.text(Columns::cameraId);
    record.path = r.text(Columns::path);
    record.createdAt = r.date(Columns::createdAt);
    if (!r.ok())
        return r.error();
    return record;
}

Result<ClipRecord> ClipRecord::fromRow(const SqlRow& row)
{
    Reader r(row, DatabaseTable);
    ClipRecord record;
    record.id = r.integer(Columns::id);
    record.cameraId = r.text(Columns::cameraId);
    record.path = r.text(Columns::path);
    record.durationSeconds = r.integer(Columns::durationSeconds);
    record.createdAt = r.date(Columns::createdAt);
    if (!r.ok())
        return r.error();
    return record;
}

qint64 RecordingRecord::wholeSeconds(const QDateTime& start, const QDateTime& end)
{
    return std::max<qint64>(1, std::llround(double(start.msecsTo(end)) / 1000.0));
}

Result<RecordingRecord> RecordingRecord::fromRow(const SqlRow& row)
{
    Reader r(row, DatabaseTable);
    RecordingRecord record;
    record.id = r.integer(Columns::id);
    record.cameraId = r.text(Columns::cameraId);
    record.path = r.text(Columns::path);
    record.startedAt = r.date(Columns::startedAt);
    record.endedAt = r.date(Columns::endedAt);
    record.durationSeconds = r.integer(Columns::durationSeconds);
    record.byteSize = r.integer(Columns::byteSize);
    if (!r.ok())
        return r.error();
    return record;
}

Result<EventRecord> EventRecord::fromRow(const SqlRow& row)
{
    Reader r(row, DatabaseTable);
    EventRecord record;
    record.id = r.integer(Columns::id);
    record.type = r.text(Columns::type);
    // These two may be absent: logEvent takes an optional camera and passes no payload text for an
    // empty map.
    record.cameraId = r.optionalText(Columns::cameraId);
    record.payload = r.optionalText(Columns::payload);
    record.createdAt = r.date(Columns::createdAt);
    if (!r.ok())
        return r.error();
    return record;
}

Result<CameraHealthRecord> CameraHealthRecord::fromRow(const SqlRow& row)
{
    Reader r(row, DatabaseTable);
    CameraHealthRecord record;
    record.cameraId = r.text(Columns::cameraId);
    record.status = r.text(Columns::status);
    // A health row may lack its time; the camera id and the status are required.
    record.updatedAt = r.optionalDate(Columns::updatedAt);
    if (!r.ok())
        return r.error();
    return record;
}
