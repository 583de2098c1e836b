/*
 * Tests the camera status widget from the stored payload up to the pixels, linking the provider,
 * the view and the window. Payloads are published through the snapshot store or written as raw
 * bytes, then read back as a timeline whose entry the view lays out in rows with links and
 * thumbnails. The tests that touch the store first construct a TestHome, which has to stay alive
 * while the files are in use. The window tests add a settings file inside that home and wait for
 * the window to notice that the payload changed. The screenshots come last and check only that
 * image files result.
 */
#include <sys/stat.h>

#include <utility>

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>

#include "CameraStatusProvider.h"
#include "CameraStatusWidgetView.h"
#include "CameraStatusWidgetWindow.h"
#include "OstrelShared/WidgetSnapshotStore.h"
#include "support/Screenshots.h"
#include "support/TestHome.h"

using WidgetSnapshotStore::CameraSnapshot;

namespace {

// Stamps the snapshot with the current UTC time, so two calls with the same arguments can differ
// in updatedAt; the tests compare ids or counts instead. Leaving out thumb means that the payload
// names no thumbnail at all, which is not the same as an empty path.
CameraSnapshot camera(const QString& id, const QString& name, const QString& location, bool online,
    std::optional<QString> thumb = std::nullopt)
{
    return CameraSnapshot { id, name, location, online, QDateTime::currentDateTimeUtc(), thumb };
}

// Dereferences the container URL unchecked, so it suits only a test that already has its TestHome.
QString containerPath()
{
    return WidgetSnapshotStore::containerURL()->toLocalFile();
}

// Creates the parent folders first, as opening a file for writing does not. The checks record a
// failure in the running test but return only from this helper, so the caller carries on after
// one.
void writeFile(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(bytes), bytes.size());
}

// Encodes in memory a picture with two distinct areas: the top left quarter is white (160x90 of
// the default 320x180) and the rest has the given colour. Painting ends before the image is saved.
QByteArray jpeg(const QColor& color, const QSize& size = QSize(320, 180))
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(color);
    QPainter painter(&image);
    painter.fillRect(QRect(QPoint(0, 0), size / 2), Qt::white);
    painter.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG");
    return bytes;
}

}

// QtTest runs the private slots in the order of their declaration. A slot whose name ends in _data
// is not a test: it fills the table for the slot of the same name without the suffix, which then
// runs once for each row.
class TestCameraStatusWidget final : public QObject
{
    Q_OBJECT

private slots:
    void placeholderIsTheDemoCamera();
    void entryFromPayload_data();
    void entryFromPayload();
    void nextRefreshIsFifteenMinutesLater();
    void cameraLink_data();
    void cameraLink();
    void layoutFollowsTheNumberOfCameras_data();
    void layoutFollowsTheNumberOfCameras();
    void thumbnail_data();
    void thumbnail();
    void thumbnailOfAnotherFileType_data();
    void thumbnailOfAnotherFileType();
    void clickOpensTheRowsLink();
    void windowReloadsWhenThePayloadChanges();
    void payloadWrittenDuringTheReadIsReadNext();
    void oneCameraNameIsWholeInBothSizes_data();
    void oneCameraNameIsWholeInBothSizes();
    void screenshots();
};

void TestCameraStatusWidget::placeholderIsTheDemoCamera()
{
    TestHome home;
    // A stored camera with another id makes sure that the placeholder does not come from the
    // payload: the entry below must still hold just the demo camera.
    WidgetSnapshotStore::publish({ camera(QStringLiteral("a"), QStringLiteral("A"), {}, false) });
    const QDateTime now = QDateTime::currentDateTime();
    const CameraStatusEntry entry = CameraStatusProvider::placeholder(now);
    QCOMPARE(entry.date, now);
    QCOMPARE(entry.cameras.size(), 1);
    const CameraSnapshot& demo = entry.cameras.first();
    QCOMPARE(demo.id, QStringLiteral("demo"));
    QCOMPARE(demo.name, QStringLiteral("Garagem"));
    QCOMPARE(demo.location, QStringLiteral("Entrada"));
    QVERIFY(demo.isOnline);
    QCOMPARE(demo.updatedAt, now);
    QVERIFY(!demo.thumbRelativePath);
    QCOMPARE(CameraStatusProvider::DisplayName, QStringLiteral("Câmeras Ostrel"));
    QCOMPARE(CameraStatusProvider::Description, QStringLiteral("Status e último snapshot das câmeras."));
}

