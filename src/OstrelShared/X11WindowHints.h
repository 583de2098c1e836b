#pragma once

#include <functional>
#include <optional>

#include <QAbstractNativeEventFilter>
#include <QElapsedTimer>
#include <QObject>
#include <QTimer>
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

// The desktop the window manager has put `window` on (_NET_WM_DESKTOP; 0xFFFFFFFF is every desktop),
// none when it has not placed it (not mapped, no window manager) or away from X11.
std::optional<quint32> desktopOf(WId window);

// Keeps a window on every desktop whatever takes it off (the window manager's desktop flip when a
// dragged window touches the screen's edge, which takes the window along; a pager; another
// program): each change of the window's _NET_WM_DESKTOP to one desktop is answered with the request
// for every desktop again, on the next turn, or, when the last request went out less than MinGapMs
// ago, once that much time has passed. A window manager that answers each request by putting the
// window on one desktop again thus gets a few requests a second, not a flood; the request that
// waits reads the window's desktop when it goes, so the last change is always answered. A request
// that changes nothing (lost, or overtaken at the window manager by a move) is followed by another
// once the gap has passed, up to MaxRepeats in a row until the next change. `window`
// gives the current native window (Qt makes a new one when the window's surface changes), 0 for
// none. Does nothing away from X11. Main thread only.
class AllDesktopsKeeper final : public QAbstractNativeEventFilter
{
    Q_DISABLE_COPY_MOVE(AllDesktopsKeeper)

public:
    static constexpr int MinGapMs = 250;
    // Requests in a row that no change follows: two seconds of asking, longer than a burst of moves
    // lasts, then a window manager that keeps the window where it is hears no more of it.
    static constexpr int MaxRepeats = 8;

    explicit AllDesktopsKeeper(std::function<WId()> window);
    ~AllDesktopsKeeper() override;

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

private:
    void reassert();

    std::function<WId()> m_window;
    unsigned long m_desktopAtom = 0;
    // The waiting re-assertion; none runs once the keeper is gone.
    QTimer m_pending;
    // Since the last request went out.
    QElapsedTimer m_lastAsked;
    // Requests repeated since the window's desktop last changed.
    int m_repeats = 0;
};

}
