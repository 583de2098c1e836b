#include "NotchPanel.h"

#include <QApplication>
#include <QCursor>
#include <QEnterEvent>
#include <QGuiApplication>
#include <QImage>
#include <QTimer>
#include <QVBoxLayout>

#include "OstrelShared/X11WindowBackground.h"
#include "OstrelShared/X11WindowHints.h"
#include "UI/NotchRootView.h"

NotchPanel::NotchPanel(NotchViewModel* viewModel, QWidget* parent)
    : QWidget(parent,
        Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus
            | Qt::NoDropShadowWindowHint)
{
    setObjectName(QStringLiteral("NotchPanel"));
    setWindowTitle(QStringLiteral("Ostrel"));
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_X11DoNotAcceptFocus);
    // Qt shows tooltips only in the active window unless the window asks otherwise, and this one
    // never becomes active: without this no control of the strip, the panel or the player would
    // ever show its tooltip.
    setAttribute(Qt::WA_AlwaysShowToolTips);
    setMouseTracking(true);
    resize(920, 520);
    // Our controls' tooltips are placed before they are shown (keepTooltipInside).
    qApp->installEventFilter(this);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    m_rootView = new NotchRootView(viewModel, this);
    layout->addWidget(m_rootView);
    connect(m_rootView, &NotchRootView::collapsedShapeChanged, this, &NotchPanel::updateInputRegion);
}

void NotchPanel::setFrame(const QRect& frame, bool expandedShape)
{
    // The window manager resizes the window when it gets to it, and the X server then shows the new
    // part at once: with the background it has by then, or with nothing (black) until this process
    // has painted, which a held UI thread (the web engine starting, a busy machine) puts off. So the
    // picture goes first.
    const bool growing = expandedShape && (!m_expandedShape || frame.size() != size());
    const bool pictured = growing && holdPictureOnServer(frame.size());
    if (!expandedShape && m_expandedShape)
        X11WindowBackground::clear(internalWinId()); // the strip draws only its capsule
    m_expandedShape = expandedShape;
    setGeometry(frame);
    updateInputRegion();
    // What the strip showed (its capsule) is not kept into the panel: the server draws the picture
    // over the part of the strip that becomes the panel's top, and the resize keeps that.
    if (pictured)
        X11WindowBackground::drawOver(internalWinId());
    update();
}

bool NotchPanel::holdPictureOnServer(const QSize& size)
{
    const WId window = internalWinId();
    if (!window || !X11WindowBackground::isAvailable() || size.isEmpty())
        return false;
    // Laid out at the new size now (the window's own layout gives the same size when it grows).
    m_rootView->resize(size);
    const qreal ratio = devicePixelRatioF();
    QImage picture(size * ratio, QImage::Format_ARGB32_Premultiplied);
    picture.setDevicePixelRatio(ratio);
    picture.fill(Qt::transparent);
    m_rootView->render(&picture, QPoint(), QRegion(), QWidget::DrawChildren);
    return X11WindowBackground::setPicture(window, picture);
}

void NotchPanel::updateInputRegion()
{
    if (m_expandedShape) {
        // The whole panel, not no region at all: until the window manager has grown the window, the
        // X server shows of the strip only what will be the panel's top (with no region, the
        // server's picture of the panel, tiled, along the whole top edge).
        setMask(QRegion(rect()));
        return;
    }
    // The strip: only the capsule (or the alert pill) is drawn and takes clicks.
    const QRegion region = m_rootView->collapsedHitRegion(size());
    if (region.isEmpty())
        clearMask();
    else
        setMask(region);
}

void NotchPanel::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    updateInputRegion();
}

void NotchPanel::enterEvent(QEnterEvent* event)
{
    QWidget::enterEvent(event);
    if (m_onHoverChange)
        m_onHoverChange(true);
}

bool NotchPanel::event(QEvent* event)
{
    // On every desktop, as the picture-in-picture windows: set before each mapping (the Show event
    // comes first) and on every new native window (Qt makes one anew when the surface type changes).
    if ((event->type() == QEvent::Show || event->type() == QEvent::WinIdChange) && internalWinId())
        X11WindowHints::showOnAllDesktops(internalWinId());
    // A new native window of the open panel (the first live player remakes it as an OpenGL one) is
    // drawn by the server as the panel from its mapping on, not left black until it is painted.
    if (event->type() == QEvent::WinIdChange && m_expandedShape)
        holdPictureOnServer(size());
    return QWidget::event(event);
}

void NotchPanel::leaveEvent(QEvent* event)
{
    QWidget::leaveEvent(event);
    QWidget* popup = openMenu();
    if (!popup)
        popup = tooltipUnderPointer();
    if (popup) {
        holdWhileOpen(popup);
        return;
    }
    if (m_onHoverChange)
        m_onHoverChange(false);
}

