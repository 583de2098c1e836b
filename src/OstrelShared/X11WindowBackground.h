#pragma once

class QImage;

// The picture the X server itself draws into a window wherever the window shows a part that this
// process has not drawn yet: the part a resize adds, or the whole window when it is (re)mapped. The
// server draws it as it resizes or maps the window, with no turn of this process's event loop, so a
// window that grows while the UI thread is held shows that picture, not black. The picture is tiled
// from the window's top-left corner. Nothing happens away from X11.
namespace X11WindowBackground {

// Whether there is an X server to give pictures to.
bool isAvailable();

// Gives the native window `window` the picture (device pixels, the window's own size or larger).
// What the window shows now is left as it is. False when the picture was not given (no X11, no such
// window, a pixel layout this does not write).
bool setPicture(unsigned long window, const QImage& picture);

// The server draws the window's picture over all the window shows now. 0 does nothing.
void drawOver(unsigned long window);

// The window draws nothing of its own again where it is not drawn yet (background None, as Qt
// makes its windows). 0 does nothing.
void clear(unsigned long window);

}
