#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include "Config/OstrelPaths.h"
#include "Data/AppDatabase.h"
#include "Data/CameraHealthRecord.h"
#include "Data/EventRecord.h"
#include "Data/MediaRepository.h"
#include "Data/StoredDate.h"
#include "Runtime/MediaRows.h"
#include "ScopedTimeZone.h"
#include "support/TestHome.h"

using TimelineKind = MediaRepository::TimelineKind;

namespace {

QDateTime utc(const char* text)
{
    return *StoredDate::fromText(QString::fromLatin1(text));
}

// Many segments in one transaction: `count` back-to-back 60-second segments from `start`.
Result<void> addSegments(DatabaseQueue& queue, const QString& camera, const QDateTime& start, int count)
{
    return queue.write([&](DatabaseConnection& db) -> Result<void> {
        for (int i = 0; i < count; ++i) {
            const QDateTime begin = start.addSecs(60 * i);
            auto done = db.execute(QStringLiteral("INSERT INTO recordings (camera_id, path, started_at, ended_at, "
                                                  "duration_seconds, byte_size) VALUES (?, ?, ?, ?, 60, 1000)"),
                { camera, QStringLiteral("recordings/%1/seg-%2.mp4").arg(camera).arg(i), begin, begin.addSecs(60) });
            if (!done)
                return done;
        }
        return Result<void>::success();
    });
}

QByteArray touch(const QString& path)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return "cannot create " + path.toUtf8();
    file.write("data");
    return {};
}

}

class TestMediaRepository final : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void dayWindow_data();
    void dayWindow();
    void cutoffIsCalendarDays();

    void listsHonourTheDayBounds();
    void listsFilterByCameraAndLimit();
    void recordingsOverlapTheDay();
    void recordingCovering_data();
    void recordingCovering();

    void timelineOrder();
    void timelineHoldsWholeDaysOfEveryCamera();
    void timelineOfAnEmptyDay();
    void timelineKinds();

    void logEventPayloads();
    void setHealthUpdatesInPlace();

    void purgeSnapshotsAndClips();
    void purgeRecordingsByTheirEnd();
    void purgeDeletesOnlyInsideTheMediaFolders_data();
    void purgeDeletesOnlyInsideTheMediaFolders();

private:
    std::unique_ptr<TestHome> m_home;
    std::shared_ptr<DatabaseQueue> m_queue;
    MediaRepository m_media;
};

void TestMediaRepository::init()
{
    m_home = std::make_unique<TestHome>();
    QVERIFY(OstrelPaths::ensureDirectories().ok());
    auto queue = AppDatabase::openFile(m_home->applicationSupport() + QStringLiteral("/ostrel.sqlite"));
    QVERIFY2(queue.ok(), qPrintable(queue.errorText()));
    m_queue = queue.value();
    m_media = MediaRepository(m_queue);
}

void TestMediaRepository::cleanup()
{
    m_media = MediaRepository();
    m_queue.reset();
    m_home.reset();
}

void TestMediaRepository::dayWindow_data()
{
    QTest::addColumn<QByteArray>("zone");
    QTest::addColumn<QDateTime>("moment");
    QTest::addColumn<QDateTime>("start");
    QTest::addColumn<QDateTime>("end");

    QTest::newRow("UTC") << QByteArray("UTC") << utc("2025-05-10 12:00:00.000") << utc("2025-05-10 00:00:00.000")
                         << utc("2025-05-11 00:00:00.000");
    // Late evening in São Paulo is already the next day in UTC: the local day counts.
    QTest::newRow("local day, not UTC day") << QByteArray("America/Sao_Paulo") << utc("2025-05-11 02:30:00.000")
                                            << utc("2025-05-10 03:00:00.000") << utc("2025-05-11 03:00:00.000");
    QTest::newRow("Berlin spring, 23 h") << QByteArray("Europe/Berlin") << utc("2025-03-30 10:00:00.000")
                                         << utc("2025-03-29 23:00:00.000") << utc("2025-03-30 22:00:00.000");
    QTest::newRow("Berlin autumn, 25 h") << QByteArray("Europe/Berlin") << utc("2025-10-26 10:00:00.000")
                                         << utc("2025-10-25 22:00:00.000") << utc("2025-10-26 23:00:00.000");
    // São Paulo used to skip midnight itself: that day began at 01:00.
    QTest::newRow("São Paulo, midnight skipped, 23 h")
        << QByteArray("America/Sao_Paulo") << utc("2018-11-04 12:00:00.000") << utc("2018-11-04 03:00:00.000")
        << utc("2018-11-05 02:00:00.000");
    QTest::newRow("São Paulo, 23:00 repeated, 25 h")
        << QByteArray("America/Sao_Paulo") << utc("2019-02-16 12:00:00.000") << utc("2019-02-16 02:00:00.000")
        << utc("2019-02-17 03:00:00.000");
    QTest::newRow("the first moment belongs to its day")
        << QByteArray("Europe/Berlin") << utc("2025-10-25 22:00:00.000") << utc("2025-10-25 22:00:00.000")
        << utc("2025-10-26 23:00:00.000");
}

