/*
 * Runs the timeline view against a temporary database and a fake player that writes each request
 * to a string log, so tests compare exact sequences of load, seek and stop without decoding video.
 * Most tests store rows for today, build the view, start a spy on its reloaded signal, show it and
 * wait before touching the scrubber or the filters. Two data-driven tests check the arithmetic of
 * TimelineScrub alone. The home folder, database and cameras are set up before each test and the
 * view, database and home are dropped after it, since the view reads the database and the database
 * lives in the home.
 */
#include <QDir>
#include <QComboBox>
#include <QDateEdit>
#include <QListView>
#include <QSignalSpy>
#include <QTest>

#include "Data/AppDatabase.h"
#include "Data/MediaRepository.h"
#include "Features/Timeline/TimelineScrub.h"
#include "Features/Timeline/TimelineView.h"
#include "UI/Components/MediaFilterBar.h"
#include "Features/MediaBrowserTestSupport.h"
#include "support/Screenshots.h"
#include "support/TestHome.h"

namespace {

// Records what the view asks of its player.
class FakeSegmentPlayer final : public SegmentPlayer
{
public:
    // The log is borrowed, not owned: it has to outlive every fake, and its entries remain after
    // the view has dropped a player.
    explicit FakeSegmentPlayer(QStringList* log)
        : m_log(log)
    { }
    void load(const QString& filePath) override
    {
        // Logs the bare file name, so expected calls do not depend on the temporary home's path.
        m_log->append(QStringLiteral("load ") + QFileInfo(filePath).fileName());
    }
    // A whole number of seconds prints without decimals, so 30.0 is logged as "seek 30".
    void seekAndPause(double seconds) override { m_log->append(QStringLiteral("seek %1").arg(seconds)); }
    void stop() override { m_log->append(QStringLiteral("stop")); }
    // The widget is a member, so it goes with the player; a parent widget must not delete it
    // first.
    QWidget* widget() override { return &m_widget; }

private:
    QStringList* m_log;
    QWidget m_widget;
};

// Builds a row in memory only. The end is derived from start and length, and the path from camera
// and id: id 2 of "porch" gives recordings/porch/seg-2.mp4.
RecordingRecord segment(
    qint64 id, const QDateTime& start, int seconds, const QString& cameraId = QStringLiteral("porch"))
{
    RecordingRecord record;
    record.id = id;
    record.cameraId = cameraId;
    record.path = QStringLiteral("recordings/%1/seg-%2.mp4").arg(cameraId).arg(id);
    record.startedAt = start;
    record.endedAt = start.addSecs(seconds);
    record.durationSeconds = seconds;
    record.byteSize = 1000 * seconds;
    return record;
}

}

class TestTimelineView final : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void jumpClamps_data();
    void jumpClamps();
    void coverageGeometry_data();
    void coverageGeometry();
    void seekDecisions_data();
    void seekDecisions();
    void overlappingRowsEachShowTheirOwnFrames();
    void firstShowingPicksTheFirstCamera();
    void allCamerasShowsTheHintAndDropsThePlayer();
    void fullDayIsCovered();
    void fileOutsideTheMediaFoldersIsNotOpened();
    void databaseUnavailable();
    void screenshot();

private:
    // Stores a segment row (and a small file for it, unless told not to).
    RecordingRecord store(RecordingRecord record, bool withFile = true);
    // The view stays owned by m_view; a second call destroys the one returned before.
    TimelineView* makeView();

    std::optional<TestHome> m_home;
    std::shared_ptr<DatabaseQueue> m_db;
    QList<CameraConfig> m_cameras;
    // Declared before m_view and so destroyed after it, because the view's players write here
    // through a plain pointer.
    QStringList m_playerLog;
    std::unique_ptr<TimelineView> m_view;
};

// The home comes first, as the database is opened inside it.
void TestTimelineView::init()
{
    m_home.emplace();
    m_db = MediaBrowserTestSupport::openDatabase(*m_home);
    QVERIFY(m_db);
    // The order matters: "porch" is first, and that is the camera the view is expected to pick
    // when first shown.
    m_cameras = { MediaBrowserTestSupport::namedCamera(QStringLiteral("porch"), QStringLiteral("Varanda")),
        MediaBrowserTestSupport::namedCamera(QStringLiteral("garage"), QStringLiteral("Garagem")) };
    m_playerLog.clear();
}

void TestTimelineView::cleanup()
{
    // The view goes first, with its player and its hold on the database, then the database, and
    // last the home with the files under both.
    m_view.reset();
    m_db.reset();
    m_home.reset();
}

