/*
 * Drives the gallery view against a real database and real JPEG files in a temporary home made
 * anew for each test. Snapshot rows are inserted first, then the view reloads, either on request
 * or by being shown, and the test waits for its reloaded signal before reading the rows, the error
 * or the model. The signal spy is therefore set up before the reload starts. Thumbnails and the
 * lightbox load later still, so those checks poll until loading has ended. Covered are the
 * filters, failed reloads, rows whose file is missing or lies outside the media folders, and
 * screenshots.
 */
#include <QBuffer>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QListView>
#include <QMimeData>
#include <QPainter>
#include <QLabel>
#include <QSignalSpy>
#include <QTest>

#include "Data/AppDatabase.h"
#include "Data/MediaRepository.h"
#include "Features/Gallery/GalleryModel.h"
#include "Features/Gallery/GalleryView.h"
#include "Features/Gallery/SnapshotLightbox.h"
#include "Features/MediaBrowserTestSupport.h"
#include "support/Screenshots.h"
#include "support/TestHome.h"
#include "UI/Components/FittedImageView.h"
#include "UI/Components/MediaFilterBar.h"

namespace {

// The white strip over the left third gives the picture a visible left side, so that a crop or a
// mirrored image would show in a screenshot.
QByteArray jpeg(const QColor& color, const QSize& size)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(color);
    QPainter painter(&image);
    painter.fillRect(QRect(0, 0, size.width() / 3, size.height()), Qt::white);
    // Painting ends before the image is encoded, so the JPEG holds the finished picture.
    painter.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", 80);
    return bytes;
}

}

class TestGalleryView final : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void filters_data();
    void filters();
    void comingOnScreenReloadsOnce();
    void failedReloadKeepsTheGrid();
    void databaseThatCannotOpen();
    void missingFileCellOpensAndDragsNothing();
    void onlyFilesInsideTheMediaFolders_data();
    void onlyFilesInsideTheMediaFolders();
    void screenshot();

private:
    // A snapshot row at a local time, with a file unless `withFile` is false.
    void addSnapshot(
        const QString& cameraId, const QDateTime& local, bool withFile = true, const QColor& color = Qt::darkCyan);
    GalleryView::Dependencies dependencies() const;
    GalleryView* makeView();

    // Optional so that init can build a new home for each test and cleanup can take it away.
    std::optional<TestHome> m_home;
    std::shared_ptr<DatabaseQueue> m_db;
    QList<CameraConfig> m_cameras;
    std::unique_ptr<GalleryView> m_view;
    // Numbers the snapshot paths. It is raised for rows without a file too, so no two rows added
    // by addSnapshot share a path.
    int m_files = 0;
};

// The home comes first because the database is opened inside it. The cameras' order matters as
// well: the picker test expects porch at index 1 and garage at index 2.
void TestGalleryView::init()
{
    m_home.emplace();
    m_db = MediaBrowserTestSupport::openDatabase(*m_home);
    QVERIFY(m_db);
    m_cameras = { MediaBrowserTestSupport::namedCamera(QStringLiteral("porch"), QStringLiteral("Varanda")),
        MediaBrowserTestSupport::namedCamera(QStringLiteral("garage"), QStringLiteral("Garagem")) };
}

// Reverse order of init: the view goes first, since its dependencies hold the database and call
// back into this object, and the home goes last, once this object has let go of the database.
void TestGalleryView::cleanup()
{
    m_view.reset();
    m_db.reset();
    m_home.reset();
}

// The path is stored relative to the application support folder and the time in UTC, while callers
// think in local time. The day filter is thus tested across that conversion. The file is closed at
// the end of its block, before the row that names it is inserted.
void TestGalleryView::addSnapshot(const QString& cameraId, const QDateTime& local, bool withFile, const QColor& color)
{
    const QString relative = QStringLiteral("snapshots/%1/%2.jpg").arg(cameraId).arg(++m_files);
    if (withFile) {
        const QString path = m_home->applicationSupport() + QLatin1Char('/') + relative;
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(jpeg(color, QSize(640, 360)));
    }
    QVERIFY(MediaRepository(m_db).insertSnapshot({ std::nullopt, cameraId, relative, local.toUTC() }).ok());
}