void TestMediaRepository::dayWindow()
{
    QFETCH(QByteArray, zone);
    QFETCH(QDateTime, moment);
    QFETCH(QDateTime, start);
    QFETCH(QDateTime, end);
    ScopedTimeZone tz(zone);

    const auto window = MediaRepository::dayWindow(moment);
    QVERIFY(window);
    QCOMPARE(window->first.toUTC(), start);
    QCOMPARE(window->second.toUTC(), end);

    // The lists use that window: a snapshot at the start is in, one at the end is not.
    QVERIFY(
        m_media.insertSnapshot({ std::nullopt, QStringLiteral("cam"), QStringLiteral("snapshots/cam/in.jpg"), start })
            .ok());
    QVERIFY(
        m_media.insertSnapshot({ std::nullopt, QStringLiteral("cam"), QStringLiteral("snapshots/cam/out.jpg"), end })
            .ok());
    QVERIFY(m_media
                .insertSnapshot({ std::nullopt, QStringLiteral("cam"), QStringLiteral("snapshots/cam/before.jpg"),
                    start.addMSecs(-1) })
                .ok());
    const auto listed = m_media.listSnapshots(QStringLiteral("cam"), moment, 120);
    QVERIFY(listed.ok());
    QCOMPARE(listed->size(), 1);
    QCOMPARE(listed->first().path, QStringLiteral("snapshots/cam/in.jpg"));
}

void TestMediaRepository::cutoffIsCalendarDays()
{
    ScopedTimeZone tz("Europe/Berlin");
    // One calendar day before noon after the spring change is noon the day before: 23 hours.
    const QDateTime now = utc("2025-03-31 10:00:00.000");
    QCOMPARE(MediaRepository::cutoff(now, 1).toUTC(), utc("2025-03-30 10:00:00.000"));
    QCOMPARE(MediaRepository::cutoff(now, 2).toUTC(), utc("2025-03-29 11:00:00.000"));
    QCOMPARE(MediaRepository::cutoff(now, 30).toUTC(), utc("2025-03-01 11:00:00.000"));
}

void TestMediaRepository::listsHonourTheDayBounds()
{
    ScopedTimeZone tz("Europe/Berlin");
    const QDateTime day = utc("2025-06-15 12:00:00.000");
    const QDateTime start = utc("2025-06-14 22:00:00.000"), next = utc("2025-06-15 22:00:00.000");
    for (const QDateTime& at : { start.addMSecs(-1), start, start.addSecs(3600), next.addMSecs(-1), next }) {
        QVERIFY(
            m_media.insertSnapshot({ std::nullopt, QStringLiteral("cam"), QStringLiteral("snapshots/cam/x.jpg"), at })
                .ok());
        QVERIFY(m_media.insertClip({ std::nullopt, QStringLiteral("cam"), QStringLiteral("clips/cam/x.mp4"), 15, at })
                    .ok());
    }
    const auto snapshots = m_media.listSnapshots(QStringLiteral("cam"), day, 120);
    const auto clips = m_media.listClips(QStringLiteral("cam"), day, 300);
    QVERIFY(snapshots.ok() && clips.ok());
    QList<QDateTime> snapshotTimes, clipTimes;
    for (const auto& s : snapshots.value())
        snapshotTimes << s.createdAt;
    for (const auto& c : clips.value())
        clipTimes << c.createdAt;
    const QList<QDateTime> newestFirst = { next.addMSecs(-1), start.addSecs(3600), start };
    QCOMPARE(snapshotTimes, newestFirst);
    QCOMPARE(clipTimes, newestFirst);
    QCOMPARE(clips->first().durationSeconds, 15);
}

