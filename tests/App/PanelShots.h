#pragma once

#include <QDir>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QRect>
#include <QScreen>
#include <QTest>

// Screenshots of the program's panel on the test's X server, for the whole-program tests.
namespace PanelShots {

// The share of the picture's pixels that are not black: 0 for a panel drawn as a black box.
inline double drawnShare(const QImage& image)
{
    qsizetype drawn = 0;
    for (int y = 0; y < image.height(); y += 4) {
        for (int x = 0; x < image.width(); x += 4) {
            if (qGray(image.pixel(x, y)) > 2) // the panel's own fill is dark, but not black
                ++drawn;
        }
    }
    return double(drawn) / double((image.height() / 4) * (image.width() / 4));
}

inline QImage grab(const QRect& area)
{
    return QGuiApplication::primaryScreen()->grabWindow(0, area.x(), area.y(), area.width(), area.height()).toImage();
}

// Screenshots of `area` every 100 ms for `durationMs`; the least drawn one is saved as
// `<name>-darkest-moment.png` and the last as `<name>.png` in the current folder. Returns the least
// drawn share.
inline double leastDrawnWhile(const QRect& area, int durationMs, const QString& name)
{
    QElapsedTimer watch;
    watch.start();
    double leastDrawn = 1.0;
    QImage darkest;
    while (watch.elapsed() < durationMs) {
        const QImage frame = grab(area);
        if (const double share = drawnShare(frame); share < leastDrawn || darkest.isNull()) {
            leastDrawn = share;
            darkest = frame;
        }
        QTest::qWait(100);
    }
    const QString last = QDir::currentPath() + QLatin1Char('/') + name + QStringLiteral(".png");
    grab(area).save(last);
    const QString darkestShot = QDir::currentPath() + QLatin1Char('/') + name + QStringLiteral("-darkest-moment.png");
    darkest.save(darkestShot);
    qInfo("screenshots: %s %s", qPrintable(last), qPrintable(darkestShot));
    return leastDrawn;
}

} // namespace PanelShots
