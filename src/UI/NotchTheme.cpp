#include "NotchTheme.h"

namespace {

QColor srgb(double r, double g, double b, double opacity = 1.0)
{
    return QColor::fromRgbF(float(r), float(g), float(b), float(opacity));
}

}

namespace NotchTheme {

QColor panelFill()
{
    static const QColor color = srgb(0.039, 0.051, 0.059, 0.97);
    return color;
}

QColor panelStroke()
{
    static const QColor color = srgb(1, 1, 1, 0.08);
    return color;
}

QColor secondaryFill()
{
    static const QColor color = srgb(1, 1, 1, 0.08);
    return color;
}

QColor accent()
{
    static const QColor color = srgb(0.557, 0.89, 0.663);
    return color;
}

QColor accentBright()
{
    static const QColor color = srgb(0.388, 0.902, 0.616);
    return color;
}

QColor primaryText()
{
    static const QColor color = srgb(0.961, 0.969, 0.969);
    return color;
}

QColor secondaryText()
{
    static const QColor color = srgb(1, 1, 1, 0.55);
    return color;
}

QColor divider()
{
    static const QColor color = srgb(1, 1, 1, 0.1);
    return color;
}

}

namespace SystemColors {

QColor orange()
{
    static const QColor color(0xFF, 0x9F, 0x0A);
    return color;
}

QColor red()
{
    static const QColor color(0xFF, 0x45, 0x3A);
    return color;
}

QColor withOpacity(QColor color, double opacity)
{
    color.setAlphaF(float(opacity));
    return color;
}

}
