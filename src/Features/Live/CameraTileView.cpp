#include "CameraTileView.h"

#include <cmath>

#include <QContextMenuEvent>
#include <QLinearGradient>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>

#include "UI/NotchTheme.h"
#include "UI/SymbolIcons.h"
#include "UI/SystemFont.h"

namespace {

QColor statusColor(CameraStatus status)
{
    switch (status) {
    case CameraStatus::Online:
        return NotchTheme::accent();
    case CameraStatus::Offline:
        return SystemColors::withOpacity(SystemColors::red(), 0.85);
    case CameraStatus::Disabled:
        return NotchTheme::secondaryText();
    }
    return NotchTheme::secondaryText();
}

// The part of `image` that fills `target` without distortion (centred; the overflow is cut).
QRectF fillSource(const QSizeF& image, const QSizeF& target)
{
    QSizeF source = target;
    source.scale(image, Qt::KeepAspectRatio);
    return QRectF(QPointF((image.width() - source.width()) / 2, (image.height() - source.height()) / 2), source);
}

}

CameraTileView::CameraTileView(
    LiveGridTile tile, std::function<void()> onSelect, std::function<void()> onPin, QWidget* parent)
    : QWidget(parent)
    , m_tile(std::move(tile))
    , m_onSelect(std::move(onSelect))
    , m_onPin(std::move(onPin))
{
    setAttribute(Qt::WA_OpaquePaintEvent, false);
    setCursor(Qt::PointingHandCursor);
    setAccessibleName(m_tile.camera.name);
}

void CameraTileView::setTile(LiveGridTile tile)
{
    m_tile = std::move(tile);
    setAccessibleName(m_tile.camera.name);
    update();
}

void CameraTileView::setActions(std::function<void()> onSelect, std::function<void()> onPin)
{
    m_onSelect = std::move(onSelect);
    m_onPin = std::move(onPin);
}

QString CameraTileView::placeholderSymbol(const QString& icon)
{
    if (icon == QLatin1String("car"))
        return QStringLiteral("car.fill");
    if (icon == QLatin1String("sofa"))
        return QStringLiteral("sofa.fill");
    if (icon == QLatin1String("door"))
        return QStringLiteral("door.left.hand.closed");
    if (icon == QLatin1String("house"))
        return QStringLiteral("house.fill");
    return QStringLiteral("video.fill");
}

