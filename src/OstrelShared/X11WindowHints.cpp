#include "X11WindowHints.h"

#include <QGuiApplication>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace X11WindowHints {

namespace {

Display* x11Display()
{
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->display() : nullptr;
}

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
    const long allDesktops = 0xFFFFFFFF;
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

}
