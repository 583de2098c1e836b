#include <QGuiApplication>
#include <QPropertyAnimation>
#include <QResizeEvent>
#include <QSignalSpy>
#include <QTest>

#include "Common/EventBus.h"
#include "Core/CameraActions.h"
#include "Core/NotchController.h"
#include "Core/NotchPanel.h"
#include "Core/NotchViewModel.h"
#include "Core/VirtualScheduler.h"
#include "Modules/NotchModule.h"
#include "UI/ExpandedNotchView.h"
#include "UI/NotchHeaderView.h"
#include "UI/NotchRootView.h"
#include "UI/NotchTransientBanner.h"

namespace {

// A desktop the test moves by hand: one main screen and the pointer.
struct FakeDesktop
{
    std::optional<QRect> screen = QRect(0, 0, 1920, 1080);
    QPoint pointer { 960, 700 };
    std::shared_ptr<VirtualScheduler> scheduler = std::make_shared<VirtualScheduler>();

    NotchEnvironment environment()
    {
        return { [this] { return screen; }, [this] { return pointer; }, scheduler };
    }
};

const QRect Strip(0, 0, 1920, 36);
const QRect Panel(500, 0, 920, 520);

// A module whose view is a plain widget.
class PlainModule final : public NotchModule
{
public:
    QString id() const override { return QStringLiteral("live-grid"); }
    QString title() const override { return id(); }
    QWidget* makeView(QWidget* parent) const override { return new QWidget(parent); }
};

// What the panel holds at the moment its window takes the open panel's size.
struct AtGrowth
{
    bool seen = false;
    NotchExpansionState expansion = NotchExpansionState::Collapsed;
    QSize expandedView;
    QRect header;
    QRect module;
};

class GrowthWatch final : public QObject
{
public:
    GrowthWatch(NotchPanel* panel, NotchViewModel* model)
        : m_panel(panel)
        , m_model(model)
    {
        panel->installEventFilter(this);
    }
    AtGrowth atGrowth;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == m_panel && event->type() == QEvent::Resize && !atGrowth.seen
            && static_cast<QResizeEvent*>(event)->size() == Panel.size()) {
            atGrowth.seen = true;
            atGrowth.expansion = m_model->expansion();
            if (ExpandedNotchView* view = m_panel->rootView()->expandedView()) {
                atGrowth.expandedView = view->size();
                atGrowth.header = view->header()->geometry();
                if (QWidget* module = view->moduleView(QStringLiteral("live-grid")))
                    atGrowth.module = module->geometry();
            }
        }
        return QObject::eventFilter(watched, event);
    }

private:
    NotchPanel* m_panel;
    NotchViewModel* m_model;
};

}

// The panel's open/close state machine in virtual time: the 0.12 s poll, the 0.18 s collapse and
// the 0.32 s shrink, the pointer and the screen played by the test.
class TestNotchController final : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void topBand_data();
    void topBand();
    void frames_data();
    void frames();

    void arrivalAnywhereOpensOnce();
    void theWindowGrowsWithThePanelBuilt();
    void restingAtTheEdgeAfterACloseDoesNotReopen();
    void leavingAndComingBackWithinTheDelayChangesNothing();
    void comingBackWhileClosingReopensWithoutShrinking();
    void chevronThenLeavingStillShrinks();
    void scheduleCollapseWhileCollapsedDoesNothing();
    void screenChangesReplaceThePanel();
    void noScreenStillSwitchesTheViews();
    void modulesFollowThePreference();
    void toggleGrid();
    void platformWithoutPointerNeverHovers();
    void heldCollapsedWhileTheFirstRunWindowShows();
    void closesForAWindowWithThePointerOnIt();

private:
    QRect frame() const { return m_controller->panel()->geometry(); }
    NotchExpansionState state() const { return m_model->expansion(); }
    void poll(int times = 1) { m_desktop.scheduler->advance(120 * times); }

    FakeDesktop m_desktop;
    EventBus m_bus;
    NotchViewModel* m_model = nullptr;
    NotchController* m_controller = nullptr;
};

void TestNotchController::init()
{
    m_desktop = FakeDesktop();
    m_model = new NotchViewModel({}, &m_bus, m_desktop.scheduler, nullptr, this);
    m_controller = new NotchController(m_model, &m_bus, m_desktop.environment(), this);
    m_controller->setModuleFactory([] { return NotchModuleList(); });
}

void TestNotchController::cleanup()
{
    delete m_controller;
    delete m_model;
}

