#include "X11ScreenCover.h"

#include <QGuiApplication>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

namespace X11ScreenCover {

namespace {

Display* x11Display()
{
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->display() : nullptr;
}

}

unsigned long cover(const QRect& area)
{
    Display* display = x11Display();
    if (!display || area.isEmpty())
        return 0;
    const int screen = DefaultScreen(display);
    const Window root = RootWindow(display, screen);
    const int depth = DefaultDepth(display, screen);
    const auto width = unsigned(area.width());
    const auto height = unsigned(area.height());

    // The screen's pixels there, with every window on it (IncludeInferiors), copied inside the server.
    const Pixmap picture = XCreatePixmap(display, root, width, height, unsigned(depth));
    XGCValues values {};
    values.subwindow_mode = IncludeInferiors;
    values.graphics_exposures = False;
    const GC gc = XCreateGC(display, root, GCSubwindowMode | GCGraphicsExposures, &values);
    XCopyArea(display, root, picture, gc, area.x(), area.y(), width, height, 0, 0);
    XFreeGC(display, gc);

    // The copy as the window's background: the server draws it as soon as the window is mapped.
    XSetWindowAttributes attributes {};
    attributes.override_redirect = True;
    attributes.background_pixmap = picture;
    attributes.colormap = DefaultColormap(display, screen);
    attributes.border_pixel = 0;
    const Window window = XCreateWindow(display, root, area.x(), area.y(), width, height, 0, depth, InputOutput,
        DefaultVisual(display, screen), CWOverrideRedirect | CWBackPixmap | CWColormap | CWBorderPixel, &attributes);
    XFreePixmap(display, picture); // the window keeps its background
    if (!window) {
        XFlush(display);
        return 0;
    }
    // No input region: the window is never under the pointer.
    XShapeCombineRectangles(display, window, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
    XMapRaised(display, window);
    XFlush(display);
    return window;
}

void uncover(unsigned long window)
{
    Display* display = x11Display();
    if (!display || !window)
        return;
    XDestroyWindow(display, Window(window));
    XFlush(display);
}

}