bool NotchPanel::isOwnWidget(const QWidget* widget) const
{
    for (const QWidget* owner = widget ? widget->parentWidget() : nullptr; owner; owner = owner->parentWidget()) {
        if (owner == this)
            return true;
    }
    return false;
}

QWidget* NotchPanel::openMenu() const
{
    QWidget* popup = QApplication::activePopupWidget();
    return isOwnWidget(popup) ? popup : nullptr;
}

QWidget* NotchPanel::tooltipUnderPointer() const
{
    // Qt makes a control's tooltip a window of its own, a child of the control: the pointer moved
    // onto it has left the panel's window but not the panel. (Qt hides the tooltip shortly after.)
    const QPoint pointer = QCursor::pos();
    const QWidgetList windows = QApplication::topLevelWidgets();
    for (QWidget* window : windows) {
        if (window->windowType() == Qt::ToolTip && window->isVisible() && window->frameGeometry().contains(pointer)
            && isOwnWidget(window))
            return window;
    }
    return nullptr;
}

void NotchPanel::holdWhileOpen(QWidget* menu)
{
    if (m_heldMenu == menu)
        return;
    releaseMenu();
    m_heldMenu = menu;
    menu->installEventFilter(this);
    m_heldMenuGone = connect(menu, &QObject::destroyed, this, [this] {
        m_heldMenu = nullptr;
        menuClosed();
    });
}

void NotchPanel::releaseMenu()
{
    if (!m_heldMenu)
        return;
    m_heldMenu->removeEventFilter(this);
    disconnect(m_heldMenuGone);
    m_heldMenu = nullptr;
}

void NotchPanel::keepTooltipInside(QWidget* tooltip)
{
    // Qt puts a tooltip below and to the right of the pointer, kept only on the screen: from a
    // control near the panel's edge it reaches past the panel, and the pointer moved onto that part
    // is outside the panel once Qt has hidden the tooltip (which it does when the pointer leaves the
    // control), so the panel would close under it. Inside the open panel it lies over the panel.
    if (!m_expandedShape || !isVisible())
        return;
    // Qt reuses one tooltip window, keeping its first control as its parent: a tooltip shown while
    // the pointer is away from the panel (a picture-in-picture window's) is not the panel's.
    if (!frameGeometry().contains(QCursor::pos()))
        return;
    // A little in from the panel's rounded border, as its own controls are.
    const QRect panel = frameGeometry().adjusted(TooltipInset, TooltipInset, -TooltipInset, -TooltipInset);
    QRect tip = tooltip->frameGeometry();
    if (panel.contains(tip) || tip.width() > panel.width() || tip.height() > panel.height())
        return;
    if (tip.right() > panel.right())
        tip.moveRight(panel.right());
    if (tip.left() < panel.left())
        tip.moveLeft(panel.left());
    // Below the pointer when there is room, else above it, as Qt does at the screen's bottom (the
    // tooltip is 16 below the pointer; above, its bottom is 8 above it).
    if (tip.bottom() > panel.bottom())
        tip.moveBottom(tip.top() - 24 - 1);
    if (tip.top() < panel.top())
        tip.moveTop(panel.top());
    if (tip.topLeft() != tooltip->frameGeometry().topLeft())
        tooltip->move(tip.topLeft());
}

bool NotchPanel::eventFilter(QObject* watched, QEvent* event)
{
    // A tooltip's Show comes before its window is mapped, so it never shows elsewhere first; a
    // tooltip shown again with another text is moved, without a Show.
    if ((event->type() == QEvent::Show || event->type() == QEvent::Move) && watched->isWidgetType()) {
        auto* widget = static_cast<QWidget*>(watched);
        if (widget->windowType() == Qt::ToolTip && isOwnWidget(widget))
            keepTooltipInside(widget);
    }
    if (watched == m_heldMenu && event->type() == QEvent::Hide) {
        releaseMenu();
        menuClosed();
    }
    return QWidget::eventFilter(watched, event);
}

void NotchPanel::menuClosed()
{
    // On a later turn, once the chosen action has run and the pointer's own enter (if it is over
    // the panel) has arrived: only a pointer outside the panel, with no other menu of ours open,
    // leaves it.
    QTimer::singleShot(0, this, [this] {
        if (m_heldMenu || openMenu())
            return;
        if (QWidget* tooltip = tooltipUnderPointer()) {
            holdWhileOpen(tooltip);
            return;
        }
        if (!frameGeometry().contains(QCursor::pos()) && m_onHoverChange)
            m_onHoverChange(false);
    });
}
