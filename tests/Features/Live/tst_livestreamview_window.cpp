#include <functional>
#include <optional>

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QLayout>
#include <QPalette>
#include <QScreen>
#include <QPointer>
#include <QWindow>
#include <QSocketNotifier>
#include <QTest>
#include <QVBoxLayout>

#include <xcb/xcb.h>

#include "Features/Live/LiveStreamView.h"
#include "Features/Live/RemadeWindowCover.h"
#include "Runtime/FakePowerPolicy.h"

namespace {

// The window manager of this display, in the test's hands: windows are mapped and configured only
// through it (it holds the root's substructure redirect), and while it is held it leaves their
// configure requests waiting, as a busy window manager leaves a resize it has not got to.
class HeldWindowManager final : public QObject
{
public:
    HeldWindowManager()
    {
        m_connection = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(m_connection))
            return;
        m_root = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data->root;
        const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT;
        xcb_generic_error_t* refused = xcb_request_check(
            m_connection, xcb_change_window_attributes_checked(m_connection, m_root, XCB_CW_EVENT_MASK, &mask));
        m_active = !refused;
        free(refused);
        m_notifier = new QSocketNotifier(xcb_get_file_descriptor(m_connection), QSocketNotifier::Read, this);
        connect(m_notifier, &QSocketNotifier::activated, this, &HeldWindowManager::handleEvents);
        handleEvents();
    }

    ~HeldWindowManager() override
    {
        delete m_notifier;
        xcb_disconnect(m_connection);
    }

    bool isActive() const { return m_active; }

    // From now on, windows are neither shown nor resized until release().
    void hold() { m_held = true; }

    // Carries out what waited, and lets the server have done it before anyone asks it again.
    void release()
    {
        m_held = false;
        handleEvents();
        for (const xcb_configure_request_event_t& request : std::exchange(m_waitingConfigures, {}))
            configure(request);
        for (const xcb_window_t window : std::exchange(m_waitingMaps, {}))
            xcb_map_window(m_connection, window);
        free(xcb_get_input_focus_reply(m_connection, xcb_get_input_focus(m_connection), nullptr));
    }

private:
    void handleEvents()
    {
        while (xcb_generic_event_t* event = xcb_poll_for_event(m_connection)) {
            switch (event->response_type & ~0x80) {
            case XCB_MAP_REQUEST: {
                const xcb_window_t window = reinterpret_cast<xcb_map_request_event_t*>(event)->window;
                if (m_held)
                    m_waitingMaps.append(window);
                else
                    xcb_map_window(m_connection, window);
                break;
            }
            case XCB_CONFIGURE_REQUEST: {
                const auto* request = reinterpret_cast<xcb_configure_request_event_t*>(event);
                if (m_held)
                    m_waitingConfigures.append(*request);
                else
                    configure(*request);
                break;
            }
            default:
                break;
            }
            free(event);
        }
        xcb_flush(m_connection);
    }

    void configure(const xcb_configure_request_event_t& request)
    {
        // The values go in the order of their mask bits.
        uint32_t values[7];
        int count = 0;
        const uint16_t mask = request.value_mask;
        if (mask & XCB_CONFIG_WINDOW_X)
            values[count++] = uint32_t(request.x);
        if (mask & XCB_CONFIG_WINDOW_Y)
            values[count++] = uint32_t(request.y);
        if (mask & XCB_CONFIG_WINDOW_WIDTH)
            values[count++] = request.width;
        if (mask & XCB_CONFIG_WINDOW_HEIGHT)
            values[count++] = request.height;
        if (mask & XCB_CONFIG_WINDOW_BORDER_WIDTH)
            values[count++] = request.border_width;
        if (mask & XCB_CONFIG_WINDOW_SIBLING)
            values[count++] = request.sibling;
        if (mask & XCB_CONFIG_WINDOW_STACK_MODE)
            values[count++] = request.stack_mode;
        xcb_configure_window(m_connection, request.window, mask, values);
        xcb_flush(m_connection);
    }

    xcb_connection_t* m_connection = nullptr;
    xcb_window_t m_root = 0;
    QSocketNotifier* m_notifier = nullptr;
    bool m_active = false;
    bool m_held = false;
    QList<xcb_configure_request_event_t> m_waitingConfigures;
    QList<xcb_window_t> m_waitingMaps;
};

// Records, at the moment the view makes its window an OpenGL one (the hidden OpenGL child comes),
// whether the X server had the window at the size Qt gave it: what the cover copies then. The view
// is hidden in the next turn, long before the new window is drawn and its web view would be made:
// no web engine in this test.
class SwitchWatch final : public QObject
{
public:
    SwitchWatch(QWidget* window, QWidget* view)
        : m_window(window)
        , m_view(view)
    {
        window->installEventFilter(this);
    }