void TestMediaRepository::listsFilterByCameraAndLimit()
{
    const QDateTime base = QDateTime::currentDateTimeUtc().addDays(-3);
    for (int i = 0; i < 12; ++i) {
        const QString camera = i % 3 == 0 ? QString() : (i % 3 == 1 ? QStringLiteral("a") : QStringLiteral("b"));
        QVERIFY(m_media
                    .insertSnapshot({ std::nullopt, camera, QStringLiteral("snapshots/%1/%2.jpg").arg(camera).arg(i),
                        base.addSecs(i * 3600) })
                    .ok());
    }
    // The drop area: no camera, no day, the 8 newest of all cameras.
    const auto newest = m_media.listSnapshots(std::nullopt, std::nullopt, 8);
    QVERIFY(newest.ok());
    QCOMPARE(newest->size(), 8);
    for (int i = 0; i < 8; ++i)
        QCOMPARE(newest->at(i).createdAt, base.addSecs((11 - i) * 3600));

    // An empty camera id is a camera id like any other.
    const auto empty = m_media.listSnapshots(QString(), std::nullopt, 120);
    QCOMPARE(empty->size(), 4);
    for (const auto& s : empty.value())
        QCOMPARE(s.cameraId, QString());
    const auto a = m_media.listSnapshots(QStringLiteral("a"), std::nullopt, 2);
    QCOMPARE(a->size(), 2);
    QCOMPARE(a->at(0).createdAt, base.addSecs(10 * 3600));
    QCOMPARE(m_media.listSnapshots(QStringLiteral("A"), std::nullopt, 120)->size(), 0);
}

void TestMediaRepository::recordingsOverlapTheDay()
{
    ScopedTimeZone tz("UTC");
    auto add = [this](const char* from, const char* to) {
        return m_media.insertRecording({ std::nullopt, QStringLiteral("cam"), QStringLiteral("recordings/cam/s.mp4"),
            utc(from), utc(to), 60, 1234 });
    };
    QVERIFY(add("2025-05-09 23:58:00.000", "2025-05-09 23:59:00.000").ok());
    auto across = add("2025-05-09 23:59:30.000", "2025-05-10 00:00:30.000");
    QVERIFY(across.ok());
    QVERIFY(add("2025-05-10 12:00:00.000", "2025-05-10 12:01:00.000").ok());
    QVERIFY(add("2025-05-10 08:00:00.000", "2025-05-10 08:01:00.000").ok());
    QVERIFY(add("2025-05-11 00:00:00.000", "2025-05-11 00:01:00.000").ok());

    const auto first = m_media.listRecordings(QStringLiteral("cam"), utc("2025-05-09 12:00:00.000"), 500);
    const auto second = m_media.listRecordings(QStringLiteral("cam"), utc("2025-05-10 12:00:00.000"), 500);
    QVERIFY(first.ok() && second.ok());
    QCOMPARE(first->size(), 2);
    QCOMPARE(first->last(), across.value());
    // Oldest start first; the segment from the day before opens the list.
    QCOMPARE(second->size(), 3);
    QCOMPARE(second->at(0), across.value());
    QCOMPARE(second->at(1).startedAt, utc("2025-05-10 08:00:00.000"));
    QCOMPARE(second->at(2).startedAt, utc("2025-05-10 12:00:00.000"));
    QCOMPARE(second->at(2).byteSize, 1234);

    // A limit drops the latest-starting segments.
    const auto limited = m_media.listRecordings(QStringLiteral("cam"), utc("2025-05-10 12:00:00.000"), 2);
    QCOMPARE(limited->size(), 2);
    QCOMPARE(limited->at(1).startedAt, utc("2025-05-10 08:00:00.000"));

    // In the second day's timeline the segment across midnight is dated by its start and comes last.
    const auto timeline = m_media.timeline(utc("2025-05-10 12:00:00.000"), QStringLiteral("cam"));
    QVERIFY(timeline.ok());
    QCOMPARE(timeline->size(), 3);
    QCOMPARE(timeline->last().id, QStringLiteral("recording-%1").arg(*across->id));
    QCOMPARE(timeline->last().createdAt, utc("2025-05-09 23:59:30.000"));
}