// Returns the row as the database stored it. A failed insert gives a default record instead, which
// tests notice through their row counts.
RecordingRecord TestTimelineView::store(RecordingRecord record, bool withFile)
{
    // The database assigns the id, while the path keeps the caller's number. The two agree only
    // when rows go into a new database in the order 1, 2, 3.
    record.id.reset();
    // Tests give local times; the rows hold the same instants in UTC.
    record.startedAt = record.startedAt.toUTC();
    record.endedAt = record.endedAt.toUTC();
    if (withFile) {
        // The row's path is relative, so the file goes to that path under the application support
        // folder.
        const QString path = m_home->applicationSupport() + QLatin1Char('/') + record.path;
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        file.write("not really a movie");
    }
    auto stored = MediaRepository(m_db).insertRecording(record);
    return stored.ok() ? stored.value() : RecordingRecord();
}

TimelineView* TestTimelineView::makeView()
{
    TimelineView::Dependencies deps;
    deps.cameras = [this] { return m_cameras; };
    // Captures its own shared pointer, so the database stays open for as long as the view keeps
    // this callback.
    deps.openDatabase = [db = m_db] { return Result<std::shared_ptr<DatabaseQueue>>(db); };
    // Every player made for the view writes to the one log, which is how a stop of one and a load
    // of the next appear in order.
    deps.makePlayer = [this](QWidget*) { return std::make_unique<FakeSegmentPlayer>(&m_playerLog); };
    m_view = std::make_unique<TimelineView>(deps);
    m_view->resize(760, 640);
    return m_view.get();
}

// Expected values are seconds since local midnight: 01:00:30 is 3600 + 30 = 3630. Moments before
// the day give 0, and moments after it give 86400, the day's full length.
void TestTimelineView::jumpClamps_data()
{
    QTest::addColumn<QDateTime>("moment");
    QTest::addColumn<double>("seconds");
    const QDate day(2026, 12, 10);
    QTest::newRow("inside the day") << QDateTime(day, QTime(1, 0, 30)) << 3630.0;
    QTest::newRow("the day before") << QDateTime(day.addDays(-1), QTime(23, 59, 30)) << 0.0;
    QTest::newRow("the next day") << QDateTime(day.addDays(1), QTime(0, 30)) << 86400.0;
    QTest::newRow("midnight") << QDateTime(day, QTime(0, 0)) << 0.0;
}

void TestTimelineView::jumpClamps()
{
    QFETCH(QDateTime, moment);
    QFETCH(double, seconds);
    QCOMPARE(TimelineScrub::positionOf(QDate(2026, 12, 10), moment), seconds);
}

void TestTimelineView::coverageGeometry_data()
{
    QTest::addColumn<QDateTime>("start");
    QTest::addColumn<int>("seconds");
    QTest::addColumn<double>("x");
    QTest::addColumn<double>("width");
    const QDate day(2026, 12, 10);
    // A bar 864 wide: 100 seconds a point.
    QTest::newRow("noon, one hour") << QDateTime(day, QTime(12, 0)) << 3600 << 432.0 << 36.0;
    // Only the hour after midnight falls on this day: 3600 s at 100 s a point is 36 points, from
    // 0.
    QTest::newRow("began the day before") << QDateTime(day.addDays(-1), QTime(23, 0)) << 7200 << 0.0 << 36.0;
    // 23:30 is 84600 s, so x is 846; the full hour would need 36 points, but the bar ends at 864,
    // leaving 18.
    QTest::newRow("ends the day after") << QDateTime(day, QTime(23, 30)) << 3600 << 846.0 << 18.0;
    // 10 s would be 0.1 points, so the width is raised to 2 to stay visible; x stays at 21600 /
    // 100 = 216.
    QTest::newRow("very short: 2 points") << QDateTime(day, QTime(6, 0)) << 10 << 216.0 << 2.0;
}

void TestTimelineView::coverageGeometry()
{
    QFETCH(QDateTime, start);
    QFETCH(int, seconds);
    QFETCH(double, x);
    QFETCH(double, width);
    const auto marks = TimelineScrub::coverageMarks({ segment(1, start, seconds) }, QDate(2026, 12, 10), 864, 10);
    QCOMPARE(marks.size(), 1);
    QCOMPARE(marks.first().x(), x);
    QCOMPARE(marks.first().width(), width);
    QCOMPARE(marks.first().height(), 10.0);
}