void TestCameraStatusWidget::entryFromPayload_data()
{
    // An empty array stands for a missing file, so this table cannot express a file of zero bytes.
    QTest::addColumn<QByteArray>("content"); // empty: no file at all
    QTest::addColumn<QStringList>("ids");

    // Ids count down while names count up: payload(5) gives cam5 to cam1 and payload(2) gives cam5
    // and cam4. A reader that sorted by id would therefore fail the order check. Cameras at odd
    // positions are online.
    const auto payload = [](int count) {
        QList<CameraSnapshot> cameras;
        for (int i = 0; i < count; ++i)
            cameras.append(camera(QStringLiteral("cam%1").arg(5 - i), QStringLiteral("C%1").arg(i), {}, i % 2));
        return WidgetSnapshotStore::encode({ cameras, QDateTime::currentDateTimeUtc() });
    };
    QTest::newRow("no file") << QByteArray() << QStringList();
    QTest::newRow("five cameras in payload order")
        << payload(5)
        << QStringList { QStringLiteral("cam5"), QStringLiteral("cam4"), QStringLiteral("cam3"), QStringLiteral("cam2"),
               QStringLiteral("cam1") };
    QTest::newRow("not JSON") << QByteArray("{\"cameras\": [") << QStringList();
    // One camera lacking a required field costs the whole payload, and the entry comes out empty.
    QTest::newRow("camera without a name")
        << QByteArray(R"({"cameras":[{"id":"a","isOnline":true,"location":"","updatedAt":0}],"updatedAt":0})")
        << QStringList();
    // Well-formed JSON, but cameras is an object where an array is expected.
    QTest::newRow("wrong type") << QByteArray(R"({"cameras":{"id":"a"},"updatedAt":0})") << QStringList();
    QTest::newRow("truncated") << payload(2).left(40) << QStringList();
    // A 10 MB file is no payload of the application's; it is not parsed.
    QByteArray huge = payload(1);
    // Goes in just before the last byte, so that the padding becomes one more member of the outer
    // object and the size alone sets this payload apart from a readable one.
    huge.insert(huge.size() - 1, QByteArray(",\"padding\":\"") + QByteArray(10 * 1024 * 1024, 'x') + "\"");
    QTest::newRow("10 MB") << huge << QStringList();
}

void TestCameraStatusWidget::entryFromPayload()
{
    QFETCH(QByteArray, content);
    QFETCH(QStringList, ids);
    TestHome home;
    if (!content.isEmpty())
        writeFile(WidgetSnapshotStore::payloadURL()->toLocalFile(), content);

    // One time is passed to each call, so the dates can be compared exactly rather than within a
    // tolerance.
    const QDateTime now = QDateTime::currentDateTime();
    const CameraStatusTimeline timeline = CameraStatusProvider::timeline(now);
    QStringList got;
    for (const CameraSnapshot& snapshot : timeline.entry.cameras)
        got.append(snapshot.id);
    // Compares the lists element by element, so the order counts as well as the ids.
    QCOMPARE(got, ids);
    QCOMPARE(timeline.entry.date, now);
    // The refresh is due 900 seconds later even when the payload was missing or unreadable.
    QCOMPARE(timeline.nextRefresh, now.addSecs(900));
    QCOMPARE(CameraStatusProvider::snapshot(now).cameras.size(), ids.size());
}

void TestCameraStatusWidget::nextRefreshIsFifteenMinutesLater()
{
    // The hour and the day carry over.
    const QDateTime late(QDate(2026, 12, 31), QTime(23, 50));
    // Ten of the fifteen minutes reach midnight and the other five give 00:05, here also in a new
    // month and year.
    QCOMPARE(CameraStatusProvider::nextRefresh(late), QDateTime(QDate(2027, 1, 1), QTime(0, 5)));
}

void TestCameraStatusWidget::cameraLink_data()
{
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("link");
    QTest::newRow("letters, digits, hyphens") << QStringLiteral("porch-2") << QStringLiteral("ostrel://camera/porch-2");
    QTest::newRow("dot and underscore") << QStringLiteral("a.b_c") << QStringLiteral("ostrel://camera/a.b_c");
    QTest::newRow("space") << QStringLiteral("front door") << QStringLiteral("ostrel://camera/front%20door");
    // An unescaped slash would split the id into two path components, and the leading dots could
    // then climb out of the camera part. As %2F it stays inside one component.
    QTest::newRow("slash stays in the first component")
        << QStringLiteral("../x") << QStringLiteral("ostrel://camera/..%2Fx");
    QTest::newRow("question mark and hash") << QStringLiteral("a?b#c") << QStringLiteral("ostrel://camera/a%3Fb%23c");
    // Non-ASCII characters are escaped as their UTF-8 bytes, so é becomes the two bytes C3 A9.
    QTest::newRow("non-ASCII") << QStringLiteral("garagem-é") << QStringLiteral("ostrel://camera/garagem-%C3%A9");
}

