#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QProcess>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <QToolTip>

#include <X11/Xlib.h>
#include <xcb/xcb.h>

#include "Core/NotchController.h"
#include "Core/NotchPanel.h"
#include "Core/NotchViewModel.h"
#include "Core/VirtualScheduler.h"
#include "Features/Live/RemadeWindowCover.h"
#include "Modules/NotchModule.h"
#include "UI/CollapsedNotchView.h"
#include "UI/ExpandedNotchView.h"
#include "UI/NotchRootView.h"

namespace {

// The pointer through XTest, as a user's mouse.
bool xdotool(const QStringList& arguments)
{
    return QProcess::execute(QStringLiteral("xdotool"), arguments) == 0;
}

bool movePointer(int x, int y)
{
    return xdotool({ QStringLiteral("mousemove"), QString::number(x), QString::number(y) });
}

// A plain module view, so the panel has something to show.
class PlainModule final : public NotchModule
{
public:
    explicit PlainModule(QString id)
        : m_id(std::move(id))
    { }
    QString id() const override { return m_id; }
    QString title() const override { return m_id; }
    QWidget* makeView(QWidget* parent) const override
    {
        // A context menu, as the grid's tiles have.
        auto* view = new QWidget(parent);
        view->setContextMenuPolicy(Qt::CustomContextMenu);
        QObject::connect(view, &QWidget::customContextMenuRequested, view, [view](const QPoint& at) {
            // Not exec(): the test drives the pointer from this thread.
            auto* menu = new QMenu(view);
            menu->setAttribute(Qt::WA_DeleteOnClose);
            menu->addAction(QStringLiteral("Abrir player"));
            menu->popup(view->mapToGlobal(at));
        });
        return view;
    }

private:
    QString m_id;
};

// An ordinary window under the strip that counts the clicks it gets.
class WindowBelow final : public QWidget
{
public:
    WindowBelow()
        : QWidget(nullptr, Qt::FramelessWindowHint)
    {
        setAutoFillBackground(true);
        QPalette palette = this->palette();
        palette.setColor(QPalette::Window, QColor(0x3a, 0x6e, 0xa5));
        setPalette(palette);
    }
    int presses = 0;

protected:
    void mousePressEvent(QMouseEvent*) override { ++presses; }
};

// A module whose view paints, so what the screen shows of the panel's content can be told apart from
// its background.
class PaintedModule final : public NotchModule
{
public:
    static inline const QColor Fill { 0x3a, 0x6e, 0xa5 };

    QString id() const override { return QStringLiteral("live-grid"); }
    QString title() const override { return id(); }
    QWidget* makeView(QWidget* parent) const override { return new View(parent); }

private:
    class View final : public QWidget
    {
    public:
        using QWidget::QWidget;

