#include "PanelGlyphs.h"

#include <cmath>

#include <QPainter>
#include <QPainterPath>

namespace PanelGlyphs {

void paint(QPainter& painter, const QString& symbol, const QRectF& box, qreal size, const QColor& color, qreal weight)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    const QPointF c = box.center();
    const qreal line = std::max(1.2, size * 0.12 * weight);
    QPen pen(color, line, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    if (symbol == QStringLiteral("chevron.up")) {
        painter.setPen(pen);
        QPainterPath path;
        path.moveTo(c.x() - size * 0.42, c.y() + size * 0.2);
        path.lineTo(c.x(), c.y() - size * 0.22);
        path.lineTo(c.x() + size * 0.42, c.y() + size * 0.2);
        painter.drawPath(path);
    } else if (symbol == QStringLiteral("gearshape")) {
        // A toothed ring: eight teeth around a circle with a hole.
        QPainterPath gear;
        const int teeth = 8;
        const qreal outer = size * 0.5, inner = size * 0.38;
        for (int i = 0; i < teeth * 2; ++i) {
            const qreal a0 = (i - 0.5) * M_PI / teeth, a1 = (i + 0.5) * M_PI / teeth;
            const qreal r = (i % 2 == 0) ? outer : inner;
            const QPointF p0(c.x() + r * std::cos(a0), c.y() + r * std::sin(a0));
            const QPointF p1(c.x() + r * std::cos(a1), c.y() + r * std::sin(a1));
            if (i == 0)
                gear.moveTo(p0);
            else
                gear.lineTo(p0);
            gear.lineTo(p1);
        }
        gear.closeSubpath();
        gear.addEllipse(c, size * 0.16, size * 0.16);
        gear.setFillRule(Qt::OddEvenFill);
        painter.setPen(Qt::NoPen);
        painter.setBrush(color);
        painter.drawPath(gear);
    } else if (symbol == QStringLiteral("figure.walk.motion")) {
        painter.setPen(pen);
        const qreal s = size;
        painter.setBrush(color);
        painter.drawEllipse(QPointF(c.x() + s * 0.08, c.y() - s * 0.38), s * 0.1, s * 0.1);
        painter.setBrush(Qt::NoBrush);
        QPainterPath body;
        body.moveTo(c.x() + s * 0.05, c.y() - s * 0.22);
        body.lineTo(c.x() - s * 0.02, c.y() + s * 0.08);
        body.lineTo(c.x() + s * 0.18, c.y() + s * 0.45);
        body.moveTo(c.x() - s * 0.02, c.y() + s * 0.08);
        body.lineTo(c.x() - s * 0.2, c.y() + s * 0.45);
        body.moveTo(c.x() - s * 0.2, c.y() - s * 0.05);
        body.lineTo(c.x() + s * 0.03, c.y() - s * 0.18);
        body.lineTo(c.x() + s * 0.22, c.y() - s * 0.02);
        // Motion lines behind the figure.
        body.moveTo(c.x() - s * 0.48, c.y() - s * 0.15);
        body.lineTo(c.x() - s * 0.32, c.y() - s * 0.15);
        body.moveTo(c.x() - s * 0.5, c.y() + s * 0.05);
        body.lineTo(c.x() - s * 0.36, c.y() + s * 0.05);
        painter.drawPath(body);
    }
    painter.restore();
}

}
