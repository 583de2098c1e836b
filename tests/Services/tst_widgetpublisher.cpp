/*
 * Checks what WidgetPublisher leaves on disk: the payload of WidgetSnapshotStore and the JPEG
 * thumbnails its entries point to. Where an earlier state matters, a test creates it through
 * storePayload() or a first publication, then publishes again and loads the result. It matters
 * because a camera without a usable new picture keeps the thumbnail path from the payload before.
 * Each test has a home folder of its own, so payloads and thumbnails do not carry over from one
 * test to the next.
 */
#include <QFile>
#include <QImage>
#include <QTest>

#include "OstrelShared/WidgetSnapshotStore.h"
#include "Services/WidgetPublisher.h"
#include "support/FileSizeLimit.h"
#include "support/TestHome.h"

using Payload = WidgetSnapshotStore::Payload;
using Entry = WidgetSnapshotStore::CameraSnapshot;
using OptionalText = std::optional<QString>;

namespace {

// Derives name and location from the id, so a test can foresee them: "b" gives "Câmera b" and
// "Lugar b".
CameraConfig camera(const QString& id, bool enabled = true)
{
    CameraConfig config;
    config.id = id;
    config.name = QStringLiteral("Câmera ") + id;
    config.location = QStringLiteral("Lugar ") + id;
    config.enabled = enabled;
    return config;
}

QImage picture(Qt::GlobalColor color, int width = 64, int height = 36)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(color);
    return image;
}

LiveGridTile tile(const QString& id, CameraStatus status, const QImage& image = QImage())
{
    return { id, camera(id), image, status, 0 };
}

QString thumbFile(const QString& relative)
{
    return WidgetSnapshotStore::thumbURL(relative)->toLocalFile();
}

// Saves a payload as an earlier publication would have left it.
void storePayload(const QList<Entry>& entries)
{
    WidgetSnapshotStore::save({ entries, QDateTime::currentDateTimeUtc() });
}

// Only describes a thumbnail. No JPEG is written, so a kept path in the result comes from the
// payload and not from a file found on disk.
Entry stored(const QString& id, const OptionalText& thumb)
{
    return { id, id, QString(), true, QDateTime::currentDateTimeUtc(), thumb };
}

}

class TestWidgetPublisher final : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void tilesWriteFreshThumbnailsInTileOrder();
    void tilesWithoutUsableImageKeepTheStoredThumbnail();
    void noTilesSavesAnEmptyPayload();
    void thumbnailThatCannotBeWrittenKeepsTheStoredOne();
    void healthListsTheDocumentInOrderAndKeepsThumbnails();
    // Last: the closed state lasts for the rest of the process.
    void closedPayloadIsTheLastOneWritten();

private:
    std::optional<TestHome> m_home;
};

void TestWidgetPublisher::init()
{
    m_home.emplace();
    QVERIFY(m_home->isValid());
}

void TestWidgetPublisher::cleanup()
{
    m_home.reset();
}

void TestWidgetPublisher::tilesWriteFreshThumbnailsInTileOrder()
{
    // One second of slack lets a stored time without milliseconds pass: 12:00:00 read back is
    // earlier than a start of 12:00:00.700, but later than 11:59:59.700.
    const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(-1);
    // An offline tile still shows the image of an earlier refresh, and gets a fresh thumbnail from it.
    WidgetPublisher::publishFromTiles({ tile(QStringLiteral("b"), CameraStatus::Online, picture(Qt::red, 640, 360)),
        tile(QStringLiteral("a"), CameraStatus::Offline, picture(Qt::blue)),
        tile(QStringLiteral("c"), CameraStatus::Disabled, picture(Qt::green)) });

    const Payload payload = WidgetSnapshotStore::load();
    QCOMPARE(payload.cameras.size(), 3);
    // The order b, a, c is not alphabetical, so a sorted payload would fail here.
    QCOMPARE(payload.cameras.at(0).id, QStringLiteral("b"));
    QCOMPARE(payload.cameras.at(0).name, QStringLiteral("Câmera b"));
    QCOMPARE(payload.cameras.at(0).location, QStringLiteral("Lugar b"));
    // Only the status Online gives isOnline. Offline and Disabled do not, although both tiles have
    // a picture.
    QCOMPARE(payload.cameras.at(0).isOnline, true);
    QCOMPARE(payload.cameras.at(1).isOnline, false);
    QCOMPARE(payload.cameras.at(2).isOnline, false);
    QVERIFY(payload.updatedAt >= before);
    for (const Entry& entry : payload.cameras) {
        QVERIFY(entry.updatedAt >= before);
        QCOMPARE(entry.thumbRelativePath, OptionalText(QStringLiteral("thumbs/") + entry.id + QStringLiteral(".jpg")));
    }

    // A JPEG of the whole image.
    QFile file(thumbFile(*payload.cameras.at(0).thumbRelativePath));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    QVERIFY(bytes.startsWith("\xff\xd8"));
    const QImage decoded = QImage::fromData(bytes, "JPEG");
    QCOMPARE(decoded.size(), QSize(640, 360));
    const QColor centre = decoded.pixelColor(320, 180);
    // JPEG is lossy, so pure red comes back only nearly pure, and the check allows a margin.
    QVERIFY(centre.red() > 200 && centre.green() < 60 && centre.blue() < 60);
}

