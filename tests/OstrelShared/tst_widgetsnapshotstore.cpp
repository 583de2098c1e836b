/*
 * Checks how a list of cameras and their thumbnails travels through a folder on disk: save() and
 * load() for the JSON payload, writeThumb() for the pictures, encode() and decode() for the bytes
 * alone. The folder's place follows from the environment, so a test sets up a TestHome before it
 * touches a file. Trouble is reported by value: load() answers with a payload without cameras, the
 * other calls with an empty optional. Several tests therefore compare against a payload that holds
 * at least one camera, to tell a refused file from one that was read.
 */
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>

#include "OstrelShared/WidgetSnapshotStore.h"
#include "support/TestHome.h"

using namespace WidgetSnapshotStore;

class TestWidgetSnapshotStore final : public QObject
{
    Q_OBJECT

private slots:
    void containerFollowsDataHome();
    void saveThenLoadGivesTheSamePayload();
    void fileFormat();
    void loadWithoutFileIsEmpty();
    // A slot whose name ends in _data fills the table for the test of the same name, which then
    // runs once per row.
    void loadReadsOnlyARegularFileInTheFolder_data();
    void loadReadsOnlyARegularFileInTheFolder();
    void decode_data();
    void decode();
    void datesCountFrom2001();
    void writeThumb();
    void writeThumbFailureNamesNoFile();
    void filesAreTheUsersAlone();

private:
    static QString fileText();
};

// Returns the payload file as text, or a null string if it cannot be opened. The home must be set,
// as the URL is used without a check.
QString TestWidgetSnapshotStore::fileText()
{
    QFile file(payloadURL()->toLocalFile());
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll());
}

void TestWidgetSnapshotStore::containerFollowsDataHome()
{
    TestHome home;
    const QString expected = home.home() + QStringLiteral("/.local/share/Ostrel/WidgetShare");
    // The folder's path ends in a slash. writeThumbFailureNamesNoFile() counts on that when it
    // appends "thumbs/cam1.jpg" directly.
    QCOMPARE(containerURL()->toLocalFile(), expected + QLatin1Char('/'));
    QCOMPARE(payloadURL()->toLocalFile(), expected + QStringLiteral("/widget-payload.json"));
    QCOMPARE(thumbURL(QStringLiteral("thumbs/cam1.jpg"))->toLocalFile(), expected + QStringLiteral("/thumbs/cam1.jpg"));

    // Without XDG_DATA_HOME both programs fall back to the same folder under the home.
    qunsetenv("XDG_DATA_HOME");
    QCOMPARE(containerURL()->toLocalFile(), expected + QLatin1Char('/'));

    // With neither variable set there is no place for the folder: the URLs are empty, writeThumb()
    // gives no path, and save() and load() must still return normally.
    qunsetenv("HOME");
    QVERIFY(!containerURL());
    QVERIFY(!payloadURL());
    // The namespace is spelled out because this class has a slot called writeThumb, which would
    // hide the function.
    QVERIFY(!WidgetSnapshotStore::writeThumb(QStringLiteral("cam1"), "jpeg"));
    save(Payload { {}, QDateTime::currentDateTimeUtc() });
    QVERIFY(load().cameras.isEmpty());
}

void TestWidgetSnapshotStore::saveThenLoadGivesTheSamePayload()
{
    TestHome home;
    // Taken once, so that all times in the payload are fixed offsets from the same instant.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // The two cameras cover both shapes: one with every field filled, one offline with an empty
    // location, no thumbnail and a time 1234 ms back, whose milliseconds must survive the trip.
    const Payload payload {
        {
            { QStringLiteral("garagem"), QStringLiteral("Garagem"), QStringLiteral("Fundos"), true, now.addSecs(-5),
                QStringLiteral("thumbs/garagem.jpg") },
            { QStringLiteral("sala"), QStringLiteral("Sala"), QString(), false, now.addMSecs(-1234), std::nullopt },
        },
        now
    };
    save(payload);

    const Payload loaded = load();
    QCOMPARE(loaded.cameras.size(), 2);
    QCOMPARE(loaded.cameras.at(0), payload.cameras.at(0));
    QCOMPARE(loaded.cameras.at(1), payload.cameras.at(1));
    QCOMPARE(loaded.updatedAt, payload.updatedAt);
    QVERIFY(loaded == payload);
    // Equal snapshots must hash alike, or a hash container would take them for different keys.
    QCOMPARE(qHash(loaded.cameras.at(0)), qHash(payload.cameras.at(0)));

    // The share folder lives inside the private application folder.
    const QFileInfo share(containerURL()->toLocalFile());
    // Only save() and load() have run on this home, so the folders, thumbs included, exist without
    // any thumbnail having been written.
    QVERIFY(share.isDir());
    QVERIFY(QFileInfo(share.filePath() + QStringLiteral("/thumbs")).isDir());
}

