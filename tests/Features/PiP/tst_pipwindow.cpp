#include <algorithm>

#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QScreen>
#include <QSettings>
#include <QTest>

#include "Features/Live/WebEngineLoader.h"
#include "Features/PiP/SilentSurface.h"
#include "Features/PiP/PiPManager.h"
#include "Features/PiP/PiPWindowController.h"
#include "Runtime/FakePowerPolicy.h"
#include "support/Screenshots.h"
#include "OstrelShared/X11WindowHints.h"
#include "support/TestHome.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <xcb/xcb.h>

namespace {

QString run(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.start(program, arguments);
    process.waitForFinished(30000);
    return QString::fromLocal8Bit(process.readAllStandardOutput());
}

QString windowProperty(WId window, const QString& name)
{
    return run(QStringLiteral("xprop"), { QStringLiteral("-id"), QString::number(window), name });
}

// Window ids bottom to top, as the window manager stacks them.
QList<WId> stacking()
{
    const QString line
        = run(QStringLiteral("xprop"), { QStringLiteral("-root"), QStringLiteral("_NET_CLIENT_LIST_STACKING") });
    QList<WId> ids;
    for (const QString& part : line.section(QLatin1Char('#'), 1).split(QLatin1Char(','), Qt::SkipEmptyParts))
        ids.append(WId(part.trimmed().toULongLong(nullptr, 16)));
    return ids;
}

WId activeWindow()
{
    const QString line
        = run(QStringLiteral("xprop"), { QStringLiteral("-root"), QStringLiteral("_NET_ACTIVE_WINDOW") });
    return WId(line.section(QLatin1Char('#'), 1).trimmed().toULongLong(nullptr, 16));
}

// The managed (frame's client) window of a Qt window is its own id.
CameraConfig cameraConfig(const QString& id)
{
    CameraConfig camera;
    camera.id = id;
    camera.name = QStringLiteral("Câmera ") + id;
    return camera;
}

Display* applicationDisplay()
{
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    return x11 ? x11->display() : nullptr;
}

// The desktops the window manager puts a window on, each read as its change arrives: before the
// window's keeper has answered it (the keeper asks on a later turn), so a stay on one desktop is
// seen however short it is.
class DesktopChanges final : public QAbstractNativeEventFilter
{
public:
    explicit DesktopChanges(QWidget* window)
        : m_window(window)
        , m_atom(XInternAtom(applicationDisplay(), "_NET_WM_DESKTOP", False))
    {
        QCoreApplication::instance()->installNativeEventFilter(this);
    }
    ~DesktopChanges() override { QCoreApplication::instance()->removeNativeEventFilter(this); }

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override
    {
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        if (eventType != "xcb_generic_event_t" || (event->response_type & 0x7f) != XCB_PROPERTY_NOTIFY)
            return false;
        const auto* change = static_cast<const xcb_property_notify_event_t*>(message);
        if (change->atom != m_atom || change->state != XCB_PROPERTY_NEW_VALUE || change->window != m_window->winId())
            return false;
        if (const auto desktop = X11WindowHints::desktopOf(m_window->winId()))
            seen.append(*desktop);
        return false;
    }

    // The values seen that are one desktop (not every desktop).
    QList<quint32> oneDesktop() const
    {
        QList<quint32> one;
        for (quint32 desktop : seen) {
            if (desktop != 0xFFFFFFFF)
                one.append(desktop);
        }
        return one;
    }

    QList<quint32> seen;

private:
    QWidget* m_window;
    Atom m_atom;
};

// The root's children as the X server stacks them, bottom to top.
QList<Window> rootChildren()
{
    Display* display = applicationDisplay();
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    QList<Window> list;
    if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) {
        for (unsigned int i = 0; i < count; ++i)
            list.append(children[i]);
    }
    if (children)
        XFree(children);
    return list;
}

