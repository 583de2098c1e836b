// The process-wide database: these cases share one process, so they run as one story in order
// (closed and failing, then opened once by many threads at the same time, then cached).
#include <barrier>
#include <thread>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QTest>

#include "Config/OstrelPaths.h"
#include "Data/AppDatabase.h"
#include "Data/MediaRepository.h"
#include "support/TestHome.h"

class TestAppDatabaseShared final : public QObject
{
    Q_OBJECT

private slots:
    void failsWithItsTextAndRetriesUntilItOpensOnce();
};

namespace {

void verifyEveryOperationFails(const QString& expectedDetail)
{
    const MediaRepository media; // built without a queue, as every user builds it
    const QDateTime now = QDateTime::currentDateTime();
    const QList<QString> errors = {
        media.insertSnapshot({ std::nullopt, QStringLiteral("cam"), QStringLiteral("snapshots/cam/a.jpg"), now })
            .errorText(),
        media.insertClip({ std::nullopt, QStringLiteral("cam"), QStringLiteral("clips/cam/a.mp4"), 15, now })
            .errorText(),
        media
            .insertRecording(
                { std::nullopt, QStringLiteral("cam"), QStringLiteral("recordings/cam/a.mp4"), now, now, 1, 0 })
            .errorText(),
        media.listSnapshots(std::nullopt, std::nullopt, 8).errorText(),
        media.listClips(QStringLiteral("cam"), now, 300).errorText(),
        media.listRecordings(QStringLiteral("cam"), now, 500).errorText(),
        media.recordingCovering(QStringLiteral("cam"), now).errorText(),
        media.timeline(now, std::nullopt).errorText(),
        media.logEvent(QStringLiteral("player_opened"), QStringLiteral("cam")).errorText(),
        media.setHealth(QStringLiteral("cam"), CameraStatus::Online).errorText(),
        media.purgeOlderThan(30).errorText(),
        media.purgeRecordingsOlderThan(7).errorText(),
    };
    for (const QString& error : errors) {
        QVERIFY2(error.startsWith(QStringLiteral("Failed to open the Ostrel database: ")), qPrintable(error));
        QVERIFY2(error.contains(expectedDetail), qPrintable(error));
    }
}

}

void TestAppDatabaseShared::failsWithItsTextAndRetriesUntilItOpensOnce()
{
    TestHome home;
    const QString support = home.applicationSupport();

    // 1. The application-support folder cannot be created: a file is in its way.
    QFile blocker(support);
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    auto failed = AppDatabase::shared();
    QVERIFY(!failed.ok());
    QVERIFY2(failed.errorText().startsWith(
                 QStringLiteral("Failed to open the Ostrel database: Não foi possível criar a pasta")),
        qPrintable(failed.errorText()));
    QVERIFY(!AppDatabase::open().ok());
    verifyEveryOperationFails(support);
    QVERIFY(blocker.remove());

    // 2. The folder exists but cannot be written (a read-only folder; root writes anywhere, so
    // there a folder standing where the database file belongs plays that part).
    QVERIFY(OstrelPaths::ensureDirectories().ok());
    const QString databaseFile = support + QStringLiteral("/ostrel.sqlite");
    const bool asRoot = ::geteuid() == 0;
    if (asRoot)
        QVERIFY(QDir().mkdir(databaseFile));
    else
        QVERIFY(QFile::setPermissions(support, QFile::ReadOwner | QFile::ExeOwner));
    auto unwritable = AppDatabase::shared();
    QVERIFY(!unwritable.ok());
    QVERIFY2(unwritable.errorText().startsWith(QStringLiteral("Failed to open the Ostrel database: SQLite error")),
        qPrintable(unwritable.errorText()));
    verifyEveryOperationFails(QStringLiteral("SQLite error"));
    if (asRoot)
        QVERIFY(QDir().rmdir(databaseFile));
    else
        QVERIFY(QFile::setPermissions(support, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));

    // 3. Many threads reach the closed database at once: one queue is created, for all of them.
    constexpr int Threads = 16;
    std::barrier start(Threads);
    std::vector<DatabaseQueue*> seen(Threads, nullptr);
    std::vector<QString> errors(Threads);
    std::vector<std::thread> threads;
    for (int i = 0; i < Threads; ++i) {
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            auto queue = AppDatabase::shared();
            if (queue)
                seen[i] = queue.value().get();
            else
                errors[i] = queue.errorText();
        });
    }
    for (auto& thread : threads)
        thread.join();
    for (int i = 0; i < Threads; ++i) {
        QVERIFY2(seen[i], qPrintable(errors[i]));
        QCOMPARE(seen[i], seen[0]);
    }

    // 4. Cached from now on, for both accessors; the file got its schema once.
    QCOMPARE(AppDatabase::open().value().get(), seen[0]);
    QCOMPARE(AppDatabase::shared().value().get(), seen[0]);
    QCOMPARE(AppDatabase::shared().value()->path(), databaseFile);
    auto applied = AppDatabase::migrator().appliedIdentifiers(*AppDatabase::shared().value());
    QCOMPARE(applied.value(), QStringList({ QStringLiteral("v1_cam_tables"), QStringLiteral("v2_recordings") }));

    const MediaRepository media;
    auto inserted = media.insertSnapshot(
        { std::nullopt, QStringLiteral("cam"), QStringLiteral("snapshots/cam/a.jpg"), QDateTime::currentDateTime() });
    QVERIFY2(inserted.ok(), qPrintable(inserted.errorText()));
    QCOMPARE(inserted->id, std::optional<qint64>(1));
    QCOMPARE(media.listSnapshots(std::nullopt, std::nullopt, 8)->size(), 1);
}

QTEST_GUILESS_MAIN(TestAppDatabaseShared)
#include "tst_appdatabase_shared.moc"
