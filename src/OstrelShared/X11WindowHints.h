#pragma once

#include <QWindow>

// Window-manager hints that Qt's window flags do not cover, for the two programs' floating windows
// under X11 (EWMH). Each does nothing away from X11. Call them before the window is first shown,
// and again later if needed: both the initial property and the request to a running window
// manager are sent.
namespace X11WindowHints {

// On every virtual desktop ("_NET_WM_STATE_STICKY", "_NET_WM_DESKTOP" = all).
void showOnAllDesktops(WId window);
// The status widget: on every desktop, below other windows, without taskbar or pager entry.
void keepBelowOnAllDesktops(WId window);

}