    protected:
        void paintEvent(QPaintEvent*) override
        {
            QPainter painter(this);
            painter.fillRect(rect().adjusted(20, 20, -20, -20), Fill);
            painter.setPen(Qt::white);
            painter.drawText(rect(), Qt::AlignCenter, QStringLiteral("Câmera"));
        }
    };
};

Display* xDisplay()
{
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    return x11 ? x11->display() : nullptr;
}

xcb_connection_t* xcbConnection()
{
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    return x11 ? x11->connection() : nullptr;
}

// Where the X server has the native window now, on its root, and whether the window manager's frame
// around it has grown with it. Asked of the server directly: no event of this process is handled.
bool serverShowsWindowAt(WId window, const QRect& frame)
{
    xcb_connection_t* connection = xcbConnection();
    if (!connection || !window)
        return false;
    const auto win = xcb_window_t(window);
    xcb_get_geometry_reply_t* geometry = xcb_get_geometry_reply(connection, xcb_get_geometry(connection, win), nullptr);
    if (!geometry)
        return false;
    const xcb_window_t root = geometry->root;
    const QSize size(geometry->width, geometry->height);
    free(geometry);
    xcb_translate_coordinates_reply_t* place = xcb_translate_coordinates_reply(
        connection, xcb_translate_coordinates(connection, win, root, 0, 0), nullptr);
    if (!place)
        return false;
    const QPoint at(place->dst_x, place->dst_y);
    free(place);
    if (QRect(at, size) != frame)
        return false;
    xcb_query_tree_reply_t* tree = xcb_query_tree_reply(connection, xcb_query_tree(connection, win), nullptr);
    if (!tree)
        return false;
    const xcb_window_t parent = tree->parent;
    free(tree);
    if (parent == root)
        return true;
    geometry = xcb_get_geometry_reply(connection, xcb_get_geometry(connection, parent), nullptr);
    if (!geometry)
        return false;
    const bool grown = geometry->width >= size.width() && geometry->height >= size.height();
    free(geometry);
    return grown;
}

// The share of sampled pixels of the screen's picture that are the panel's own picture (as the
// panel paints it, its translucency over black), each channel within 6.
double shareLikePanel(const QImage& screen, const QImage& panel)
{
    const QImage painted = panel.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    qsizetype same = 0;
    qsizetype all = 0;
    for (int y = 0; y < screen.height(); y += 4) {
        for (int x = 0; x < screen.width(); x += 4) {
            const QRgb a = screen.pixel(x, y);
            const QRgb b = painted.pixel(x, y); // premultiplied: over black
            ++all;
            same += std::abs(qRed(a) - qRed(b)) <= 6 && std::abs(qGreen(a) - qGreen(b)) <= 6
                    && std::abs(qBlue(a) - qBlue(b)) <= 6
                ? 1
                : 0;
        }
    }
    return double(same) / double(all);
}

QString saveScreen(const QRect& area, const QString& name)
{
    const QPixmap shot
        = QGuiApplication::primaryScreen()->grabWindow(0, area.x(), area.y(), area.width(), area.height());
    const QString path = QDir::currentPath() + QLatin1Char('/') + name + QStringLiteral(".png");
    shot.save(path);
    qInfo("screenshot: %s", qPrintable(path));
    return path;
}

}

// The real panel window on a virtual X server managed by a real window manager, the pointer moved
// and clicked through XTest: it opens from the top edge anywhere across the screen, closes after
// the pointer leaves, and lets clicks beside the capsule through to the window below.
class TestPanelWindow final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void clickBesideTheCapsuleReachesTheWindowBelow();
    void opensFromTheEdgeAnywhereAndClosesAfterLeaving_data();
    void opensFromTheEdgeAnywhereAndClosesAfterLeaving();
    void contextMenuKeepsThePanelOpen();
    void tooltipIsPartOfThePanel_data();
    void tooltipIsPartOfThePanel();
    void alertPillAndBanner();
    void growsDrawnWhileTheUiThreadIsHeld();

private:
    void waitForStrip();

    NotchViewModel* m_model = nullptr;
    NotchController* m_controller = nullptr;
    QRect m_screen;
};

void TestPanelWindow::initTestCase()
{
    QVERIFY2(QGuiApplication::platformName() == QStringLiteral("xcb"), "needs a real X server");
    QVERIFY2(movePointer(960, 700), "xdotool is missing");
    m_screen = QGuiApplication::primaryScreen()->geometry();
    m_model = new NotchViewModel({ std::make_shared<PlainModule>(QStringLiteral("live-grid")),
                                     std::make_shared<PlainModule>(QStringLiteral("drop-area")) },
        nullptr, NotchScheduler::systemScheduler(), nullptr, this);
    m_controller = new NotchController(m_model, nullptr, NotchEnvironment::system(), this);
    m_controller->panel()->show();
    m_controller->panel()->raise();
    QVERIFY(QTest::qWaitForWindowExposed(m_controller->panel()));
    QTRY_COMPARE(m_controller->panel()->geometry(), NotchController::collapsedFrame(m_screen));
}

