#pragma once

// A still copy of part of the screen, shown over it in a window of its own: the screen keeps showing
// what it showed there while the windows below it change. The copy is made and shown by the X server
// itself in one go (no drawing by this process), it bypasses the window manager and takes no input
// (the pointer and clicks reach the windows below, which see no leave or enter because of it).
// Nothing happens away from X11.
namespace X11ScreenCover {

// Covers the native window `window` as the screen shows it now, with the window manager's frame
// around it: the place is the one the X server gives the window on its own screen (its root), so it
// is right on any monitor and whatever Qt's scaling. Returns the cover's window, 0 when there is none.
unsigned long cover(unsigned long window);
// Whether the X server has the native window `window` at this size (device pixels) now, its window
// manager's frame around it included: false while the window manager has yet to carry out a resize
// asked for, when a cover would be made where the window was, not where it is going. True away from
// X11 and for 0.
bool isPlaced(unsigned long window, int width, int height);
// Removes a cover made by cover(); 0 does nothing.
void uncover(unsigned long window);

}