// Where the screen shows a window: its frame (the root's child that holds it), in the root's pixels.
QRect shownAt(WId window)
{
    Display* display = applicationDisplay();
    Window top = Window(window);
    for (;;) {
        Window root = 0;
        Window parent = 0;
        Window* children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(display, top, &root, &parent, &children, &count))
            return {};
        if (children)
            XFree(children);
        if (parent == root)
            break;
        top = parent;
    }
    XWindowAttributes attributes {};
    XGetWindowAttributes(display, top, &attributes);
    return QRect(attributes.x, attributes.y, attributes.width, attributes.height);
}

// The still copies on the screen at `area`: windows of the root's that bypass the window manager.
QList<Window> stillCopiesAt(const QRect& area)
{
    QList<Window> copies;
    for (Window child : rootChildren()) {
        XWindowAttributes attributes {};
        if (XGetWindowAttributes(applicationDisplay(), child, &attributes) && attributes.override_redirect
            && attributes.map_state == IsViewable
            && QRect(attributes.x, attributes.y, attributes.width, attributes.height) == area)
            copies.append(child);
    }
    return copies;
}

// Stands in for the window manager on a connection of its own: it hears the requests to put
// `window` on a desktop, which go to the root window, as the real window manager does (that one
// leaves the window where it thinks it is, on every desktop, and writes nothing), counts them and
// hands each desktop asked for to heard(); write() sets the window's desktop as a window manager does.
class WindowManagerStandIn
{
public:
    explicit WindowManagerStandIn(WId window)
        : m_display(XOpenDisplay(DisplayString(applicationDisplay())))
        , m_window(Window(window))
    {
        if (!m_display)
            return;
        m_atom = XInternAtom(m_display, "_NET_WM_DESKTOP", False);
        XSelectInput(m_display, DefaultRootWindow(m_display), SubstructureNotifyMask);
        XSync(m_display, False);
        QObject::connect(&m_poll, &QTimer::timeout, &m_poll, [this] { drain(); });
        m_poll.start(10);
    }
    virtual ~WindowManagerStandIn()
    {
        if (m_display)
            XCloseDisplay(m_display);
    }
    WindowManagerStandIn(const WindowManagerStandIn&) = delete;
    WindowManagerStandIn& operator=(const WindowManagerStandIn&) = delete;

    bool isValid() const { return m_display != nullptr; }

    int requests = 0;

protected:
    virtual void heard(long desktop) = 0;
    void write(long desktop)
    {
        XChangeProperty(m_display, m_window, m_atom, XA_CARDINAL, 32, PropModeReplace,
            reinterpret_cast<const unsigned char*>(&desktop), 1);
        // Written before this returns: the test reads the window's desktop on the application's own
        // connection, which the X server may serve before a request still on its way on this one,
        // so the window would still be read where this stand-in says it no longer is.
        XSync(m_display, False);
    }
    // Hears what the X server has sent so far, every request that reached it before this call
    // included, not only what the last poll found.
    void catchUp()
    {
        XSync(m_display, False);
        drain();
    }

private:
    void drain()
    {
        while (XPending(m_display) > 0) {
            XEvent event;
            XNextEvent(m_display, &event);
            if (event.type == ClientMessage && event.xclient.window == m_window
                && event.xclient.message_type == m_atom) {
                ++requests;
                heard(event.xclient.data.l[0]);
            }
        }
    }

    Display* m_display = nullptr;
    Window m_window = 0;
    Atom m_atom = 0;
    QTimer m_poll;
};

// Answers each request to put the window on every desktop by putting it on desktop 1 again.
class OneDesktopWindowManager final : public WindowManagerStandIn
{
public:
    using WindowManagerStandIn::WindowManagerStandIn;

    // Puts the window on desktop 1, as the window manager would.
    void putOnOneDesktop()
    {
        write(1);
        ++writes;
    }

    bool answering = true;
    int writes = 0;

private:
    void heard(long) override
    {
        if (answering)
            putOnOneDesktop();
    }
};