void TestPanelWindow::cleanupTestCase()
{
    delete m_controller;
    delete m_model;
}

void TestPanelWindow::waitForStrip()
{
    // An open panel closes when the pointer leaves it, so pass over it on the way out.
    if (m_model->expansion() == NotchExpansionState::Expanded) {
        QVERIFY(movePointer(m_screen.center().x(), 300));
        QTest::qWait(200);
    }
    QVERIFY(movePointer(m_screen.center().x(), 800));
    QTRY_COMPARE_WITH_TIMEOUT(m_model->expansion(), NotchExpansionState::Collapsed, 3000);
    QTRY_COMPARE_WITH_TIMEOUT(m_controller->panel()->geometry(), NotchController::collapsedFrame(m_screen), 3000);
    QTest::qWait(200);
}

void TestPanelWindow::clickBesideTheCapsuleReachesTheWindowBelow()
{
    WindowBelow below;
    below.setGeometry(0, 0, m_screen.width(), 80);
    below.show();
    QVERIFY(QTest::qWaitForWindowExposed(&below));
    m_controller->panel()->raise();
    QTest::qWait(300);
    saveScreen(QRect(0, 0, m_screen.width(), 80), QStringLiteral("panel-window-strip"));

    // Far from the capsule: the strip lets the click through.
    QVERIFY(xdotool({ QStringLiteral("mousemove"), QStringLiteral("200"), QStringLiteral("10"), QStringLiteral("click"),
        QStringLiteral("1") }));
    QTRY_COMPARE(below.presses, 1);
    // The pointer reached the top edge: the panel opens as well.
    QTRY_COMPARE_WITH_TIMEOUT(m_model->expansion(), NotchExpansionState::Expanded, 2000);

    // On the capsule: the panel takes it, nothing reaches the window below.
    waitForStrip();
    QVERIFY(xdotool({ QStringLiteral("mousemove"), QString::number(m_screen.center().x()), QStringLiteral("15"),
        QStringLiteral("click"), QStringLiteral("1") }));
    QTest::qWait(400);
    QCOMPARE(below.presses, 1);
    below.hide();
    waitForStrip();
}

void TestPanelWindow::opensFromTheEdgeAnywhereAndClosesAfterLeaving_data()
{
    QTest::addColumn<int>("x");
    QTest::newRow("left end") << 2;
    QTest::newRow("middle") << 960;
    QTest::newRow("right end") << 1919;
}

void TestPanelWindow::opensFromTheEdgeAnywhereAndClosesAfterLeaving()
{
    QFETCH(int, x);
    waitForStrip();
    QVERIFY(movePointer(x, 0));
    const QRect expanded = NotchController::expandedFrame(m_screen);
    QTRY_COMPARE_WITH_TIMEOUT(m_controller->panel()->geometry(), expanded, 2000);
    QCOMPARE(expanded, QRect(500, 0, 920, 520));
    QTRY_COMPARE(m_model->expansion(), NotchExpansionState::Expanded);
    if (x == 960)
        saveScreen(QRect(400, 0, 1120, 560), QStringLiteral("panel-window-expanded"));

    // Over the panel, then away from it: the strip comes back.
    QVERIFY(movePointer(960, 300));
    QTest::qWait(300);
    QCOMPARE(m_model->expansion(), NotchExpansionState::Expanded);
    QVERIFY(movePointer(960, 900));
    QTRY_COMPARE_WITH_TIMEOUT(m_model->expansion(), NotchExpansionState::Collapsed, 2000);
    QTRY_COMPARE_WITH_TIMEOUT(m_controller->panel()->geometry(), NotchController::collapsedFrame(m_screen), 2000);
}

