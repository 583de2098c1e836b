#include "X11Pointer.h"

#include <utility>

#include <QGuiApplication>

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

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
}

Motion::~Motion()
{
    if (m_display)
        XCloseDisplay(m_display);
}

bool Motion::movedSinceLastCall()
{
    bool moved = std::exchange(m_first, false);
    if (!m_display)
        return true;
    // XPending reads what the socket holds without waiting; each event is raw motion.
    while (XPending(m_display) > 0) {
        XEvent event;
        XNextEvent(m_display, &event);
        if (event.xcookie.type == GenericEvent && event.xcookie.extension == m_opcode)
            moved = true;
    }
    return moved;
}

}