void TestWidgetSnapshotStore::fileFormat()
{
    TestHome home;
    // Ten seconds after the start of 2001, so the numbers in the file stay short: 10 for the first
    // camera, 10.5 for the second with its 500 ms, 11 for the payload.
    const QDateTime at = QDateTime(QDate(2001, 1, 1), QTime(0, 0, 10), Qt::UTC);
    save(Payload {
        { { QStringLiteral("c1"), QStringLiteral("N"), QStringLiteral("L"), true, at, QStringLiteral("thumbs/c1.jpg") },
            { QStringLiteral("c2"), QStringLiteral("M"), QString(), false, at.addMSecs(500), std::nullopt } },
        at.addSecs(1) });
    // Compared as exact text: compact, keys in alphabetical order, slashes escaped, whole seconds
    // without a decimal point. The second camera has no thumbnail, and its key is left out instead
    // of being written as null.
    QCOMPARE(fileText(),
        QStringLiteral(R"({"cameras":[{"id":"c1","isOnline":true,"location":"L","name":"N",)"
                       R"("thumbRelativePath":"thumbs\/c1.jpg","updatedAt":10},)"
                       R"({"id":"c2","isOnline":false,"location":"","name":"M","updatedAt":10.5}],"updatedAt":11})"));
}

void TestWidgetSnapshotStore::loadWithoutFileIsEmpty()
{
    TestHome home;
    // The two clock readings enclose the call: an empty payload carries the time of the load, not
    // an invalid date.
    const QDateTime before = QDateTime::currentDateTimeUtc();
    const Payload payload = load();
    QVERIFY(payload.cameras.isEmpty());
    QVERIFY(payload.updatedAt >= before);
    QVERIFY(payload.updatedAt <= QDateTime::currentDateTimeUtc());
}

void TestWidgetSnapshotStore::loadReadsOnlyARegularFileInTheFolder_data()
{
    // What stands at widget-payload.json: another program of the user's may have put anything there.
    QTest::addColumn<QString>("kind");
    // The number of cameras load() should find: 1 where the file is accepted, 0 where it is
    // refused.
    QTest::addColumn<int>("cameras");
    QTest::newRow("regular file") << QStringLiteral("regular") << 1;
    QTest::newRow("link to /dev/zero (endless)") << QStringLiteral("link:/dev/zero") << 0;
    QTest::newRow("link to /dev/urandom (endless)") << QStringLiteral("link:/dev/urandom") << 0;
    QTest::newRow("FIFO without a writer (would block)") << QStringLiteral("fifo") << 0;
    QTest::newRow("link to a payload outside the folder") << QStringLiteral("link-out") << 0;
    // A link is not refused for being a link; what counts is that its target lies in the folder.
    QTest::newRow("link to a payload inside the folder") << QStringLiteral("link-in") << 1;
    QTest::newRow("over the cap") << QStringLiteral("huge") << 0;
    QTest::newRow("a folder") << QStringLiteral("folder") << 0;
}