void TestPanelWindow::contextMenuKeepsThePanelOpen()
{
    waitForStrip();
    QVERIFY(movePointer(960, 0));
    QTRY_COMPARE_WITH_TIMEOUT(m_model->expansion(), NotchExpansionState::Expanded, 2000);
    QVERIFY(movePointer(700, 300));
    QTest::qWait(200);
    QVERIFY(xdotool({ QStringLiteral("click"), QStringLiteral("3") }));
    QTRY_VERIFY(QApplication::activePopupWidget());
    // The menu reaches outside the panel; over it, the panel stays open.
    QVERIFY(movePointer(710, 310));
    QTest::qWait(600);
    QCOMPARE(m_model->expansion(), NotchExpansionState::Expanded);
    QCOMPARE(m_controller->panel()->geometry(), NotchController::expandedFrame(m_screen));
    // Closed with the pointer outside the panel: the panel closes too.
    QVERIFY(movePointer(960, 900));
    QVERIFY(xdotool({ QStringLiteral("key"), QStringLiteral("Escape") }));
    QTRY_VERIFY(!QApplication::activePopupWidget());
    QTRY_COMPARE_WITH_TIMEOUT(m_model->expansion(), NotchExpansionState::Collapsed, 3000);
}

void TestPanelWindow::tooltipIsPartOfThePanel_data()
{
    // The control whose own tooltip shows when the pointer rests on it (its accessible name); empty:
    // a tooltip shown by the test on the control at (700, 300).
    QTest::addColumn<QString>("control");
    // Moved on from the tooltip to outside the panel.
    QTest::addColumn<bool>("awayAfterwards");
    QTest::newRow("inside, the pointer stays") << QString() << false;
    QTest::newRow("inside, then away") << QString() << true;
    // The header's last control: Qt would put its tooltip past the panel's right edge.
    QTest::newRow("at the right edge, the pointer stays") << QStringLiteral("Recolher painel") << false;
}

// The pointer moved from a control onto its tooltip (a window of its own over the panel) has not left
// the panel: the panel never starts closing, also after the tooltip has gone. Moved on from the
// tooltip to outside the panel, it closes. The open panel's tooltips lie inside it, also those of
// controls at its edge.
void TestPanelWindow::tooltipIsPartOfThePanel()
{
    QFETCH(QString, control);
    QFETCH(bool, awayAfterwards);
    auto shownTooltip = [] {
        const QWidgetList windows = QApplication::topLevelWidgets();
        for (QWidget* window : windows) {
            if (window->windowType() == Qt::ToolTip && window->isVisible())
                return window;
        }
        return static_cast<QWidget*>(nullptr);
    };

    waitForStrip();
    QVERIFY(movePointer(960, 0));
    QTRY_COMPARE_WITH_TIMEOUT(m_model->expansion(), NotchExpansionState::Expanded, 2000);
    NotchPanel* panel = m_controller->panel();
    QTRY_COMPARE(panel->geometry(), NotchController::expandedFrame(m_screen));
    if (control.isEmpty()) {
        const QPoint at(700, 300);
        QVERIFY(movePointer(at.x(), at.y()));
        QTRY_VERIFY(panel->frameGeometry().contains(QCursor::pos()));
        QWidget* under = panel->childAt(panel->mapFromGlobal(at));
        QVERIFY(under);
        QToolTip::showText(at, QStringLiteral("Ajustes"), under);
    } else {
        // Rested on, as a person does: Qt shows the control's own tooltip.
        QAbstractButton* button = nullptr;
        for (QAbstractButton* candidate : panel->findChildren<QAbstractButton*>()) {
            if (candidate->accessibleName() == control && candidate->isVisible())
                button = candidate;
        }
        QVERIFY2(button, qPrintable(control));
        const QPoint at = button->mapToGlobal(button->rect().center());
        QVERIFY(movePointer(at.x(), at.y()));
    }
    QTRY_VERIFY_WITH_TIMEOUT(shownTooltip(), 10000);
    QVERIFY(QTest::qWaitForWindowExposed(shownTooltip()));
    const QRect tip = shownTooltip()->frameGeometry();
    if (!control.isEmpty()) {
        QCOMPARE(shownTooltip()->property("text").toString(), control);
        saveScreen(panel->frameGeometry().adjusted(-40, 0, 200, 40), QStringLiteral("panel-window-edge-tooltip"));
    }
    QVERIFY2(panel->frameGeometry().contains(tip),
        qPrintable(QStringLiteral("tooltip %1,%2 %3x%4").arg(tip.x()).arg(tip.y()).arg(tip.width()).arg(tip.height())));

    QSignalSpy expansion(m_model, &NotchViewModel::expansionChanged);
    // Near its right end, where a tooltip past the edge would be outside the panel.
    const QPoint onTheTooltip(tip.right() - 4, tip.center().y());
    QVERIFY(movePointer(onTheTooltip.x(), onTheTooltip.y()));
    if (!awayAfterwards) {
        // Qt hides the tooltip a little after the pointer reached it; the pointer is then over
        // the panel again. Several collapse delays later nothing has closed.
        QTRY_VERIFY_WITH_TIMEOUT(!shownTooltip(), 10000);
        QTest::qWait(1000);
        QCOMPARE(expansion.count(), 0);
        QCOMPARE(panel->geometry(), NotchController::expandedFrame(m_screen));
    } else {
        QVERIFY(movePointer(960, 900));
        QTRY_COMPARE_WITH_TIMEOUT(m_model->expansion(), NotchExpansionState::Collapsed, 3000);
        QTRY_COMPARE_WITH_TIMEOUT(panel->geometry(), NotchController::collapsedFrame(m_screen), 3000);
    }
}