void TestCameraStatusWidget::cameraLink()
{
    QFETCH(QString, id);
    QFETCH(QString, link);
    const auto url = CameraStatusWidgetView::cameraLink(id);
    QVERIFY(url);
    // Compares the encoded form, because the default toString() of a QUrl shows some escapes
    // decoded, such as %20 as a space.
    QCOMPARE(QString::fromLatin1(url->toEncoded()), link);
}

// At most two rows are laid out in either size, so a third camera is left out. The large layout is
// for exactly one camera.
void TestCameraStatusWidget::layoutFollowsTheNumberOfCameras_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<QSize>("widgetSize");
    QTest::addColumn<int>("rows");
    QTest::addColumn<bool>("large");
    for (const QSize size : { CameraStatusWidgetWindow::SmallSize, CameraStatusWidgetWindow::MediumSize }) {
        const QByteArray suffix = size == CameraStatusWidgetWindow::SmallSize ? " small" : " medium";
        // The temporary array lives until the end of the statement, and newRow() copies the tag,
        // so the pointer is not needed afterwards.
        QTest::newRow(QByteArray("none" + suffix).constData()) << 0 << size << 0 << false;
        QTest::newRow(QByteArray("one" + suffix).constData()) << 1 << size << 1 << true;
        QTest::newRow(QByteArray("two" + suffix).constData()) << 2 << size << 2 << false;
        QTest::newRow(QByteArray("three" + suffix).constData()) << 3 << size << 2 << false;
    }
}

void TestCameraStatusWidget::layoutFollowsTheNumberOfCameras()
{
    QFETCH(int, count);
    QFETCH(QSize, widgetSize);
    QFETCH(int, rows);
    QFETCH(bool, large);
    TestHome home;
    CameraStatusEntry entry { QDateTime::currentDateTime(), {} };
    for (int i = 0; i < count; ++i)
        entry.cameras.append(camera(QStringLiteral("cam%1").arg(i), QStringLiteral("Câmera %1").arg(i), {}, true));

    CameraStatusWidgetView view;
    view.resize(widgetSize);
    view.setEntry(entry);
    const auto laidOut = view.rows();
    // Checked before the rows are indexed below: a wrong count ends the test here.
    QCOMPARE(laidOut.size(), rows);
    for (int i = 0; i < laidOut.size(); ++i) {
        QCOMPARE(laidOut[i].large, large);
        // With three cameras this also shows which ones are kept: cam0 and cam1, the first in the
        // entry.
        QCOMPARE(laidOut[i].camera.id, QStringLiteral("cam%1").arg(i));
        QVERIFY(view.rect().contains(laidOut[i].rect));
    }
    if (count == 1) {
        // The whole widget is the link.
        QCOMPARE(view.linkAt(QPoint(2, 2)), CameraStatusWidgetView::cameraLink(QStringLiteral("cam0")));
        // Points two pixels inside opposite corners lie outside any text or thumbnail margin one
        // would expect, yet must give the camera's link.
        QCOMPARE(view.linkAt(QPoint(widgetSize.width() - 2, widgetSize.height() - 2)),
            CameraStatusWidgetView::cameraLink(QStringLiteral("cam0")));
    }
    if (count == 0)
        QVERIFY(!view.linkAt(view.rect().center()));
    // Applies to three cameras as well as two, since both give two rows. Overlapping rows would
    // make the link under a point ambiguous.
    if (rows == 2)
        QVERIFY(!laidOut[0].rect.intersects(laidOut[1].rect));
}