// Positions are seconds of the day, applied in order to one view; calls is the whole log they must
// leave, and playerShown the state at the end.
void TestTimelineView::seekDecisions_data()
{
    QTest::addColumn<QList<double>>("positions");
    QTest::addColumn<QStringList>("calls");
    QTest::addColumn<bool>("playerShown");
    // Segments of "porch" on today: 01:00-01:01 (id 1), 01:01-01:02 (id 2), gap, 02:00-02:01 (id 3).
    QTest::newRow("into a segment: one player, paused at the offset")
        << QList<double> { 3630 } << QStringList { QStringLiteral("load seg-1.mp4"), QStringLiteral("seek 30") }
        << true;
    // 3640 is still inside 01:00-01:01, so the loaded file stays and only the offset changes, to
    // 40.
    QTest::newRow("within the loaded segment: only a seek")
        << QList<double> { 3630, 3640 }
        << QStringList { QStringLiteral("load seg-1.mp4"), QStringLiteral("seek 30"), QStringLiteral("seek 40") }
        << true;
    // 3670 lies 10 s into the segment that starts at 3660. The old player is stopped before the
    // new file is loaded.
    QTest::newRow("into the next segment: a new player")
        << QList<double> { 3630, 3670 }
        << QStringList { QStringLiteral("load seg-1.mp4"), QStringLiteral("seek 30"), QStringLiteral("stop"),
               QStringLiteral("load seg-2.mp4"), QStringLiteral("seek 10") }
        << true;
    // Not the picture of another moment: the player goes and the area says there is no recording.
    QTest::newRow("into a gap: no recording, said so")
        << QList<double> { 3630, 5000 }
        << QStringList { QStringLiteral("load seg-1.mp4"), QStringLiteral("seek 30"), QStringLiteral("stop") } << false;
    // The gap already dropped the player, so the same file is loaded anew, with no second stop.
    QTest::newRow("out of a gap: the segment again")
        << QList<double> { 3630, 5000, 3640 }
        << QStringList { QStringLiteral("load seg-1.mp4"), QStringLiteral("seek 30"), QStringLiteral("stop"),
               QStringLiteral("load seg-1.mp4"), QStringLiteral("seek 40") }
        << true;
    // 3660 ends segment 1 and starts segment 2. A segment's end does not belong to it, so the
    // offset is 0 in the later one.
    QTest::newRow("at a boundary: the later segment")
        << QList<double> { 3660 } << QStringList { QStringLiteral("load seg-2.mp4"), QStringLiteral("seek 0") } << true;
}

void TestTimelineView::seekDecisions()
{
    QFETCH(QList<double>, positions);
    QFETCH(QStringList, calls);
    QFETCH(bool, playerShown);
    const QDate today = QDate::currentDate();
    // Files named after the row ids the database gives (1, 2, 3 in a new database).
    store(segment(1, QDateTime(today, QTime(1, 0)), 60));
    store(segment(2, QDateTime(today, QTime(1, 1)), 60));
    store(segment(3, QDateTime(today, QTime(2, 0)), 60));

    TimelineView* view = makeView();
    // The spy must exist before show(), which sets off the first reload; a signal sent earlier
    // would be missed.
    QSignalSpy reloaded(view, &TimelineView::reloaded);
    view->show();
    QVERIFY(reloaded.wait());
    QCOMPARE(view->recordings().size(), 3);
    QVERIFY(view->scrubberShown());
    // 00:00:00 is covered by nothing: the placeholder, no player.
    QVERIFY(!view->player());
    // Leaves only the calls caused by the positions below.
    m_playerLog.clear();
    for (const double position : positions) {
        view->setScrubSeconds(position);
        // Lets each move settle before the next, so that no step is skipped and the log's order is
        // fixed.
        QTRY_VERIFY(!view->isBusy());
    }
    QCOMPARE(m_playerLog, calls);
    QCOMPARE(view->player() != nullptr, playerShown);
    if (!playerShown)
        QCOMPARE(view->videoPlaceholderText(), TimelineView::NoRecordingText);
}

