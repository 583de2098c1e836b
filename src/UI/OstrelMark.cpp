#include "OstrelMark.h"

#include <QPainter>
#include <QPainterPath>

#include "UI/NotchTheme.h"

OstrelMark::OstrelMark(qreal size, QWidget* parent)
    : QWidget(parent)
    , m_size(size)
{
    setFixedSize(qCeil(size), qCeil(size));
    setAttribute(Qt::WA_TranslucentBackground);
}

qreal OstrelMark::lineWidth(qreal size)
{
    return std::max(0.08 * size, 1.2);
}

void OstrelMark::paint(QPainter& painter, const QPointF& origin, qreal s)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(origin);
    const qreal w = lineWidth(s);

    QPainterPath face;
    face.addRoundedRect(QRectF(0, 0, s, s), 0.22 * s, 0.22 * s);
    painter.setClipPath(face);
    painter.fillPath(face, QColor::fromRgbF(0.059f, 0.09f, 0.078f));

    // Camera body: stroked inside its edge, centred then moved left by 0.06 s.
    QRectF body(0, 0, 0.52 * s, 0.42 * s);
    body.moveCenter(QPointF(s / 2 - 0.06 * s, s / 2));
    const QRectF inner = body.adjusted(w / 2, w / 2, -w / 2, -w / 2);
    QPen pen(NotchTheme::accent(), w);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    const qreal radius = std::max(0.0, 0.08 * s - w / 2);
    painter.drawRoundedRect(inner, radius, radius);

    // Lens.
    const qreal lens = 0.14 * s;
    painter.setPen(Qt::NoPen);
    painter.setBrush(NotchTheme::accentBright());
    painter.drawEllipse(QPointF(s / 2 - 0.08 * s, s / 2), lens / 2, lens / 2);

    // Lens cone.
    QPainterPath cone;
    cone.moveTo(0.62 * s, 0.34 * s);
    cone.lineTo(0.82 * s, 0.24 * s);
    cone.lineTo(0.82 * s, 0.76 * s);
    cone.lineTo(0.62 * s, 0.66 * s);
    cone.closeSubpath();
    QPen conePen(NotchTheme::accent(), w, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin);
    conePen.setMiterLimit(10);
    painter.setPen(conePen);
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(cone);
    painter.restore();
}

void OstrelMark::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    paint(painter, QPointF(0, 0), m_size);
}