void TestMediaRepository::recordingCovering_data()
{
    QTest::addColumn<QDateTime>("at");
    QTest::addColumn<QString>("expected"); // path, or empty for none

    QTest::newRow("inside the first") << utc("2025-05-10 10:00:30.000") << QStringLiteral("one");
    QTest::newRow("start of the first, inclusive") << utc("2025-05-10 10:00:00.000") << QStringLiteral("one");
    QTest::newRow("end of one is start of the next") << utc("2025-05-10 10:01:00.000") << QStringLiteral("two");
    QTest::newRow("end of the second, inclusive") << utc("2025-05-10 10:02:00.000") << QStringLiteral("two");
    QTest::newRow("in the gap") << utc("2025-05-10 10:02:00.001") << QString();
    QTest::newRow("before everything") << utc("2025-05-10 09:00:00.000") << QString();
    QTest::newRow("after the gap") << utc("2025-05-10 10:05:59.999") << QStringLiteral("three");
    // Rows of one camera may overlap: the later-starting row covering the moment wins, whether it
    // was inserted first or second (so neither row id nor insertion order decides), and whether it
    // ends before or after the other.
    QTest::newRow("nested, later start inserted first") << utc("2025-05-10 11:03:00.000") << QStringLiteral("inner-a");
    QTest::newRow("nested, later start inserted second") << utc("2025-05-10 12:03:00.000") << QStringLiteral("inner-b");
    QTest::newRow("staggered, later start inserted first")
        << utc("2025-05-10 13:03:00.000") << QStringLiteral("late-c");
    QTest::newRow("staggered, later start inserted second")
        << utc("2025-05-10 14:03:00.000") << QStringLiteral("late-d");
    QTest::newRow("outer row once the nested one has ended")
        << utc("2025-05-10 11:05:00.000") << QStringLiteral("outer-a");
}

void TestMediaRepository::recordingCovering()
{
    QFETCH(QDateTime, at);
    QFETCH(QString, expected);
    auto add = [this](const QString& camera, const char* path, const char* from, const char* to) {
        QVERIFY(m_media.insertRecording({ std::nullopt, camera, QLatin1String(path), utc(from), utc(to), 60, 0 }).ok());
    };
    add(QStringLiteral("cam"), "one", "2025-05-10 10:00:00.000", "2025-05-10 10:01:00.000");
    add(QStringLiteral("cam"), "two", "2025-05-10 10:01:00.000", "2025-05-10 10:02:00.000");
    add(QStringLiteral("cam"), "three", "2025-05-10 10:05:00.000", "2025-05-10 10:06:00.000");
    add(QStringLiteral("other"), "other", "2025-05-10 09:00:00.000", "2025-05-10 11:00:00.000");
    add(QStringLiteral("cam"), "inner-a", "2025-05-10 11:02:00.000", "2025-05-10 11:04:00.000");
    add(QStringLiteral("cam"), "outer-a", "2025-05-10 11:00:00.000", "2025-05-10 11:10:00.000");
    add(QStringLiteral("cam"), "outer-b", "2025-05-10 12:00:00.000", "2025-05-10 12:10:00.000");
    add(QStringLiteral("cam"), "inner-b", "2025-05-10 12:02:00.000", "2025-05-10 12:04:00.000");
    add(QStringLiteral("cam"), "late-c", "2025-05-10 13:02:00.000", "2025-05-10 13:06:00.000");
    add(QStringLiteral("cam"), "early-c", "2025-05-10 13:00:00.000", "2025-05-10 13:04:00.000");
    add(QStringLiteral("cam"), "early-d", "2025-05-10 14:00:00.000", "2025-05-10 14:04:00.000");
    add(QStringLiteral("cam"), "late-d", "2025-05-10 14:02:00.000", "2025-05-10 14:06:00.000");

    const auto found = m_media.recordingCovering(QStringLiteral("cam"), at);
    QVERIFY(found.ok());
    QCOMPARE(found->has_value() ? found.value()->path : QString(), expected);
}