    int switches = 0;
    bool placedAtSwitch = false;
    bool drawnAtSwitch = false;
    // What the screen showed where the window is, at the switch: the cover, made just before.
    QImage screenAtSwitch;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == m_window && event->type() == QEvent::ChildAdded
            && qobject_cast<QWidget*>(static_cast<QChildEvent*>(event)->child())) {
            ++switches;
            placedAtSwitch = RemadeWindowCover::isWindowPlaced(m_window);
            drawnAtSwitch = m_window->windowHandle() && m_window->windowHandle()->isExposed();
            const QRect area = m_window->geometry();
            screenAtSwitch = QGuiApplication::primaryScreen()
                                 ->grabWindow(0, area.x(), area.y(), area.width(), area.height())
                                 .toImage();
            QMetaObject::invokeMethod(m_view, &QWidget::hide, Qt::QueuedConnection);
        }
        return QObject::eventFilter(watched, event);
    }

private:
    QWidget* m_window;
    QWidget* m_view;
};

}

// A live view in a real window on a virtual X server whose window manager the test holds. The first
// web view of a window remakes it as an OpenGL one, once the window has been drawn and the X server
// has it at the size Qt gave it (each waited for, 1 s at most), whenever the view is shown: a wait
// cut short by a close does not count for the next opening, also when it is opened again within the
// same turn of the event loop, before any step of the switch has run to end the old wait.
class TestLiveStreamViewWindow final : public QObject
{
    Q_OBJECT

private slots:
    void placementWaitStartsOverWhenShownAgain_data() { closedRows(); }
    void placementWaitStartsOverWhenShownAgain();
    void drawingWaitStartsOverWhenShownAgain_data() { closedRows(); }
    void drawingWaitStartsOverWhenShownAgain();
    void coverHoldsTheGrownWindowDrawn();

private:
    struct Panel
    {
        Panel()
        {
            options.powerPolicy = &power.policy;
            options.watchHls = false;
            // Neither bound of WebRTC's start matters here: the view never gets to its page.
            options.engineStartLimitMs = 600000;
            window.setWindowFlag(Qt::FramelessWindowHint);
            window.setAutoFillBackground(true);
            QPalette palette = window.palette();
            palette.setColor(QPalette::Window, QColor(0x33, 0x66, 0x99));
            window.setPalette(palette);
            window.resize(320, 120);
            auto* layout = new QVBoxLayout(&window);
            layout->setContentsMargins(0, 0, 0, 0);
            view = new LiveStreamView(QStringLiteral("porch"), true, false, options);
            layout->addWidget(view);
            watch.emplace(&window, view);
        }

        HeldWindowManager manager;
        FakePowerPolicy power;
        LiveStreamView::Options options;
        QWidget window;
        LiveStreamView* view = nullptr;
        std::optional<SwitchWatch> watch;
    };

    // Reopened (`reopen`) while the window manager holds back, the view waits again and remakes the
    // window only once the manager has acted: `actedOn` says what the window had then.
    static void waitsAgainUntilTheManagerActs(
        Panel& panel, WId before, const std::function<void()>& reopen, bool SwitchWatch::*actedOn)
    {
        reopen();
        QTRY_VERIFY(panel.view->isWaitingForWindow());
        QCOMPARE(panel.window.internalWinId(), before);
        QCOMPARE(panel.watch->switches, 0);
        panel.manager.release();
        QTRY_VERIFY(panel.window.internalWinId() != before);
        QCOMPARE(panel.watch->switches, 1);
        QVERIFY((*panel.watch).*actedOn);
        QTRY_VERIFY(panel.view->isHidden());
        QVERIFY(!panel.view->webRTCSurface());
    }

    // How the view (or its window) is closed while it waits and opened again: with the event loop
    // turning in between, or within one turn, so that no step of the switch runs in between and
    // only the closing itself can end the old wait.
    static void closedRows()
    {
        QTest::addColumn<bool>("sameTurn");
        QTest::newRow("opened again later") << false;
        QTest::newRow("opened again in the same turn") << true;
    }