// Settles the window once a turn, in no set order: the moves another program asks it for and the
// requests to put the window on every desktop wait for its next turn, a little later; a turn takes
// what waits in a shuffled order and leaves the window where the last of these puts it, writing
// the window's desktop only when that changed. A request taken before a move in the same turn is
// answered by nothing, and a move before a request by nothing either.
class ShuffledWindowManager final : public WindowManagerStandIn
{
public:
    ShuffledWindowManager(WId window, quint32 seed)
        : WindowManagerStandIn(window)
        , m_random(seed)
    {
        m_turn.setSingleShot(true);
        QObject::connect(&m_turn, &QTimer::timeout, &m_turn, [this] { settle(); });
    }

    // Another program asks for the window on `desktop`.
    void move(long desktop) { heard(desktop); }
    // Nothing waits for a turn, requests that have reached the X server but no poll has found yet
    // included.
    bool idle()
    {
        catchUp();
        return m_waiting.isEmpty();
    }

private:
    void heard(long desktop) override
    {
        m_waiting.append(desktop);
        if (!m_turn.isActive())
            m_turn.start(m_random.bounded(20, 200));
    }
    void settle()
    {
        std::shuffle(m_waiting.begin(), m_waiting.end(), m_random);
        const long desktop = m_waiting.constLast();
        m_waiting.clear();
        if (desktop == m_desktop)
            return;
        m_desktop = desktop;
        write(desktop);
    }

    QRandomGenerator m_random;
    // Where this window manager has put the window: every desktop, as the real one has.
    long m_desktop = 0xFFFFFFFF;
    QList<long> m_waiting;
    QTimer m_turn;
};

// A picture-in-picture manager over a home of its own, its frame settings and a fake power policy,
// with the porch camera's window presented.
struct PorchWindow
{
    TestHome home;
    QSettings settings { home.home() + QStringLiteral("/pip.conf"), QSettings::IniFormat };
    FakePowerPolicy power;
    PiPManager manager { &power.policy, &settings, silentStreams(&power.policy) };
    QWidget* window = nullptr;

    PorchWindow()
    {
        manager.present(cameraConfig(QStringLiteral("porch")));
        window = manager.controller(QStringLiteral("porch"))->window();
    }
};

}

class TestPiPWindow final : public QObject
{
    Q_OBJECT

private slots:
    void floatsAboveWithoutTakingTheFocus();
    void framelessMovedByThePictureResizedByTheGrip();
    void staysOnEveryDesktopWhenRemadeForOpenGL();
    void dragEndsOnTheScreen_data();
    void dragEndsOnTheScreen();
    void comesBackToEveryDesktop_data();
    void comesBackToEveryDesktop();
    void asksAgainAFewTimesASecond();
    void everyDesktopAfterABurstOfMoves_data();
    void everyDesktopAfterABurstOfMoves();
};

