#pragma once

#include <QColor>
#include <QFont>
#include <QPalette>

// The text styles the settings window and the media browser use: the application font at the
// style's size in pixels, as the system styles of other desktops are given in points.
namespace TextStyles {

inline QFont styled(QFont font, int pixels, QFont::Weight weight = QFont::Normal)
{
    font.setPixelSize(pixels);
    font.setWeight(weight);
    return font;
}

inline QFont headline(const QFont& base)
{
    return styled(base, 13, QFont::Bold);
}
inline QFont subheadline(const QFont& base, QFont::Weight weight = QFont::Normal)
{
    return styled(base, 11, weight);
}
inline QFont caption(const QFont& base, QFont::Weight weight = QFont::Normal)
{
    return styled(base, 10, weight);
}
inline QFont caption2(const QFont& base, QFont::Weight weight = QFont::Normal)
{
    return styled(base, 10, weight);
}

// The secondary text colour: the window text at a lower opacity.
inline QColor secondary(const QPalette& palette, qreal opacity = 0.55)
{
    QColor color = palette.color(QPalette::WindowText);
    color.setAlphaF(float(opacity));
    return color;
}

inline QColor errorRed()
{
    return QColor(0xff, 0x3b, 0x30);
}

}
