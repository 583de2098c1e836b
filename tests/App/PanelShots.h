#pragma once

#include <QDir>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QRect>
#include <QScreen>
#include <QStringList>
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

// Whether `area` shows a share above `share` drawn within `limitMs`: a window the X server has just
// grown shows what was there before until its program has drawn it at the new size.
inline bool becomesDrawn(const QRect& area, double share, int limitMs)
{
    QElapsedTimer watch;
    watch.start();
    for (;;) {
        if (drawnShare(grab(area)) > share)
            return true;
        if (watch.hasExpired(limitMs))
            return false;
        QTest::qWait(20);
    }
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
    qint64 darkestAtMs = 0;
    QStringList shares;
    while (watch.elapsed() < durationMs) {
        const qint64 at = watch.elapsed();
        const QImage frame = grab(area);
        const double share = drawnShare(frame);
        shares << QStringLiteral("%1 ms: %2").arg(at).arg(share, 0, 'f', 3);
        if (share < leastDrawn || darkest.isNull()) {
            leastDrawn = share;
            darkest = frame;
            darkestAtMs = at;
        }
        QTest::qWait(100);
    }
    // When the darkest moment came, and what the others were: a black panel at the start is one
    // not yet painted; later, one whose remade window had not been drawn.
    qInfo("least drawn %.3f at %lld ms; drawn shares %s", leastDrawn, darkestAtMs,
        qPrintable(shares.join(QStringLiteral(", "))));
    const QString last = QDir::currentPath() + QLatin1Char('/') + name + QStringLiteral(".png");
    grab(area).save(last);
    const QString darkestShot = QDir::currentPath() + QLatin1Char('/') + name + QStringLiteral("-darkest-moment.png");
    darkest.save(darkestShot);
    qInfo("screenshots: %s %s", qPrintable(last), qPrintable(darkestShot));
    return leastDrawn;
}

} // namespace PanelShots