void TestPiPWindow::floatsAboveWithoutTakingTheFocus()
{
    TestHome home;
    QSettings settings(home.home() + QStringLiteral("/pip.conf"), QSettings::IniFormat);
    FakePowerPolicy power;
    PiPManager manager(&power.policy, &settings, silentStreams(&power.policy));

    // The window the user works in.
    QWidget other;
    other.setWindowTitle(QStringLiteral("Outra janela"));
    QPalette palette = other.palette();
    palette.setColor(QPalette::Window, QColor(0x2d, 0x5f, 0x8a));
    other.setPalette(palette);
    other.setAutoFillBackground(true);
    other.setGeometry(200, 150, 1400, 800);
    other.show();
    other.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&other, 20000));
    QTRY_COMPARE(activeWindow(), other.winId());

    manager.present(cameraConfig(QStringLiteral("porch")));
    manager.present(cameraConfig(QStringLiteral("garage")));
    QWidget* porch = manager.controller(QStringLiteral("porch"))->window();
    QWidget* garage = manager.controller(QStringLiteral("garage"))->window();
    QVERIFY(QTest::qWaitForWindowExposed(porch));
    QVERIFY(QTest::qWaitForWindowExposed(garage));
    garage->setGeometry(porch->geometry().translated(-400, 0));

    // Above the normal window, on every desktop, no taskbar entry (a utility window).
    QTRY_VERIFY(stacking().indexOf(porch->winId()) > stacking().indexOf(other.winId()));
    QVERIFY(stacking().indexOf(garage->winId()) > stacking().indexOf(other.winId()));
    QVERIFY2(
        windowProperty(porch->winId(), QStringLiteral("_NET_WM_STATE")).contains(QStringLiteral("_NET_WM_STATE_ABOVE")),
        qPrintable(windowProperty(porch->winId(), QStringLiteral("_NET_WM_STATE"))));
    const QString desktop = windowProperty(porch->winId(), QStringLiteral("_NET_WM_DESKTOP"));
    QVERIFY2(desktop.contains(QStringLiteral("4294967295")), qPrintable(desktop));
    QVERIFY(windowProperty(porch->winId(), QStringLiteral("_NET_WM_WINDOW_TYPE")).contains(QStringLiteral("UTILITY")));
    // Opening them took no focus from the user's window.
    QCOMPARE(activeWindow(), other.winId());

    // A click on the picture leaves the focus where it was.
    const QPoint inside = porch->geometry().center();
    run(QStringLiteral("xdotool"),
        { QStringLiteral("mousemove"), QString::number(inside.x()), QString::number(inside.y()),
            QStringLiteral("click"), QStringLiteral("1") });
    QTest::qWait(300);
    QCOMPARE(activeWindow(), other.winId());

    Screenshots::save(QGuiApplication::primaryScreen()->grabWindow(0).toImage(), QStringLiteral("pip-two-windows"));

    manager.closeAll();
}

namespace {

// Presses the left button at `from`, moves in steps to `to` and releases, as a hand would.
void drag(const QPoint& from, const QPoint& to)
{
    run(QStringLiteral("xdotool"),
        { QStringLiteral("mousemove"), QString::number(from.x()), QString::number(from.y()),
            QStringLiteral("mousedown"), QStringLiteral("1") });
    QTest::qWait(150);
    for (int step = 1; step <= 6; ++step) {
        const QPoint at = from + (to - from) * step / 6;
        run(QStringLiteral("xdotool"),
            { QStringLiteral("mousemove"), QString::number(at.x()), QString::number(at.y()) });
        QTest::qWait(40);
    }
    run(QStringLiteral("xdotool"), { QStringLiteral("mouseup"), QStringLiteral("1") });
}

}

// Without a title bar the picture itself is the handle, and the corner grip the resizer; both
// save the frame.
void TestPiPWindow::framelessMovedByThePictureResizedByTheGrip()
{
    PorchWindow porch;
    QWidget* window = porch.window;
    auto& settings = porch.settings;
    auto& manager = porch.manager;
    QVERIFY(QTest::qWaitForWindowExposed(window));
    QVERIFY(window->windowFlags().testFlag(Qt::FramelessWindowHint));
    QTest::qWait(300);
    // No decoration around the picture.
    QCOMPARE(window->frameGeometry(), window->geometry());

    const QRect before = window->geometry();
    drag(before.center() + QPoint(-60, 0), before.center() + QPoint(-60 - 200, -120));
    QTRY_VERIFY2(qAbs(window->x() - (before.x() - 200)) <= 4 && qAbs(window->y() - (before.y() - 120)) <= 4,
        qPrintable(
            QStringLiteral("%1,%2 from %3,%4").arg(window->x()).arg(window->y()).arg(before.x()).arg(before.y())));
    QCOMPARE(window->size(), before.size());

    auto* grip = window->findChild<QWidget*>(QStringLiteral("resizeGrip"));
    QVERIFY(grip && grip->isVisible());
    const QRect moved = window->geometry();
    QCOMPARE(grip->geometry().bottomRight(), window->rect().bottomRight());
    const QPoint corner = grip->mapToGlobal(grip->rect().center());
    drag(corner, corner + QPoint(80, 50));
    QTRY_VERIFY2(window->width() >= moved.width() + 60 && window->height() >= moved.height() + 35,
        qPrintable(QStringLiteral("%1x%2").arg(window->width()).arg(window->height())));
    QTRY_COMPARE(PiPWindowController::restoredFrame(settings, QStringLiteral("porch")), window->geometry());
    Screenshots::save(QGuiApplication::primaryScreen()->grabWindow(0).toImage(), QStringLiteral("pip-frameless"));
    manager.closeAll();
}

