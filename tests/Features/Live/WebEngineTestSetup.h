#pragma once

#include <QApplication>
#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QScreen>
#include <QWidget>

#include "Features/Live/WebEngineLoader.h"

// What a test that shows real web pages sets before QApplication exists: no Chromium sandbox
// (CI runs as root), a fake microphone (the view's own permission handler grants it, as in the
// product) and autoplay without a click; then the program's own flags on top, as its main() adds
// them (WebRTC over loopback; without the sandbox, no zygote). Only tests set the first three. The OpenGL set-up is left to the product (the
// live player loads the web engine when its first WebRTC view opens); a test that links the web
// page's library itself sets Qt::AA_ShareOpenGLContexts before QApplication, as Qt asks of programs
// that load the web engine at start.
inline void prepareWebEngineForTests()
{
    qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS",
        WebEngineLoader::chromiumFlags(
            "--use-fake-device-for-media-stream --autoplay-policy=no-user-gesture-required", true));
}

// The window as the X server shows it (web content is composited by the GPU thread, so the
// screen is where the decoded frame really is).
inline QImage grabOnScreen(QWidget* widget)
{
    QWidget* window = widget->window();
    QScreen* screen = window->screen();
    const QPoint origin = widget->mapTo(window, QPoint(0, 0));
    return screen->grabWindow(window->winId(), origin.x(), origin.y(), widget->width(), widget->height()).toImage();
}

// How many distinct colours a picture has, sampled on a grid: a black or single-colour
// picture has one or two, a test pattern many.
inline int distinctColours(const QImage& image)
{
    QSet<QRgb> seen;
    if (image.isNull())
        return 0;
    for (int y = 0; y < image.height(); y += qMax(1, image.height() / 24))
        for (int x = 0; x < image.width(); x += qMax(1, image.width() / 32))
            seen.insert(image.pixel(x, y) & 0xF0F0F0);
    return int(seen.size());
}