void TestWidgetPublisher::tilesWithoutUsableImageKeepTheStoredThumbnail()
{
    // The stored payload lists "a" twice: the first entry counts.
    storePayload({ stored(QStringLiteral("a"), QStringLiteral("thumbs/a.jpg")),
        stored(QStringLiteral("a"), QStringLiteral("thumbs/old.jpg")),
        stored(QStringLiteral("bad"), QStringLiteral("thumbs/bad.jpg")),
        stored(QStringLiteral("none"), std::nullopt) });

    // JPEG cannot hold an image wider than 65,535 pixels: the encoding fails.
    const QImage tooWide = picture(Qt::white, 70000, 1);
    // A null image would repeat the case of tile "a", and the failed encoding would go untested.
    QVERIFY(!tooWide.isNull());
    QImage invalidIdImage = picture(Qt::white);

    // Five ways to get no new thumbnail: no image but a stored path, an image that cannot be
    // encoded, no image and a stored entry without a path, a camera that was not stored, and a
    // good image under an unusable id.
    WidgetPublisher::publishFromTiles(
        { tile(QStringLiteral("a"), CameraStatus::Online), tile(QStringLiteral("bad"), CameraStatus::Online, tooWide),
            tile(QStringLiteral("none"), CameraStatus::Online), tile(QStringLiteral("new"), CameraStatus::Online),
            tile(QStringLiteral("../escape"), CameraStatus::Online, invalidIdImage) });

    const Payload payload = WidgetSnapshotStore::load();
    QCOMPARE(payload.cameras.size(), 5);
    QCOMPARE(payload.cameras.at(0).thumbRelativePath, OptionalText(QStringLiteral("thumbs/a.jpg")));
    QCOMPARE(payload.cameras.at(1).thumbRelativePath, OptionalText(QStringLiteral("thumbs/bad.jpg")));
    QCOMPARE(payload.cameras.at(2).thumbRelativePath, OptionalText());
    QCOMPARE(payload.cameras.at(3).thumbRelativePath, OptionalText());
    // An id that fails the camera id check never names a file.
    QCOMPARE(payload.cameras.at(4).thumbRelativePath, OptionalText());
    // With the prefix thumbs/ and the suffix .jpg, the id ../escape would lead to this file, one
    // level above the thumbnail folder.
    QVERIFY(!QFile::exists(WidgetSnapshotStore::containerURL()->toLocalFile() + QStringLiteral("/escape.jpg")));
    // The kept path names a file that was not there before, and the failed encoding must not leave
    // one.
    QVERIFY(!QFile::exists(thumbFile(QStringLiteral("thumbs/bad.jpg"))));
}

void TestWidgetPublisher::thumbnailThatCannotBeWrittenKeepsTheStoredOne()
{
    // An earlier refresh left a thumbnail of "a".
    WidgetPublisher::publishFromTiles({ tile(QStringLiteral("a"), CameraStatus::Online, picture(Qt::blue)) });
    const QString path = thumbFile(QStringLiteral("thumbs/a.jpg"));
    QFile earlier(path);
    QVERIFY(earlier.open(QIODevice::ReadOnly));
    const QByteArray earlierBytes = earlier.readAll();
    earlier.close();

    // A noisy picture makes a JPEG far above the cap; the payload itself stays below it.
    QImage noise(640, 360, QImage::Format_RGB32);
    quint32 seed = 1;
    for (int y = 0; y < noise.height(); ++y) {
        for (int x = 0; x < noise.width(); ++x) {
            // A fixed start gives the same noise in each run; the arithmetic wraps at 32 bits. The
            // shift drops the low 8 bits and leaves 24 for red, green and blue: the first new seed
            // is 1015568748 and its pixel 3967065.
            seed = seed * 1664525u + 1013904223u;
            noise.setPixel(x, y, seed >> 8);
        }
    }
    {
        // The limit of 4096 bytes holds in this block only, so the loading and reading below run
        // without it.
        FileSizeLimit limit(4096);
        QVERIFY(limit.isActive());
        WidgetPublisher::publishFromTiles({ tile(QStringLiteral("a"), CameraStatus::Offline, noise) });
    }
    const Payload payload = WidgetSnapshotStore::load();
    QCOMPARE(payload.cameras.size(), 1);
    QCOMPARE(payload.cameras.at(0).isOnline, false); // this publication was saved
    QCOMPARE(payload.cameras.at(0).thumbRelativePath, OptionalText(QStringLiteral("thumbs/a.jpg")));
    QVERIFY(earlier.open(QIODevice::ReadOnly));
    QCOMPARE(earlier.readAll(), earlierBytes);
}

