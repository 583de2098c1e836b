#include <QDir>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>
#include <QTest>

#include "UI/NotchTheme.h"
#include "UI/SymbolIcons.h"

namespace {

// Pixels that are drawn (not transparent) and how many carry the wanted colour.
struct Coverage
{
    int drawn = 0;
    int inColor = 0;
};

Coverage coverage(const QImage& image, const QColor& color)
{
    Coverage result;
    const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < argb.height(); ++y) {
        for (int x = 0; x < argb.width(); ++x) {
            const QColor pixel = argb.pixelColor(x, y);
            if (pixel.alpha() < 40)
                continue;
            ++result.drawn;
            if (qAbs(pixel.red() - color.red()) < 8 && qAbs(pixel.green() - color.green()) < 8
                && qAbs(pixel.blue() - color.blue()) < 8)
                ++result.inColor;
        }
    }
    return result;
}

}

class TestSymbolIcons : public QObject
{
    Q_OBJECT

private slots:
    // Every name draws a shape in the asked colour: something, but not a filled square.
    void everyNameDrawsAShape()
    {
        const QColor color = NotchTheme::accent();
        for (const QString& name : SymbolIcons::names()) {
            const QImage image = SymbolIcons::pixmap(name, 32, color).toImage();
            QCOMPARE(image.size(), QSize(32, 32));
            const Coverage c = coverage(image, color);
            QVERIFY2(c.drawn > 20, qPrintable(name + QStringLiteral(" draws nothing")));
            QVERIFY2(c.drawn < 32 * 32 * 9 / 10, qPrintable(name + QStringLiteral(" is a filled square")));
            QVERIFY2(c.inColor * 10 >= c.drawn * 9, qPrintable(name + QStringLiteral(" is not in the asked colour")));
        }
    }

    void sources_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("source");
        QTest::newRow("theme settings") << QStringLiteral("gearshape") << int(SymbolIcons::Source::Theme);
        QTest::newRow("theme close") << QStringLiteral("xmark") << int(SymbolIcons::Source::Theme);
        // Adwaita's video camera looks left, the panel's looks right: ours.
        QTest::newRow("own video camera") << QStringLiteral("video") << int(SymbolIcons::Source::Resource);
        QTest::newRow("own car") << QStringLiteral("car.fill") << int(SymbolIcons::Source::Resource);
        QTest::newRow("own sofa") << QStringLiteral("sofa.fill") << int(SymbolIcons::Source::Resource);
        QTest::newRow("own door") << QStringLiteral("door.left.hand.closed") << int(SymbolIcons::Source::Resource);
        QTest::newRow("unknown") << QStringLiteral("no.such.symbol") << int(SymbolIcons::Source::Fallback);
        QTest::newRow("empty") << QString() << int(SymbolIcons::Source::Fallback);
    }

    // The theme's icons come from the installed Adwaita theme (the package the program depends on).
    void sources()
    {
        QFETCH(QString, name);
        QFETCH(int, source);
        QCOMPARE(int(SymbolIcons::sourceOf(name)), source);
        QVERIFY(QSvgRenderer(SymbolIcons::filePath(name)).isValid());
    }

    void outlineAndFilledVariantsDiffer_data()
    {
        QTest::addColumn<QString>("outline");
        QTest::addColumn<QString>("filled");
        QTest::newRow("video camera") << QStringLiteral("video") << QStringLiteral("video.fill");
        QTest::newRow("photo camera") << QStringLiteral("camera") << QStringLiteral("camera.fill");
        QTest::newRow("house") << QStringLiteral("house") << QStringLiteral("house.fill");
    }

    // The outline variant is the filled one's edge: it draws clearly less.
    void outlineAndFilledVariantsDiffer()
    {
        QFETCH(QString, outline);
        QFETCH(QString, filled);
        const Coverage line = coverage(SymbolIcons::pixmap(outline, 32, Qt::white).toImage(), Qt::white);
        const Coverage solid = coverage(SymbolIcons::pixmap(filled, 32, Qt::white).toImage(), Qt::white);
        QVERIFY2(line.drawn * 10 < solid.drawn * 8,
            qPrintable(QStringLiteral("%1: %2, %3: %4").arg(outline).arg(line.drawn).arg(filled).arg(solid.drawn)));
    }

    void unknownNameFallsBackToTheCamera()
    {
        const QImage unknown = SymbolIcons::pixmap(QStringLiteral("Door"), 28, Qt::white).toImage();
        const QImage fallback = SymbolIcons::pixmap(QStringLiteral("video.fill"), 28, Qt::white).toImage();
        QCOMPARE(unknown, fallback);
    }

    void pixelRatio()
    {
        const QPixmap pixmap = SymbolIcons::pixmap(QStringLiteral("house.fill"), 20, Qt::white, 2.0);
        QCOMPARE(pixmap.size(), QSize(40, 40));
        QCOMPARE(pixmap.devicePixelRatio(), 2.0);
        QVERIFY(SymbolIcons::pixmap(QStringLiteral("house.fill"), 0, Qt::white).isNull());
    }

    // A sheet of every symbol, for people to look at.
    void sheet()
    {
        const QStringList names = SymbolIcons::names();
        const int columns = 8, cell = 56;
        const int rows = int((names.size() + columns - 1) / columns);
        QImage sheet(columns * cell, rows * cell, QImage::Format_ARGB32);
        sheet.fill(NotchTheme::panelFill());
        QPainter painter(&sheet);
        for (int i = 0; i < names.size(); ++i) {
            const QPoint origin((i % columns) * cell, (i / columns) * cell);
            painter.drawPixmap(origin + QPoint(14, 8), SymbolIcons::pixmap(names[i], 28, NotchTheme::primaryText()));
            QFont font = painter.font();
            font.setPixelSize(7);
            painter.setFont(font);
            painter.setPen(NotchTheme::secondaryText());
            painter.drawText(QRect(origin + QPoint(0, 40), QSize(cell, 14)), Qt::AlignCenter, names[i]);
        }
        painter.end();
        const QString path = QDir::currentPath() + QStringLiteral("/symbol-sheet.png");
        QVERIFY(sheet.save(path));
        qInfo("symbol sheet: %s", qPrintable(path));
    }
};

QTEST_MAIN(TestSymbolIcons)
#include "tst_symbolicons.moc"