void TestNotchController::topBand_data()
{
    QTest::addColumn<QRect>("screen");
    QTest::addColumn<QPoint>("pointer");
    QTest::addColumn<bool>("inside");

    const QRect main(0, 0, 1920, 1080);
    QTest::newRow("top edge, middle") << main << QPoint(960, 0) << true;
    QTest::newRow("top-left corner") << main << QPoint(0, 0) << true;
    QTest::newRow("right edge, inclusive") << main << QPoint(1920, 0) << true;
    QTest::newRow("past the right edge") << main << QPoint(1921, 0) << false;
    QTest::newRow("left of the screen") << main << QPoint(-1, 0) << false;
    QTest::newRow("36 below the top, inclusive") << main << QPoint(10, 36) << true;
    QTest::newRow("37 below the top") << main << QPoint(10, 37) << false;
    QTest::newRow("4 above (a screen above), inclusive") << main << QPoint(960, -4) << true;
    QTest::newRow("5 above") << main << QPoint(960, -5) << false;

    // A main screen right of another one, and one below another one.
    const QRect right(1920, 0, 2560, 1440);
    QTest::newRow("screen at x=1920, its left edge") << right << QPoint(1920, 5) << true;
    QTest::newRow("screen at x=1920, the other screen's top") << right << QPoint(1919, 5) << false;
    QTest::newRow("screen at x=1920, its right edge") << right << QPoint(4480, 0) << true;
    const QRect below(0, 1080, 1920, 1080);
    QTest::newRow("screen below another, its top") << below << QPoint(500, 1080) << true;
    QTest::newRow("screen below another, bottom of the upper one") << below << QPoint(500, 1076) << true;
    QTest::newRow("screen below another, higher up") << below << QPoint(500, 1075) << false;
    QTest::newRow("screen below another, 36 into it") << below << QPoint(500, 1116) << true;
}

void TestNotchController::topBand()
{
    QFETCH(QRect, screen);
    QFETCH(QPoint, pointer);
    QFETCH(bool, inside);
    QCOMPARE(NotchController::isInTopBand(pointer, screen), inside);
}

void TestNotchController::frames_data()
{
    QTest::addColumn<QRect>("screen");
    QTest::addColumn<QRect>("strip");
    QTest::addColumn<QRect>("panel");
    QTest::newRow("1920 x 1080") << QRect(0, 0, 1920, 1080) << QRect(0, 0, 1920, 36) << QRect(500, 0, 920, 520);
    QTest::newRow("right of another") << QRect(1920, 0, 2560, 1440) << QRect(1920, 0, 2560, 36)
                                      << QRect(1920 + 820, 0, 920, 520);
    QTest::newRow("below another") << QRect(0, 1080, 1366, 768) << QRect(0, 1080, 1366, 36)
                                   << QRect(223, 1080, 920, 520);
}

void TestNotchController::frames()
{
    QFETCH(QRect, screen);
    QFETCH(QRect, strip);
    QFETCH(QRect, panel);
    QCOMPARE(NotchController::collapsedFrame(screen), strip);
    QCOMPARE(NotchController::expandedFrame(screen), panel);
}

void TestNotchController::arrivalAnywhereOpensOnce()
{
    QCOMPARE(frame(), Strip);
    QSignalSpy switched(m_model, &NotchViewModel::expansionChanged);
    poll(3);
    QCOMPARE(switched.count(), 0);

    // Far from the middle, at the very right.
    m_desktop.pointer = QPoint(1915, 0);
    poll();
    QCOMPARE(frame(), Panel);
    QCOMPARE(state(), NotchExpansionState::Expanded);
    QVERIFY(!m_controller->isTransitioning());
    poll(10);
    QCOMPARE(switched.count(), 1);
    QCOMPARE(frame(), Panel);
}

