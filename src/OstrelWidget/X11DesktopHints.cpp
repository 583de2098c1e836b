#include "X11DesktopHints.h"

#include <QGuiApplication>
#include <QWidget>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace X11DesktopHints {

namespace {

Atom atom(Display* display, const char* name)
{
    return XInternAtom(display, name, False);
}

// A client message for a mapped window (EWMH "_NET_WM_STATE" and "_NET_WM_DESKTOP" requests).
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

}

void keepBelowOnAllDesktops(QWidget* window)
{
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!x11 || !x11->display())
        return;
    Display* display = x11->display();
    const Window id = Window(window->winId());

    // Before the window is mapped the window manager reads these properties; afterwards it only
    // listens to client messages, so both are sent.
    const Atom state = atom(display, "_NET_WM_STATE");
    const Atom states[] = { atom(display, "_NET_WM_STATE_STICKY"), atom(display, "_NET_WM_STATE_BELOW"),
        atom(display, "_NET_WM_STATE_SKIP_TASKBAR"), atom(display, "_NET_WM_STATE_SKIP_PAGER") };
    XChangeProperty(display, id, state, XA_ATOM, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(states),
        int(std::size(states)));
    const long allDesktops = 0xFFFFFFFF;
    XChangeProperty(display, id, atom(display, "_NET_WM_DESKTOP"), XA_CARDINAL, 32, PropModeReplace,
        reinterpret_cast<const unsigned char*>(&allDesktops), 1);
    constexpr long Add = 1;
    sendRootMessage(display, id, state, Add, long(states[0]), long(states[1]));
    sendRootMessage(display, id, state, Add, long(states[2]), long(states[3]));
    sendRootMessage(display, id, atom(display, "_NET_WM_DESKTOP"), allDesktops, 0, 0);
    XFlush(display);
}

}