void TestWidgetPublisher::noTilesSavesAnEmptyPayload()
{
    // An entry is stored first, so that the empty list can only come from the publication.
    storePayload({ stored(QStringLiteral("a"), QStringLiteral("thumbs/a.jpg")) });
    WidgetPublisher::publishFromTiles({});
    QVERIFY(QFile::exists(WidgetSnapshotStore::payloadURL()->toLocalFile()));
    QVERIFY(WidgetSnapshotStore::load().cameras.isEmpty());

    storePayload({ stored(QStringLiteral("a"), QStringLiteral("thumbs/a.jpg")) });
    WidgetPublisher::publishFromHealth({}, {});
    QVERIFY(WidgetSnapshotStore::load().cameras.isEmpty());
}

void TestWidgetPublisher::healthListsTheDocumentInOrderAndKeepsThumbnails()
{
    // The last grid publication had another order and a thumbnail for "b".
    WidgetPublisher::publishFromTiles({ tile(QStringLiteral("b"), CameraStatus::Online, picture(Qt::red)),
        tile(QStringLiteral("a"), CameraStatus::Online) });
    // An unreadable file gives an empty array, which the check after the lambda turns into a
    // failure; otherwise two empty arrays could match at the end.
    const QByteArray thumb = [] {
        QFile file(thumbFile(QStringLiteral("thumbs/b.jpg")));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }();
    QVERIFY(!thumb.isEmpty());

    // "unknown" has no entry among the statuses, and "off" is disabled but reported online: the
    // result follows the status, not the enabled flag.
    WidgetPublisher::publishFromHealth({ camera(QStringLiteral("a")), camera(QStringLiteral("b")),
                                           camera(QStringLiteral("off"), false), camera(QStringLiteral("unknown")) },
        { { QStringLiteral("a"), CameraStatus::Offline }, { QStringLiteral("b"), CameraStatus::Online },
            { QStringLiteral("off"), CameraStatus::Online } });

    const Payload payload = WidgetSnapshotStore::load();
    QStringList order;
    // Folds id and state into one text, such as "a-" or "b+", so one comparison covers order,
    // number and state.
    for (const Entry& entry : payload.cameras)
        order.append(entry.id + (entry.isOnline ? QStringLiteral("+") : QStringLiteral("-")));
    // A disabled camera is listed; a camera without a status is offline.
    QCOMPARE(order,
        (QStringList {
            QStringLiteral("a-"), QStringLiteral("b+"), QStringLiteral("off+"), QStringLiteral("unknown-") }));
    QCOMPARE(payload.cameras.at(1).thumbRelativePath, OptionalText(QStringLiteral("thumbs/b.jpg")));
    QCOMPARE(payload.cameras.at(0).thumbRelativePath, OptionalText());
    QCOMPARE(payload.cameras.at(3).thumbRelativePath, OptionalText());
    // No thumbnail is written by a health publication.
    QFile file(thumbFile(QStringLiteral("thumbs/b.jpg")));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), thumb);
}

// Ostrel quitting: every camera offline with its thumbnail kept, and a grid pass or health check
// finishing afterwards cannot bring "Online" back.
void TestWidgetPublisher::closedPayloadIsTheLastOneWritten()
{
    const QList<CameraConfig> cameras { camera(QStringLiteral("a")), camera(QStringLiteral("b")) };
    WidgetPublisher::publishFromTiles({ tile(QStringLiteral("a"), CameraStatus::Online, picture(Qt::red)),
        tile(QStringLiteral("b"), CameraStatus::Online) });
    // Makes sure there is an online camera to lose; otherwise the check after closing would prove
    // nothing.
    QVERIFY(WidgetSnapshotStore::load().cameras.at(0).isOnline);

    WidgetPublisher::publishClosed(cameras);
    // The size is checked too, because none_of is true for an empty list.
    const auto offline = [] {
        const Payload payload = WidgetSnapshotStore::load();
        return payload.cameras.size() == 2
            && std::none_of(payload.cameras.begin(), payload.cameras.end(), [](const Entry& e) { return e.isOnline; });
    };
    QVERIFY(offline());
    QCOMPARE(WidgetSnapshotStore::load().cameras.at(0).thumbRelativePath, OptionalText(QStringLiteral("thumbs/a.jpg")));

    // Late publications of three kinds. If written, the first would leave one camera, the second
    // would show "a" online and the third would empty the list; offline() is false for each of
    // these.
    WidgetPublisher::publishFromTiles({ tile(QStringLiteral("a"), CameraStatus::Online, picture(Qt::blue)) });
    WidgetPublisher::publishFromHealth(cameras, { { QStringLiteral("a"), CameraStatus::Online } });
    WidgetPublisher::publishOffline({});
    QVERIFY(offline());
}

QTEST_GUILESS_MAIN(TestWidgetPublisher)
#include "tst_widgetpublisher.moc"
