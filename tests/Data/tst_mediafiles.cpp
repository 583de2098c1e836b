#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include "Config/OstrelPaths.h"
#include "Data/MediaFiles.h"
#include "support/TestHome.h"
#include "ScopedTimeZone.h"

class TestMediaFiles final : public QObject
{
    Q_OBJECT

private slots:
    void stampIsUtc_data();
    void stampIsUtc();
    void namesAndSuffixes();
    void createExclusiveNeverReusesAName();
    void writeNewFileIsAtomicAndNeverReplaces();
    void makeFolder();
    void foldersOutsideTheCameraFoldersAreRefused();

private:
    static QByteArray read(const QString& path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
    }
};

void TestMediaFiles::stampIsUtc_data()
{
    QTest::addColumn<QByteArray>("zone");
    QTest::addColumn<QDate>("localDate");
    QTest::addColumn<QTime>("localTime");
    QTest::addColumn<QString>("stamp");

    // 21:30 on 31 January three hours behind UTC is already 1 February in UTC.
    QTest::newRow("three hours behind") << QByteArray("America/Sao_Paulo") << QDate(2025, 1, 31) << QTime(21, 30)
                                        << QStringLiteral("20250201-003000");
    QTest::newRow("five past midnight UTC, west")
        << QByteArray("America/New_York") << QDate(2025, 6, 30) << QTime(20, 5, 7) << QStringLiteral("20250701-000507");
    QTest::newRow("east of Greenwich") << QByteArray("Asia/Tokyo") << QDate(2025, 1, 1) << QTime(8, 59, 59, 999)
                                       << QStringLiteral("20241231-235959");
    QTest::newRow("UTC") << QByteArray("UTC") << QDate(2024, 12, 31) << QTime(23, 59, 58)
                         << QStringLiteral("20241231-235958");
}

void TestMediaFiles::stampIsUtc()
{
    QFETCH(QByteArray, zone);
    QFETCH(QDate, localDate);
    QFETCH(QTime, localTime);
    QFETCH(QString, stamp);
    ScopedTimeZone tz(zone);
    const QDateTime moment(localDate, localTime, Qt::LocalTime);
    QCOMPARE(MediaFiles::stamp(moment), stamp);
    QCOMPARE(MediaFiles::stamp(moment.toUTC()), stamp);
}

void TestMediaFiles::namesAndSuffixes()
{
    const QRegularExpression six(QStringLiteral("^[0-9a-f]{6}$"));
    QSet<QString> seen;
    QSet<QChar> characters;
    for (int i = 0; i < 2000; ++i) {
        const QString suffix = MediaFiles::randomSuffix();
        QVERIFY2(six.match(suffix).hasMatch(), qPrintable(suffix));
        seen.insert(suffix);
        for (QChar c : suffix)
            characters.insert(c);
    }
    QVERIFY(seen.size() > 1990); // 2,000 draws out of 16.7 million
    QCOMPARE(characters.size(), 16);

    const QDateTime moment(QDate(2025, 1, 31), QTime(23, 59, 58), Qt::UTC);
    QVERIFY(QRegularExpression(QStringLiteral("^20250131-235958-[0-9a-f]{6}\\.jpg$"))
                .match(MediaFiles::uniqueName(moment, QStringLiteral("jpg")))
                .hasMatch());
    QCOMPARE(MediaFiles::segmentName(moment, 0), QStringLiteral("seg-20250131-235958.mp4"));
    QVERIFY(QRegularExpression(QStringLiteral("^seg-20250131-235958-[0-9a-f]{6}\\.mp4$"))
                .match(MediaFiles::segmentName(moment, 1))
                .hasMatch());
}

void TestMediaFiles::createExclusiveNeverReusesAName()
{
    QTemporaryDir dir;
    const QString taken = dir.filePath(QStringLiteral("a.mp4"));
    QFile existing(taken);
    QVERIFY(existing.open(QIODevice::WriteOnly));
    existing.write("earlier clip");
    existing.close();

    QList<int> attempts;
    auto name = MediaFiles::createExclusive(dir.path(), [&](int attempt) {
        attempts << attempt;
        return attempt == 0 ? QStringLiteral("a.mp4") : QStringLiteral("b.mp4");
    });
    QVERIFY2(name.ok(), qPrintable(name.errorText()));
    QCOMPARE(name.value(), QStringLiteral("b.mp4"));
    QCOMPARE(attempts, QList<int>({ 0, 1 }));
    QCOMPARE(read(taken), QByteArray("earlier clip"));
    QCOMPARE(QFileInfo(dir.filePath(QStringLiteral("b.mp4"))).size(), 0);

    // A name that is always taken gives up with an error instead of looping for ever.
    auto stuck = MediaFiles::createExclusive(dir.path(), [](int) { return QStringLiteral("a.mp4"); });
    QVERIFY(!stuck.ok());
    // Names are plain file names.
    QVERIFY(!MediaFiles::createExclusive(dir.path(), [](int) { return QStringLiteral("../x"); }).ok());
    // A folder that does not exist.
    QVERIFY(!MediaFiles::createExclusive(dir.filePath(QStringLiteral("none")), [](int) {
        return QStringLiteral("x");
    }).ok());
}