GalleryView::Dependencies TestGalleryView::dependencies() const
{
    // The camera list is read from the member at the time of the call. The database pointer is
    // captured by value, so whoever holds these dependencies also keeps the database alive.
    return { [this] { return m_cameras; }, [db = m_db] { return Result<std::shared_ptr<DatabaseQueue>>(db); },
        m_home->applicationSupport() };
}

// The test object keeps ownership; the returned pointer is valid until the next call or cleanup.
// The view is not shown here, so a test can set filters or attach a spy beforehand.
GalleryView* TestGalleryView::makeView()
{
    m_view = std::make_unique<GalleryView>(dependencies());
    m_view->resize(760, 560);
    return m_view.get();
}

void TestGalleryView::filters_data()
{
    QTest::addColumn<QString>("camera");
    QTest::addColumn<QDate>("day");
    QTest::addColumn<int>("count");
    QTest::addColumn<QStringList>("cameraIds"); // of the first rows, newest first

    // Must stay the same day as the base date in filters(), which inserts the rows these counts
    // are about.
    const QDate day(2026, 12, 10);
    // Midnight at the start of the day belongs to it: 23:59:59, 12:00, 08:00 and 00:00 make four
    // rows, with the cameras alternating from porch.
    QTest::newRow("all cameras, mixed, newest first")
        << QString() << day << 4
        << QStringList { QStringLiteral("porch"), QStringLiteral("garage"), QStringLiteral("porch"),
               QStringLiteral("garage") };
    QTest::newRow("one camera") << QStringLiteral("garage") << day << 2
                                << QStringList { QStringLiteral("garage"), QStringLiteral("garage") };
    QTest::newRow("00:00:00 belongs to the next day")
        << QString() << day.addDays(1) << 1 << QStringList { QStringLiteral("porch") };
    QTest::newRow("a day without snapshots") << QString() << day.addDays(-1) << 0 << QStringList();
    // Of 130 rows one second apart, the newest, at 10:02:09, is the single garage one. Finding it
    // first shows that the limit drops the oldest ten and not the newest.
    QTest::newRow("over 120: the newest 120")
        << QString() << QDate(2026, 12, 12) << 120 << QStringList { QStringLiteral("garage") };
}

void TestGalleryView::filters()
{
    QFETCH(QString, camera);
    QFETCH(QDate, day);
    QFETCH(int, count);
    QFETCH(QStringList, cameraIds);

    const QDate base(2026, 12, 10);
    // These five rows sit on and around the day's edges; they are inserted for each data row, so
    // that a filter has something to leave out.
    addSnapshot(QStringLiteral("garage"), QDateTime(base, QTime(0, 0, 0)));
    addSnapshot(QStringLiteral("porch"), QDateTime(base, QTime(8, 0)));
    addSnapshot(QStringLiteral("garage"), QDateTime(base, QTime(12, 0)));
    addSnapshot(QStringLiteral("porch"), QDateTime(base, QTime(23, 59, 59)));
    addSnapshot(QStringLiteral("porch"), QDateTime(base.addDays(1), QTime(0, 0, 0)));
    // No files are written for these: the list comes from the database rows, and 130 JPEGs would
    // just cost time.
    for (int i = 0; i < 130; ++i)
        addSnapshot(i == 129 ? QStringLiteral("garage") : QStringLiteral("porch"),
            QDateTime(QDate(2026, 12, 12), QTime(10, 0).addSecs(i)), false);

    GalleryView* view = makeView();
    // The filters are set before the spy exists, and the view stays hidden, so the reload is
    // requested outright.
    view->filterBar()->setSelectedCameraId(camera);
    view->filterBar()->setSelectedDate(day);
    QSignalSpy reloaded(view, &GalleryView::reloaded);
    view->reload();
    QVERIFY(reloaded.wait());
    QCOMPARE(view->snapshots().size(), count);
    for (int i = 0; i < cameraIds.size(); ++i)
        QCOMPARE(view->snapshots().at(i).cameraId, cameraIds.at(i));
    // Equal times are allowed; what must hold is that no row is newer than the one before it.
    for (int i = 1; i < view->snapshots().size(); ++i)
        QVERIFY(view->snapshots().at(i - 1).createdAt >= view->snapshots().at(i).createdAt);
    QVERIFY(!view->error());
    // The view itself is not on screen, so isVisible() would be false in both cases. isVisibleTo()
    // tells whether the empty state would appear if the view were shown.
    QCOMPARE(view->emptyState()->isVisibleTo(view), count == 0);
}