void TestPanelWindow::alertPillAndBanner()
{
    waitForStrip();
    m_model->showTransientAlert(QStringLiteral("Movimento"), QStringLiteral("Garagem"), QStringLiteral("garagem"), 30);
    QTest::qWait(300);
    saveScreen(QRect(660, 0, 600, 40), QStringLiteral("panel-window-alert-pill"));
    // The strip shows the pill and nothing else: no piece of it anywhere along the top edge.
    const auto straysBesideThePill = [this](const QString& name) {
        const QImage strip = QGuiApplication::primaryScreen()->grabWindow(0, 0, 0, m_screen.width(), 40).toImage();
        strip.save(QDir::currentPath() + QLatin1Char('/') + name + QStringLiteral(".png"));
        const QRect pill
            = CollapsedNotchView::contentRect(m_model->transientAlert(), m_screen.width()).adjusted(-8, 0, 8, 8);
        const QRgb backdrop = strip.pixel(2, 38);
        int strays = 0;
        for (int y = 0; y < strip.height(); ++y) {
            for (int x = 0; x < strip.width(); ++x)
                strays += !pill.contains(x, y) && strip.pixel(x, y) != backdrop ? 1 : 0;
        }
        return strays;
    };
    QCOMPARE(straysBesideThePill(QStringLiteral("panel-window-alert-strip")), 0);

    QVERIFY(movePointer(960, 1));
    QTRY_COMPARE_WITH_TIMEOUT(m_model->expansion(), NotchExpansionState::Expanded, 2000);
    QTest::qWait(400);
    saveScreen(QRect(500, 0, 920, 520), QStringLiteral("panel-window-alert-banner"));

    // Closed again while the alert lasts: the strip shows the pill alone, nothing of the panel.
    waitForStrip();
    QVERIFY(m_model->transientAlert());
    QTest::qWait(300);
    QCOMPARE(straysBesideThePill(QStringLiteral("panel-window-alert-strip-after-panel")), 0);
}

