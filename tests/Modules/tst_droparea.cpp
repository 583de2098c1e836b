/*
 * Puts snapshot rows into a database through MediaRepository and checks what a DropAreaModuleView
 * on the same queue makes of them: its list, its thumbs and the files they offer to a drag. The
 * view loads asynchronously, so the tests attach a spy to reloaded before show() and wait before
 * they read the view. Home and database are new for each test, while the event bus and the file
 * counter belong to the one test object and live on from test to test. The last test leaves the
 * view aside and checks which modules the registry builds as the preference changes.
 */
#include <QDir>
#include <QDrag>
#include <QMimeData>
#include <QPointer>
#include <QTimer>
#include <QFile>
#include <QApplication>
#include <QImage>
#include <QMouseEvent>
#include <QSignalSpy>
#include <QTest>

#include "Common/AppSettings.h"
#include "Common/EventBus.h"
#include "Common/SettingsKeys.h"
#include "Config/OstrelPaths.h"
#include "Data/AppDatabase.h"
#include "Modules/DropAreaModule.h"
#include "Modules/DropAreaModuleView.h"
#include "Modules/LiveGridModule.h"
#include "Modules/ModuleRegistry.h"
#include "support/Screenshots.h"
#include "support/TestHome.h"
#include "UI/NotchTheme.h"

// The drop area over a real media database in a private home: the eight newest snapshots, the
// empty box, a missing file, reloads on "ostrelOpenCamera"; the registry and its preference.
class TestDropArea final : public QObject
{
    Q_OBJECT

private slots:
    // QtTest calls init() before and cleanup() after each test slot below, and runs the slots in
    // the order of their declaration.
    void init();
    void cleanup();

    void emptyLibraryShowsTheDashedBox();
    void eightNewestOfTwenty();
    void missingFileKeepsAGreyRowWithoutDrag();
    void openCameraReloadsAtOnce();
    void dragHeldAcrossAReload();
    void registryFollowsThePreference();

private:
    // A snapshot file (a real JPEG, or none) and its row, `secondsAgo` old.
    void addSnapshot(const QString& cameraId, int secondsAgo, bool writeFile = true);
    std::unique_ptr<DropAreaModuleView> makeView();

    std::unique_ptr<TestHome> m_home;
    // Shared by addSnapshot() and the view, so both work on the same database.
    std::shared_ptr<DatabaseQueue> m_queue;
    EventBus m_bus;
    // Not reset by init(): eightNewestOfTwenty() expects files numbered 1 to 20, so no test that
    // runs before it may add a snapshot.
    int m_counter = 0;
};

void TestDropArea::init()
{
    m_home = std::make_unique<TestHome>();
    QVERIFY(m_home->isValid());
    QVERIFY(OstrelPaths::ensureDirectories().ok());
    auto opened = AppDatabase::openFile(m_home->applicationSupport() + QStringLiteral("/ostrel.sqlite"));
    QVERIFY(opened.ok());
    m_queue = opened.value();
}

void TestDropArea::cleanup()
{
    // The test's hold on the database ends before the home that contains its file.
    m_queue.reset();
    m_home.reset();
}

// A failed QVERIFY in here marks the test as failed but returns only from this helper; the calling
// test goes on.
void TestDropArea::addSnapshot(const QString& cameraId, int secondsAgo, bool writeFile)
{
    // The row stores this relative path, while the file is written below the application folder.
    // The counter keeps names unique even for the same camera.
    const QString relative = QStringLiteral("snapshots/%1/shot-%2.jpg").arg(cameraId).arg(++m_counter);
    const QString path = m_home->applicationSupport() + QLatin1Char('/') + relative;
    QDir().mkpath(QFileInfo(path).absolutePath());
    if (writeFile) {
        QImage image(320, 180, QImage::Format_RGB32);
        // The remainder keeps the hue within 0 to 359: the 1st picture gets 37, the 10th gets 370
        // % 360 = 10.
        image.fill(QColor::fromHsv((m_counter * 37) % 360, 160, 200));
        QVERIFY(image.save(path, "JPEG"));
    }
    SnapshotRecord record { std::nullopt, cameraId, relative, QDateTime::currentDateTimeUtc().addSecs(-secondsAgo) };
    QVERIFY(MediaRepository(m_queue).insertSnapshot(record).ok());
}