void TestWidgetSnapshotStore::loadReadsOnlyARegularFileInTheFolder()
{
    QFETCH(QString, kind);
    QFETCH(int, cameras);
    TestHome home;
    const QString container = containerURL()->toLocalFile();
    QVERIFY(QDir().mkpath(container));
    const QString payload = payloadURL()->toLocalFile();
    // Holds exactly one camera, so the count alone tells whether these bytes were read.
    const QByteArray valid = encode(Payload {
        { CameraSnapshot { QStringLiteral("c1"), QStringLiteral("Garagem"), {}, true, QDateTime::currentDateTimeUtc(), {} } },
        QDateTime::currentDateTimeUtc() });
    // True only if the file opened and took every byte, so a half-prepared case stops at the
    // QVERIFY around the call.
    auto write = [](const QString& path, const QByteArray& bytes) {
        QFile file(path);
        return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
    };

    if (kind == QStringLiteral("regular")) {
        QVERIFY(write(payload, valid));
    } else if (kind.startsWith(QStringLiteral("link:"))) {
        // mid(5) drops "link:", so "link:/dev/zero" leaves "/dev/zero". The kinds "link-out" and
        // "link-in" have no colon after "link" and go on to their own branches.
        QVERIFY(QFile::link(kind.mid(5), payload));
    } else if (kind == QStringLiteral("fifo")) {
        // Opening a FIFO for reading normally waits until somebody opens it for writing, and
        // nobody does here.
        QCOMPARE(::mkfifo(QFile::encodeName(payload).constData(), 0600), 0);
    } else if (kind == QStringLiteral("link-out")) {
        const QString outside = home.home() + QStringLiteral("/elsewhere.json");
        QVERIFY(write(outside, valid));
        QVERIFY(QFile::link(outside, payload));
    } else if (kind == QStringLiteral("link-in")) {
        QVERIFY(write(container + QStringLiteral("/previous.json"), valid));
        QVERIFY(QFile::link(container + QStringLiteral("/previous.json"), payload));
    } else if (kind == QStringLiteral("huge")) {
        // Valid JSON that only its size spoils: the cap, not the decoder, refuses it.
        QByteArray big = valid;
        // JSON allows white space after the root value, so 5242880 added spaces change the size
        // and nothing else.
        big.append(QByteArray(5 * 1024 * 1024, ' '));
        QVERIFY(write(payload, big));
    } else if (kind == QStringLiteral("folder")) {
        QVERIFY(QDir().mkpath(payload));
    }

    // Returns (a FIFO or a device would hang or fill memory here) with what a trusted file holds.
    QCOMPARE(load().cameras.size(), cameras);
    // The reader underneath must draw the same line as load(). Its limit of 1048576 bytes lets the
    // one-camera payload through and stops the padded one.
    QCOMPARE(readContainerFile(PayloadFileName, 1024 * 1024).has_value(), cameras == 1);
}

