/*
 * Builds small MP4 files byte by byte and checks what Mp4File reports for them: a length in
 * seconds for a playable movie, no value otherwise. The helpers nest, from big-endian integers to
 * boxes to a whole movie, so a data row holds finished bytes and the length expected of them.
 * Those bytes go through a temporary file, because the code under test takes a path. A separate
 * test checks that failing to read a path is reported apart from reading a file that is no movie.
 */
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

#include "Data/Mp4File.h"

namespace {

QByteArray be32(quint32 value)
{
    QByteArray bytes(4, '\0');
    qToBigEndian(value, bytes.data());
    return bytes;
}

QByteArray be64(quint64 value)
{
    QByteArray bytes(8, '\0');
    qToBigEndian(value, bytes.data());
    return bytes;
}

// The size field counts its own four bytes and the four of the type, so an empty body gives a box
// of size 8. The type must have at least four characters.
QByteArray box(const char* type, const QByteArray& body)
{
    return be32(quint32(8 + body.size())) + QByteArray(type, 4) + body;
}

// A movie header: version 0 (32-bit times) or 1 (64-bit), with the timescale and length given.
QByteArray mvhd(int version, quint32 timescale, quint64 duration)
{
    QByteArray body = QByteArray(1, char(version)) + QByteArray(3, '\0');
    // Version 1 widens both times and the length to 64 bits but keeps the timescale at 32. With
    // the 80 bytes added below, the body is 112 bytes long, against 100 in version 0.
    if (version == 1)
        body += be64(0) + be64(0) + be32(timescale) + be64(duration);
    else
        body += be32(0) + be32(0) + be32(timescale) + be32(quint32(duration));
    return box("mvhd", body + QByteArray(80, '\0'));
}

QByteArray ftyp()
{
    // The explicit length keeps the zero bytes inside the literal; without it the text would end
    // after the first "isom".
    return box("ftyp", QByteArray("isom\0\0\2\0isomiso2", 16));
}

QByteArray movie(const QByteArray& header)
{
    return ftyp() + box("moov", header) + box("mdat", QByteArray(1024, '\0'));
}

}

class TestMp4File final : public QObject
{
    Q_OBJECT

private slots:
    void playableSeconds_data();
    void playableSeconds();
    void fileThatCannotBeReadIsToldApart();
};

void TestMp4File::playableSeconds_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<double>("seconds"); // below zero: not playable

    // The length is in timescale units: 60020 / 1000 gives 60.02 s, and 2700000 / 90000 in the
    // next row gives 30 s.
    QTest::newRow("version 0") << movie(mvhd(0, 1000, 60020)) << 60.02;
    QTest::newRow("version 1") << movie(mvhd(1, 90000, 2700000)) << 30.0;
    QTest::newRow("no length") << movie(mvhd(0, 1000, 0)) << -1.0;
    QTest::newRow("no timescale") << movie(mvhd(0, 0, 1000)) << -1.0;
    // All bits set marks an unknown length in the format, in the width of the header's version, so
    // it must not be divided into seconds.
    QTest::newRow("unknown length, version 0") << movie(mvhd(0, 1000, 0xffffffffu)) << -1.0;
    QTest::newRow("unknown length, version 1") << movie(mvhd(1, 1000, ~quint64(0))) << -1.0;
    // Lengths no row can hold: 10^15 s and 1.8e19 s.
    QTest::newRow("10^15 s") << movie(mvhd(1, 1, 1000000000000000ull)) << -1.0;
    // One below the all-ones marker, so it counts as a real length and is turned down for its
    // size.
    QTest::newRow("1.8e19 s") << movie(mvhd(1, 1, ~quint64(0) - 1)) << -1.0;
    QTest::newRow("no movie header") << ftyp() + box("mdat", QByteArray(1024, '\0')) << -1.0;
    QTest::newRow("no media") << ftyp() + box("moov", mvhd(0, 1000, 5000)) << -1.0;
    const QByteArray whole = movie(mvhd(0, 1000, 5000));
    // The last box still claims its full 1032 bytes, but the file ends 10 bytes earlier.
    QTest::newRow("cut short") << whole.left(whole.size() - 10) << -1.0;
    // What a writer left after a whole movie takes nothing from it.
    QTest::newRow("bytes after the last box") << whole + QByteArray(4, '\0') << 5.0;
    QTest::newRow("a box cut short after the movie") << whole + be32(100) + QByteArray("free", 4) << 5.0;
    QTest::newRow("movie header cut short before the media")
        << ftyp() + be32(500) + QByteArray("moov", 4) + mvhd(0, 1000, 5000) << -1.0;
    // Hundreds of thousands of empty boxes before a good movie: read only up to a bound.
    QByteArray many;
    for (int i = 0; i < 200000; ++i)
        many += box("free", {});
    QTest::newRow("many boxes") << many + whole << -1.0;
    QByteArray manyInside = mvhd(0, 1000, 5000);
    // Prepending leaves the movie header last, behind 800000 bytes of empty boxes.
    for (int i = 0; i < 100000; ++i)
        manyInside.prepend(box("free", {}));
    QTest::newRow("many boxes in the movie header") << movie(manyInside) << -1.0;
}

void TestMp4File::playableSeconds()
{
    QFETCH(QByteArray, bytes);
    QFETCH(double, seconds);
    QTemporaryDir folder;
    QFile file(folder.filePath(QStringLiteral("file.mp4")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(bytes), bytes.size());
    // Closing writes out what is still buffered, before the file is opened again by name.
    file.close();
    const std::optional<double> found = Mp4File::playableSeconds(file.fileName());
    if (seconds < 0) {
        QVERIFY2(!found, qPrintable(QString::number(found.value_or(0))));
    } else {
        QVERIFY(found);
        QCOMPARE(*found, seconds);
    }
}

void TestMp4File::fileThatCannotBeReadIsToldApart()
{
    // A file that cannot be opened says nothing of itself; one that was read and is not whole does.
    QTemporaryDir folder;
    // The two ways to be unreadable: a name that does not exist, and one that exists but is a
    // folder.
    const Mp4File::Look missing = Mp4File::look(folder.filePath(QStringLiteral("gone.mp4")));
    QVERIFY(!missing.movie);
    QVERIFY(!missing.unreadable.isEmpty());
    const Mp4File::Look aFolder = Mp4File::look(folder.path());
    QVERIFY(!aFolder.movie);
    QVERIFY(!aFolder.unreadable.isEmpty());

    QFile file(folder.filePath(QStringLiteral("noise.mp4")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    // Read as a box size, four 'x' bytes give 0x78787878, about 2 billion, far past these 4096
    // bytes.
    file.write(QByteArray(4096, 'x'));
    file.close();
    const Mp4File::Look noise = Mp4File::look(file.fileName());
    QVERIFY(!noise.movie);
    QVERIFY2(noise.unreadable.isEmpty(), qPrintable(noise.unreadable));
}

QTEST_GUILESS_MAIN(TestMp4File)
#include "tst_mp4file.moc"