void TestMediaRepository::timelineOrder()
{
    ScopedTimeZone tz("America/Sao_Paulo");
    const QDateTime same = utc("2025-05-10 15:00:00.000");
    // Row numbers chosen to differ between the tables.
    QVERIFY(m_media
                .insertClip(
                    { std::nullopt, QStringLiteral("cam"), QStringLiteral("clips/cam/0.mp4"), 5, same.addSecs(-7200) })
                .ok());
    auto recording = m_media.insertRecording({ std::nullopt, QStringLiteral("cam"),
        QStringLiteral("recordings/cam/r.mp4"), same, same.addSecs(60), 60, 10 });
    auto clip
        = m_media.insertClip({ std::nullopt, QStringLiteral("cam"), QStringLiteral("clips/cam/1.mp4"), 15, same });
    auto snapshot
        = m_media.insertSnapshot({ std::nullopt, QStringLiteral("cam"), QStringLiteral("snapshots/cam/1.jpg"), same });
    auto later = m_media.insertSnapshot(
        { std::nullopt, QStringLiteral("cam"), QStringLiteral("snapshots/cam/2.jpg"), same.addSecs(60) });
    QVERIFY(recording.ok() && clip.ok() && snapshot.ok() && later.ok());
    QVERIFY(
        m_media.insertSnapshot({ std::nullopt, QStringLiteral("other"), QStringLiteral("snapshots/other/1.jpg"), same })
            .ok());

    const auto items = m_media.timeline(same, QStringLiteral("cam"));
    QVERIFY(items.ok());
    QStringList ids;
    for (const auto& item : items.value())
        ids << item.id;
    QCOMPARE(ids,
        QStringList({ QStringLiteral("snapshot-2"), QStringLiteral("snapshot-1"), QStringLiteral("clip-2"),
            QStringLiteral("recording-1"), QStringLiteral("clip-1") }));
    const auto& first = items->at(1);
    QCOMPARE(first.kind, TimelineKind::Snapshot);
    QCOMPARE(first.snapshot, std::optional<SnapshotRecord>(snapshot.value()));
    QVERIFY(!first.clip && !first.recording);
    const auto& rec = items->at(3);
    QCOMPARE(rec.kind, TimelineKind::Recording);
    QCOMPARE(rec.recording, std::optional<RecordingRecord>(recording.value()));
    QCOMPARE(rec.createdAt, same);
    QCOMPARE(items->at(2).clip->durationSeconds, 15);

    // Without a camera, every camera of the day.
    QCOMPARE(m_media.timeline(same, std::nullopt)->size(), 6);
}

