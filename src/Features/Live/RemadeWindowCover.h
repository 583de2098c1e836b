#pragma once

#include <QObject>
#include <QPointer>
#include <QTimer>

class QWidget;
class QWindow;

// Keeps a shown window's picture on the screen while Qt remakes its native window (a new surface
// type: the first web view of a window makes it an OpenGL one). The old native window goes at once,
// the new one is drawn only once the window manager has shown it and the window has painted it, and
// in between the screen would show what lies below: a black box where the panel was, for as long as
// a busy machine takes. A still copy of the screen there (X11ScreenCover) covers the window from just
// before the remake until the turn after the new native window was first drawn, the window was
// hidden or destroyed, or LimitMs passed. The cover takes no input, but it hides whatever happens
// below it, so it stays no longer than a busy machine needs to draw the new window: a window that
// takes longer shows the gap rather than a picture of itself that clicks go through. It deletes
// itself.
class RemadeWindowCover final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(RemadeWindowCover)

public:
    static constexpr int LimitMs = 2000;

    // Whether the X server has `window` (a top-level window) at the size Qt gave it: a cover made
    // before the window manager has carried out a resize (a window that has just grown) would
    // copy the screen where the window was. True away from X11 and without a native window.
    static bool isWindowPlaced(const QWidget* window);

    // Covers `window` (a shown top-level window) as the screen shows it now; nothing is covered away
    // from X11.
    explicit RemadeWindowCover(QWidget* window);
    ~RemadeWindowCover() override;

    bool isCovering() const { return m_cover != 0; }

    // The window has been remade (or was not): the cover goes once its native window has been drawn.
    // Without a cover the object goes at once.
    void removeOnceDrawn();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void remove();

    QPointer<QWidget> m_window;
    QPointer<QWindow> m_watched;
    unsigned long m_cover = 0;
    QTimer m_limit;
};