void TestTimelineView::overlappingRowsEachShowTheirOwnFrames()
{
    // Two rows of one camera cover the same moments (a new run given again what the last one
    // recorded): each keeps its own start, the later one is shown from its start on, and each
    // file is sought to its own offset.
    const QDate today = QDate::currentDate();
    store(segment(1, QDateTime(today, QTime(1, 0)), 20));
    store(segment(2, QDateTime(today, QTime(1, 0, 5)), 20));
    TimelineView* view = makeView();
    QSignalSpy reloaded(view, &TimelineView::reloaded);
    view->show();
    QVERIFY(reloaded.wait());
    QCOMPARE(view->recordings().size(), 2);
    m_playerLog.clear();
    // The rows cover 3600-3620 and 3605-3625. 3603 is only in the first, at offset 3; 3610 is in
    // both and goes to the later start, at offset 5; 3624 is 19 s into the file already loaded, so
    // it needs only a seek.
    for (const double position : { 3603.0, 3610.0, 3624.0 }) {
        view->setScrubSeconds(position);
        QTRY_VERIFY(!view->isBusy());
    }
    QCOMPARE(m_playerLog,
        (QStringList { QStringLiteral("load seg-1.mp4"), QStringLiteral("seek 3"), QStringLiteral("stop"),
            QStringLiteral("load seg-2.mp4"), QStringLiteral("seek 5"), QStringLiteral("seek 19") }));
}

void TestTimelineView::firstShowingPicksTheFirstCamera()
{
    const QDate today = QDate::currentDate();
    store(segment(1, QDateTime(today, QTime(0, 0)), 60));
    store(segment(2, QDateTime(today, QTime(3, 0)), 60, QStringLiteral("garage")));
    TimelineView* view = makeView();
    QSignalSpy reloaded(view, &TimelineView::reloaded);
    view->show();
    QVERIFY(reloaded.wait());
    QCOMPARE(view->filterBar()->selectedCameraId(), QStringLiteral("porch"));
    QCOMPARE(view->items().size(), 1);
    // The segment covering 00:00:00, paused there.
    QCOMPARE(m_playerLog, (QStringList { QStringLiteral("load seg-1.mp4"), QStringLiteral("seek 0") }));
    QCOMPARE(view->cameraName(QStringLiteral("garage")), QStringLiteral("Garagem"));
    QCOMPARE(view->cameraName(QStringLiteral("gone")), QStringLiteral("gone"));

    // A click on a recording row moves the scrubber to its start.
    view->filterBar()->setSelectedCameraId(QStringLiteral("garage"));
    view->reload();
    QVERIFY(reloaded.wait());
    QCOMPARE(view->items().size(), 1);
    view->activateRow(0);
    // The row starts at 03:00, which is 10800 s into the day.
    QCOMPARE(view->scrubSeconds(), 3 * 3600.0);
    QTRY_VERIFY(!view->isBusy());
    // The player gets the offset within the file, 10800 - 10800 = 0, not the position in the day.
    QVERIFY(m_playerLog.endsWith(QStringLiteral("seek 0")));
    QVERIFY(m_playerLog.contains(QStringLiteral("load seg-2.mp4")));

    // A date change puts the scrubber back to 0 and reloads.
    view->filterBar()->datePicker()->setDate(today.addDays(-1));
    // Checked before waiting: the scrubber returns to 0 at once, not when the reload ends.
    QCOMPARE(view->scrubSeconds(), 0.0);
    QVERIFY(reloaded.wait());
    QVERIFY(view->items().isEmpty());
    QVERIFY(!view->scrubberShown());
    // The hint belongs to "all cameras"; a chosen camera with an empty day shows neither hint nor
    // scrubber.
    QVERIFY(!view->hintShown());
}

void TestTimelineView::allCamerasShowsTheHintAndDropsThePlayer()
{
    const QDate today = QDate::currentDate();
    store(segment(1, QDateTime(today, QTime(0, 0)), 60));
    store(segment(2, QDateTime(today, QTime(0, 0)), 60, QStringLiteral("garage")));
    TimelineView* view = makeView();
    QSignalSpy reloaded(view, &TimelineView::reloaded);
    view->show();
    QVERIFY(reloaded.wait());
    // The segment starts at midnight, so position 0 is covered and there is a player to drop.
    QVERIFY(view->player());
    view->filterBar()->cameraPicker()->setCurrentIndex(0); // "Todas"
    QVERIFY(reloaded.wait());
    QCOMPARE(view->items().size(), 2);
    QVERIFY(view->hintShown());
    QVERIFY(!view->scrubberShown());
    QVERIFY(!view->player());
    QVERIFY(!view->loadedSegmentId());

    // Leaving the tab stops the player; coming back picks the first camera again.
    view->hide();
    view->show();
    QVERIFY(reloaded.wait());
    QCOMPARE(view->filterBar()->selectedCameraId(), QStringLiteral("porch"));
}