// The window grows into the open panel with the panel already on it: held right after the opening
// turn (as the web engine starting or a busy machine holds the UI thread), before this process has
// handled any event or painted anything at the new size, the screen shows the panel as it is
// painted, not a large window over black.
void TestPanelWindow::growsDrawnWhileTheUiThreadIsHeld()
{
    waitForStrip();
    m_controller->panel()->hide();
    // A panel of its own, opened in virtual time: the opening turn runs inside this test, which
    // then handles no event until it has seen the screen. Nothing but the test opens it.
    auto scheduler = std::make_shared<VirtualScheduler>();
    NotchEnvironment environment = NotchEnvironment::system();
    environment.scheduler = scheduler;
    environment.hasPointer = false;
    NotchViewModel model({ std::make_shared<PaintedModule>() }, nullptr, scheduler);
    NotchController controller(&model, nullptr, environment);
    NotchPanel* panel = controller.panel();
    panel->show();
    QVERIFY(QTest::qWaitForWindowExposed(panel));
    const QRect strip = NotchController::collapsedFrame(m_screen);
    const QRect expanded = NotchController::expandedFrame(m_screen);
    QTRY_VERIFY(serverShowsWindowAt(panel->internalWinId(), strip));

    // The window manager kept from acting until the opening turn is over (the server serves this
    // connection alone meanwhile), as a busy one is.
    Display* display = xDisplay();
    QVERIFY(display);
    XGrabServer(display);
    XSync(display, False);
    controller.cancelPendingCollapse();
    controller.expand();
    scheduler->advance(0);
    QCOMPARE(model.expansion(), NotchExpansionState::Expanded);
    QCOMPARE(panel->geometry(), expanded);
    // Not yet grown on the server: a live player's first web view waits before it remakes the
    // window, whose cover would copy the strip.
    const bool placedBeforeTheWindowManager = RemadeWindowCover::isWindowPlaced(panel);
    XUngrabServer(display);
    XSync(display, False);
    QVERIFY(!placedBeforeTheWindowManager);

    // Held: the window manager grows the window meanwhile.
    QElapsedTimer held;
    held.start();
    while (!serverShowsWindowAt(panel->internalWinId(), expanded)) {
        QVERIFY2(held.elapsed() < 20000, "the window manager never grew the window");
        QThread::msleep(5);
    }
    const QImage shown = QGuiApplication::primaryScreen()
                             ->grabWindow(0, expanded.x(), expanded.y(), expanded.width(), expanded.height())
                             .toImage();
    QVERIFY(RemadeWindowCover::isWindowPlaced(panel));
    const QImage painted = panel->grab().toImage();
    const QString heldShot = QDir::currentPath() + QStringLiteral("/panel-window-grown-held.png");
    shown.save(heldShot);
    qInfo("screenshot: %s", qPrintable(heldShot));
    const double likePanel = shareLikePanel(shown, painted);
    // The module's content, not only the panel's background.
    const QWidget* module = panel->rootView()->expandedView()->moduleView(QStringLiteral("live-grid"));
    QVERIFY(module);
    const QPoint inModule = module->mapTo(panel, QPoint(30, 30));
    QCOMPARE(painted.pixelColor(inModule).rgb(), PaintedModule::Fill.rgb());
    const QRgb shownInModule = shown.pixel(inModule);
    QVERIFY2(likePanel > 0.99, qPrintable(QString::number(likePanel)));
    QCOMPARE(QColor(shownInModule).rgb(), PaintedModule::Fill.rgb());

    // Let go: once painted, the screen shows the same.
    QTRY_VERIFY_WITH_TIMEOUT(shareLikePanel(QGuiApplication::primaryScreen()
                                                ->grabWindow(0, expanded.x(), expanded.y(), expanded.width(),
                                                    expanded.height())
                                                .toImage(),
                                 panel->grab().toImage())
            > 0.99,
        5000);
    saveScreen(expanded, QStringLiteral("panel-window-grown-settled"));

    controller.scheduleCollapse();
    scheduler->advance(1000);
    QCOMPARE(panel->geometry(), strip);
    QTRY_VERIFY(serverShowsWindowAt(panel->internalWinId(), strip));
    panel->hide();
    m_controller->panel()->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_controller->panel()));
}

QTEST_MAIN(TestPanelWindow)
#include "tst_panelwindow.moc"