// The first live picture makes the window an OpenGL one, which Qt does by destroying the native
// window and making a new one: the new one has to be on every desktop too.
void TestPiPWindow::staysOnEveryDesktopWhenRemadeForOpenGL()
{
    // As root the web engine runs only without its sandbox; without it no window is remade.
    qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    PorchWindow porch;
    QWidget* window = porch.window;
    auto& manager = porch.manager;
    QVERIFY(QTest::qWaitForWindowExposed(window));
    QTRY_VERIFY(
        windowProperty(window->winId(), QStringLiteral("_NET_WM_DESKTOP")).contains(QStringLiteral("4294967295")));

    const WId before = window->winId();
    // Away from the screen's corner, where a cover placed by the wrong origin shows.
    window->move(window->pos() - QPoint(300, 200));
    QTRY_COMPARE(shownAt(window->winId()).topLeft(), window->frameGeometry().topLeft());
    const QRect shown = shownAt(window->winId());
    QVERIFY(stillCopiesAt(shown).isEmpty());
    QVERIFY(WebEngineLoader::needsOpenGLWindow(window));
    WebEngineLoader::switchToOpenGL(window); // what the stream view does before its first picture
    QVERIFY(window->winId() != before);
    // While the new window is not drawn, a still copy of the old one lies exactly where it was; it
    // goes once the new one is drawn.
    QCOMPARE(stillCopiesAt(shown).size(), 1);
    QTRY_VERIFY_WITH_TIMEOUT(stillCopiesAt(shown).isEmpty(), 30000);
    QVERIFY(QTest::qWaitForWindowExposed(window));
    QTRY_VERIFY_WITH_TIMEOUT(stacking().contains(window->winId()), 20000);
    QTRY_VERIFY2_WITH_TIMEOUT(
        windowProperty(window->winId(), QStringLiteral("_NET_WM_DESKTOP")).contains(QStringLiteral("4294967295")),
        qPrintable(windowProperty(window->winId(), QStringLiteral("_NET_WM_DESKTOP"))), 10000);

    // Seen from another desktop, it is still there.
    run(QStringLiteral("xdotool"), { QStringLiteral("set_desktop"), QStringLiteral("1") });
    QTRY_VERIFY(run(QStringLiteral("xprop"), { QStringLiteral("-root"), QStringLiteral("_NET_CURRENT_DESKTOP") })
                    .contains(QStringLiteral("= 1")));
    QVERIFY(windowProperty(window->winId(), QStringLiteral("WM_STATE")).contains(QStringLiteral("Normal")));
    run(QStringLiteral("xdotool"), { QStringLiteral("set_desktop"), QStringLiteral("0") });
    manager.closeAll();
}

void TestPiPWindow::dragEndsOnTheScreen_data()
{
    QTest::addColumn<QPoint>("by");
    // From the default place (bottom-right corner, 24 in), far past each edge it is near, and
    // as far as the pointer goes towards the top-left corner.
    QTest::newRow("right") << QPoint(300, 0);
    QTest::newRow("down") << QPoint(0, 200);
    QTest::newRow("right and down") << QPoint(250, 150);
    QTest::newRow("far up and left") << QPoint(-2000, -1200);
}