void TestGalleryView::comingOnScreenReloadsOnce()
{
    addSnapshot(QStringLiteral("porch"), QDateTime::currentDateTime());
    GalleryView* view = makeView();
    QSignalSpy reloaded(view, &GalleryView::reloaded);
    // Showing the view is what starts the reload here; reload() is not called.
    view->show();
    QVERIFY(reloaded.wait());
    QCOMPARE(view->reloadsStarted(), 1);
    QCOMPARE(view->snapshots().size(), 1);
    // The picker holds "Todas" and the cameras in document order.
    QComboBox* picker = view->filterBar()->cameraPicker();
    QCOMPARE(picker->count(), 3);
    QCOMPARE(picker->itemText(0), QStringLiteral("Todas"));
    QCOMPARE(picker->itemText(1), QStringLiteral("Varanda"));
    // Picking the choice already chosen runs nothing; another one runs one reload.
    picker->setCurrentIndex(0);
    // The counter is read without waiting, which works because a reload is counted as soon as it
    // starts, inside setCurrentIndex().
    QCOMPARE(view->reloadsStarted(), 1);
    // Index 2 is garage, which has no snapshots, so the empty list below proves that the new
    // choice reached the query.
    picker->setCurrentIndex(2);
    QCOMPARE(view->reloadsStarted(), 2);
    QVERIFY(reloaded.wait());
    QCOMPARE(view->snapshots().size(), 0);
}

void TestGalleryView::failedReloadKeepsTheGrid()
{
    addSnapshot(QStringLiteral("porch"), QDateTime::currentDateTime());
    bool fail = false;
    auto deps = dependencies();
    // The flag is captured by reference so the same view can meet a failing and a working database
    // in turn. It is declared before the view and so outlives it.
    deps.openDatabase = [&fail, db = m_db]() -> Result<std::shared_ptr<DatabaseQueue>> {
        if (fail)
            return Error(QStringLiteral("database is locked"));
        return db;
    };
    GalleryView view(deps);
    QSignalSpy reloaded(&view, &GalleryView::reloaded);
    view.reload();
    QVERIFY(reloaded.wait());
    QCOMPARE(view.snapshots().size(), 1);
    fail = true;
    view.reload();
    QVERIFY(reloaded.wait());
    // The row from the first reload is still there, with the error reported beside it.
    QCOMPARE(view.snapshots().size(), 1);
    QCOMPARE(view.error(), QStringLiteral("database is locked"));
    fail = false;
    view.reload();
    QVERIFY(reloaded.wait());
    // A reload that succeeds also clears the error left by the one before.
    QVERIFY(!view.error());
}

void TestGalleryView::databaseThatCannotOpen()
{
    // A folder where the database file should be.
    const QString path = m_home->home() + QStringLiteral("/blocked.sqlite");
    // SQLite cannot open a directory as a database file, so this gives a real open failure instead
    // of a made-up one.
    QVERIFY(QDir().mkpath(path));
    auto deps = dependencies();
    deps.openDatabase = [path]() -> Result<std::shared_ptr<DatabaseQueue>> {
        auto opened = AppDatabase::openFile(path);
        if (!opened.ok())
            return Error(AppDatabase::OpenFailurePrefix + opened.error().message());
        return opened;
    };
    GalleryView view(deps);
    QSignalSpy reloaded(&view, &GalleryView::reloaded);
    view.show();
    QVERIFY(reloaded.wait());
    QVERIFY(view.error());
    QVERIFY2(
        view.error()->startsWith(QStringLiteral("Failed to open the Ostrel database: ")), qPrintable(*view.error()));
    // Unlike a failed later reload, there are no earlier rows to keep, so the empty state shows.
    QVERIFY(view.snapshots().isEmpty());
    QVERIFY(view.emptyState()->isVisible());
}