void TestMediaFiles::writeNewFileIsAtomicAndNeverReplaces()
{
    QTemporaryDir dir;
    const QByteArray jpeg = QByteArray::fromHex("ffd8ffe000104a46494600") + QByteArray(5000, 'x');
    auto first = MediaFiles::writeNewFile(
        dir.path(), [](int attempt) { return QStringLiteral("same-%1.jpg").arg(attempt / 2); }, jpeg);
    QVERIFY2(first.ok(), qPrintable(first.errorText()));
    QCOMPARE(first.value(), QStringLiteral("same-0.jpg"));
    QCOMPARE(read(dir.filePath(first.value())), jpeg);

    // The same name drawn again: a second draw, and the first file keeps its bytes.
    auto second = MediaFiles::writeNewFile(
        dir.path(), [](int attempt) { return QStringLiteral("same-%1.jpg").arg(attempt / 2); }, "other");
    QVERIFY(second.ok());
    QCOMPARE(second.value(), QStringLiteral("same-1.jpg"));
    QCOMPARE(read(dir.filePath(first.value())), jpeg);
    QCOMPARE(read(dir.filePath(second.value())), QByteArray("other"));

    // No temporary file is left behind.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 2);

    // A folder that does not exist fails and writes nothing.
    QVERIFY(!MediaFiles::writeNewFile(
        dir.filePath(QStringLiteral("none")), [](int) { return QStringLiteral("x"); }, jpeg)
                 .ok());
}

void TestMediaFiles::makeFolder()
{
    QTemporaryDir dir;
    const QString nested = dir.filePath(QStringLiteral("a/b/c"));
    QVERIFY(MediaFiles::makeFolder(nested).ok());
    QVERIFY(QFileInfo(nested).isDir());
    QVERIFY(MediaFiles::makeFolder(nested).ok());

    QFile blocker(dir.filePath(QStringLiteral("file")));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    const auto failed = MediaFiles::makeFolder(dir.filePath(QStringLiteral("file/sub")));
    QVERIFY(!failed.ok());
    QVERIFY(failed.errorText().contains(dir.filePath(QStringLiteral("file"))));
}

// The second line of defence behind the id check: a camera folder whose name is no valid id, or
// a path with "." or "..", never gets a folder or a file.
void TestMediaFiles::foldersOutsideTheCameraFoldersAreRefused()
{
    TestHome home;
    QVERIFY(OstrelPaths::ensureDirectories().ok());
    const QString root = home.applicationSupport();
    const auto nameFor = [](int) { return QStringLiteral("seg-20240501-120000.mp4"); };
    for (const QString& relative : { QStringLiteral("recordings/../x"), QStringLiteral("recordings/../../x"),
             QStringLiteral("snapshots/.hidden"), QStringLiteral("clips/a b"), QStringLiteral("recordings/./cam") }) {
        const QString folder = root + QLatin1Char('/') + relative;
        QVERIFY2(!MediaFiles::makeFolder(folder).ok(), qPrintable(relative));
        QVERIFY(!MediaFiles::createExclusive(folder, nameFor).ok());
        QVERIFY(!MediaFiles::writeNewFile(folder, nameFor, "bytes").ok());
    }
    QVERIFY(!QFileInfo::exists(root + QStringLiteral("/x")));
    QVERIFY(!QFileInfo::exists(home.home() + QStringLiteral("/.local/share/x")));
    QCOMPARE(
        QDir(root + QStringLiteral("/recordings")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());

    // A camera's own folder is fine.
    const QString folder = root + QStringLiteral("/recordings/porch-1.cam");
    QVERIFY(MediaFiles::makeFolder(folder).ok());
    QVERIFY(MediaFiles::createExclusive(folder, nameFor).ok());
}

QTEST_GUILESS_MAIN(TestMediaFiles)
#include "tst_mediafiles.moc"