// Dropped with part of it past the screen's edge, the window comes back onto the screen whole.
void TestPiPWindow::dragEndsOnTheScreen()
{
    QFETCH(QPoint, by);
    PorchWindow porch;
    QWidget* window = porch.window;
    auto& settings = porch.settings;
    auto& manager = porch.manager;
    QVERIFY(QTest::qWaitForWindowExposed(window));
    QTRY_VERIFY(stacking().contains(window->winId()));
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    const QRect before = window->geometry();
    QVERIFY(screen.contains(before));

    // The first drag of the window's life.
    const QPoint grab = before.center() + QPoint(-60, 0);
    drag(grab, grab + by);
    const auto describe = [&] {
        return qPrintable(QStringLiteral("%1,%2 %3x%4 on %5x%6")
                              .arg(window->x())
                              .arg(window->y())
                              .arg(window->width())
                              .arg(window->height())
                              .arg(screen.width())
                              .arg(screen.height()));
    };
    // It moved, and ends within the screen, its size kept.
    QTRY_VERIFY2_WITH_TIMEOUT(window->geometry() != before && screen.contains(window->geometry()), describe(), 10000);
    QCOMPARE(window->size(), before.size());
    // Against the edge it was pushed past.
    if (by.x() > 0)
        QTRY_COMPARE(window->geometry().right(), screen.right());
    if (by.y() > 0)
        QTRY_COMPARE(window->geometry().bottom(), screen.bottom());
    // And the place it was kept at is the one it is shown at.
    QTRY_COMPARE(PiPWindowController::restoredFrame(settings, QStringLiteral("porch")), window->geometry());
    manager.closeAll();
}

void TestPiPWindow::comesBackToEveryDesktop_data()
{
    QTest::addColumn<bool>("edgeDrag");
    // openbox flips to the desktop beside when a window it moves is held against the screen's
    // edge, and takes the window along to that one desktop.
    QTest::newRow("dragged against the left edge") << true;
    QTest::newRow("sent to another desktop") << false;
}