void CameraTileView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF bounds = rect();
    // Every layer is filled into the rounded shape rather than clipped to it: an antialiased clip
    // path costs a mask per layer, a filled path only its edge.
    QPainterPath shape;
    shape.addRoundedRect(bounds, CornerRadius, CornerRadius);

    // 1. The picture, or the placeholder.
    if (!m_tile.image.isNull()) {
        const qreal ratio = devicePixelRatioF();
        const QRectF source = fillSource(m_tile.image.size(), bounds.size() * ratio);
        // The image as a brush, mapped so that `source` lands on the tile.
        QBrush picture(m_tile.image);
        QTransform mapping;
        mapping.scale(bounds.width() / source.width(), bounds.height() / source.height());
        mapping.translate(-source.left(), -source.top());
        picture.setTransform(mapping);
        // Frames are decoded at about the tile's size: a copy without resampling looks the same.
        painter.setRenderHint(
            QPainter::SmoothPixmapTransform, std::abs(bounds.height() * ratio / source.height() - 1.0) > 0.03);
        painter.fillPath(shape, picture);
    } else {
        painter.fillPath(shape, NotchTheme::secondaryFill());
        const int side = 28;
        const QPixmap symbol = SymbolIcons::pixmap(
            placeholderSymbol(m_tile.camera.icon), side, NotchTheme::secondaryText(), devicePixelRatioF());
        painter.drawPixmap(QPointF(bounds.center().x() - side / 2.0, bounds.center().y() - side / 2.0), symbol);
    }

    // 2. Clear at the middle, black at 0.75 at the bottom edge.
    QLinearGradient shade(bounds.center().x(), bounds.center().y(), bounds.center().x(), bounds.bottom());
    shade.setColorAt(0, QColor(0, 0, 0, 0));
    shade.setColorAt(1, QColor::fromRgbF(0, 0, 0, 0.75f));
    QPainterPath lowerHalf;
    lowerHalf.addRect(bounds.adjusted(0, bounds.height() / 2, 0, 0));
    painter.fillPath(shape.intersected(lowerHalf), shade);

    // Text that does not fit is cut at the tile's edge.
    painter.setClipRect(bounds);

    // 3. Caption along the bottom: dot, then name over location.
    static const QFont nameFont = SystemFont::font(12, QFont::DemiBold);
    static const QFont locationFont = SystemFont::font(10);
    static const QFontMetricsF nameMetrics(nameFont);
    static const QFontMetricsF locationMetrics(locationFont);
    const bool hasLocation = !m_tile.camera.location.isEmpty();
    const qreal textHeight = nameMetrics.height() + (hasLocation ? 1 + locationMetrics.height() : 0);
    const qreal bottom = bounds.bottom() - CaptionInset;
    const qreal top = bottom - textHeight;
    const qreal dotSize = 7;
    const qreal dotX = bounds.left() + CaptionInset;
    painter.setPen(Qt::NoPen);
    painter.setBrush(statusColor(m_tile.status));
    painter.drawEllipse(QRectF(dotX, top + textHeight / 2 - dotSize / 2, dotSize, dotSize));

    const qreal textX = dotX + dotSize + 6;
    const qreal textWidth = std::max<qreal>(0, bounds.right() - CaptionInset - textX);
    painter.setFont(nameFont);
    painter.setPen(NotchTheme::primaryText());
    // No line limit: what does not fit is cut by the tile's edge.
    painter.drawText(
        QRectF(textX, top, textWidth, nameMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter, m_tile.camera.name);
    if (hasLocation) {
        painter.setFont(locationFont);
        painter.setPen(NotchTheme::secondaryText());
        painter.drawText(QRectF(textX, top + nameMetrics.height() + 1, textWidth, locationMetrics.height()),
            Qt::AlignLeft | Qt::AlignVCenter, m_tile.camera.location);
    }

    // The outline, 1 pixel inside the same rounded shape.
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(NotchTheme::panelStroke(), 1));
    painter.drawRoundedRect(bounds.adjusted(0.5, 0.5, -0.5, -0.5), CornerRadius - 0.5, CornerRadius - 0.5);
}

void CameraTileView::mousePressEvent(QMouseEvent* event)
{
    m_pressed = event->button() == Qt::LeftButton;
    event->accept();
}

void CameraTileView::mouseReleaseEvent(QMouseEvent* event)
{
    const bool click = m_pressed && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint());
    m_pressed = false;
    event->accept();
    if (click && m_onSelect)
        m_onSelect();
}

std::unique_ptr<QMenu> CameraTileView::createContextMenu()
{
    auto menu = std::make_unique<QMenu>();
    QPointer<CameraTileView> self(this);
    menu->addAction(QStringLiteral("Abrir player"), menu.get(), [self] {
        if (self && self->m_onSelect)
            self->m_onSelect();
    });
    if (m_onPin) {
        menu->addAction(QStringLiteral("Fixar (PiP)"), menu.get(), [self] {
            if (self && self->m_onPin)
                self->m_onPin();
        });
    }
    return menu;
}

void CameraTileView::contextMenuEvent(QContextMenuEvent* event)
{
    // A child of the tile, so the panel knows the menu as its own and stays open while it shows;
    // it goes when it closes, or with the tile. No nested event loop: the panel keeps running.
    QMenu* menu = createContextMenu().release();
    menu->setParent(this, menu->windowFlags());
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(event->globalPos());
    event->accept();
}