void TestTimelineView::fullDayIsCovered()
{
    const QDate today = QDate::currentDate();
    // 1440 one-minute rows fill the 86400 s without a gap. No files are written, as only rows and
    // marks are checked.
    for (int i = 0; i < 1440; ++i)
        store(segment(i + 1, QDateTime(today, QTime(0, 0)).addSecs(60 * i), 60), false);
    TimelineView* view = makeView();
    QSignalSpy reloaded(view, &TimelineView::reloaded);
    view->show();
    QVERIFY(reloaded.wait(20000));
    QCOMPARE(view->recordings().size(), 1440);
    QCOMPARE(view->items().size(), 1440);
    const auto marks = TimelineScrub::coverageMarks(view->recordings(), today, 864, 10);
    // The last minute of the day is drawn at the trailing edge.
    QCOMPARE(marks.last().x(), 864.0 * 1439 / 1440);
    // The last mark starts at 863.4 and a minute is 0.6 points, so it must reach the edge; the
    // minimum width may carry it further.
    QVERIFY(marks.last().right() >= 864.0);
}

void TestTimelineView::fileOutsideTheMediaFoldersIsNotOpened()
{
    const QDate today = QDate::currentDate();
    RecordingRecord outside = segment(1, QDateTime(today, QTime(0, 0)), 60);
    // Starts with a media folder but resolves to cameras.json in the application support folder,
    // so comparing only the beginning of the path would let it through.
    outside.path = QStringLiteral("recordings/porch/../../cameras.json");
    QFile json(m_home->applicationSupport() + QStringLiteral("/cameras.json"));
    // The target really exists, so the refusal cannot come from a file that is not there.
    QVERIFY(json.open(QIODevice::WriteOnly));
    json.write("{}");
    json.close();
    store(outside, false);
    TimelineView* view = makeView();
    QSignalSpy reloaded(view, &TimelineView::reloaded);
    view->show();
    QVERIFY(reloaded.wait());
    QVERIFY(view->missingFileShown());
    QVERIFY(!view->player());
    QVERIFY(m_playerLog.isEmpty());
}

void TestTimelineView::databaseUnavailable()
{
    const QString path = m_home->home() + QStringLiteral("/blocked.sqlite");
    // A directory stands where the database file should be, which makes opening it fail.
    QVERIFY(QDir().mkpath(path));
    TimelineView::Dependencies deps;
    deps.cameras = [this] { return m_cameras; };
    deps.openDatabase = [path]() -> Result<std::shared_ptr<DatabaseQueue>> {
        auto opened = AppDatabase::openFile(path);
        if (!opened.ok())
            return Error(AppDatabase::OpenFailurePrefix + opened.error().message());
        return opened;
    };
    TimelineView view(deps);
    QSignalSpy reloaded(&view, &TimelineView::reloaded);
    view.show();
    // The signal also comes when loading failed, so waiting for it works here too.
    QVERIFY(reloaded.wait());
    QVERIFY(view.error());
    // The text is spelled out rather than taken from the constant, so a change to the wording
    // shows up here.
    QVERIFY(view.error()->startsWith(QStringLiteral("Failed to open the Ostrel database: ")));
    QVERIFY(view.items().isEmpty());
}

void TestTimelineView::screenshot()
{
    const QDate today = QDate::currentDate();
    for (int i = 0; i < 40; ++i)
        store(segment(i + 1, QDateTime(today, QTime(8, 0)).addSecs(60 * i), 60));
    for (int i = 0; i < 20; ++i)
        store(segment(100 + i, QDateTime(today, QTime(14, 30)).addSecs(60 * i), 60));
    QVERIFY(MediaRepository(m_db)
                .insertSnapshot({ std::nullopt, QStringLiteral("porch"), QStringLiteral("snapshots/porch/missing.jpg"),
                    QDateTime(today, QTime(15, 0)).toUTC() })
                .ok());
    TimelineView* view = makeView();
    QSignalSpy reloaded(view, &TimelineView::reloaded);
    view->show();
    QVERIFY(reloaded.wait());
    // 29400 s is 08:10, the start of the eleventh segment, so the picture is taken with a player
    // in place.
    view->setScrubSeconds(8 * 3600 + 600);
    QTRY_VERIFY(!view->isBusy());
    Screenshots::save(view, QStringLiteral("timeline"));
}

QTEST_MAIN(TestTimelineView)
#include "tst_timelineview.moc"
