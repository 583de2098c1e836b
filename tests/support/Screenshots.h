#pragma once

#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QLayout>
#include <QTest>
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

// Lets a widget reach the state a person first sees: its window exposed when shown, pending
// layout requests handled (sizes of labels that wrap, scroll bars that come and go) and the
// zero-time timers and deferred updates that follow them run.
inline void settle(QWidget* widget)
{
    QWidget* window = widget->window();
    if (window->isVisible())
        (void)QTest::qWaitForWindowExposed(window);
    for (int round = 0; round < 4; ++round) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        if (QLayout* layout = window->layout())
            layout->activate();
        QTest::qWait(25);
    }
}

// The widget as it looks once settled.
inline QImage grabSettled(QWidget* widget)
{
    settle(widget);
    return widget->grab().toImage();
}

inline QString save(QWidget* widget, const QString& name)
{
    return save(grabSettled(widget), name);
}

}