    // Closes `widget` and opens it again once a wait begun before this was called would have run
    // out: one left over from an earlier opening no longer holds anything back. In the same turn,
    // the UI thread is held for that time (as the web engine's start can hold it): not a wait for
    // a state, the time passes with no turn of the event loop.
    static void closeAndReopen(QWidget* widget, bool sameTurn)
    {
        widget->hide();
        if (sameTurn) {
            QTest::qSleep(LiveStreamView::WindowDrawnWaitMs + 200);
        } else {
            QElapsedTimer since;
            since.start();
            while (!since.hasExpired(LiveStreamView::WindowDrawnWaitMs + 200))
                QTest::qWait(50);
        }
        widget->show();
    }
};

// The panel grows as it opens, with the player in it, and is closed again before the window
// manager has given it its new size; opened later, the view waits for that size again rather than
// remaking the window at once, whose cover would copy the small window.
void TestLiveStreamViewWindow::placementWaitStartsOverWhenShownAgain()
{
    QFETCH(bool, sameTurn);
    Panel panel;
    QVERIFY(panel.manager.isActive());
    QWidget& window = panel.window;
    LiveStreamView* view = panel.view;
    view->hide();
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QTRY_VERIFY(RemadeWindowCover::isWindowPlaced(&window));
    const WId before = window.internalWinId();

    // It grows; the window manager has not carried that out yet.
    panel.manager.hold();
    window.resize(480, 300);
    QVERIFY(!RemadeWindowCover::isWindowPlaced(&window));
    view->show();
    QTRY_VERIFY(view->isWaitingForWindow());
    QCOMPARE(window.internalWinId(), before);

    // Closed while the view waits, and opened again, the window still not at its new size: the
    // view waits for it once more. The window manager gets to the resize: the window is remade at
    // its new size.
    waitsAgainUntilTheManagerActs(
        panel, before, [view, sameTurn] { closeAndReopen(view, sameTurn); }, &SwitchWatch::placedAtSwitch);
}

// The window with the player is shown and closed before the window manager has shown it; shown
// again later, the view waits for it to be drawn again rather than remaking it unseen (a window
// remade before the window manager has taken it in can stay unshown for seconds).
void TestLiveStreamViewWindow::drawingWaitStartsOverWhenShownAgain()
{
    QFETCH(bool, sameTurn);
    Panel panel;
    QVERIFY(panel.manager.isActive());
    QWidget& window = panel.window;
    LiveStreamView* view = panel.view;
    panel.manager.hold();
    window.show();
    QTRY_VERIFY(view->isWaitingForWindow());
    const WId before = window.internalWinId();
    QVERIFY(before);
    QVERIFY(!window.windowHandle()->isExposed());

    // Closed while the view waits, and shown again, still not on screen: the view waits for it once
    // more. The window manager shows it: it is drawn, and then remade.
    waitsAgainUntilTheManagerActs(
        panel, before, [&window, sameTurn] { closeAndReopen(&window, sameTurn); }, &SwitchWatch::drawnAtSwitch);
}

// The panel grows as it opens, with the player in it, and the UI thread is busy (the player coming
// up) when the window manager carries out the resize: the X server has the window at its new size,
// and the part it grew by is not drawn yet. The cover made for the switch copies the screen there,
// so the window is drawn at that size first: a black cover would stand over the panel until the
// remade window is drawn.
void TestLiveStreamViewWindow::coverHoldsTheGrownWindowDrawn()
{
    Panel panel;
    QVERIFY(panel.manager.isActive());
    QWidget& window = panel.window;
    LiveStreamView* view = panel.view;
    window.layout()->setContentsMargins(20, 20, 20, 20);
    view->hide();
    window.move(40, 40);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QTRY_VERIFY(RemadeWindowCover::isWindowPlaced(&window));

    panel.manager.hold();
    window.resize(480, 300);
    view->show();
    QTRY_VERIFY(view->isWaitingForWindow());
    panel.manager.release();
    // Busy: no turn of the event loop until the view's next look at the window is due.
    QTest::qSleep(LiveStreamView::PlacedPollMs * 3);
    QTRY_COMPARE(panel.watch->switches, 1);
    QVERIFY(panel.watch->placedAtSwitch);

    const QImage& shown = panel.watch->screenAtSwitch;
    QCOMPARE(shown.size(), QSize(480, 300) * window.devicePixelRatioF());
    // Where the view is not, the window's own fill: also in the part it grew by.
    int black = 0;
    for (const QPoint at : { QPoint(2, 2), QPoint(470, 4), QPoint(4, 290), QPoint(470, 290) }) {
        const QRgb pixel = shown.pixel(at * window.devicePixelRatioF());
        if (qGray(pixel) <= 2)
            ++black;
    }
    QCOMPARE(black, 0);
}

QTEST_MAIN(TestLiveStreamViewWindow)
#include "tst_livestreamview_window.moc"
