#include "SystemFont.h"

#include <QGuiApplication>

namespace SystemFont {

QFont font(int pixelSize, QFont::Weight weight)
{
    QFont result = QGuiApplication::font();
    result.setPixelSize(pixelSize);
    result.setWeight(weight);
    return result;
}

}
