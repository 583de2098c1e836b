#pragma once

class QWidget;

// Window-manager hints the Qt window flags do not cover, for a desktop widget under X11.
namespace X11DesktopHints {

// Asks the window manager (EWMH) to show the window on every virtual desktop, below other windows,
// without a taskbar or pager entry. Does nothing away from X11.
void keepBelowOnAllDesktops(QWidget* window);

}
