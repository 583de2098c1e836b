#include "CollapsedNotchView.h"

#include <QFontMetrics>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include "UI/NotchTheme.h"
#include "UI/OstrelMark.h"
#include "UI/SystemFont.h"

namespace {

QFont pillFont()
{
    return SystemFont::font(11, QFont::DemiBold);
}

// Pill content: 12 left inset, mark 12, 6, dot 5, 6, text, 12 right inset.
constexpr int pillFixedWidth = 12 + 12 + 6 + 5 + 6 + 12;

QPainterPath capsulePath(const QRectF& rect)
{
    QPainterPath path;
    path.addRoundedRect(rect, rect.height() / 2, rect.height() / 2);
    return path;
}

}

CollapsedNotchView::CollapsedNotchView(
    std::optional<NotchTransientAlert> alert, std::function<void()> onAlertTap, QWidget* parent)
    : QWidget(parent)
    , m_alert(std::move(alert))
    , m_onAlertTap(std::move(onAlertTap))
{
    setAttribute(Qt::WA_TranslucentBackground);
    updateAccessibility();
}

void CollapsedNotchView::setAlert(std::optional<NotchTransientAlert> alert)
{
    if (m_alert == alert)
        return;
    m_alert = std::move(alert);
    updateAccessibility();
    update();
}

void CollapsedNotchView::setStreamingOnline(bool online)
{
    if (m_streamingOnline == online)
        return;
    m_streamingOnline = online;
    updateAccessibility();
    update();
}

void CollapsedNotchView::updateAccessibility()
{
    if (m_alert) {
        setAccessibleName(QStringLiteral("Alerta Ostrel"));
        setAccessibleDescription(QStringLiteral("Toque para abrir a câmera"));
        setCursor(Qt::PointingHandCursor);
    } else {
        setAccessibleName(m_streamingOnline ? QStringLiteral("Ostrel") : QStringLiteral("Ostrel · streaming offline"));
        setAccessibleDescription(QStringLiteral("Passe o mouse para abrir o painel"));
        unsetCursor();
    }
}

QString CollapsedNotchView::pillText(const NotchTransientAlert& alert)
{
    return alert.subtitle.isEmpty() ? alert.title : alert.subtitle;
}

QRect CollapsedNotchView::contentRect(const std::optional<NotchTransientAlert>& alert, int width)
{
    QSize size = idleCapsuleSize;
    if (alert) {
        const int textWidth = QFontMetrics(pillFont()).horizontalAdvance(pillText(*alert));
        size = QSize(std::min(pillMaxWidth, pillFixedWidth + textWidth), pillHeight);
    }
    return QRect((width - size.width()) / 2, topOffset, size.width(), size.height());
}

QRegion CollapsedNotchView::contentRegion(const std::optional<NotchTransientAlert>& alert, int width)
{
    const QRect rect = contentRect(alert, width);
    return QRegion(capsulePath(rect).toFillPolygon().toPolygon());
}

void CollapsedNotchView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF rect = contentRect(m_alert, width());
    const QPainterPath capsule = capsulePath(rect);

    // Soft shadow under the content: black 0.35, blur 8, 2 down (drawn as fading rings).
    for (int i = 8; i >= 1; --i) {
        QColor shadow(0, 0, 0, int(255 * 0.35 * (1.0 - i / 9.0) / 4));
        painter.fillPath(capsulePath(rect.translated(0, 2).adjusted(-i / 2.0, -i / 2.0, i / 2.0, i / 2.0)), shadow);
    }
    painter.fillPath(capsule, NotchTheme::panelFill());
    const QColor stroke = m_alert ? SystemColors::withOpacity(SystemColors::orange(), 0.55) : NotchTheme::panelStroke();
    painter.setPen(QPen(stroke, 1));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(capsulePath(rect.adjusted(0.5, 0.5, -0.5, -0.5)));

    if (!m_alert) {
        // Mark 14, 6 apart, dot 5: centred in the 172 x 28 frame.
        const qreal contentWidth = 14 + 6 + 5;
        const qreal x = rect.center().x() - contentWidth / 2;
        OstrelMark::paint(painter, QPointF(x, rect.center().y() - 7), 14);
        const QPointF dot(x + 14 + 6 + 2.5, rect.center().y());
        painter.setPen(Qt::NoPen);
        if (!m_streamingOnline) {
            // Offline: the grid's offline red, without the glow.
            painter.setBrush(SystemColors::withOpacity(SystemColors::red(), 0.85));
            painter.drawEllipse(dot, 2.5, 2.5);
            return;
        }
        for (int i = 3; i >= 1; --i) {
            QColor glow = NotchTheme::accentBright();
            glow.setAlphaF(0.7f * 0.25f);
            painter.setBrush(glow);
            painter.drawEllipse(dot, 2.5 + i, 2.5 + i);
        }
        painter.setBrush(NotchTheme::accentBright());
        painter.drawEllipse(dot, 2.5, 2.5);
        return;
    }

    qreal x = rect.left() + 12;
    OstrelMark::paint(painter, QPointF(x, rect.center().y() - 6), 12);
    x += 12 + 6;
    painter.setPen(Qt::NoPen);
    painter.setBrush(SystemColors::orange());
    painter.drawEllipse(QPointF(x + 2.5, rect.center().y()), 2.5, 2.5);
    x += 5 + 6;
    painter.setFont(pillFont());
    painter.setPen(NotchTheme::primaryText());
    const QRectF textRect(x, rect.top(), rect.right() - 12 - x, rect.height());
    const QString text
        = QFontMetrics(pillFont()).elidedText(pillText(*m_alert), Qt::ElideRight, int(textRect.width()) + 1);
    painter.drawText(textRect, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, text);
}

void CollapsedNotchView::mousePressEvent(QMouseEvent* event)
{
    m_pressedOnPill = m_alert && contentRect(m_alert, width()).contains(event->position().toPoint());
    event->setAccepted(m_pressedOnPill);
}

void CollapsedNotchView::mouseReleaseEvent(QMouseEvent* event)
{
    const bool onPill = m_alert && contentRect(m_alert, width()).contains(event->position().toPoint());
    if (std::exchange(m_pressedOnPill, false) && onPill && m_onAlertTap)
        m_onAlertTap();
}