std::unique_ptr<DropAreaModuleView> TestDropArea::makeView()
{
    auto view = std::make_unique<DropAreaModuleView>(MediaRepository(m_queue), &m_bus, nullptr);
    view->resize(168, 420);
    return view;
}

void TestDropArea::emptyLibraryShowsTheDashedBox()
{
    auto view = makeView();
    QSignalSpy reloaded(view.get(), &DropAreaModuleView::reloaded);
    view->show();
    QVERIFY(reloaded.wait());
    QVERIFY(view->snapshots().isEmpty());
    QVERIFY(view->showsEmptyBox());
}

void TestDropArea::eightNewestOfTwenty()
{
    // Each step is ten seconds younger: i = 0 is shot-1 at 1000 s, i = 19 is shot-20 at 810 s. Odd
    // steps go to porch, even ones to garage. The eight newest are therefore shot-20 down to
    // shot-13, which is i = 12, garage, 880 s old.
    for (int i = 0; i < 20; ++i)
        addSnapshot(i % 2 ? QStringLiteral("porch") : QStringLiteral("garage"), 1000 - i * 10);
    auto view = makeView();
    QSignalSpy reloaded(view.get(), &DropAreaModuleView::reloaded);
    view->show();
    QVERIFY(reloaded.wait());
    QCOMPARE(view->snapshots().size(), 8);
    QVERIFY(!view->showsEmptyBox());
    // Newest first: the last one added.
    QCOMPARE(view->snapshots().first().path, QStringLiteral("snapshots/porch/shot-20.jpg"));
    QCOMPARE(view->snapshots().last().path, QStringLiteral("snapshots/garage/shot-13.jpg"));
    const auto thumbs = view->thumbs();
    QCOMPARE(thumbs.size(), 8);
    QCOMPARE(thumbs.first()->toolTip(), QStringLiteral("Arrastar para exportar"));
    QCOMPARE(thumbs.first()->height(), 64);
    // The drag hands out the JPEG file itself.
    const QList<QUrl> urls = thumbs.first()->dragUrls();
    QCOMPARE(urls.size(), 1);
    QCOMPARE(urls.first().toLocalFile(), m_home->applicationSupport() + QStringLiteral("/snapshots/porch/shot-20.jpg"));
    // Nothing inside the column paints the desktop palette's light window colour over the panel.
    for (const QWidget* child : view->findChildren<QWidget*>())
        QVERIFY2(!child->autoFillBackground(), child->metaObject()->className());
    // On the panel's background, as it is seen.
    QWidget host;
    QPalette palette = host.palette();
    palette.setColor(QPalette::Window, NotchTheme::panelFill());
    host.setPalette(palette);
    host.setAutoFillBackground(true);
    host.resize(200, 460);
    view->setParent(&host);
    view->move(16, 16);
    view->show();
    host.show();
    // setParent() hid the view; it becomes visible again with its host, and the picture waits for
    // one more reload.
    QVERIFY(reloaded.wait());
    const QString path = QDir::currentPath() + QStringLiteral("/panel-droparea.png");
    Screenshots::grabSettled(&host).save(path);
    // The host is destroyed before the view's unique_ptr. Still its child, the view would be
    // deleted twice.
    view->setParent(nullptr);
    qInfo("screenshot: %s", qPrintable(path));
}

void TestDropArea::missingFileKeepsAGreyRowWithoutDrag()
{
    addSnapshot(QStringLiteral("porch"), 10, false);
    auto view = makeView();
    QSignalSpy reloaded(view.get(), &DropAreaModuleView::reloaded);
    view->show();
    QVERIFY(reloaded.wait());
    QCOMPARE(view->thumbs().size(), 1);
    // The row alone is enough for a thumb, but with no file on disk there is no URL to drag.
    QVERIFY(view->thumbs().first()->dragUrls().isEmpty());
}

void TestDropArea::openCameraReloadsAtOnce()
{
    auto view = makeView();
    QSignalSpy reloaded(view.get(), &DropAreaModuleView::reloaded);
    view->show();
    QVERIFY(reloaded.wait());
    QVERIFY(view->snapshots().isEmpty());
    addSnapshot(QStringLiteral("porch"), 1);
    m_bus.post(EventNames::OpenCamera, { { QStringLiteral("cameraId"), QStringLiteral("porch") } });
    QVERIFY(reloaded.wait(2000));
    QCOMPARE(view->snapshots().size(), 1);
    // Hidden: no more periodic reloads (the panel collapsed).
    view->hide();
    reloaded.clear();
    QVERIFY(!reloaded.wait(200));
}