// The window takes the open panel's size only once the open panel is built and laid out at that
// size: a window that grew first would show nothing but black while the UI thread is held before the
// views are built and drawn. The alert banner, laid out while the window is still the strip, spans
// the panel, not the strip.
void TestNotchController::theWindowGrowsWithThePanelBuilt()
{
    m_model->setModules({ std::make_shared<PlainModule>() });
    m_model->showTransientAlert(QStringLiteral("Movimento"), QStringLiteral("Garagem"), QStringLiteral("garagem"));
    m_controller->panel()->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_controller->panel()));
    QCOMPARE(frame(), Strip);
    GrowthWatch watch(m_controller->panel(), m_model);

    m_controller->expand();
    // Opening: nothing changes before the next turn.
    QVERIFY(m_controller->isTransitioning());
    QCOMPARE(state(), NotchExpansionState::Collapsed);
    QCOMPARE(frame(), Strip);
    QVERIFY(!watch.atGrowth.seen);

    m_desktop.scheduler->advance(0);
    QCOMPARE(frame(), Panel);
    QCOMPARE(state(), NotchExpansionState::Expanded);
    QVERIFY(!m_controller->isTransitioning());
    QVERIFY(watch.atGrowth.seen);
    QCOMPARE(watch.atGrowth.expansion, NotchExpansionState::Expanded);
    QCOMPARE(watch.atGrowth.expandedView, Panel.size());
    QCOMPARE(watch.atGrowth.header.width(), Panel.width());
    // The module in its row below the header: 16 in from each side, 8 below the header, 16 above
    // the bottom.
    QCOMPARE(watch.atGrowth.module,
        QRect(16, 8, Panel.width() - 32, Panel.height() - watch.atGrowth.header.height() - 8 - 16));
    NotchTransientBanner* banner = m_controller->panel()->rootView()->banner();
    QVERIFY(banner);
    // Where its slide ends.
    QTRY_VERIFY(banner->findChildren<QPropertyAnimation*>().isEmpty());
    const int width = Panel.width() - 32;
    QCOMPARE(banner->geometry(), QRect(16, 44, width, banner->heightForWidth(width)));
    m_controller->panel()->hide();
}

void TestNotchController::platformWithoutPointerNeverHovers()
{
    // Under "offscreen" Qt reads the pointer as (0,0), inside the band: that is no pointer at all.
    const NotchEnvironment system = NotchEnvironment::system();
    QCOMPARE(QGuiApplication::platformName(), QStringLiteral("offscreen"));
    QVERIFY(!system.hasPointer);
    const auto screen = system.mainScreenFrame();
    QVERIFY(screen.has_value());
    QVERIFY(!NotchController::isInTopBand(system.pointerPosition(), *screen));

    // A controller on such a platform neither polls nor acts on hover; asking still opens it.
    delete m_controller;
    NotchEnvironment pointerless = m_desktop.environment();
    pointerless.hasPointer = false;
    m_desktop.pointer = QPoint(0, 0);
    m_controller = new NotchController(m_model, &m_bus, pointerless, this);
    m_controller->setModuleFactory([] { return NotchModuleList(); });
    poll(10);
    QCOMPARE(state(), NotchExpansionState::Collapsed);
    m_controller->hoverChanged(true);
    QCOMPARE(state(), NotchExpansionState::Collapsed);
    m_controller->cancelPendingCollapse();
    m_controller->expand();
    poll();
    QCOMPARE(state(), NotchExpansionState::Expanded);
}

void TestNotchController::restingAtTheEdgeAfterACloseDoesNotReopen()
{
    // Polls fall at 120, 240, 360, 480, 600 ms.
    m_controller->expand();
    // The views switch on the next turn, and the window grows right after them.
    QCOMPARE(frame(), Strip);
    QVERIFY(m_controller->isTransitioning());
    QCOMPARE(state(), NotchExpansionState::Collapsed);
    m_desktop.scheduler->advance(0);
    QCOMPARE(state(), NotchExpansionState::Expanded);
    QCOMPARE(frame(), Panel);
    QVERIFY(!m_controller->isTransitioning());

    // Closed (the collapse button, say): the views switch at 180 ms, the window shrinks at 500 ms.
    m_controller->scheduleCollapse();
    m_desktop.scheduler->advance(180);
    QCOMPARE(state(), NotchExpansionState::Collapsed);
    QCOMPARE(frame(), Panel);
    // The pointer reaches the edge after the last poll before the shrink.
    m_desktop.scheduler->advance(310);
    m_desktop.pointer = QPoint(960, 0);
    m_desktop.scheduler->advance(10);
    QCOMPARE(frame(), Strip);
    QVERIFY(!m_controller->isTransitioning());
    QVERIFY(m_controller->pointerInTopStrip());
    // Resting there does not reopen.
    poll(10);
    QCOMPARE(state(), NotchExpansionState::Collapsed);
    QCOMPARE(frame(), Strip);

    // Leaving the band and coming back opens it.
    m_desktop.pointer = QPoint(960, 400);
    poll();
    m_desktop.pointer = QPoint(960, 2);
    poll();
    QCOMPARE(state(), NotchExpansionState::Expanded);
}

