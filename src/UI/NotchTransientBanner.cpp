#include "NotchTransientBanner.h"

#include <QFontMetrics>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include "UI/NotchTheme.h"
#include "UI/SymbolIcons.h"
#include "UI/SystemFont.h"

namespace {

QFont titleFont()
{
    return SystemFont::font(12, QFont::DemiBold);
}

QFont subtitleFont()
{
    return SystemFont::font(11);
}

// 12 inset, glyph 14 wide, 10 apart, then the text column; 12 inset on the right.
constexpr int textLeft = 12 + 14 + 10;
constexpr int insetRight = 12;
constexpr int insetVertical = 8;

}

NotchTransientBanner::NotchTransientBanner(NotchTransientAlert alert, std::function<void()> onTap, QWidget* parent)
    : QWidget(parent)
    , m_alert(std::move(alert))
    , m_onTap(std::move(onTap))
{
    setAttribute(Qt::WA_TranslucentBackground);
    setCursor(Qt::PointingHandCursor);
    setAccessibleName(m_alert.title);
}

void NotchTransientBanner::setAlert(NotchTransientAlert alert)
{
    m_alert = std::move(alert);
    setAccessibleName(m_alert.title);
    updateGeometry();
    update();
}

QRect NotchTransientBanner::titleRect(int width) const
{
    const int textWidth = std::max(1, width - textLeft - insetRight);
    return QFontMetrics(titleFont()).boundingRect(QRect(0, 0, textWidth, 10000), Qt::TextWordWrap, m_alert.title);
}

int NotchTransientBanner::heightForWidth(int width) const
{
    int text = titleRect(width).height();
    if (!m_alert.subtitle.isEmpty())
        text += 1 + QFontMetrics(subtitleFont()).height();
    return std::max(text, 14) + 2 * insetVertical;
}

void NotchTransientBanner::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath shape;
    shape.addRoundedRect(box, 10, 10);
    painter.fillPath(shape, NotchTheme::secondaryFill());
    painter.setPen(QPen(NotchTheme::panelStroke(), 1));
    painter.drawPath(shape);

    const int textWidth = width() - textLeft - insetRight;
    const QRect title = titleRect(width());
    const int subtitleHeight = m_alert.subtitle.isEmpty() ? 0 : 1 + QFontMetrics(subtitleFont()).height();
    const int columnHeight = title.height() + subtitleHeight;
    const int top = (height() - columnHeight) / 2;

    painter.drawPixmap(QPointF(12, height() / 2.0 - 7),
        SymbolIcons::pixmap(QStringLiteral("figure.walk.motion"), 14, NotchTheme::accentBright(), devicePixelRatioF()));

    painter.setFont(titleFont());
    painter.setPen(NotchTheme::primaryText());
    painter.drawText(QRect(textLeft, top, textWidth, title.height()), Qt::TextWordWrap | Qt::AlignLeft, m_alert.title);
    if (!m_alert.subtitle.isEmpty()) {
        painter.setFont(subtitleFont());
        painter.setPen(NotchTheme::secondaryText());
        const QString line
            = QFontMetrics(subtitleFont()).elidedText(m_alert.subtitle, Qt::ElideRight, std::max(0, textWidth));
        painter.drawText(QRect(textLeft, top + title.height() + 1, textWidth, subtitleHeight - 1),
            Qt::AlignLeft | Qt::TextSingleLine, line);
    }
}

void NotchTransientBanner::mousePressEvent(QMouseEvent* event)
{
    m_pressed = true;
    event->accept();
}

void NotchTransientBanner::mouseReleaseEvent(QMouseEvent* event)
{
    if (std::exchange(m_pressed, false) && rect().contains(event->position().toPoint()) && m_onTap)
        m_onTap();
}