// Whatever puts the window on one desktop, it comes back onto every desktop, and is there on the
// first one again.
void TestPiPWindow::comesBackToEveryDesktop()
{
    QFETCH(bool, edgeDrag);
    PorchWindow porch;
    QWidget* window = porch.window;
    QVERIFY(QTest::qWaitForWindowExposed(window));
    QTRY_VERIFY(stacking().contains(window->winId()));
    QTRY_VERIFY(
        windowProperty(window->winId(), QStringLiteral("_NET_WM_DESKTOP")).contains(QStringLiteral("4294967295")));
    const auto currentDesktop = [] {
        return run(QStringLiteral("xprop"), { QStringLiteral("-root"), QStringLiteral("_NET_CURRENT_DESKTOP") })
            .section(QLatin1Char('='), 1)
            .trimmed();
    };
    // On the first desktop, whatever an earlier case left.
    run(QStringLiteral("xdotool"), { QStringLiteral("set_desktop"), QStringLiteral("0") });
    QTRY_COMPARE(currentDesktop(), QStringLiteral("0"));
    // The window's desktops from here on: the move has to put it on one.
    DesktopChanges changes(window);

    if (edgeDrag) {
        // Pressed on the picture, moved to the left edge and held there until the desktop flips.
        const auto release
            = qScopeGuard([] { run(QStringLiteral("xdotool"), { QStringLiteral("mouseup"), QStringLiteral("1") }); });
        const QPoint grab = window->geometry().center() + QPoint(-60, 0);
        run(QStringLiteral("xdotool"),
            { QStringLiteral("mousemove"), QString::number(grab.x()), QString::number(grab.y()),
                QStringLiteral("mousedown"), QStringLiteral("1") });
        QTest::qWait(150);
        for (int step = 1; step <= 6; ++step) {
            run(QStringLiteral("xdotool"),
                { QStringLiteral("mousemove"), QString::number(grab.x() - grab.x() * step / 6),
                    QString::number(grab.y()) });
            QTest::qWait(40);
        }
        QTRY_VERIFY_WITH_TIMEOUT(currentDesktop() != QStringLiteral("0"), 15000);
    } else {
        // Asked again while nothing has moved: on a busy machine a request can be lost on its way
        // (xdotool given up on, the window manager still settling the last row's flip).
        for (int attempt = 0; attempt < 10 && changes.oneDesktop().isEmpty(); ++attempt) {
            run(QStringLiteral("xdotool"),
                { QStringLiteral("set_desktop_for_window"), QString::number(window->winId()), QStringLiteral("2") });
            QTest::qWaitFor([&] { return !changes.oneDesktop().isEmpty(); }, 3000);
        }
    }

    // It was moved (else the keeper had nothing to do), and came back.
    QTRY_VERIFY_WITH_TIMEOUT(!changes.oneDesktop().isEmpty(), 30000);
    if (!edgeDrag)
        QCOMPARE(changes.oneDesktop().first(), 2u);
    QTRY_VERIFY2_WITH_TIMEOUT(
        windowProperty(window->winId(), QStringLiteral("_NET_WM_DESKTOP")).contains(QStringLiteral("4294967295")),
        qPrintable(windowProperty(window->winId(), QStringLiteral("_NET_WM_DESKTOP"))), 30000);
    QTRY_COMPARE(changes.seen.last(), 0xFFFFFFFFu);
    run(QStringLiteral("xdotool"), { QStringLiteral("set_desktop"), QStringLiteral("0") });
    QTRY_COMPARE(currentDesktop(), QStringLiteral("0"));
    QTRY_VERIFY(windowProperty(window->winId(), QStringLiteral("WM_STATE")).contains(QStringLiteral("Normal")));
    QTRY_VERIFY(run(QStringLiteral("xwininfo"), { QStringLiteral("-id"), QString::number(window->winId()) })
                    .contains(QStringLiteral("IsViewable")));
    // Whole on the screen.
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    QTRY_VERIFY2(screen.contains(window->geometry()),
        qPrintable(QStringLiteral("%1,%2 %3x%4")
                       .arg(window->x())
                       .arg(window->y())
                       .arg(window->width())
                       .arg(window->height())));
    Screenshots::save(QGuiApplication::primaryScreen()->grabWindow(0).toImage(),
        edgeDrag ? QStringLiteral("pip-after-edge-drag") : QStringLiteral("pip-after-desktop-move"));
    porch.manager.closeAll();
}

// A window manager that puts the window on one desktop again at each request gets a few requests
// a second, not a flood; once it stops, the request that was waiting still comes, for the last
// change, and the asking ends.
void TestPiPWindow::asksAgainAFewTimesASecond()
{
    PorchWindow porch;
    QWidget* window = porch.window;
    QVERIFY(QTest::qWaitForWindowExposed(window));
    QTRY_VERIFY(stacking().contains(window->winId()));
    QTRY_VERIFY(
        windowProperty(window->winId(), QStringLiteral("_NET_WM_DESKTOP")).contains(QStringLiteral("4294967295")));

    OneDesktopWindowManager fake(window->winId());
    QVERIFY(fake.isValid());
    QElapsedTimer clock;
    clock.start();
    fake.putOnOneDesktop();
    // A while of asking and answering (what is asserted is the count for the time it took).
    QTRY_VERIFY_WITH_TIMEOUT(fake.requests >= 3, 30000);
    QTest::qWait(1500);
    fake.answering = false;
    const qint64 elapsed = clock.elapsed();
    const int requests = fake.requests;
    // At most one request per gap (timers may fire a little early), plus the first.
    const int allowed = int(elapsed / (X11WindowHints::AllDesktopsKeeper::MinGapMs * 0.9)) + 2;
    QVERIFY2(requests <= allowed, qPrintable(QStringLiteral("%1 requests in %2 ms").arg(requests).arg(elapsed)));
    // Each change to one desktop was answered, the last one too, and the request that no change
    // followed was repeated a few times (it could have been lost), then no more. One request more
    // when one went out just before the last answer came back.
    constexpr int repeats = X11WindowHints::AllDesktopsKeeper::MaxRepeats;
    QTRY_VERIFY_WITH_TIMEOUT(fake.requests >= fake.writes + repeats, 30000);
    QTest::qWait(X11WindowHints::AllDesktopsKeeper::MinGapMs * 4);
    QVERIFY2(fake.requests <= fake.writes + repeats + 1,
        qPrintable(QStringLiteral("%1 requests for %2 changes").arg(fake.requests).arg(fake.writes)));
    porch.manager.closeAll();
}

