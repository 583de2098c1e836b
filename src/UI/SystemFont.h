#pragma once

#include <QFont>

// "The system font at N points" of the panel's views: the application's font at N pixels (sizes
// in points are Qt logical pixels), so the text scales with the screen like every other size.
namespace SystemFont {

QFont font(int pixelSize, QFont::Weight weight = QFont::Normal);

}