void TestNotchController::leavingAndComingBackWithinTheDelayChangesNothing()
{
    m_controller->expand();
    m_desktop.scheduler->advance(0);
    QSignalSpy switched(m_model, &NotchViewModel::expansionChanged);

    m_controller->hoverChanged(false);
    m_desktop.scheduler->advance(170);
    m_controller->hoverChanged(true);
    m_desktop.scheduler->advance(2000);
    QCOMPARE(switched.count(), 0);
    QCOMPARE(state(), NotchExpansionState::Expanded);
    QCOMPARE(frame(), Panel);
}

void TestNotchController::comingBackWhileClosingReopensWithoutShrinking()
{
    m_controller->expand();
    m_desktop.scheduler->advance(0);
    QList<QRect> frames;
    m_controller->hoverChanged(false);
    m_desktop.scheduler->advance(180);
    QCOMPARE(state(), NotchExpansionState::Collapsed);
    QVERIFY(m_controller->isTransitioning());

    // Back over the still-large window 0.1 s later.
    m_desktop.scheduler->advance(100);
    m_controller->hoverChanged(true);
    QCOMPARE(frame(), Panel);
    m_desktop.scheduler->advance(0);
    QCOMPARE(state(), NotchExpansionState::Expanded);
    m_desktop.scheduler->advance(1000);
    QCOMPARE(frame(), Panel);
    QCOMPARE(state(), NotchExpansionState::Expanded);

    // The poll reopens too while closing, even with the pointer resting in the band.
    m_desktop.pointer = QPoint(100, 3);
    poll();
    m_controller->scheduleCollapse();
    m_desktop.scheduler->advance(180);
    QCOMPARE(state(), NotchExpansionState::Collapsed);
    poll();
    m_desktop.scheduler->advance(0);
    QCOMPARE(state(), NotchExpansionState::Expanded);
    m_desktop.scheduler->advance(1000);
    QCOMPARE(frame(), Panel);
}

void TestNotchController::chevronThenLeavingStillShrinks()
{
    m_controller->expand();
    m_desktop.scheduler->advance(0);
    // The chevron, then the pointer leaves the window right after the views switched.
    m_controller->scheduleCollapse();
    m_desktop.scheduler->advance(180);
    QCOMPARE(state(), NotchExpansionState::Collapsed);
    m_desktop.scheduler->advance(50);
    m_controller->hoverChanged(false);
    m_desktop.scheduler->advance(1000);
    // No invisible 920 x 520 window left behind.
    QCOMPARE(frame(), Strip);
    QVERIFY(!m_controller->isTransitioning());
    QVERIFY(!m_controller->panel()->isExpandedShape());
}

void TestNotchController::scheduleCollapseWhileCollapsedDoesNothing()
{
    QSignalSpy switched(m_model, &NotchViewModel::expansionChanged);
    m_controller->scheduleCollapse();
    m_desktop.scheduler->advance(1000);
    QCOMPARE(switched.count(), 0);
    QCOMPARE(frame(), Strip);
    QCOMPARE(m_desktop.scheduler->pendingCount(), 1); // the poll alone
}

void TestNotchController::screenChangesReplaceThePanel()
{
    m_desktop.screen = QRect(0, 0, 1280, 800);
    m_controller->screenParametersChanged();
    QCOMPARE(frame(), QRect(0, 0, 1280, 36));

    m_controller->expand();
    m_desktop.scheduler->advance(0);
    m_desktop.screen = QRect(100, 50, 2560, 1440);
    m_controller->screenParametersChanged();
    QCOMPARE(frame(), QRect(100 + 820, 50, 920, 520));
    QCOMPARE(state(), NotchExpansionState::Expanded);
}

void TestNotchController::noScreenStillSwitchesTheViews()
{
    m_desktop.screen.reset();
    m_desktop.pointer = QPoint(0, 0);
    poll(3);
    QCOMPARE(state(), NotchExpansionState::Collapsed);
    const QRect before = frame();
    m_controller->expand();
    m_desktop.scheduler->advance(0);
    QCOMPARE(state(), NotchExpansionState::Expanded);
    QCOMPARE(frame(), before);
}

void TestNotchController::modulesFollowThePreference()
{
    int built = 0;
    m_controller->setModuleFactory([&] {
        ++built;
        return NotchModuleList();
    });
    QSignalSpy changed(m_model, &NotchViewModel::modulesChanged);
    m_bus.post(EventNames::NotchModulesDidChange);
    QCOMPARE(built, 1);
    QCOMPARE(changed.count(), 1);
}