void TestGalleryView::missingFileCellOpensAndDragsNothing()
{
    // The row without a file is the newest and gets index 0; the one with a file is a minute older
    // and gets index 1. The checks below rely on that order.
    addSnapshot(QStringLiteral("porch"), QDateTime::currentDateTime(), false);
    addSnapshot(QStringLiteral("garage"), QDateTime::currentDateTime().addSecs(-60), true);
    GalleryView* view = makeView();
    QSignalSpy reloaded(view, &GalleryView::reloaded);
    view->show();
    QVERIFY(reloaded.wait());
    QCOMPARE(view->snapshots().size(), 2);

    auto* model = static_cast<GalleryModel*>(view->grid()->model());
    // The caller owns what mimeData() returns, hence the unique_ptr.
    std::unique_ptr<QMimeData> missing(model->mimeData({ model->index(0) }));
    QVERIFY(missing->urls().isEmpty());
    std::unique_ptr<QMimeData> present(model->mimeData({ model->index(1) }));
    QCOMPARE(present->urls().size(), 1);
    QVERIFY(present->urls().first().isLocalFile());
    QVERIFY(QFileInfo::exists(present->urls().first().toLocalFile()));

    // Cells decode their thumbnails lazily; the one without a file stays a placeholder.
    QTRY_VERIFY(!model->data(model->index(1), GalleryModel::ThumbnailRole).value<QImage>().isNull());
    // The source is 640 pixels wide, so a width within 300 shows that the thumbnail was scaled
    // down.
    QVERIFY(model->data(model->index(1), GalleryModel::ThumbnailRole).value<QImage>().width() <= 300);
    QVERIFY(model->data(model->index(0), GalleryModel::ThumbnailRole).value<QImage>().isNull());

    view->openSnapshot(0);
    QVERIFY(view->lightbox());
    // Loading also ends when there is no file to show, so waiting for it works for both rows and
    // hasImage() tells them apart.
    QTRY_VERIFY(!view->lightbox()->isLoading());
    QVERIFY(!view->lightbox()->hasImage());
    view->lightbox()->close();
    view->openSnapshot(1);
    // The lightbox is asked for again after each opening instead of keeping the pointer from
    // before close().
    QTRY_VERIFY(!view->lightbox()->isLoading());
    QVERIFY(view->lightbox()->hasImage());

    // Made smaller than the image, the lightbox still shows all of it, in its proportions.
    SnapshotLightbox* lightbox = view->lightbox();
    lightbox->resize(lightbox->minimumSize());
    // Delivers the pending layout requests at once, so the image rectangle read next belongs to
    // the new size.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    const FittedImageView* image = lightbox->imageView();
    const QRect shown = image->imageRect();
    QVERIFY2(image->rect().contains(shown),
        qPrintable(QStringLiteral("%1x%2 in %3x%4")
                       .arg(shown.width())
                       .arg(shown.height())
                       .arg(image->width())
                       .arg(image->height())));
    // The thumbnail stands in for the image's own proportions. The tolerance covers rounding to
    // whole pixels: 300 by 169 is 1.775, where 640 by 360 is 1.778.
    const QSizeF natural = model->data(model->index(1), GalleryModel::ThumbnailRole).value<QImage>().size();
    QVERIFY(qAbs(shown.width() / double(shown.height()) - natural.width() / natural.height()) < 0.05);
}

void TestGalleryView::onlyFilesInsideTheMediaFolders_data()
{
    // How the row's path reaches a JPEG that lies outside the snapshots folder (or does not).
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("openable");
    QTest::newRow("file in the snapshots folder") << "inside" << true;
    QTest::newRow("path climbing out") << "climb" << false;
    QTest::newRow("link to a file elsewhere") << "link" << false;
    QTest::newRow("folder linked elsewhere") << "folderLink" << false;
    QTest::newRow("absolute path") << "absolute" << false;
}

