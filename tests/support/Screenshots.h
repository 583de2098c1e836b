#pragma once

#include <QDir>
#include <QImage>
#include <QWidget>

// Pictures the UI tests save for people to look at: <build folder of the test>/screenshots/<name>.png.
// Each save prints its path.
namespace Screenshots {

inline QString save(const QImage& image, const QString& name)
{
    const QString dir = QDir::currentPath() + QStringLiteral("/screenshots");
    QDir().mkpath(dir);
    const QString path = dir + QLatin1Char('/') + name + QStringLiteral(".png");
    image.save(path);
    qInfo("screenshot: %s", qPrintable(path));
    return path;
}

inline QString save(QWidget* widget, const QString& name)
{
    return save(widget->grab().toImage(), name);
}

}