void TestPiPWindow::everyDesktopAfterABurstOfMoves_data()
{
    QTest::addColumn<int>("moves");
    QTest::addColumn<quint32>("seed");
    for (int moves = 5; moves <= 8; ++moves) {
        for (quint32 order : { 1u, 2u, 3u })
            QTest::addRow("%d moves, order %u", moves, order) << moves << (order * 100 + quint32(moves));
    }
}

// Another program moves the window to one desktop several times within a second and a half, and
// the window manager settles those moves and the window's requests in a shuffled order: the window
// ends on every desktop, without more than one request per gap.
void TestPiPWindow::everyDesktopAfterABurstOfMoves()
{
    QFETCH(int, moves);
    QFETCH(quint32, seed);
    PorchWindow porch;
    QWidget* window = porch.window;
    QVERIFY(QTest::qWaitForWindowExposed(window));
    QTRY_VERIFY(stacking().contains(window->winId()));
    const auto allDesktops = std::optional<quint32>(0xFFFFFFFF);
    QTRY_COMPARE(X11WindowHints::desktopOf(window->winId()), allDesktops);

    ShuffledWindowManager fake(window->winId(), seed);
    QVERIFY(fake.isValid());
    DesktopChanges changes(window);
    QRandomGenerator gaps(seed);
    QElapsedTimer clock;
    clock.start();
    for (int move = 0; move < moves; ++move) {
        if (move > 0)
            QTest::qWait(gaps.bounded(1500 / (moves - 1)));
        fake.move(2);
    }
    QElapsedTimer sinceLastMove;
    sinceLastMove.start();
    // Nothing waits at the window manager, and the window is on every desktop. The desktop is read
    // first: once that round trip is back, every request the window sent before has reached the X
    // server, so idle() hears them all. Read the other way round, a request still on its way could
    // make this true for a moment and false again, which QTRY reports as a timeout that was too
    // short, though hardly any time has passed.
    const auto settled = [&] {
        const bool everyDesktop = X11WindowHints::desktopOf(window->winId()) == allDesktops;
        return fake.idle() && everyDesktop;
    };
    QTRY_VERIFY2_WITH_TIMEOUT(settled(),
        qPrintable(QStringLiteral("on desktop %1 after %2 requests")
                       .arg(X11WindowHints::desktopOf(window->winId()).value_or(0))
                       .arg(fake.requests)),
        20000);
    // By the second request after the last move at the latest: the first may still lose to that
    // move, the one a gap later cannot. A busy machine's event loops add their slack.
    constexpr qint64 SlackMs = 1000;
    QVERIFY2(sinceLastMove.elapsed() <= 2 * X11WindowHints::AllDesktopsKeeper::MinGapMs + SlackMs,
        qPrintable(QStringLiteral("every desktop again %1 ms after the last move").arg(sinceLastMove.elapsed())));
    QVERIFY(!changes.oneDesktop().isEmpty());
    const qint64 elapsed = clock.elapsed();
    const int allowed = int(elapsed / (X11WindowHints::AllDesktopsKeeper::MinGapMs * 0.9)) + 2;
    QVERIFY2(
        fake.requests <= allowed, qPrintable(QStringLiteral("%1 requests in %2 ms").arg(fake.requests).arg(elapsed)));
    // And stays there.
    QTest::qWait(X11WindowHints::AllDesktopsKeeper::MinGapMs * 2);
    QVERIFY(settled());
    porch.manager.closeAll();
}

QTEST_MAIN(TestPiPWindow)
#include "tst_pipwindow.moc"