// The same JPEG is used in each case, so the path in the row is all that differs. The outcome must
// agree in four places: the missing flag, the thumbnail, the drag data and the lightbox.
void TestGalleryView::onlyFilesInsideTheMediaFolders()
{
    QFETCH(QString, kind);
    QFETCH(bool, openable);
    const QString support = m_home->applicationSupport();
    const QString outside = m_home->home() + QStringLiteral("/private/secret.jpg");
    QDir().mkpath(QFileInfo(outside).path());
    // Just porch is created; the folderLink case needs the name garage free, because QFile::link()
    // fails if it is taken.
    QDir().mkpath(support + QStringLiteral("/snapshots/porch"));
    QFile file(outside);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(jpeg(Qt::red, QSize(640, 360)));
    file.close();

    QString relative;
    if (kind == QStringLiteral("inside")) {
        relative = QStringLiteral("snapshots/porch/own.jpg");
        QVERIFY(QFile::copy(outside, support + QLatin1Char('/') + relative));
    } else if (kind == QStringLiteral("climb")) {
        // The first two steps up lead back to the support folder, and the other three climb above
        // it.
        relative = QStringLiteral("snapshots/porch/../../../../../private/secret.jpg");
    } else if (kind == QStringLiteral("link")) {
        relative = QStringLiteral("snapshots/porch/link.jpg");
        // The link itself lies in the snapshots folder, so the path's text looks fine; it has to
        // be resolved to see where it leads.
        QVERIFY(QFile::link(outside, support + QLatin1Char('/') + relative));
    } else if (kind == QStringLiteral("folderLink")) {
        // Here the last part of the path is an ordinary file, and a folder above it is the link.
        QVERIFY(QFile::link(QFileInfo(outside).path(), support + QStringLiteral("/snapshots/garage")));
        relative = QStringLiteral("snapshots/garage/secret.jpg");
    } else {
        relative = outside;
    }
    // Inserted directly because addSnapshot() would choose the path itself.
    QVERIFY(MediaRepository(m_db)
                .insertSnapshot({ std::nullopt, QStringLiteral("porch"), relative, QDateTime::currentDateTimeUtc() })
                .ok());

    GalleryView* view = makeView();
    QSignalSpy reloaded(view, &GalleryView::reloaded);
    view->show();
    QVERIFY(reloaded.wait());
    QCOMPARE(view->snapshots().size(), 1);
    auto* model = static_cast<GalleryModel*>(view->grid()->model());
    // A row whose path leads outside is presented just like one whose file is gone.
    QCOMPARE(model->data(model->index(0), GalleryModel::MissingRole).toBool(), !openable);

    view->grab(); // painting asks for the thumbnail
    // Waiting for the pending count, not for an image, also ends in the cases where no image will
    // come.
    QTRY_COMPARE(model->pendingThumbnails(), 0);
    QCOMPARE(!model->data(model->index(0), GalleryModel::ThumbnailRole).value<QImage>().isNull(), openable);
    std::unique_ptr<QMimeData> dragged(model->mimeData({ model->index(0) }));
    QCOMPARE(dragged->urls().size(), openable ? 1 : 0);
    view->openSnapshot(0);
    QTRY_VERIFY(!view->lightbox()->isLoading());
    QCOMPARE(view->lightbox()->hasImage(), openable);
    // The kind is part of the name, so the cases do not overwrite each other's picture.
    if (!openable)
        Screenshots::save(view, QStringLiteral("gallery-outside-") + kind);
}

void TestGalleryView::screenshot()
{
    const QColor colors[] = { QColor(0x2a, 0x6f, 0x97), QColor(0x8a, 0x5a, 0x2b), QColor(0x3c, 0x8d, 0x4f) };
    // Seven rows a minute apart, newest first, with alternating cameras and three colours in
    // rotation. The fifth has no file, so the picture includes a placeholder.
    for (int i = 0; i < 7; ++i)
        addSnapshot(i % 2 ? QStringLiteral("garage") : QStringLiteral("porch"),
            QDateTime::currentDateTime().addSecs(-60 * i), i != 4, colors[i % 3]);
    GalleryView* view = makeView();
    QSignalSpy reloaded(view, &GalleryView::reloaded);
    view->show();
    QVERIFY(reloaded.wait());
    auto* model = static_cast<GalleryModel*>(view->grid()->model());
    // The first paint requests the thumbnails; waiting for them keeps half-loaded cells out of the
    // saved picture.
    view->grab();
    QTRY_COMPARE(model->pendingThumbnails(), 0);
    Screenshots::save(view, QStringLiteral("gallery"));
    view->openSnapshot(0);
    QTRY_VERIFY(!view->lightbox()->isLoading());
    Screenshots::save(view->lightbox(), QStringLiteral("gallery-lightbox"));

    // An empty day.
    view->filterBar()->setSelectedDate(QDate::currentDate().addDays(-3));
    view->reload();
    QVERIFY(reloaded.wait());
    // The empty state in place of the grid, with its symbol.
    QVERIFY(!view->grid()->isVisible());
    // Found by object name; the checks cover a label that is absent, hidden or without a picture.
    auto* symbol = view->findChild<QLabel*>(QStringLiteral("emptyStateSymbol"));
    QVERIFY(symbol && symbol->isVisible() && !symbol->pixmap().isNull());
    Screenshots::save(view, QStringLiteral("gallery-empty"));
}

// Widgets need a full QApplication, which this macro creates.
QTEST_MAIN(TestGalleryView)
#include "tst_galleryview.moc"