void TestWidgetSnapshotStore::decode_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<bool>("readable");
    QTest::addColumn<QStringList>("thumbs"); // one entry per camera, "-" for none

    // A camera that is correct in every field. It comes first in each wrapped case, so a failure
    // is due to the second one.
    const QByteArray good
        = R"({"id":"a","name":"A","location":"","isOnline":true,"updatedAt":1.5,"thumbRelativePath":"thumbs\/a.jpg"})";
    // Puts the camera under test behind the good one. An unreadable second camera must spoil the
    // whole payload, not just drop out of the list.
    auto wrap = [&](const QByteArray& second) -> QByteArray {
        return "{\"cameras\":[" + good + "," + second + "],\"updatedAt\":2}";
    };

    // A missing thumbnail key and an explicit null mean the same: no thumbnail.
    QTest::newRow("thumb missing") << wrap(R"({"id":"b","name":"B","location":"x","isOnline":false,"updatedAt":0})")
                                   << true << QStringList { QStringLiteral("thumbs/a.jpg"), QStringLiteral("-") };
    QTest::newRow("thumb null") << wrap(
        R"({"id":"b","name":"B","location":"x","isOnline":false,"updatedAt":0,"thumbRelativePath":null})")
                                << true << QStringList { QStringLiteral("thumbs/a.jpg"), QStringLiteral("-") };
    QTest::newRow("unknown key ignored") << wrap(
        R"({"id":"b","name":"B","location":"x","isOnline":false,"updatedAt":0,"extra":[1]})")
                                         << true << QStringList { QStringLiteral("thumbs/a.jpg"), QStringLiteral("-") };
    // Only the thumbnail is optional. A missing flag or location makes the payload unreadable
    // instead of getting a default.
    QTest::newRow("isOnline missing") << wrap(R"({"id":"b","name":"B","location":"x","updatedAt":0})") << false
                                      << QStringList();
    QTest::newRow("location missing") << wrap(R"({"id":"b","name":"B","isOnline":false,"updatedAt":0})") << false
                                      << QStringList();
    QTest::newRow("date as text") << wrap(
        R"({"id":"b","name":"B","location":"x","isOnline":false,"updatedAt":"2024-01-01T00:00:00Z"})")
                                  << false << QStringList();
    // Types are not converted: 1 does not count as true, just as a date in text form does not
    // count as a number.
    QTest::newRow("isOnline as number") << wrap(R"({"id":"b","name":"B","location":"x","isOnline":1,"updatedAt":0})")
                                        << false << QStringList();
    QTest::newRow("thumb as number") << wrap(
        R"({"id":"b","name":"B","location":"x","isOnline":false,"updatedAt":0,"thumbRelativePath":3})")
                                     << false << QStringList();
    QTest::newRow("camera not an object") << wrap("\"b\"") << false << QStringList();
    // From here on the fault lies in the outer object, so the good camera is not needed.
    QTest::newRow("payload date missing") << QByteArray(R"({"cameras":[]})") << false << QStringList();
    QTest::newRow("cameras not an array") << QByteArray(R"({"cameras":{},"updatedAt":0})") << false << QStringList();
    QTest::newRow("root is an array") << QByteArray("[]") << false << QStringList();
    QTest::newRow("truncated") << QByteArray(R"({"cameras":[],"upda)") << false << QStringList();
    // A valid JSON number, but far more seconds than a QDateTime can express, so the conversion
    // has to refuse it.
    QTest::newRow("date out of range") << QByteArray(R"({"cameras":[],"updatedAt":1e300})") << false << QStringList();
}

void TestWidgetSnapshotStore::decode()
{
    QFETCH(QByteArray, json);
    QFETCH(bool, readable);
    QFETCH(QStringList, thumbs);

    // Qualified, since the plain name would find this test slot and not the namespace's function.
    const auto decoded = WidgetSnapshotStore::decode(json);
    QCOMPARE(decoded.has_value(), readable);

    // The same through the file: an unreadable file loads as the empty payload.
    TestHome home;
    // The file is written by hand, without save(), so the folder has to be made first.
    QVERIFY(QDir().mkpath(containerURL()->toLocalFile()));
    QFile file(payloadURL()->toLocalFile());
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(json);
    // Closing flushes the buffered bytes; load() opens the file separately and must find all of
    // them.
    file.close();
    const Payload loaded = load();
    // Leaves here because decoded holds no value in these cases and must not be dereferenced
    // below.
    if (!readable) {
        QVERIFY(loaded.cameras.isEmpty());
        return;
    }
    QCOMPARE(loaded, *decoded);
    QStringList got;
    for (const CameraSnapshot& camera : loaded.cameras)
        got << camera.thumbRelativePath.value_or(QStringLiteral("-"));
    QCOMPARE(got, thumbs);
    QCOMPARE(loaded.cameras.at(0).id, QStringLiteral("a"));
    QCOMPARE(loaded.cameras.at(0).isOnline, true);
}

void TestWidgetSnapshotStore::datesCountFrom2001()
{
    // The zero point of the stored times. In Unix time it is 978307200, so 1700000000 becomes
    // 721692800 in the check further down.
    const QDateTime reference(QDate(2001, 1, 1), QTime(0, 0), Qt::UTC);
    QCOMPARE(toReferenceSeconds(reference), 0.0);
    // One day is 86400 seconds, and the 500 ms add the .5.
    QCOMPARE(toReferenceSeconds(QDateTime(QDate(2001, 1, 2), QTime(0, 0, 0, 500), Qt::UTC)), 86400.5);
    // One minute before the zero point: earlier dates turn negative and are not cut off at 0.
    QCOMPARE(toReferenceSeconds(QDateTime(QDate(2000, 12, 31), QTime(23, 59), Qt::UTC)), -60.0);
    QCOMPARE(*fromReferenceSeconds(86400.5), QDateTime(QDate(2001, 1, 2), QTime(0, 0, 0, 500), Qt::UTC));
    // Unix time 1700000000 (2023-11-14 22:13:20 UTC).
    QCOMPARE(toReferenceSeconds(QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC)), 1700000000.0 - 978307200.0);
    // A local-time value stands for the same instant.
    const QDateTime local = QDateTime::currentDateTime();
    // QDateTime compares instants, so the result may be in another time zone than the local value
    // and still be equal.
    QCOMPARE(*fromReferenceSeconds(toReferenceSeconds(local)), local);
}

