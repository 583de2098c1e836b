#include "X11WindowBackground.h"

#include <QGuiApplication>
#include <QImage>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace X11WindowBackground {

namespace {

Display* x11Display()
{
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->display() : nullptr;
}

// Whether the server stores pixels of `depth` as 32-bit words in the host's byte order: the layout
// of QImage's 32-bit formats, written as they are.
bool takesQImageWords(Display* display, int depth)
{
    const int expected = QSysInfo::ByteOrder == QSysInfo::LittleEndian ? LSBFirst : MSBFirst;
    if (ImageByteOrder(display) != expected)
        return false;
    int count = 0;
    XPixmapFormatValues* formats = XListPixmapFormats(display, &count);
    bool found = false;
    for (int i = 0; i < count; ++i) {
        if (formats[i].depth == depth)
            found = formats[i].bits_per_pixel == 32;
    }
    if (formats)
        XFree(formats);
    return found;
}

}

bool isAvailable()
{
    return x11Display() != nullptr;
}

bool setPicture(unsigned long id, const QImage& picture)
{
    Display* display = x11Display();
    if (!display || !id || picture.isNull())
        return false;
    XWindowAttributes attributes {};
    if (!XGetWindowAttributes(display, Window(id), &attributes))
        return false;
    // A window with an alpha channel (depth 32) takes premultiplied ARGB, one without it RGB.
    const int depth = attributes.depth;
    if ((depth != 24 && depth != 32) || !takesQImageWords(display, depth))
        return false;
    const QImage pixels
        = picture.convertToFormat(depth == 32 ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32);
    const auto width = unsigned(pixels.width());
    const auto height = unsigned(pixels.height());

    const Pixmap pixmap = XCreatePixmap(display, Window(id), width, height, unsigned(depth));
    // Only read (XPutImage), never written.
    XImage* image = XCreateImage(display, attributes.visual, unsigned(depth), ZPixmap, 0,
        const_cast<char*>(reinterpret_cast<const char*>(pixels.constBits())), width, height, 32,
        int(pixels.bytesPerLine()));
    if (!image) {
        XFreePixmap(display, pixmap);
        return false;
    }
    const GC gc = XCreateGC(display, pixmap, 0, nullptr);
    // Xlib cuts a picture larger than one request into several.
    XPutImage(display, pixmap, gc, image, 0, 0, 0, 0, width, height);
    XFreeGC(display, gc);
    image->data = nullptr; // QImage's
    XDestroyImage(image);
    XSetWindowBackgroundPixmap(display, Window(id), pixmap);
    XFreePixmap(display, pixmap); // the window keeps its background
    XFlush(display);
    return true;
}

void drawOver(unsigned long id)
{
    Display* display = x11Display();
    if (!display || !id)
        return;
    XClearArea(display, Window(id), 0, 0, 0, 0, False);
    XFlush(display);
}

void clear(unsigned long id)
{
    Display* display = x11Display();
    if (!display || !id)
        return;
    XSetWindowBackgroundPixmap(display, Window(id), None);
    XFlush(display);
}

}
