#include "X11WindowHints.h"

#include <QGuiApplication>
#include <QTimer>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <xcb/xcb.h>

namespace X11WindowHints {

namespace {

Display* x11Display()
{
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->display() : nullptr;
}

// _NET_WM_DESKTOP's value for every desktop.
constexpr quint32 AllDesktops = 0xFFFFFFFF;

Atom atom(Display* display, const char* name)
{
    return XInternAtom(display, name, False);
}

// A client message to the root window, as EWMH asks for changes of a mapped window.
void sendRootMessage(Display* display, Window window, Atom type, long a, long b, long c)
{
    XEvent event {};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = type;
    event.xclient.format = 32;
    event.xclient.data.l[0] = a;
    event.xclient.data.l[1] = b;
    event.xclient.data.l[2] = c;
    event.xclient.data.l[3] = 1; // from a normal application
    XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
}

void addStates(WId id, std::initializer_list<const char*> names)
{
    Display* display = x11Display();
    if (!display || !id)
        return;
    const Window window = Window(id);
    const Atom state = atom(display, "_NET_WM_STATE");
    QList<Atom> states;
    for (const char* name : names)
        states.append(atom(display, name));
    // Read by the window manager when the window is mapped ...
    XChangeProperty(display, window, state, XA_ATOM, 32, PropModeAppend,
        reinterpret_cast<const unsigned char*>(states.constData()), int(states.size()));
    const long allDesktops = AllDesktops;
    XChangeProperty(display, window, atom(display, "_NET_WM_DESKTOP"), XA_CARDINAL, 32, PropModeReplace,
        reinterpret_cast<const unsigned char*>(&allDesktops), 1);
    // ... and asked for once it is.
    constexpr long Add = 1;
    for (qsizetype i = 0; i < states.size(); i += 2)
        sendRootMessage(
            display, window, state, Add, long(states.at(i)), i + 1 < states.size() ? long(states.at(i + 1)) : 0);
    sendRootMessage(display, window, atom(display, "_NET_WM_DESKTOP"), allDesktops, 0, 0);
    XFlush(display);
}

}

void showOnAllDesktops(WId window)
{
    addStates(window, { "_NET_WM_STATE_STICKY" });
}

void keepBelowOnAllDesktops(WId window)
{
    addStates(window,
        { "_NET_WM_STATE_STICKY", "_NET_WM_STATE_BELOW", "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER" });
}

std::optional<quint32> desktopOf(WId window)
{
    Display* display = x11Display();
    if (!display || !window)
        return std::nullopt;
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long remaining = 0;
    unsigned char* data = nullptr;
    const int status = XGetWindowProperty(display, Window(window), atom(display, "_NET_WM_DESKTOP"), 0, 1, False,
        XA_CARDINAL, &type, &format, &count, &remaining, &data);
    std::optional<quint32> desktop;
    // A 32-bit property comes as longs in Xlib.
    if (status == Success && type == XA_CARDINAL && format == 32 && count == 1 && data)
        desktop = quint32(*reinterpret_cast<unsigned long*>(data));
    if (data)
        XFree(data);
    return desktop;
}

AllDesktopsKeeper::AllDesktopsKeeper(std::function<WId()> window)
    : m_window(std::move(window))
{
    Display* display = x11Display();
    if (!display)
        return;
    m_desktopAtom = atom(display, "_NET_WM_DESKTOP");
    m_pending.setSingleShot(true);
    QObject::connect(&m_pending, &QTimer::timeout, &m_pending, [this] { reassert(); });
    QCoreApplication::instance()->installNativeEventFilter(this);
}

AllDesktopsKeeper::~AllDesktopsKeeper()
{
    if (m_desktopAtom && QCoreApplication::instance())
        QCoreApplication::instance()->removeNativeEventFilter(this);
}

bool AllDesktopsKeeper::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*)
{
    // Qt selects property changes on its windows and hands every X event to the filters first.
    if (eventType != "xcb_generic_event_t" || !message)
        return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    if ((event->response_type & 0x7f) != XCB_PROPERTY_NOTIFY)
        return false;
    const auto* change = static_cast<const xcb_property_notify_event_t*>(message);
    if (change->atom != m_desktopAtom || change->state != XCB_PROPERTY_NEW_VALUE)
        return false;
    const WId window = m_window ? m_window() : 0;
    if (!window || change->window != window)
        return false;
    // Whatever was asked before has been answered or overtaken by this change.
    m_repeats = 0;
    // One request waits at a time: later changes are answered by it.
    if (!m_pending.isActive())
        m_pending.start(m_lastAsked.isValid() ? int(qMax<qint64>(0, MinGapMs - m_lastAsked.elapsed())) : 0);
    return false;
}

void AllDesktopsKeeper::reassert()
{
    const WId window = m_window ? m_window() : 0;
    const auto desktop = desktopOf(window);
    Display* display = x11Display();
    if (!display || !desktop || *desktop == AllDesktops)
        return;
    // A mapped window's desktop and states are the window manager's: asked for, not written.
    constexpr long Add = 1;
    sendRootMessage(
        display, Window(window), atom(display, "_NET_WM_STATE"), Add, long(atom(display, "_NET_WM_STATE_STICKY")), 0);
    sendRootMessage(display, Window(window), atom(display, "_NET_WM_DESKTOP"), AllDesktops, 0, 0);
    XFlush(display);
    m_lastAsked.start();
    // A request can go unanswered: a window manager that settles a turn's requests together may let
    // a move taken after ours win, and writes nothing when that leaves the window where it was, so no
    // change comes to answer. Read again once the gap has passed, a few times at most.
    if (m_repeats < MaxRepeats) {
        ++m_repeats;
        m_pending.start(MinGapMs);
    }
}

}