void TestNotchController::toggleGrid()
{
    CameraActions actions(CameraActions::Dependencies { &m_bus, nullptr, nullptr, {}, {}, {}, {} });
    actions.setNotchController(m_controller);

    actions.toggleGrid();
    m_desktop.scheduler->advance(0);
    QCOMPARE(state(), NotchExpansionState::Expanded);

    // Expanded: starts the collapse; again while pending: restarts it.
    actions.toggleGrid();
    m_desktop.scheduler->advance(100);
    actions.toggleGrid();
    m_desktop.scheduler->advance(100);
    QCOMPARE(state(), NotchExpansionState::Expanded);
    m_desktop.scheduler->advance(80);
    QCOMPARE(state(), NotchExpansionState::Collapsed);

    // Collapsed (while closing): cancels the shrink and opens again.
    actions.toggleGrid();
    m_desktop.scheduler->advance(0);
    QCOMPARE(state(), NotchExpansionState::Expanded);
    m_desktop.scheduler->advance(1000);
    QCOMPARE(frame(), Panel);
}

// While the first-run window is shown the panel closes and the top edge does not open it; an
// explicit request still does, and letting go brings the hover back.
void TestNotchController::heldCollapsedWhileTheFirstRunWindowShows()
{
    m_desktop.pointer = QPoint(40, 0);
    poll();
    QCOMPARE(state(), NotchExpansionState::Expanded);

    m_desktop.pointer = QPoint(960, 700);
    m_controller->setHeldCollapsed(true);
    poll(5);
    QCOMPARE(state(), NotchExpansionState::Collapsed);
    QCOMPARE(frame(), Strip);

    m_desktop.pointer = QPoint(40, 0);
    poll(5);
    m_controller->hoverChanged(true);
    poll(5);
    QCOMPARE(state(), NotchExpansionState::Collapsed);
    QCOMPARE(frame(), Strip);

    m_controller->expand();
    poll();
    QCOMPARE(state(), NotchExpansionState::Expanded);
    m_controller->scheduleCollapse();
    poll(5);
    QCOMPARE(state(), NotchExpansionState::Collapsed);

    // Released with the pointer resting at the edge: it has to leave and come back.
    m_controller->setHeldCollapsed(false);
    poll(3);
    QCOMPARE(state(), NotchExpansionState::Collapsed);
    m_desktop.pointer = QPoint(960, 700);
    poll();
    m_desktop.pointer = QPoint(40, 0);
    poll();
    QCOMPARE(state(), NotchExpansionState::Expanded);
}

// The gear opens the settings window: the panel closes although the pointer rests on the gear, in
// the top band, where during a closing it would otherwise open the panel again; an enter then does
// not keep it open either. Leaving the band and coming back opens it as usual, and an explicit
// request opens it at any time.
void TestNotchController::closesForAWindowWithThePointerOnIt()
{
    m_desktop.pointer = QPoint(1352, 28);
    poll();
    m_desktop.scheduler->advance(0);
    QCOMPARE(state(), NotchExpansionState::Expanded);

    m_controller->collapseForWindow();
    m_desktop.scheduler->advance(180);
    QCOMPARE(state(), NotchExpansionState::Collapsed);
    QVERIFY(m_controller->isTransitioning());
    poll();
    m_controller->hoverChanged(true);
    m_desktop.scheduler->advance(1000);
    QCOMPARE(state(), NotchExpansionState::Collapsed);
    QCOMPARE(frame(), Strip);
    poll(10);
    QCOMPARE(state(), NotchExpansionState::Collapsed);

    m_desktop.pointer = QPoint(960, 500);
    poll();
    m_desktop.pointer = QPoint(1352, 0);
    poll();
    m_desktop.scheduler->advance(0);
    QCOMPARE(state(), NotchExpansionState::Expanded);

    // Again, and before the pointer moves a link opens the panel: the usual rules are back.
    m_controller->collapseForWindow();
    m_desktop.scheduler->advance(1000);
    QCOMPARE(frame(), Strip);
    m_controller->cancelPendingCollapse();
    m_controller->expand();
    m_desktop.scheduler->advance(0);
    QCOMPARE(state(), NotchExpansionState::Expanded);
    m_controller->hoverChanged(false);
    m_desktop.scheduler->advance(180);
    QCOMPARE(state(), NotchExpansionState::Collapsed);
    m_controller->hoverChanged(true);
    m_desktop.scheduler->advance(0);
    QCOMPARE(state(), NotchExpansionState::Expanded);
}

QTEST_MAIN(TestNotchController)
#include "tst_notchcontroller.moc"
