#pragma once

#include <QColor>

// The panel's fixed colours (they do not follow the desktop's light or dark theme).
namespace NotchPalette {
inline QColor panelFill()
{
    return QColor::fromRgbF(0.039f, 0.051f, 0.059f, 0.97f);
}
inline QColor panelStroke()
{
    return QColor::fromRgbF(1, 1, 1, 0.08f);
}
inline QColor secondaryFill()
{
    return QColor::fromRgbF(1, 1, 1, 0.08f);
}
inline QColor accent()
{
    return QColor::fromRgbF(0.557f, 0.89f, 0.663f);
}
inline QColor accentBright()
{
    return QColor::fromRgbF(0.388f, 0.902f, 0.616f);
}
inline QColor primaryText()
{
    return QColor::fromRgbF(0.961f, 0.969f, 0.969f);
}
inline QColor secondaryText()
{
    return QColor::fromRgbF(1, 1, 1, 0.55f);
}
inline QColor divider()
{
    return QColor::fromRgbF(1, 1, 1, 0.1f);
}
// The system orange of the alert pill.
inline QColor systemOrange()
{
    return QColor(255, 149, 0);
}
}