void TestDropArea::dragHeldAcrossAReload()
{
    addSnapshot(QStringLiteral("porch"), 20);
    addSnapshot(QStringLiteral("garage"), 10);
    auto view = makeView();
    QSignalSpy reloaded(view.get(), &DropAreaModuleView::reloaded);
    view->show();
    QTRY_COMPARE(view->thumbs().size(), 2);
    reloaded.clear();
    // Becomes null if a reload deletes the thumb, which lets the later check test it without
    // touching freed memory.
    QPointer<DraggableSnapshotThumb> dragged = view->thumbs().first();
    const QString draggedPath = dragged->dragUrls().value(0).toLocalFile();
    QVERIFY(!draggedPath.isEmpty());

    // While the drag runs: a snapshot is taken, a reload comes due, and time passes for the
    // thumbnails to be decoded. Then the drag is dropped (cancelled, as the test has no target).
    bool aliveThroughout = true;
    // Starts at a value that fails the comparison below, so a timer that never fires cannot pass
    // for zero reloads.
    int reloadsDuringDrag = -1;
    bool draggingSeen = false;
    // Both timers are set before the mouse events, because the drag runs its own event loop inside
    // sendEvent(). They fire within that loop, and the second one ends it.
    QTimer::singleShot(50, view.get(), [&] {
        draggingSeen = view->isDragging();
        addSnapshot(QStringLiteral("yard"), 0);
        view->reload();
        m_bus.post(EventNames::OpenCamera);
    });
    QTimer::singleShot(900, view.get(), [&] {
        aliveThroughout = bool(dragged) && view->thumbs().contains(dragged.data());
        reloadsDuringDrag = int(reloaded.size());
        QDrag::cancel();
    });
    const QPoint start = dragged->rect().center();
    QTest::mousePress(dragged, Qt::LeftButton, {}, start);
    // Thirty pixels is beyond Qt's default start distance for a drag. A move event names no button
    // of its own, but it must report the left one as held.
    QMouseEvent move(QEvent::MouseMove, QPointF(start + QPoint(30, 0)), dragged->mapToGlobal(QPointF(start + QPoint(30, 0))),
        Qt::NoButton, Qt::LeftButton, {});
    QApplication::sendEvent(dragged, &move); // runs the drag until it ends
    QVERIFY(draggingSeen);
    QVERIFY(aliveThroughout);
    // Both the direct reload() and the posted event came during the drag, and neither may rebuild
    // the thumbs under it.
    QCOMPARE(reloadsDuringDrag, 0);
    QVERIFY(!view->isDragging());

    // The reload due meanwhile runs after the drop and lists the new snapshot.
    QTRY_COMPARE(view->thumbs().size(), 3);
    // Added at age 0, it is newer than the 10 s and 20 s snapshots and so comes first.
    QCOMPARE(view->thumbs().first()->snapshot().cameraId, QStringLiteral("yard"));
    QVERIFY(QFileInfo::exists(draggedPath));
}

void TestDropArea::registryFollowsThePreference()
{
    ModuleContext context { nullptr, &m_bus, nullptr };
    // Without a stored value the default applies, and the drop area is shown.
    AppSettings::create()->remove(SettingsKeys::NotchShowDropArea);
    // Builds the modules afresh on each call, so every result reflects the preference as it stands
    // then.
    auto ids = [&] {
        QStringList list;
        for (const auto& module : ModuleRegistry::makeDefaultModules(context))
            list.append(module->id() + QLatin1Char(':') + module->title());
        return list;
    };
    QCOMPARE(ids(), (QStringList { QStringLiteral("live-grid:Câmeras"), QStringLiteral("drop-area:Drop") }));
    QSignalSpy posted(&m_bus, &EventBus::posted);
    NotchPanelPreferences::setShowDropArea(false, &m_bus);
    QCOMPARE(posted.count(), 1);
    QCOMPARE(posted.first().first().toString(), EventNames::NotchModulesDidChange);
    QCOMPARE(ids(), QStringList { QStringLiteral("live-grid:Câmeras") });
    NotchPanelPreferences::setShowDropArea(true, &m_bus);
    QCOMPARE(ids().size(), 2);
}

QTEST_MAIN(TestDropArea)
#include "tst_droparea.moc"