void TestWidgetSnapshotStore::writeThumb()
{
    TestHome home;
    // Carries JPEG's first and last marker around plain text. writeThumb() stores bytes as given
    // and does not check that they form a picture.
    const QByteArray jpeg("\xff\xd8 not really a jpeg \xff\xd9");
    const auto path = WidgetSnapshotStore::writeThumb(QStringLiteral("cam1"), jpeg);
    // The result is relative to the shared folder, the form that thumbRelativePath holds and
    // thumbURL() resolves.
    QCOMPARE(path, std::optional<QString>(QStringLiteral("thumbs/cam1.jpg")));
    QFile file(thumbURL(*path)->toLocalFile());
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), jpeg);
    file.close();

    // Overwritten by the next thumbnail.
    QVERIFY(WidgetSnapshotStore::writeThumb(QStringLiteral("cam1"), "second"));
    // Opened anew, so the read sees whatever file stands at the path now, even if the write put a
    // new one in place of the old.
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray("second"));
}

void TestWidgetSnapshotStore::writeThumbFailureNamesNoFile()
{
    TestHome home;
    // A folder where the thumbnail should go: the write cannot replace it.
    QVERIFY(QDir().mkpath(containerURL()->toLocalFile() + QStringLiteral("thumbs/cam1.jpg")));
    // No path comes back, so a caller has nothing to put in the payload that would point at a
    // missing picture.
    QVERIFY(!WidgetSnapshotStore::writeThumb(QStringLiteral("cam1"), "jpeg"));
    // A camera id with a slash names a folder that does not exist.
    QVERIFY(!WidgetSnapshotStore::writeThumb(QStringLiteral("a/b"), "jpeg"));
}

// Names and places of the cameras and their last frames: 0600 whatever the umask, also when a
// file left readable by others is replaced.
void TestWidgetSnapshotStore::filesAreTheUsersAlone()
{
    TestHome home;
    // Under this umask a file created with the usual 0666 would end up as 0644. The 0600 expected
    // below must therefore come from the store itself.
    const mode_t previous = ::umask(022);
    // Gives 0 if the file cannot be examined, which never equals 0600. The mask drops the file
    // type and keeps the permission and special bits.
    const auto modeOf = [](const QString &path) {
        struct stat info = {};
        return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? unsigned(info.st_mode & 07777) : 0u;
    };
    save(Payload { {}, QDateTime::currentDateTimeUtc() });
    const QString payload = payloadURL()->toLocalFile();
    QCOMPARE(modeOf(payload), 0600u);
    // Now 0604. The next save() must bring the file back to 0600 and not carry over the mode it
    // finds.
    QVERIFY(QFile::setPermissions(payload, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther));
    save(Payload { {}, QDateTime::currentDateTimeUtc() });
    QCOMPARE(modeOf(payload), 0600u);

    const auto thumb = WidgetSnapshotStore::writeThumb(QStringLiteral("cam1"), "\xff\xd8 jpeg \xff\xd9");
    QVERIFY(thumb);
    // Thumbnails follow the same rule as the payload.
    QCOMPARE(modeOf(thumbURL(*thumb)->toLocalFile()), 0600u);
    ::umask(previous);
}

// Nothing here needs a window, so the tests run on a QCoreApplication without a display.
QTEST_GUILESS_MAIN(TestWidgetSnapshotStore)
#include "tst_widgetsnapshotstore.moc"