void TestCameraStatusWidget::thumbnail_data()
{
    QTest::addColumn<QString>("relative"); // as named by the payload
    QTest::addColumn<QString>("writeAt"); // relative to the container; empty: nothing written
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("shown");

    const QByteArray image = jpeg(Qt::blue);
    QTest::newRow("thumbnail") << QStringLiteral("thumbs/cam.jpg") << QStringLiteral("thumbs/cam.jpg") << image << true;
    QTest::newRow("no relative path") << QString() << QStringLiteral("thumbs/cam.jpg") << image << false;
    // The bytes are filled in but not used: an empty writeAt keeps the test from writing them.
    QTest::newRow("missing file") << QStringLiteral("thumbs/cam.jpg") << QString() << image << false;
    QTest::newRow("not an image") << QStringLiteral("thumbs/cam.jpg") << QStringLiteral("thumbs/cam.jpg")
                                  << QByteArray("not a jpeg at all") << false;
    QTest::newRow("empty file") << QStringLiteral("thumbs/cam.jpg") << QStringLiteral("thumbs/cam.jpg") << QByteArray()
                                << false;
    // Keeps the first third of the bytes, header included, so a partly written thumbnail still
    // shows.
    QTest::newRow("truncated") << QStringLiteral("thumbs/cam.jpg") << QStringLiteral("thumbs/cam.jpg")
                               << image.left(image.size() / 3) << true; // the decoder draws what it has
    // The image really is written at that place, so it is the path that keeps it from being shown,
    // not a missing file.
    QTest::newRow("outside the widget folder")
        << QStringLiteral("../outside.jpg") << QStringLiteral("../outside.jpg") << image << false;
    QTest::newRow("absolute path") << QStringLiteral("/etc/hostname") << QString() << image << false;
}

void TestCameraStatusWidget::thumbnail()
{
    QFETCH(QString, relative);
    QFETCH(QString, writeAt);
    QFETCH(QByteArray, bytes);
    QFETCH(bool, shown);
    TestHome home;
    // Cases that write nothing still get an existing container folder, so only the thumbnail is
    // missing.
    QDir().mkpath(containerPath());
    // cleanPath() folds the dots, so "../outside.jpg" lands beside the container folder rather
    // than in it.
    if (!writeAt.isEmpty())
        writeFile(QDir::cleanPath(containerPath() + QLatin1Char('/') + writeAt), bytes);

    // The table's empty string becomes an absent path here, not a present but empty one.
    const CameraSnapshot snapshot = camera(QStringLiteral("cam"), QStringLiteral("Cam"), {}, true,
        relative.isEmpty() ? std::nullopt : std::optional<QString>(relative));
    CameraStatusWidgetView view;
    view.resize(CameraStatusWidgetWindow::SmallSize);
    view.setEntry({ QDateTime::currentDateTime(), { snapshot } });
    QCOMPARE(view.rows().size(), 1);
    QCOMPARE(!view.rows().first().thumb.isNull(), shown);
}

void TestCameraStatusWidget::thumbnailOfAnotherFileType_data()
{
    // What stands at thumbs/cam.jpg; the payload names it as usual.
    QTest::addColumn<QString>("kind");
    // A kind beginning with "link:" carries the target of the symbolic link after the colon. The
    // other two values select a branch of the test by name.
    QTest::addColumn<bool>("shown");
    QTest::newRow("link to /dev/zero") << QStringLiteral("link:/dev/zero") << false;
    QTest::newRow("link to /dev/urandom") << QStringLiteral("link:/dev/urandom") << false;
    QTest::newRow("FIFO") << QStringLiteral("fifo") << false;
    QTest::newRow("link to an image inside the folder") << QStringLiteral("link-in") << true;
}

void TestCameraStatusWidget::thumbnailOfAnotherFileType()
{
    QFETCH(QString, kind);
    QFETCH(bool, shown);
    TestHome home;
    const QString thumb = containerPath() + QStringLiteral("/thumbs/cam.jpg");
    QVERIFY(QDir().mkpath(QFileInfo(thumb).path()));
    if (kind.startsWith(QStringLiteral("link:"))) {
        // Drops the five characters of "link:", so "link:/dev/zero" links to /dev/zero. The first
        // argument of QFile::link() is the target and the second the link to create.
        QVERIFY(QFile::link(kind.mid(5), thumb));
    } else if (kind == QStringLiteral("fifo")) {
        // No process opens the other end, so an ordinary blocking open for reading would hang the
        // test.
        QCOMPARE(::mkfifo(QFile::encodeName(thumb).constData(), 0600), 0);
    } else {
        // The link itself is no reason to refuse a thumbnail: this one leads to a regular image in
        // the same folder and must be shown.
        writeFile(containerPath() + QStringLiteral("/thumbs/older.jpg"), jpeg(Qt::blue));
        QVERIFY(QFile::link(containerPath() + QStringLiteral("/thumbs/older.jpg"), thumb));
    }

    CameraStatusWidgetView view;
    view.resize(CameraStatusWidgetWindow::SmallSize);
    // Returns at once: nothing endless is read and nothing waits for a writer.
    view.setEntry({ QDateTime::currentDateTime(),
        { camera(QStringLiteral("cam"), QStringLiteral("Cam"), {}, true, QStringLiteral("thumbs/cam.jpg")) } });
    QCOMPARE(view.rows().size(), 1);
    QCOMPARE(!view.rows().first().thumb.isNull(), shown);
}

