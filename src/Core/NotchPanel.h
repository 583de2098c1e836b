#pragma once

#include <functional>

#include <QRect>
#include <QWidget>

class NotchRootView;
class NotchViewModel;

// The panel's window: frameless, translucent, above other windows, never taking focus and without a
// taskbar entry. It hosts one NotchRootView for its whole life and reports the pointer's entering
// and leaving; a menu or a tooltip of its views counts as the panel, and the open panel's tooltips
// lie inside it. While it has the strip's shape, its input (and drawing) region is only the visible
// capsule, so clicks elsewhere on the top edge reach the desktop's own bar and the windows below.
// While it has the open panel's shape, the X server holds a picture of its content as the window's
// background and draws it wherever the window is not drawn yet: the window grows, or is remade,
// showing the panel even while the UI thread is held before it paints.
class NotchPanel final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(NotchPanel)

public:
    explicit NotchPanel(NotchViewModel* viewModel, QWidget* parent = nullptr);

    NotchRootView* rootView() const { return m_rootView; }

    void setHoverHandler(std::function<void(bool entered)> handler) { m_onHoverChange = std::move(handler); }

    // Applied at once and redrawn, without animation. Growing into the open panel's shape, the
    // content is laid out at the new size and handed to the X server as a picture before the window
    // changes (build the views to show first).
    void setFrame(const QRect& frame, bool expandedShape);
    bool isExpandedShape() const { return m_expandedShape; }

    // The popup menu of one of the panel's views that is open now, if any (a tile's menu).
    QWidget* openMenu() const;
    // The tooltip of one of the panel's controls that is shown under the pointer now, if any.
    QWidget* tooltipUnderPointer() const;

protected:
    bool event(QEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void updateInputRegion();
    // Lays the content out at `size` and gives the X server its picture as the window's background.
    bool holdPictureOnServer(const QSize& size);
    static constexpr int TooltipInset = 8;
    // Moves a tooltip of the panel's controls that would reach past the open panel inside it.
    void keepTooltipInside(QWidget* tooltip);
    // A window of one of the panel's views (a menu, a tooltip): it belongs to the panel.
    bool isOwnWidget(const QWidget* widget) const;
    // The pointer left for one of our menus or onto a tooltip of ours: the panel is not left until
    // that closes with the pointer outside.
    void holdWhileOpen(QWidget* menu);
    void releaseMenu();
    void menuClosed();

    NotchRootView* m_rootView = nullptr;
    std::function<void(bool)> m_onHoverChange;
    // The menu holding the panel open (identity only; its destruction is watched).
    QObject* m_heldMenu = nullptr;
    QMetaObject::Connection m_heldMenuGone;
    bool m_expandedShape = false;
};