void TestMediaRepository::timelineHoldsWholeDaysOfEveryCamera()
{
    ScopedTimeZone tz("Europe/Berlin");
    // Three cameras recording around the clock: 1,440 segments each on an ordinary day, and one
    // more starting just before midnight that overlaps it.
    const QDateTime start = utc("2025-06-14 22:00:00.000");
    for (const QString& camera : { QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c") })
        QVERIFY(addSegments(*m_queue, camera, start.addSecs(-30), 1441).ok());

    const QDateTime day = utc("2025-06-15 10:00:00.000");
    const auto one = m_media.listRecordings(QStringLiteral("a"), day, MediaRepository::WholeDay);
    QVERIFY(one.ok());
    QCOMPARE(one->size(), 1441);
    QCOMPARE(one->first().startedAt, start.addSecs(-30));
    QCOMPARE(one->last().startedAt, start.addSecs(-30 + 1440 * 60));

    // Every camera's day in start order; a limit keeps the earliest starts.
    const auto earliest = m_media.listRecordings(std::nullopt, day, 5);
    QVERIFY(earliest.ok());
    QList<QDateTime> starts;
    for (const auto& r : earliest.value())
        starts << r.startedAt;
    const QDateTime t0 = start.addSecs(-30);
    QCOMPARE(starts, QList<QDateTime>({ t0, t0, t0, t0.addSecs(60), t0.addSecs(60) }));
    const auto everyCamera = m_media.listRecordings(std::nullopt, day, MediaRepository::WholeDay);
    QCOMPARE(everyCamera->size(), 3 * 1441);
    for (int i = 1; i < everyCamera->size(); ++i)
        QVERIFY(everyCamera->at(i - 1).startedAt <= everyCamera->at(i).startedAt);

    const auto all = m_media.timeline(day, std::nullopt);
    QVERIFY(all.ok());
    QCOMPARE(all->size(), 3 * 1441);
    QCOMPARE(m_media.timeline(day, QStringLiteral("b"))->size(), 1441);
    // Newest first across cameras.
    for (int i = 1; i < all->size(); ++i)
        QVERIFY(all->at(i - 1).createdAt >= all->at(i).createdAt);

    // Snapshots and clips keep their timeline limit of 300 each.
    QVERIFY(m_queue
                ->write([&](DatabaseConnection& db) -> Result<void> {
                    for (int i = 0; i < 310; ++i) {
                        for (const char* table : { "snapshots", "clips" }) {
                            const bool clip = QLatin1String(table) == QLatin1String("clips");
                            auto done = db.execute(
                                QStringLiteral("INSERT INTO %1 (camera_id, path, %2created_at) VALUES ('a', 'p', %3?)")
                                    .arg(QLatin1String(table), clip ? QStringLiteral("duration_seconds, ") : QString(),
                                        clip ? QStringLiteral("15, ") : QString()),
                                { start.addSecs(60 + i) });
                            if (!done)
                                return done;
                        }
                    }
                    return Result<void>::success();
                })
                .ok());
    const auto withMedia = m_media.timeline(day, QStringLiteral("a"));
    QVERIFY(withMedia.ok());
    QCOMPARE(withMedia->size(), 1441 + 300 + 300);
}

void TestMediaRepository::timelineOfAnEmptyDay()
{
    const auto items = m_media.timeline(QDateTime::currentDateTime(), std::nullopt);
    QVERIFY(items.ok());
    QVERIFY(items->isEmpty());
}

void TestMediaRepository::timelineKinds()
{
    QCOMPARE(MediaRepository::timelineKindText(TimelineKind::Snapshot), QStringLiteral("snapshot"));
    QCOMPARE(MediaRepository::timelineKindText(TimelineKind::Clip), QStringLiteral("clip"));
    QCOMPARE(MediaRepository::timelineKindText(TimelineKind::Recording), QStringLiteral("recording"));
    QCOMPARE(MediaRepository::timelineKindFromText(u"clip"), std::optional<TimelineKind>(TimelineKind::Clip));
    QVERIFY(!MediaRepository::timelineKindFromText(u"Clip"));
}

void TestMediaRepository::logEventPayloads()
{
    const QDateTime before = QDateTime::currentDateTimeUtc();
    QVERIFY(m_media.logEvent(QStringLiteral("camera_online"), QStringLiteral("cam"), {}).ok());
    QVERIFY(m_media
                .logEvent(QStringLiteral("clip_taken"), QStringLiteral("cam"),
                    { { QStringLiteral("clip_id"), QStringLiteral("42") },
                        { QStringLiteral("duration_seconds"), QStringLiteral("15") } })
                .ok());
    QVERIFY(m_media
                .logEvent(QStringLiteral("motion_detected"), QStringLiteral("câm \"1\""),
                    { { QStringLiteral("score"), QStringLiteral("0.5 \"quoted\" ção") } })
                .ok());
    const auto read = MediaRows::eventRecords(*m_queue);
    QVERIFY2(read.ok(), qPrintable(read.errorText()));
    const QList<EventRecord>& events = read.value();
    QCOMPARE(events.size(), 3);
    QVERIFY(!events[0].payload);
    QCOMPARE(events[0].cameraId, std::optional<QString>(QStringLiteral("cam")));
    QVERIFY(events[0].createdAt >= before.addMSecs(-1));

    QVERIFY(events[1].payload);
    QVERIFY(!events[1].payload->contains(QLatin1Char(' ')));
    const QJsonObject clip = QJsonDocument::fromJson(events[1].payload->toUtf8()).object();
    QCOMPARE(clip.size(), 2);
    QCOMPARE(clip.value(QStringLiteral("clip_id")).toString(), QStringLiteral("42"));
    QCOMPARE(clip.value(QStringLiteral("duration_seconds")).toString(), QStringLiteral("15"));

    // Values with quotes and accents survive as JSON strings.
    QCOMPARE(events[2].cameraId, std::optional<QString>(QStringLiteral("câm \"1\"")));
    QCOMPARE(QJsonDocument::fromJson(events[2].payload->toUtf8()).object().value(QStringLiteral("score")).toString(),
        QStringLiteral("0.5 \"quoted\" ção"));
}

void TestMediaRepository::setHealthUpdatesInPlace()
{
    auto read = [this] {
        QList<CameraHealthRecord> rows;
        (void)m_queue->read([&](DatabaseConnection& db) {
            return db.forEachRow(QStringLiteral("SELECT * FROM camera_health ORDER BY camera_id"), {},
                [&](const SqlRow& row) -> Result<void> {
                    rows << CameraHealthRecord::fromRow(row).value();
                    return Result<void>::success();
                });
        });
        return rows;
    };
    QVERIFY(m_media.setHealth(QStringLiteral("cam"), CameraStatus::Online).ok());
    QVERIFY(m_media.setHealth(CameraHealthRecord::HealthServerKey, CameraStatus::Offline).ok());
    const auto first = read();
    QCOMPARE(first.size(), 2);
    QCOMPARE(first[0].cameraId, QStringLiteral("__go2rtc__"));
    QCOMPARE(first[1].status, QStringLiteral("online"));
    QVERIFY(first[1].updatedAt);

    QTest::qWait(5); // a later time stamp
    QVERIFY(m_media.setHealth(QStringLiteral("cam"), CameraStatus::Disabled).ok());
    const auto second = read();
    QCOMPARE(second.size(), 2);
    QCOMPARE(second[1].status, QStringLiteral("disabled"));
    QVERIFY(*second[1].updatedAt > *first[1].updatedAt);
}

void TestMediaRepository::purgeSnapshotsAndClips()
{
    const QString support = m_home->applicationSupport();
    const QDateTime now = QDateTime::currentDateTime();
    struct Row
    {
        const char* path;
        int ageDays;
        bool clip;
        bool fileExists;
    };
    const Row rows[] = {
        { "snapshots/cam/old.jpg", 31, false, true },
        { "snapshots/cam/gone.jpg", 31, false, false },
        { "snapshots/cam/young.jpg", 29, false, true },
        { "clips/cam/old.mp4", 31, true, true },
        { "clips/cam/young.mp4", 29, true, true },
    };
    for (const Row& row : rows) {
        const QString path = QLatin1String(row.path);
        if (row.fileExists)
            QCOMPARE(touch(support + QLatin1Char('/') + path), QByteArray());
        const QDateTime created = now.addDays(-row.ageDays);
        if (row.clip)
            QVERIFY(m_media.insertClip({ std::nullopt, QStringLiteral("cam"), path, 15, created }).ok());
        else
            QVERIFY(m_media.insertSnapshot({ std::nullopt, QStringLiteral("cam"), path, created }).ok());
    }
    // A media file without a row is never touched.
    QCOMPARE(touch(support + QStringLiteral("/snapshots/cam/stray.jpg")), QByteArray());

    QVERIFY(m_media.purgeOlderThan(30).ok());

    const auto snapshots = m_media.listSnapshots(std::nullopt, std::nullopt, 100);
    const auto clips = m_media.listClips(std::nullopt, std::nullopt, 100);
    QCOMPARE(snapshots->size(), 1);
    QCOMPARE(snapshots->first().path, QStringLiteral("snapshots/cam/young.jpg"));
    QCOMPARE(clips->size(), 1);
    QCOMPARE(clips->first().path, QStringLiteral("clips/cam/young.mp4"));
    QVERIFY(!QFile::exists(support + QStringLiteral("/snapshots/cam/old.jpg")));
    QVERIFY(!QFile::exists(support + QStringLiteral("/clips/cam/old.mp4")));
    QVERIFY(QFile::exists(support + QStringLiteral("/snapshots/cam/young.jpg")));
    QVERIFY(QFile::exists(support + QStringLiteral("/clips/cam/young.mp4")));
    QVERIFY(QFile::exists(support + QStringLiteral("/snapshots/cam/stray.jpg")));
}

void TestMediaRepository::purgeRecordingsByTheirEnd()
{
    const QString support = m_home->applicationSupport();
    const QDateTime now = QDateTime::currentDateTime();
    auto add = [&](const char* path, const QDateTime& start, const QDateTime& end) {
        QCOMPARE(touch(support + QLatin1Char('/') + QLatin1String(path)), QByteArray());
        QVERIFY(m_media.insertRecording({ std::nullopt, QStringLiteral("cam"), QLatin1String(path), start, end, 60, 4 })
                    .ok());
    };
    add("recordings/cam/ended-before.mp4", now.addDays(-7).addSecs(-120), now.addDays(-7).addSecs(-60));
    add("recordings/cam/straddles.mp4", now.addDays(-7).addSecs(-30), now.addDays(-7).addSecs(30));
    add("recordings/cam/recent.mp4", now.addSecs(-60), now);

    QVERIFY(m_media.purgeRecordingsOlderThan(7).ok());
    const auto left = m_media.listRecordings(QStringLiteral("cam"), std::nullopt, 500);
    QCOMPARE(left->size(), 2);
    QCOMPARE(left->at(0).path, QStringLiteral("recordings/cam/straddles.mp4"));
    QVERIFY(!QFile::exists(support + QStringLiteral("/recordings/cam/ended-before.mp4")));
    QVERIFY(QFile::exists(support + QStringLiteral("/recordings/cam/straddles.mp4")));
}

void TestMediaRepository::purgeDeletesOnlyInsideTheMediaFolders_data()
{
    QTest::addColumn<QString>("rowPath");
    QTest::addColumn<QString>("file"); // relative to the home folder, created before the purge
    QTest::addColumn<QString>("link"); // a symbolic link created first: "where -> target" (home-relative)
    QTest::addColumn<bool>("removed");

    const QString none;
    QTest::newRow("inside") << QStringLiteral("snapshots/cam/a.jpg")
                            << QStringLiteral(".local/share/Ostrel/snapshots/cam/a.jpg") << none << true;
    QTest::newRow("parent reference out of the library")
        << QStringLiteral("snapshots/../../../../precious.txt") << QStringLiteral("precious.txt") << none << false;
    QTest::newRow("parent reference to cameras.json")
        << QStringLiteral("snapshots/cam/../../cameras.json") << QStringLiteral(".local/share/Ostrel/cameras.json")
        << none << false;
    QTest::newRow("absolute-looking path")
        << QStringLiteral("/precious.txt") << QStringLiteral(".local/share/Ostrel/precious.txt") << none << false;
    QTest::newRow("linked folder leading out")
        << QStringLiteral("snapshots/linked/precious.txt") << QStringLiteral("elsewhere/precious.txt")
        << QStringLiteral(".local/share/Ostrel/snapshots/linked -> elsewhere") << false;
    QTest::newRow("linked file leading out")
        << QStringLiteral("clips/cam/link.mp4") << QStringLiteral("precious.txt")
        << QStringLiteral(".local/share/Ostrel/clips/cam/link.mp4 -> precious.txt") << false;
    QTest::newRow("a media folder itself") << QStringLiteral("snapshots") << none << none << false;
    QTest::newRow("a camera folder") << QStringLiteral("snapshots/cam")
                                     << QStringLiteral(".local/share/Ostrel/snapshots/cam/keep.jpg") << none << false;
}

void TestMediaRepository::purgeDeletesOnlyInsideTheMediaFolders()
{
    QFETCH(QString, rowPath);
    QFETCH(QString, file);
    QFETCH(QString, link);
    QFETCH(bool, removed);
    const QString home = m_home->home() + QLatin1Char('/');
    QVERIFY(QDir().mkpath(m_home->applicationSupport() + QStringLiteral("/snapshots/cam")));
    if (!file.isEmpty())
        QCOMPARE(touch(home + file), QByteArray());
    if (!link.isEmpty()) {
        const QStringList parts = link.split(QStringLiteral(" -> "));
        QDir().mkpath(QFileInfo(home + parts[0]).path());
        QVERIFY(QFile::link(home + parts[1], home + parts[0]));
    }
    QVERIFY(
        m_media
            .insertSnapshot({ std::nullopt, QStringLiteral("cam"), rowPath, QDateTime::currentDateTime().addDays(-40) })
            .ok());

    QVERIFY(m_media.purgeOlderThan(30).ok());

    // The row goes either way; the file only when it lay inside the library's media folders.
    QCOMPARE(m_media.listSnapshots(std::nullopt, std::nullopt, 10)->size(), 0);
    if (!file.isEmpty())
        QCOMPARE(!QFile::exists(home + file), removed);
    QVERIFY(QFileInfo(m_home->applicationSupport() + QStringLiteral("/snapshots")).isDir());
    if (!link.isEmpty())
        QVERIFY(QFileInfo(home + link.split(QStringLiteral(" -> "))[0]).isSymLink());
}

QTEST_GUILESS_MAIN(TestMediaRepository)
#include "tst_mediarepository.moc"
