/*
 * Exercises the SQLite layer on real files: the schema and its migrations, waiting for locks, file
 * permissions, rollback and refused blocks, and how dates and records pass through text columns.
 * init() makes a new temporary folder before each test, and file() names the database inside it,
 * so tests share no data. A typical test opens that file, which brings the schema up to date,
 * changes it through MediaRepository or a raw block on the queue, and reads the result back with
 * the small query helpers. The lock tests use threads and limits that hold for the whole process,
 * so scope guards end the threads first and lift the limits afterwards, also when a check fails
 * early.
 */
#include <atomic>
#include <optional>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <QDir>
#include <QDeadlineTimer>
#include <QFile>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include "Data/AppDatabase.h"
#include "Data/CameraHealthRecord.h"
#include "Data/CameraStatus.h"
#include "Data/EventRecord.h"
#include "Data/MediaRepository.h"
#include "Data/RecordingRecord.h"
#include "Data/StoredDate.h"
#include "Runtime/MediaRows.h"
#include "Runtime/WriteLock.h"
#include "ScopedTimeZone.h"

using Queue = std::shared_ptr<DatabaseQueue>;

namespace {

struct Column
{
    QString name;
    QString type;
    bool notNull;
    QString defaultValue; // empty for none
    // The column's position within the primary key, counted from 1; 0 for a column outside the
    // key.
    int primaryKey;
    bool operator==(const Column&) const = default;
};

// Columns come in table order. A table that does not exist yields no rows and so an empty list,
// which the migration tests use as the sign that recordings is absent. A failed read is only
// logged.
QList<Column> tableInfo(DatabaseQueue& queue, const QString& table)
{
    QList<Column> columns;
    auto read = queue.read([&](DatabaseConnection& db) {
        return db.forEachRow(QStringLiteral("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?)"),
            { table }, [&](const SqlRow& row) {
                // Filled by position, so this order has to match the members of Column. A NULL
                // dflt_value means no default and becomes an empty string.
                columns.append({ row.text("name").value_or(QString()), row.text("type").value_or(QString()),
                    row.integer("notnull") == 1, row.text("dflt_value").value_or(QString()),
                    int(row.integer("pk").value_or(0)) });
                return Result<void>::success();
            });
    });
    if (!read)
        qWarning() << read.errorText();
    return columns;
}

// The query has to name its result column v. Several rows compare reliably only if the query
// orders them itself.
QStringList texts(DatabaseQueue& queue, const QString& sql, const SqlArguments& arguments = {})
{
    QStringList result;
    auto read = queue.read([&](DatabaseConnection& db) {
        return db.forEachRow(sql, arguments, [&](const SqlRow& row) {
            // SQL NULL gets a text of its own, so that it differs from an empty string in a
            // comparison.
            result << row.text("v").value_or(QStringLiteral("<null>"));
            return Result<void>::success();
        });
    });
    if (!read)
        qWarning() << read.errorText();
    return result;
}

// Whether thread `tid` of this process sleeps (waits for something) rather than runs.
bool threadSleeps(int tid)
{
    // tid is the kernel's thread number, as gettid() gives it, not a std::thread::id. For a thread
    // that has already ended there is no such file, and the answer is false.
    QFile stat(QStringLiteral("/proc/self/task/%1/stat").arg(tid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray line = stat.readAll();
    // "tid (name) state ...": the name may hold spaces and parentheses.
    const qsizetype close = line.lastIndexOf(')');
    // Skips the parenthesis and the space after it: in "12 (a b) S 1" the last parenthesis is at 7
    // and the state at 9. Only S, an interruptible sleep, counts. Without a parenthesis close is
    // -1 and the answer is false.
    return close > 0 && line.mid(close + 2, 1) == "S";
}

// Reads the column v of the last row. No row, a NULL and a failed read all give -1, which no count
// can be.
qint64 integer(DatabaseQueue& queue, const QString& sql)
{
    qint64 value = -1;
    auto read = queue.read([&](DatabaseConnection& db) {
        return db.forEachRow(sql, {}, [&](const SqlRow& row) {
            value = row.integer("v").value_or(-1);
            return Result<void>::success();
        });
    });
    if (!read)
        qWarning() << read.errorText();
    return value;
}

// The defaults describe a nullable column outside the key with no default value. Here pk comes
// before dflt, the reverse of the order in Column; the return statement puts them in place.
Column col(const char* name, const char* type, bool notNull = false, int pk = 0, const char* dflt = "")
{
    // QString compares null and empty strings as equal, so an empty dflt here matches the
    // QString() that tableInfo() gives for a missing default.
    return { QLatin1String(name), QLatin1String(type), notNull, QLatin1String(dflt), pk };
}

}

// Lets the expected columns travel through addColumn and QFETCH as one value. The macro
// specializes a Qt template, so it has to stand at global scope.
Q_DECLARE_METATYPE(QList<Column>)

class TestAppDatabase final : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls this before each test function and, for tests with data, before each row.
    void init();

    void schemaOfANewFile_data();
    void schemaOfANewFile();
    void indexesOfANewFile();
    void reopeningRunsNoMigration();
    void aV1FileGainsRecordings();
    void aFailingMigrationLeavesTheFileAsItWas();
    void notADatabase();
    void foreignKeysAreOn();
    void aWriterWaitsForAnotherProcessesLock();
    void waitsEndAtTheirLimit_data();
    void waitsEndAtTheirLimit();
    void waitsForOurOwnTasksEndAtTheirOwnLimit_data();
    void waitsForOurOwnTasksEndAtTheirOwnLimit();
    void aReadOnlyFileFailsTheOpen();
    void theFileAndItsJournalArePrivate();

    void writeRollsBackAsAWhole();
    void readBlocksCannotWrite();
    void blocksAreNotReentrant();

    void storedDates_data();
    void storedDates();
    void storedDateIgnoresTheLocalZone();
    void badStoredTexts_data();
    void badStoredTexts();

    void idsAreNeverReused();
    void nullableColumnsReadBackAbsent();
    void byteSizeDefaultsToZero();
    void unknownHealthStatusStillReads();
    void cameraStatusTexts();

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    // Only builds the path. Nothing exists there until a test opens a database or writes the file
    // itself.
    QString file() const { return m_dir->filePath(QStringLiteral("ostrel.sqlite")); }
};

void TestAppDatabase::init()
{
    // The assignment destroys the previous test's folder along with its files. By then that test's
    // queues, which are locals, are gone.
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

void TestAppDatabase::schemaOfANewFile_data()
{
    QTest::addColumn<QString>("table");
    QTest::addColumn<QList<Column>>("columns");

    const auto id = col("id", "INTEGER", false, 1);
    QTest::newRow("snapshots") << QStringLiteral("snapshots")
                               << QList<Column> { id, col("camera_id", "TEXT", true), col("path", "TEXT", true),
                                      col("created_at", "DATETIME", true) };
    QTest::newRow("clips") << QStringLiteral("clips")
                           << QList<Column> { id, col("camera_id", "TEXT", true), col("path", "TEXT", true),
                                  col("duration_seconds", "INTEGER", true), col("created_at", "DATETIME", true) };
    QTest::newRow("events") << QStringLiteral("events")
                            << QList<Column> { id, col("type", "TEXT", true), col("camera_id", "TEXT"),
                                   col("payload", "TEXT"), col("created_at", "DATETIME", true) };
    // A text key has to declare NOT NULL itself: SQLite otherwise accepts NULL in a primary key
    // that is not an INTEGER one.
    QTest::newRow("camera_meta") << QStringLiteral("camera_meta")
                                 << QList<Column> { col("camera_id", "TEXT", true, 1), col("name", "TEXT"),
                                        col("location", "TEXT"), col("icon", "TEXT"), col("enabled", "BOOLEAN"),
                                        col("updated_at", "DATETIME") };
    QTest::newRow("camera_health") << QStringLiteral("camera_health")
                                   << QList<Column> { col("camera_id", "TEXT", true, 1), col("status", "TEXT", true),
                                          col("updated_at", "DATETIME") };
    QTest::newRow("preferences") << QStringLiteral("preferences")
                                 << QList<Column> { col("key", "TEXT", true, 1), col("value", "TEXT", true) };
    QTest::newRow("recordings") << QStringLiteral("recordings")
                                << QList<Column> { id, col("camera_id", "TEXT", true), col("path", "TEXT", true),
                                       col("started_at", "DATETIME", true), col("ended_at", "DATETIME", true),
                                       col("duration_seconds", "INTEGER", true),
                                       col("byte_size", "INTEGER", true, 0, "0") };
}

void TestAppDatabase::schemaOfANewFile()
{
    QFETCH(QString, table);
    QFETCH(QList<Column>, columns);
    auto queue = AppDatabase::openFile(file());
    QVERIFY2(queue.ok(), qPrintable(queue.errorText()));
    QCOMPARE(tableInfo(*queue.value(), table), columns);

    // Plain rowid tables: no WITHOUT ROWID, no STRICT, no IF NOT EXISTS left in the stored
    // definition; the integer ids are AUTOINCREMENT.
    const QString sql
        = texts(*queue.value(), QStringLiteral("SELECT sql AS v FROM sqlite_master WHERE name = ?"), { table })
              .value(0);
    // sqlite_master keeps the statement's text, so the spelling counts: for clips it has to begin
    // with "CREATE TABLE clips (", with the name unquoted.
    QVERIFY(sql.startsWith(QStringLiteral("CREATE TABLE ") + table + QStringLiteral(" (")));
    QVERIFY(!sql.contains(QStringLiteral("WITHOUT ROWID")));
    QVERIFY(!sql.contains(QStringLiteral("STRICT")));
    // No table refers to another, so rows for a camera can be stored or deleted without a matching
    // row in camera_meta.
    QVERIFY(!sql.contains(QStringLiteral("REFERENCES")));
    QVERIFY(!sql.contains(QStringLiteral("UNIQUE")));
    QVERIFY(!sql.contains(QStringLiteral("CHECK")));
    // Holds in both directions: snapshots begins with id and must have the keyword, preferences
    // begins with key and must not.
    QCOMPARE(sql.contains(QStringLiteral("AUTOINCREMENT")), columns.first().name == QStringLiteral("id"));
}

void TestAppDatabase::indexesOfANewFile()
{
    auto queue = AppDatabase::openFile(file());
    QVERIFY2(queue.ok(), qPrintable(queue.errorText()));
    DatabaseQueue& db = *queue.value();

    // Lists all tables rather than looking for the expected ones, so an extra table fails the test
    // as well.
    const QStringList tables
        = texts(db, QStringLiteral("SELECT name AS v FROM sqlite_master WHERE type = 'table' ORDER BY name"));
    // SQLite creates sqlite_sequence itself once a table uses AUTOINCREMENT. The bookkeeping
    // table's place in this list depends on how its name sorts; a new name may have to move.
    QCOMPARE(tables,
        QStringList({ QStringLiteral("camera_health"), QStringLiteral("camera_meta"), QStringLiteral("clips"),
            QStringLiteral("events"), DatabaseMigrator::BookkeepingTable, QStringLiteral("preferences"),
            QStringLiteral("recordings"), QStringLiteral("snapshots"), QStringLiteral("sqlite_sequence") }));

    // Named indexes (the automatic ones of the text primary keys aside), with their columns.
    const QStringList indexes = texts(db,
        QStringLiteral(
            "SELECT m.name || ' ON ' || m.tbl_name || ' (' || "
            "(SELECT group_concat(name, ', ') FROM (SELECT name FROM pragma_index_info(m.name) ORDER BY seqno))"
            " || ')' AS v FROM sqlite_master m WHERE m.type = 'index' AND m.sql IS NOT NULL ORDER BY m.name"));
    // The inner query sorts by seqno before the names are joined, so the order of columns inside
    // an index is checked too. An index on (camera_id, created_at) cannot serve a search by
    // created_at alone the way events_created does.
    QCOMPARE(indexes,
        QStringList({
            QStringLiteral("clips_camera_created ON clips (camera_id, created_at)"),
            QStringLiteral("events_camera_created ON events (camera_id, created_at)"),
            QStringLiteral("events_created ON events (created_at)"),
            QStringLiteral("recordings_camera_started ON recordings (camera_id, started_at)"),
            QStringLiteral("recordings_ended ON recordings (ended_at)"),
            QStringLiteral("snapshots_camera_created ON snapshots (camera_id, created_at)"),
        }));
    // Ordinary indexes: neither unique nor partial.
    QCOMPARE(texts(db,
                 QStringLiteral("SELECT name AS v FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL "
                                "AND (sql LIKE '%UNIQUE%' OR sql LIKE '%WHERE%')")),
        QStringList());

    // Both steps are recorded, oldest first. These identifiers are what a later open compares
    // against, so renaming one would make an existing file look as if it lacked that step.
    auto applied = AppDatabase::migrator().appliedIdentifiers(db);
    QVERIFY(applied.ok());
    QCOMPARE(applied.value(), QStringList({ QStringLiteral("v1_cam_tables"), QStringLiteral("v2_recordings") }));
}

void TestAppDatabase::reopeningRunsNoMigration()
{
    // Declared outside the block below, because the number has to outlive the first queue.
    qint64 schemaVersion = 0;
    {
        auto queue = AppDatabase::openFile(file());
        QVERIFY(queue.ok());
        MediaRepository repository(queue.value());
        // The id is left absent: the database assigns it on insert.
        QVERIFY(repository
                    .insertSnapshot({ std::nullopt, QStringLiteral("cam"), QStringLiteral("snapshots/cam/a.jpg"),
                        QDateTime::currentDateTimeUtc() })
                    .ok());
        // A counter in the file header that SQLite raises with each change of the schema.
        schemaVersion
            = integer(*queue.value(), QStringLiteral("SELECT schema_version AS v FROM pragma_schema_version"));
    }
    auto again = AppDatabase::openFile(file());
    QVERIFY2(again.ok(), qPrintable(again.errorText()));
    // Any CREATE would have moved the schema cookie.
    QCOMPARE(integer(*again.value(), QStringLiteral("SELECT schema_version AS v FROM pragma_schema_version")),
        schemaVersion);
    // The row written before the reopening is still there, and there is only one.
    QCOMPARE(texts(*again.value(), QStringLiteral("SELECT path AS v FROM snapshots")),
        QStringList(QStringLiteral("snapshots/cam/a.jpg")));
}

void TestAppDatabase::aV1FileGainsRecordings()
{
    {
        // Opened through DatabaseQueue, with the same connection setup, because
        // AppDatabase::openFile() would apply all migrations at once and leave no v1 file to test.
        auto queue = DatabaseQueue::open(file(), { AppDatabase::ConnectionSetup });
        QVERIFY(queue.ok());
        // Stops after the named migration, so the file looks like one that never saw
        // v2_recordings.
        QVERIFY(AppDatabase::migrator().migrate(*queue.value(), QStringLiteral("v1_cam_tables")).ok());
        QCOMPARE(tableInfo(*queue.value(), QStringLiteral("recordings")).size(), 0);
        // Stored under the old schema and looked for after the upgrade, to show that the migration
        // keeps existing rows.
        QVERIFY(MediaRepository(queue.value()).logEvent(QStringLiteral("camera_updated"), QStringLiteral("cam")).ok());
    }
    auto queue = AppDatabase::openFile(file());
    QVERIFY2(queue.ok(), qPrintable(queue.errorText()));
    // The seven columns of the recordings row in schemaOfANewFile_data().
    QCOMPARE(tableInfo(*queue.value(), QStringLiteral("recordings")).size(), 7);
    QCOMPARE(texts(*queue.value(),
                 QStringLiteral("SELECT name AS v FROM sqlite_master WHERE tbl_name = 'recordings' "
                                "AND type = 'index' ORDER BY name")),
        QStringList({ QStringLiteral("recordings_camera_started"), QStringLiteral("recordings_ended") }));
    QCOMPARE(texts(*queue.value(), QStringLiteral("SELECT type AS v FROM events")),
        QStringList(QStringLiteral("camera_updated")));
}

void TestAppDatabase::aFailingMigrationLeavesTheFileAsItWas()
{
    {
        auto queue = DatabaseQueue::open(file(), { AppDatabase::ConnectionSetup });
        QVERIFY(queue.ok());
        QVERIFY(AppDatabase::migrator().migrate(*queue.value(), QStringLiteral("v1_cam_tables")).ok());
        // Something in the way of the second migration's index.
        QVERIFY(queue.value()
                    ->write([](DatabaseConnection& db) {
                        // Tables and indexes share one set of names in SQLite, so a table called
                        // recordings_ended makes creating the index of that name fail.
                        return db.execute(QStringLiteral("CREATE TABLE recordings_ended (x)"));
                    })
                    .ok());
    }
    auto failed = AppDatabase::openFile(file());
    QVERIFY(!failed.ok());
    // The message has to name the object in the way, so that a failure can be traced from the
    // error text alone.
    QVERIFY2(failed.errorText().contains(QStringLiteral("recordings_ended")), qPrintable(failed.errorText()));

    // Opened without AppDatabase, so no migration is tried and the file is seen just as the failed
    // open left it.
    auto queue = DatabaseQueue::open(file(), {});
    QVERIFY(queue.ok());
    // Rolled back: the table created before the failing index is gone too, and nothing recorded.
    QCOMPARE(tableInfo(*queue.value(), QStringLiteral("recordings")).size(), 0);
    QCOMPARE(AppDatabase::migrator().appliedIdentifiers(*queue.value()).value(),
        QStringList(QStringLiteral("v1_cam_tables")));

    // Once the obstacle is gone, the next open applies it.
    QVERIFY(
        queue.value()
            ->write([](DatabaseConnection& db) { return db.execute(QStringLiteral("DROP TABLE recordings_ended")); })
            .ok());
    // Replaces the result with an error, which drops this test's hold on the queue before the file
    // is opened again.
    queue = Result<Queue>(Error());
    auto retried = AppDatabase::openFile(file());
    QVERIFY2(retried.ok(), qPrintable(retried.errorText()));
    QCOMPARE(tableInfo(*retried.value(), QStringLiteral("recordings")).size(), 7);
}

void TestAppDatabase::notADatabase()
{
    QFile junk(file());
    QVERIFY(junk.open(QIODevice::WriteOnly));
    // A file with content has to begin with SQLite's header. Zero bytes would not do here: SQLite
    // takes an empty file as a new database.
    junk.write(QByteArray(4096, 'x'));
    junk.close();
    auto queue = AppDatabase::openFile(file());
    QVERIFY(!queue.ok());
    QVERIFY2(queue.errorText().contains(QStringLiteral("not a database")), qPrintable(queue.errorText()));

    // A folder where the file should be.
    QVERIFY(QDir(m_dir->path()).mkdir(QStringLiteral("folder.sqlite")));
    QVERIFY(!AppDatabase::openFile(m_dir->filePath(QStringLiteral("folder.sqlite"))).ok());
}

void TestAppDatabase::foreignKeysAreOn()
{
    auto queue = AppDatabase::openFile(file());
    QVERIFY(queue.ok());
    // This setting belongs to the connection and is not stored in the file, so it has to be made
    // at each open.
    QCOMPARE(integer(*queue.value(), QStringLiteral("SELECT foreign_keys AS v FROM pragma_foreign_keys")), 1);
}

// Another process holding the write lock (a second copy of the program, the sqlite3 shell, a
// backup) makes a write wait for it instead of failing at once.
void TestAppDatabase::aWriterWaitsForAnotherProcessesLock()
{
    auto queue = AppDatabase::openFile(file());
    QVERIFY2(queue.ok(), qPrintable(queue.errorText()));

    // A second connection outside the queue stands in for the other process: SQLite's locks keep
    // connections apart in the same way, whoever owns them.
    auto other = DatabaseConnection::open(file());
    QVERIFY2(other.ok(), qPrintable(other.errorText()));
    // IMMEDIATE takes the write lock at once rather than at the first write. It is held before the
    // thread starts, so the insert below is sure to meet it.
    QVERIFY(other.value()->execute(QStringLiteral("BEGIN IMMEDIATE")).ok());
    // The thread borrows a plain pointer. The connection stays alive because other lives until the
    // test returns, after the join.
    std::thread holder([connection = other.value().get()] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        (void)connection->execute(QStringLiteral("COMMIT"));
    });

    const MediaRepository media(queue.value());
    const QDateTime now = QDateTime::currentDateTimeUtc();
    auto inserted = media.insertRecording(
        { std::nullopt, QStringLiteral("porch"), QStringLiteral("recordings/porch/seg-1.mp4"), now, now, 60, 1000 });
    // Joined before the next check, since a failing QVERIFY2 returns from the test and destroying
    // a thread that is still joinable ends the process.
    holder.join();
    QVERIFY2(inserted.ok(), qPrintable(inserted.errorText()));
    QCOMPARE(integer(*queue.value(), QStringLiteral("SELECT count(*) AS v FROM recordings")), 1);
}

void TestAppDatabase::waitsEndAtTheirLimit_data()
{
    QTest::addColumn<bool>("exclusive");
    QTest::addColumn<bool>("quit");
    QTest::addColumn<bool>("whileWaiting");

    // The other program holds the write lock, or shuts readers out too; the limit is the waiting
    // thread's own cut-off or the program's quit (every thread); it is set before the blocks begin
    // or once they wait.
    QTest::newRow("cut-off set first") << false << false << false;
    QTest::newRow("cut-off brought nearer while waiting") << false << false << true;
    QTest::newRow("quit while waiting") << false << true << true;
    QTest::newRow("quit while waiting, readers shut out") << true << true << true;
}

// A wait for another program's lock ends at the limit that applies to the waiting thread, also when
// the limit comes while it waits, and so does a block queued behind it in this process. The busy
// time-out is raised to ten minutes here, so that nothing else ends the waits.
void TestAppDatabase::waitsEndAtTheirLimit()
{
    QFETCH(bool, exclusive);
    QFETCH(bool, quit);
    QFETCH(bool, whileWaiting);

    auto queue = AppDatabase::openFile(file());
    QVERIFY2(queue.ok(), qPrintable(queue.errorText()));
    // Holds for the whole process, so the guard below has to undo it. It is made before the
    // threads' guard and therefore runs after it, when no thread is waiting any more.
    DatabaseConnection::setBusyTimeoutForTests(10 * 60 * 1000);
    const auto restore = qScopeGuard([] {
        DatabaseConnection::setBusyTimeoutForTests(0);
        DatabaseConnection::liftWaitLimitForTests();
    });
    std::atomic_bool begun = false;
    (void)queue.value()->inDatabase([&](DatabaseConnection& db) {
        // Sets begun when the queue's connection runs a statement, which tells the test and the
        // second thread that the first block has reached the database. It is installed before the
        // lock is taken.
        db.setStatementObserver([&](const QString&, const SqlArguments&) { begun = true; });
        return Result<void>::success();
    });
    // Taken only after the file has been opened, so that the blocks under test are what meets the
    // lock, not the migrations.
    WriteLock lock(file(), exclusive ? WriteLock::Exclusive : WriteLock::Write);
    QVERIFY(lock.isHeld());

    // Shared by both threads. Each makes its own WaitLimit from it inside the thread, and cutAt()
    // can still move the limit from here while they wait.
    DatabaseConnection::WaitCutoff cutoff;
    if (!whileWaiting)
        cutoff.cutAt(QDeadlineTimer(200));
    const MediaRepository media(queue.value());
    std::atomic_int ended = 0;
    // Plain values, written by one thread each. They may be read here once ended has reached 2,
    // because each thread raises that atomic counter after its write.
    std::optional<int> firstCode;
    std::optional<int> secondCode;
    // Cuts SQLite's extended codes down to the primary one: 517 (0x205) becomes 5, SQLITE_BUSY.
    // Success gives 0.
    const auto codeOf = [](const auto& result) { return result.ok() ? 0 : result.error().code() & 0xff; };
    std::thread first([&] {
        const DatabaseConnection::WaitLimit limit(cutoff);
        firstCode = codeOf(media.logEvent(QStringLiteral("first"), std::nullopt));
        ++ended;
    });
    // Queued behind the first: a read where readers are shut out, else another row.
    std::thread second([&] {
        const DatabaseConnection::WaitLimit limit(cutoff);
        // Holds back until the first block is under way, so that this one queues behind it. It
        // goes on after about a minute even if begun never comes.
        for (int i = 0; i < 60000 && !begun.load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // A plain write lock still lets readers in, so a read would succeed there. Only under the
        // exclusive lock does a read have to wait.
        secondCode = exclusive ? codeOf(media.listSnapshots(std::nullopt, std::nullopt, -1))
                               : codeOf(media.logEvent(QStringLiteral("second"), std::nullopt));
        ++ended;
    });
    // Should a wait not end after all, the lock goes after a minute and the threads end.
    const auto joined = qScopeGuard([&] {
        (void)lock.release();
        // The threads use this function's locals by reference, so both have to end before those
        // go. This also runs on the normal path, where the lock has already been released.
        first.join();
        second.join();
    });
    if (whileWaiting) {
        // Only now does the limit come, so it meets a block that has already begun and not one yet
        // to start.
        QTRY_VERIFY(begun.load());
        if (quit)
            DatabaseConnection::limitAllWaits(QDeadlineTimer(200));
        else
            cutoff.cutAt(QDeadlineTimer(200));
    }

    // Both give up while the other program still holds its lock, as SQLite's busy answer.
    QTRY_COMPARE_WITH_TIMEOUT(ended.load(), 2, 60000);
    // An empty optional would mean that the thread never stored an answer, which this comparison
    // tells apart from success (0).
    QCOMPARE(firstCode, std::optional<int>(SQLITE_BUSY));
    QCOMPARE(secondCode, std::optional<int>(SQLITE_BUSY));

    // Nothing was half written, and once the lock and the limit are gone the queue writes again.
    QVERIFY(lock.release());
    // The quit's limit has already passed, and while it stands the next write would be held to it
    // too.
    DatabaseConnection::liftWaitLimitForTests();
    QVERIFY(media.logEvent(QStringLiteral("after"), std::nullopt).ok());
    // Only "after" is counted: had the first or second row been stored despite its busy answer,
    // there would be two or three.
    QCOMPARE(integer(*queue.value(), QStringLiteral("SELECT count(*) AS v FROM events")), 1);
}

void TestAppDatabase::waitsForOurOwnTasksEndAtTheirOwnLimit_data()
{
    QTest::addColumn<bool>("limitWhileQueued");
    QTest::addColumn<int>("ownTasksLimitMs");
    QTest::addColumn<bool>("stored");

    // The quit comes while a row waits behind a task of this program (no other program holds the
    // database): the row waits for that task until the limit for such waits, however it began,
    // and the shorter limit for another program's lock does not end it.
    QTest::newRow("quit while queued, its limit passes") << true << 200 << false;
    // An hour is far beyond the minute after which the holder gives up by itself, so in this row
    // only the 100 ms limit for locks can pass.
    QTest::newRow("queued after the quit began, only the lock's limit passes") << false << 60 * 60 * 1000 << true;
}

// A block queued behind another block of this process: the quit's limit for those waits ends the
// wait also when it comes while the block waits, and the limit for another program's lock does not.
void TestAppDatabase::waitsForOurOwnTasksEndAtTheirOwnLimit()
{
    QFETCH(bool, limitWhileQueued);
    QFETCH(int, ownTasksLimitMs);
    QFETCH(bool, stored);

    auto queue = AppDatabase::openFile(file());
    QVERIFY2(queue.ok(), qPrintable(queue.errorText()));
    const auto restore = qScopeGuard([] { DatabaseConnection::liftWaitLimitForTests(); });
    const MediaRepository media(queue.value());
    constexpr int LockLimitMs = 100;

    // A task of ours holds the queue until the test lets it go (or a minute has passed, so that a
    // wait that does not end fails the checks below instead of hanging).
    std::atomic_bool holding = false;
    std::atomic_bool letGo = false;
    std::thread holder([&] {
        (void)queue.value()->inDatabase([&](DatabaseConnection&) {
            // Set inside the block, so once it reads true the queue is occupied.
            holding = true;
            const QDeadlineTimer guard(60000);
            while (!letGo.load() && !guard.hasExpired())
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            // Cleared before the block returns. While holding is true the queue is therefore still
            // taken, which the check after the queued row gives up relies on.
            holding = false;
            return Result<void>::success();
        });
    });
    const auto joined = qScopeGuard([&] {
        // Let go before joining, or the join would last until the minute's guard runs out.
        letGo = true;
        holder.join();
    });
    // Without this wait the row could enter the queue ahead of the holder and be stored at once.
    QTRY_VERIFY(holding.load());
    // The first deadline is for another program's lock, the second for waits behind this program's
    // own blocks. Both timers are built at the call, so they count from the quit.
    const auto quit = [&] {
        DatabaseConnection::limitAllWaits(QDeadlineTimer(LockLimitMs), QDeadlineTimer(ownTasksLimitMs));
    };
    if (!limitWhileQueued)
        quit();

    // 0 until the thread has started. It carries the kernel's thread number, which threadSleeps()
    // needs.
    std::atomic_int queuedThread = 0;
    std::atomic_bool ended = false;
    Result<void> logged = Result<void>::success();
    std::thread queued([&] {
        queuedThread = int(::gettid());
        logged = media.logEvent(QStringLiteral("queued"), std::nullopt);
        // Set last: once the test sees it true, logged has its final value and can be read.
        ended = true;
    });
    const auto queuedJoined = qScopeGuard([&] {
        // Guards run in reverse order, so this one comes before the holder's. It has to let the
        // holder go itself, because the queued row may still be waiting behind it.
        letGo = true;
        queued.join();
    });
    // Asleep in its wait for the holder: nothing else in a row's way sleeps. The wait wakes at each
    // step to read the limit anew, so a look may find it awake between two steps: the first look
    // that finds it asleep answers (QTRY_VERIFY looks again after its loop, and fails if that look
    // finds it awake).
    QVERIFY(QTest::qWaitFor([&] { return queuedThread.load() != 0 && threadSleeps(queuedThread.load()); }, 30000));
    // The limits arrive with the row known to be asleep, so the wait has to notice a limit that
    // did not exist when it began.
    if (limitWhileQueued)
        quit();

    if (!stored) {
        QTRY_VERIFY_WITH_TIMEOUT(ended.load(), 30000);
        // Given up while the task still held the queue, not once it let go.
        QVERIFY(holding.load());
        QVERIFY(!logged.ok());
        // Compared without a mask: this refusal carries the plain busy code.
        QCOMPARE(logged.error().code(), SQLITE_BUSY);
        // The text sets this case apart from a lock held by another program, which gives the same
        // code.
        QCOMPARE(logged.errorText(),
            QStringLiteral("SQLite error 5: waited too long for another database task of this program"));
        // The two guards end the threads on this path.
        return;
    }
    // Past the lock's limit, and as long again, the row still waits for the task.
    const QDeadlineTimer pastLockLimit(2 * LockLimitMs);
    // 200 ms from here, twice the lock's limit of 100 ms. That limit began to count earlier, at
    // the quit, so it has surely passed.
    QTRY_VERIFY(pastLockLimit.hasExpired());
    QVERIFY(!ended.load());
    // The holder's block returns, and the row gets its turn although the quit is in force.
    letGo = true;
    QTRY_VERIFY_WITH_TIMEOUT(ended.load(), 30000);
    QVERIFY2(logged.ok(), qPrintable(logged.errorText()));
    QCOMPARE(integer(*queue.value(), QStringLiteral("SELECT count(*) AS v FROM events")), 1);
}

// SQLite opens a file it may not write read-only without a word; every write would then fail
// later, unseen. The open says so instead.
void TestAppDatabase::aReadOnlyFileFailsTheOpen()
{
    {
        // The file has to exist with its full schema first. The later failure then comes from the
        // missing write access and not from a missing file or table.
        auto created = AppDatabase::openFile(file());
        QVERIFY2(created.ok(), qPrintable(created.errorText()));
    }
    if (::geteuid() != 0) {
        QVERIFY(QFile::setPermissions(file(), QFileDevice::ReadOwner));
    } else {
        // Root writes through any file mode: a read-only mount of the folder, in a mount
        // namespace of this thread's own, plays that part.
        QVERIFY2(::unshare(CLONE_NEWNS) == 0, strerror(errno));
        // Makes the mounts private all the way down, so that the ones below do not spread to the
        // rest of the system. It has to come before them.
        QVERIFY(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0);
        const QByteArray folder = QFile::encodeName(m_dir->path());
        // Binding the folder onto itself turns it into a mount of its own, which can then be made
        // read-only by itself. That takes the second call, since a new bind mount ignores the
        // read-only flag.
        QVERIFY(::mount(folder.constData(), folder.constData(), nullptr, MS_BIND, nullptr) == 0);
        QVERIFY2(::mount(nullptr, folder.constData(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0,
            strerror(errno));
    }
    // The result is kept and checked only after the unmount, so a failed check does not leave the
    // folder mounted read-only, when it could not be removed.
    auto opened = AppDatabase::openFile(file());
    if (::geteuid() == 0)
        (void)::umount2(QFile::encodeName(m_dir->path()).constData(), MNT_DETACH);
    QVERIFY(!opened.ok());
    // The full text is compared: 8 is SQLITE_READONLY, so the open failed for this reason and not,
    // say, because the file could not be found.
    QCOMPARE(opened.errorText(), QStringLiteral("SQLite error 8: attempt to write a readonly database"));
    QFile::setPermissions(file(), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

void TestAppDatabase::theFileAndItsJournalArePrivate()
{
    // An older version left the file readable by everyone.
    QFile old(file());
    // Leaves a file of zero bytes, which SQLite accepts as a new database, so the open below
    // succeeds and creates the schema in it.
    QVERIFY(old.open(QIODevice::WriteOnly));
    old.close();
    QVERIFY(old.setPermissions(
        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther));
    auto queue = AppDatabase::openFile(file());
    QVERIFY2(queue.ok(), qPrintable(queue.errorText()));
    struct stat info = {};
    QCOMPARE(::stat(QFile::encodeName(file()).constData(), &info), 0);
    // The mask drops the file type bits that st_mode also holds. The mode was 0644 before the
    // open.
    QCOMPARE(info.st_mode & 0777, 0600u);

    // The rollback journal exists while a write block runs.
    const QString journal = file() + QStringLiteral("-journal");
    // Stays 0 if there is no journal to look at, and the comparison with 0600 then fails.
    mode_t journalMode = 0;
    auto written = queue.value()->write([&](DatabaseConnection& db) {
        // The insert has to come before the look: SQLite creates the journal only with a
        // transaction's first change. It gives the journal the mode of the database file.
        auto done = db.execute(QStringLiteral("INSERT INTO preferences (key, value) VALUES ('k', 'v')"));
        struct stat journalInfo = {};
        if (::stat(QFile::encodeName(journal).constData(), &journalInfo) == 0)
            journalMode = journalInfo.st_mode & 0777;
        return done;
    });
    QVERIFY2(written.ok(), qPrintable(written.errorText()));
    QCOMPARE(journalMode, mode_t(0600));

    // A brand-new file.
    const QString fresh = m_dir->filePath(QStringLiteral("fresh.sqlite"));
    // The returned queue is a temporary and goes at once; the mode is read from the file it leaves
    // behind.
    QVERIFY(AppDatabase::openFile(fresh).ok());
    QCOMPARE(::stat(QFile::encodeName(fresh).constData(), &info), 0);
    QCOMPARE(info.st_mode & 0777, 0600u);
}

void TestAppDatabase::writeRollsBackAsAWhole()
{
    auto queue = AppDatabase::openFile(file());
    QVERIFY(queue.ok());
    auto failed = queue.value()->write([](DatabaseConnection& db) -> Result<void> {
        // Any text will do as the date here: SQLite does not check the content of a column
        // declared DATETIME.
        auto inserted = db.execute(QStringLiteral("INSERT INTO events (type, created_at) VALUES ('a', 'x')"));
        if (!inserted)
            return inserted;
        // type is NOT NULL, so this insert fails after the first has succeeded. Returning the
        // error undoes both: the count is 0, not 1.
        return db.execute(QStringLiteral("INSERT INTO events (type, created_at) VALUES (NULL, 'x')"));
    });
    QVERIFY(!failed.ok());
    QVERIFY2(failed.errorText().contains(QStringLiteral("NOT NULL")), qPrintable(failed.errorText()));
    QCOMPARE(integer(*queue.value(), QStringLiteral("SELECT count(*) AS v FROM events")), 0);

    // The connection is usable again afterwards.
    QVERIFY(MediaRepository(queue.value()).logEvent(QStringLiteral("a"), std::nullopt).ok());
    QCOMPARE(integer(*queue.value(), QStringLiteral("SELECT count(*) AS v FROM events")), 1);
}

void TestAppDatabase::readBlocksCannotWrite()
{
    auto queue = AppDatabase::openFile(file());
    QVERIFY(queue.ok());
    // The table is empty, so the refusal is for the kind of statement and not for any row it would
    // touch.
    auto refused
        = queue.value()->read([](DatabaseConnection& db) { return db.execute(QStringLiteral("DELETE FROM events")); });
    QVERIFY(!refused.ok());
}

void TestAppDatabase::blocksAreNotReentrant()
{
    auto queue = AppDatabase::openFile(file());
    QVERIFY(queue.ok());
    DatabaseQueue& db = *queue.value();
    // The inner call comes from the thread that already occupies the queue, so waiting for its
    // turn could never end. It gets an error instead, which the outer block passes on.
    auto nested = db.write([&db](DatabaseConnection&) -> Result<void> {
        return db.read([](DatabaseConnection&) { return Result<void>::success(); });
    });
    QVERIFY(!nested.ok());
    QVERIFY(nested.errorText().contains(QStringLiteral("reentrant")));
    // And the queue is still free afterwards.
    QVERIFY(db.read([](DatabaseConnection&) { return Result<void>::success(); }).ok());
}

void TestAppDatabase::storedDates_data()
{
    QTest::addColumn<QDateTime>("date");
    QTest::addColumn<QString>("text");

    QTest::newRow("end of January") << QDateTime(QDate(2025, 1, 31), QTime(23, 59, 59, 999), Qt::UTC)
                                    << QStringLiteral("2025-01-31 23:59:59.999");
    QTest::newRow("next midnight") << QDateTime(QDate(2025, 2, 1), QTime(0, 0), Qt::UTC)
                                   << QStringLiteral("2025-02-01 00:00:00.000");
    // 21:30 at three hours behind UTC is 00:30 UTC on the next day, so the conversion changes the
    // date and the month as well as the hour.
    QTest::newRow("offset converted") << QDateTime(QDate(2025, 1, 31), QTime(21, 30), Qt::OffsetFromUTC, -3 * 3600)
                                      << QStringLiteral("2025-02-01 00:30:00.000");
    // The year is padded to four digits; without that, texts would not sort in the order of time.
    QTest::newRow("year one") << QDateTime(QDate(1, 1, 1), QTime(0, 0), Qt::UTC)
                              << QStringLiteral("0001-01-01 00:00:00.000");
}

void TestAppDatabase::storedDates()
{
    QFETCH(QDateTime, date);
    QFETCH(QString, text);
    QCOMPARE(StoredDate::toText(date), text);
    QCOMPARE(StoredDate::fromText(text), std::optional<QDateTime>(date));
    // Checked separately because two QDateTime values are equal when they name the same moment,
    // whatever their time spec.
    QCOMPARE(StoredDate::fromText(text)->timeSpec(), Qt::UTC);
}

void TestAppDatabase::storedDateIgnoresTheLocalZone()
{
    // The last millisecond of January 2025 in UTC. In Kolkata it is already 05:29:59.999 on 1
    // February, so using local time would shift even the month.
    const QDateTime instant = QDateTime::fromMSecsSinceEpoch(1738367999999LL, Qt::UTC);
    for (const char* zone : { "UTC", "America/Sao_Paulo", "Asia/Kolkata", "Pacific/Kiritimati" }) {
        // Restored at the end of each round, also when the comparison fails and returns. The
        // conversion to local time has to happen while it is alive.
        ScopedTimeZone tz(zone);
        QCOMPARE(StoredDate::toText(instant.toLocalTime()), QStringLiteral("2025-01-31 23:59:59.999"));
    }
    // Stored dates are compared as text. These two first differ at the month's last digit, 1
    // against 2, which gives the right order.
    QVERIFY(StoredDate::toText(QDateTime(QDate(2025, 1, 31), QTime(23, 59, 59, 999), Qt::UTC))
        < StoredDate::toText(QDateTime(QDate(2025, 2, 1), QTime(0, 0), Qt::UTC)));
    // An invalid date gives an empty text, which fromText() refuses in turn (the "empty" row
    // below).
    QCOMPARE(StoredDate::toText(QDateTime()), QString());
}

void TestAppDatabase::badStoredTexts_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("empty") << QString();
    QTest::newRow("no milliseconds") << QStringLiteral("2025-01-31 23:59:59");
    QTest::newRow("iso T") << QStringLiteral("2025-01-31T23:59:59.999");
    QTest::newRow("zone suffix") << QStringLiteral("2025-01-31 23:59:59.999Z");
    // The shape is right but there is no such day, so checking the digits' positions is not
    // enough.
    QTest::newRow("day 32") << QStringLiteral("2025-01-32 23:59:59.999");
    QTest::newRow("arabic digits") << QStringLiteral("٢٠٢٥-01-31 23:59:59.999");
}

void TestAppDatabase::badStoredTexts()
{
    QFETCH(QString, text);
    // Only the exact shape that toText() writes is read back; near misses give no date rather than
    // a guess.
    QVERIFY(!StoredDate::fromText(text));
}

void TestAppDatabase::idsAreNeverReused()
{
    auto queue = AppDatabase::openFile(file());
    QVERIFY(queue.ok());
    MediaRepository repository(queue.value());
    const SnapshotRecord fresh { std::nullopt, QStringLiteral("cam"), QStringLiteral("snapshots/cam/a.jpg"),
        QDateTime::currentDateTimeUtc() };
    QVERIFY(!fresh.id);
    auto first = repository.insertSnapshot(fresh);
    QVERIFY(first.ok());
    QCOMPARE(first->id, std::optional<qint64>(1));
    auto second = repository.insertSnapshot(fresh);
    QCOMPARE(second->id, std::optional<qint64>(2));
    // Removes the highest id. A plain INTEGER PRIMARY KEY would hand out 2 again, one above the
    // largest left; AUTOINCREMENT remembers 2 in sqlite_sequence, so the next is 3.
    QVERIFY(queue.value()
                ->write([](DatabaseConnection& db) {
                    return db.execute(QStringLiteral("DELETE FROM snapshots WHERE id = 2"));
                })
                .ok());
    QCOMPARE(repository.insertSnapshot(fresh)->id, std::optional<qint64>(3));
    // Apart from the id, the record comes back as it was handed in.
    SnapshotRecord expected = fresh;
    expected.id = 1;
    QCOMPARE(first.value(), expected);
}

void TestAppDatabase::nullableColumnsReadBackAbsent()
{
    auto queue = AppDatabase::openFile(file());
    QVERIFY(queue.ok());
    QVERIFY(MediaRepository(queue.value()).logEvent(QStringLiteral("go2rtc_offline"), std::nullopt).ok());
    const auto read = MediaRows::eventRecords(*queue.value());
    QVERIFY2(read.ok(), qPrintable(read.errorText()));
    const QList<EventRecord>& events = read.value();
    QCOMPARE(events.size(), 1);
    QCOMPARE(events[0].type, QStringLiteral("go2rtc_offline"));
    // Absent, not an empty string: a NULL column has to stay distinguishable from an empty text.
    QVERIFY(!events[0].cameraId);
    QVERIFY(!events[0].payload);
    QVERIFY(events[0].id);
    // The caller passes no time, so the event is stamped on the way in. A minute's tolerance
    // allows for a slow machine.
    QVERIFY(qAbs(events[0].createdAt.secsTo(QDateTime::currentDateTimeUtc())) < 60);
}

void TestAppDatabase::byteSizeDefaultsToZero()
{
    auto queue = AppDatabase::openFile(file());
    QVERIFY(queue.ok());
    QVERIFY(
        queue.value()
            ->write([](DatabaseConnection& db) {
                // Leaves byte_size out, so the column's DEFAULT 0 fills it; it is NOT NULL and
                // could not stay empty.
                return db.execute(
                    QStringLiteral("INSERT INTO recordings (camera_id, path, started_at, ended_at, duration_seconds) "
                                   "VALUES ('cam', 'recordings/cam/seg.mp4', ?, ?, 60)"),
                    { QDateTime::currentDateTimeUtc().addSecs(-60), QDateTime::currentDateTimeUtc() });
            })
            .ok());
    auto rows = MediaRepository(queue.value()).listRecordings(std::nullopt, std::nullopt, 10);
    QVERIFY2(rows.ok(), qPrintable(rows.errorText()));
    QCOMPARE(rows->size(), 1);
    QCOMPARE(rows->first().byteSize, 0);
}

void TestAppDatabase::unknownHealthStatusStillReads()
{
    auto queue = AppDatabase::openFile(file());
    QVERIFY(queue.ok());
    QVERIFY(queue.value()
                ->write([](DatabaseConnection& db) {
                    // The column has no CHECK, so any status text can be stored. updated_at is
                    // left out and so becomes NULL.
                    return db.execute(
                        QStringLiteral("INSERT INTO camera_health (camera_id, status) VALUES ('cam', 'sleeping')"));
                })
                .ok());
    std::optional<CameraHealthRecord> health;
    QVERIFY(queue.value()
                ->read([&](DatabaseConnection& db) {
                    return db.forEachRow(
                        QStringLiteral("SELECT * FROM camera_health"), {}, [&](const SqlRow& row) -> Result<void> {
                            // A row that cannot be read hands its error on, so the read block
                            // itself fails instead of leaving health empty without a reason.
                            auto record = CameraHealthRecord::fromRow(row);
                            if (!record)
                                return record.error();
                            health = record.value();
                            return Result<void>::success();
                        });
                })
                .ok());
    QVERIFY(health);
    QCOMPARE(health->status, QStringLiteral("sleeping"));
    QVERIFY(!health->updatedAt);
    // The record keeps the raw text, and only the conversion to CameraStatus finds no match. An
    // unfamiliar status thus does not make the whole row unreadable.
    QVERIFY(!cameraStatusFromText(health->status));
}

void TestAppDatabase::cameraStatusTexts()
{
    QCOMPARE(cameraStatusText(CameraStatus::Online), QStringLiteral("online"));
    QCOMPARE(cameraStatusText(CameraStatus::Offline), QStringLiteral("offline"));
    QCOMPARE(cameraStatusText(CameraStatus::Disabled), QStringLiteral("disabled"));
    for (CameraStatus status : { CameraStatus::Online, CameraStatus::Offline, CameraStatus::Disabled })
        QCOMPARE(cameraStatusFromText(cameraStatusText(status)), std::optional<CameraStatus>(status));
    // The match is exact: neither a capital letter nor a leading space is forgiven.
    QVERIFY(!cameraStatusFromText(u"Online"));
    QVERIFY(!cameraStatusFromText(u" online"));
    // The enum has to work as a hash key: of the three entries, the repeated Online is dropped and
    // two remain.
    QSet<CameraStatus> set { CameraStatus::Online, CameraStatus::Online, CameraStatus::Offline };
    QCOMPARE(set.size(), 2);
}

// Runs the tests under a QCoreApplication, so no display is needed, while QTRY_ checks and
// qWaitFor can still process events.
QTEST_GUILESS_MAIN(TestAppDatabase)
#include "tst_appdatabase.moc"
