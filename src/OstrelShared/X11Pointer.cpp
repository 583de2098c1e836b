#include "X11Pointer.h"

#include <cstdlib>
#include <utility>

#include <QGuiApplication>
#include <QTimer>

#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

namespace X11Pointer {

std::optional<bool> buttonHeld()
{
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    Display* display = x11 ? x11->display() : nullptr;
    if (!display)
        return std::nullopt;
    Window root = 0;
    Window child = 0;
    int rootX = 0;
    int rootY = 0;
    int windowX = 0;
    int windowY = 0;
    unsigned int mask = 0;
    if (!XQueryPointer(display, DefaultRootWindow(display), &root, &child, &rootX, &rootY, &windowX, &windowY, &mask))
        return std::nullopt;
    return (mask & (Button1Mask | Button2Mask | Button3Mask)) != 0;
}

Motion::Motion()
{
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    Display* application = x11 ? x11->display() : nullptr;
    if (!application)
        return;
    Display* display = XOpenDisplay(DisplayString(application));
    if (!display)
        return;
    int event = 0;
    int error = 0;
    int major = 2;
    int minor = 2;
    if (!XQueryExtension(display, "XInputExtension", &m_opcode, &event, &error)
        || XIQueryVersion(display, &major, &minor) != Success || major < 2 || (major == 2 && minor < 2)) {
        XCloseDisplay(display);
        return;
    }
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawMotion);
    XIEventMask mask { XIAllMasterDevices, int(sizeof(bits)), bits };
    XISelectEvents(display, DefaultRootWindow(display), &mask, 1);
    XFlush(display);
    m_display = display;
    m_idleDrain = new QTimer;
    m_idleDrain->setInterval(1000);
    QObject::connect(m_idleDrain, &QTimer::timeout, [this] { drain(); });
    m_idleDrain->start();
}

Motion::~Motion()
{
    delete m_idleDrain;
    if (m_display)
        XCloseDisplay(m_display);
}

void Motion::drain()
{
    // XPending reads what the socket holds without waiting; each event is raw motion.
    while (XPending(m_display) > 0) {
        XEvent event;
        XNextEvent(m_display, &event);
        if (event.xcookie.type == GenericEvent && event.xcookie.extension == m_opcode)
            m_moved = true;
    }
    xcb_connection_t* connection = XGetXCBConnection(m_display);
    if (m_query) {
        void* reply = nullptr;
        xcb_generic_error_t* failure = nullptr;
        if (xcb_poll_for_reply(connection, *m_query, &reply, &failure)) {
            m_query.reset();
            if (reply) {
                const auto* answer = static_cast<xcb_query_pointer_reply_t*>(reply);
                const std::pair<int, int> position(answer->root_x, answer->root_y);
                m_moved = m_moved || (m_answer && *m_answer != position);
                m_answer = position;
            }
            free(reply);
            free(failure);
        }
    }
}

bool Motion::movedSinceLastCall()
{
    if (!m_display)
        return true;
    m_idleDrain->start(); // the poll asks: no drain of its own needed for a second
    drain();
    const bool rested = !m_sinceLastCall.isValid() || m_sinceLastCall.elapsed() > RestMs;
    m_sinceLastCall.start();
    const bool moved = std::exchange(m_moved, false) || rested;
    // Asked now, read at the next call: its answer waits in the socket meanwhile.
    if (!m_query && (rested || ++m_calls % QueryEvery == 0)) {
        xcb_connection_t* connection = XGetXCBConnection(m_display);
        m_query = xcb_query_pointer(connection, DefaultRootWindow(m_display)).sequence;
        xcb_flush(connection);
    }
    return moved;
}

}
