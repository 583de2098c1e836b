#include "X11ScreenCover.h"

#include <QGuiApplication>
#include <QRect>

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

bool isPlaced(unsigned long id, int width, int height)
{
    Display* display = x11Display();
    if (!display || !id)
        return true;
    Window root = 0;
    int x = 0;
    int y = 0;
    unsigned int w = 0;
    unsigned int h = 0;
    unsigned int border = 0;
    unsigned int depth = 0;
    if (!XGetGeometry(display, Window(id), &root, &x, &y, &w, &h, &border, &depth))
        return true;
    if (int(w) != width || int(h) != height)
        return false;
    // The window manager's frame, which a cover copies, holds all of it.
    Window top = Window(id);
    for (;;) {
        Window parent = 0;
        Window* children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(display, top, &root, &parent, &children, &count))
            return true;
        if (children)
            XFree(children);
        if (!parent || parent == root)
            break;
        top = parent;
    }
    if (top == Window(id))
        return true;
    if (!XGetGeometry(display, top, &root, &x, &y, &w, &h, &border, &depth))
        return true;
    return int(w) >= width && int(h) >= height;
}

unsigned long cover(unsigned long id)
{
    Display* display = x11Display();
    if (!display || !id)
        return 0;
    // The window as the screen shows it: its top-level ancestor below the root (the window
    // manager's frame, or the window itself when it is not managed), on the root of its own screen.
    Window top = Window(id);
    Window root = 0;
    for (;;) {
        Window parent = 0;
        Window* children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(display, top, &root, &parent, &children, &count))
            return 0;
        if (children)
            XFree(children);
        if (!parent || parent == root)
            break;
        top = parent;
    }
    XWindowAttributes placed {};
    if (!XGetWindowAttributes(display, top, &placed) || placed.map_state != IsViewable || !placed.screen)
        return 0;
    Screen* screen = placed.screen;
    const int border = placed.border_width;
    // Only what lies on the screen can be copied (outside it there is nothing to show).
    const QRect area = QRect(placed.x, placed.y, placed.width + 2 * border, placed.height + 2 * border)
                           .intersected(QRect(0, 0, WidthOfScreen(screen), HeightOfScreen(screen)));
    if (area.isEmpty())
        return 0;
    const int depth = DefaultDepthOfScreen(screen);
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
    attributes.colormap = DefaultColormapOfScreen(screen);
    attributes.border_pixel = 0;
    const Window window = XCreateWindow(display, root, area.x(), area.y(), width, height, 0, depth, InputOutput,
        DefaultVisualOfScreen(screen), CWOverrideRedirect | CWBackPixmap | CWColormap | CWBorderPixel, &attributes);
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
