#pragma once

#include <QColor>
#include <QRectF>
#include <QString>

class QPainter;

// The few symbol glyphs the panel draws itself ("gearshape", "chevron.up", "figure.walk.motion"),
// as vector paths centred in `box`, `pointSize` high.
namespace PanelGlyphs {
void paint(QPainter& painter, const QString& symbol, const QRectF& box, qreal pointSize, const QColor& color,
    qreal weight = 1.0);
}