void TestCameraStatusWidget::clickOpensTheRowsLink()
{
    TestHome home;
    CameraStatusWidgetView view;
    view.resize(CameraStatusWidgetWindow::MediumSize);
    view.setEntry({ QDateTime::currentDateTime(),
        { camera(QStringLiteral("a"), QStringLiteral("A"), {}, true),
            camera(QStringLiteral("b c"), QStringLiteral("B"), {}, false),
            camera(QStringLiteral("z"), QStringLiteral("Z"), {}, true) } });
    // Has to exist before the clicks, as a spy records only the signals emitted after its
    // construction.
    QSignalSpy links(&view, &CameraStatusWidgetView::linkActivated);
    const auto rows = view.rows();
    // Clicks the second row before the first, so the recorded links must follow the clicks and not
    // the row order. The id with a space also shows that the signal carries the escaped link.
    QTest::mouseClick(&view, Qt::LeftButton, {}, rows[1].rect.center());
    QTest::mouseClick(&view, Qt::LeftButton, {}, rows[0].rect.center());
    QCOMPARE(links.size(), 2);
    QCOMPARE(links[0][0].toUrl().toEncoded(), QByteArray("ostrel://camera/b%20c"));
    QCOMPARE(links[1][0].toUrl().toEncoded(), QByteArray("ostrel://camera/a"));
}

void TestCameraStatusWidget::windowReloadsWhenThePayloadChanges()
{
    TestHome home;
    // Declared before the window, which is given a pointer to it, and therefore destroyed after
    // it.
    QSettings settings(home.home() + QStringLiteral("/widget.conf"), QSettings::IniFormat);
    CameraStatusWidgetWindow window(&settings);
    QVERIFY(window.view()->entry().cameras.isEmpty());
    // The refresh is due fifteen minutes after the window read its timeline, a moment ago by now.
    // Asking for more than fourteen leaves a minute for a slow machine.
    QVERIFY(window.nextRefresh() > QDateTime::currentDateTime().addSecs(14 * 60));

    // The folder does not exist yet: the first payload still arrives.
    WidgetSnapshotStore::publish({ camera(QStringLiteral("a"), QStringLiteral("A"), {}, true) });
    // 1500 ms is far shorter than the fifteen minutes to the next refresh, so the new camera can
    // only show up because the window noticed the change.
    QTRY_COMPARE_WITH_TIMEOUT(window.view()->entry().cameras.size(), 1, 1500);
    WidgetSnapshotStore::publish({ camera(QStringLiteral("a"), QStringLiteral("A"), {}, true),
        camera(QStringLiteral("b"), QStringLiteral("B"), {}, false) });
    QTRY_COMPARE_WITH_TIMEOUT(window.view()->entry().cameras.size(), 2, 1500);
    // Removal counts as a change too: the window drops the old cameras instead of keeping the last
    // ones it read.
    QFile::remove(WidgetSnapshotStore::payloadURL()->toLocalFile());
    QTRY_COMPARE_WITH_TIMEOUT(window.view()->entry().cameras.size(), 0, 1500);

    // Changing the family both resizes the window and stores the choice in the settings.
    window.setFamily(CameraStatusWidgetWindow::Family::Medium);
    QCOMPARE(window.size(), CameraStatusWidgetWindow::MediumSize);
    QCOMPARE(settings.value(QStringLiteral("widget/family")).toString(), QStringLiteral("medium"));
}

void TestCameraStatusWidget::payloadWrittenDuringTheReadIsReadNext()
{
    // The application replaces the payload while the widget is reading the one before: the newer
    // one is read next, not taken for the one just read.
    TestHome home;
    QSettings settings(home.home() + QStringLiteral("/widget.conf"), QSettings::IniFormat);
    // Puts an empty payload in place first, so the later publish replaces a file rather than
    // creating the first one.
    WidgetSnapshotStore::publish({});
    CameraStatusWidgetWindow window(&settings);
    QVERIFY(window.view()->entry().cameras.isEmpty());
    bool written = false;
    window.setTimelineSource([&written] {
        const CameraStatusTimeline timeline = CameraStatusProvider::timeline();
        // Publishes after the timeline was read but before it is returned, which puts the write in
        // the middle of the reload. exchange() yields false only on the first call, so later
        // reloads just read and the payload stops changing.
        if (!std::exchange(written, true))
            WidgetSnapshotStore::publish({ camera(QStringLiteral("a"), QStringLiteral("A"), {}, true) });
        return timeline;
    });
    window.reload();
    QVERIFY(written);
    // The reload that was under way still shows what it read, the empty payload.
    QVERIFY(window.view()->entry().cameras.isEmpty());
    // Nothing calls reload() again here, so the window's own polling has to find the newer
    // payload. Two poll intervals and a second allow for one missed poll.
    QTRY_COMPARE_WITH_TIMEOUT(window.view()->entry().cameras.size(), 1,
        CameraStatusWidgetWindow::PollIntervalMs * 2 + 1000);
}

void TestCameraStatusWidget::oneCameraNameIsWholeInBothSizes_data()
{
    // The family travels through the table as an int and is cast back in the test, which spares
    // registering the enum as a metatype.
    QTest::addColumn<int>("family");
    QTest::newRow("small") << int(CameraStatusWidgetWindow::Family::Small);
    QTest::newRow("medium") << int(CameraStatusWidgetWindow::Family::Medium);
}

// A short name is never cut: in the small widget it goes under the thumbnail.
void TestCameraStatusWidget::oneCameraNameIsWholeInBothSizes()
{
    QFETCH(int, family);
    TestHome home;
    QSettings settings(home.home() + QStringLiteral("/widget.conf"), QSettings::IniFormat);
    CameraStatusWidgetWindow window(&settings);
    window.setFamily(CameraStatusWidgetWindow::Family(family));
    window.view()->setEntry({ QDateTime::currentDateTime(),
        { camera(QStringLiteral("porch"), QStringLiteral("Varanda"), QStringLiteral("Entrada"), true) } });
    // Sizes the view directly, so the text is measured at the family's size without depending on
    // the window's layout having run.
    window.view()->resize(CameraStatusWidgetWindow::sizeFor(CameraStatusWidgetWindow::Family(family)));
    // Compares the name as drawn, so a shortened one with an ellipsis would fail.
    QCOMPARE(window.view()->drawnName(0), QStringLiteral("Varanda"));
}

void TestCameraStatusWidget::screenshots()
{
    TestHome home;
    const QString thumbs = containerPath() + QStringLiteral("/thumbs/");
    writeFile(thumbs + QStringLiteral("porch.jpg"), jpeg(QColor(0x2a, 0x6f, 0x97)));
    writeFile(thumbs + QStringLiteral("garage.jpg"), jpeg(QColor(0x8a, 0x5a, 0x2b)));
    // The first two cameras differ in thumbnail and online state. The third has neither location
    // nor thumbnail, and with a limit of two rows it only makes the list longer than the widget
    // can show.
    const QList<CameraSnapshot> three {
        camera(QStringLiteral("porch"), QStringLiteral("Varanda"), QStringLiteral("Entrada"), true,
            QStringLiteral("thumbs/porch.jpg")),
        camera(QStringLiteral("garage"), QStringLiteral("Garagem"), QStringLiteral("Fundos"), false,
            QStringLiteral("thumbs/garage.jpg")),
        camera(QStringLiteral("yard"), QStringLiteral("Quintal"), {}, true),
    };
    QSettings settings(home.home() + QStringLiteral("/widget.conf"), QSettings::IniFormat);
    CameraStatusWidgetWindow window(&settings);
    for (const auto family : { CameraStatusWidgetWindow::Family::Small, CameraStatusWidgetWindow::Family::Medium }) {
        window.setFamily(family);
        const QString size = CameraStatusWidgetWindow::familyName(family);
        for (const int count : { 0, 1, 3 }) {
            // Takes the first cameras of the list: none, the porch alone in the large layout, or
            // all three. With two families that makes six pictures.
            window.view()->setEntry({ QDateTime::currentDateTime(), three.mid(0, count) });
            const QString path = Screenshots::save(&window, QStringLiteral("widget-%1-%2").arg(size).arg(count));
            // QFileInfo reports size 0 for a file that does not exist, so this catches a failed
            // save as well as an empty file.
            QVERIFY(QFileInfo(path).size() > 0);
        }
    }
}

// The moc file is included after the class because Q_OBJECT is used in a source file rather than a
// header.
QTEST_MAIN(TestCameraStatusWidget)
#include "tst_camerastatuswidget.moc"
