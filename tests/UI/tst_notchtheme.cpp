#include <QGuiApplication>
#include <QPalette>
#include <QStyleHints>
#include <QTest>

#include "UI/NotchTheme.h"

class TestNotchTheme : public QObject
{
    Q_OBJECT

private slots:
    void values_data()
    {
        QTest::addColumn<QColor>("color");
        QTest::addColumn<QString>("rgb");
        QTest::addColumn<double>("alpha");
        QTest::newRow("panelFill") << NotchTheme::panelFill() << QStringLiteral("#0a0d0f") << 0.97;
        QTest::newRow("panelStroke") << NotchTheme::panelStroke() << QStringLiteral("#ffffff") << 0.08;
        QTest::newRow("secondaryFill") << NotchTheme::secondaryFill() << QStringLiteral("#ffffff") << 0.08;
        QTest::newRow("accent") << NotchTheme::accent() << QStringLiteral("#8ee3a9") << 1.0;
        QTest::newRow("accentBright") << NotchTheme::accentBright() << QStringLiteral("#63e69d") << 1.0;
        QTest::newRow("primaryText") << NotchTheme::primaryText() << QStringLiteral("#f5f7f7") << 1.0;
        QTest::newRow("secondaryText") << NotchTheme::secondaryText() << QStringLiteral("#ffffff") << 0.55;
        QTest::newRow("divider") << NotchTheme::divider() << QStringLiteral("#ffffff") << 0.1;
    }

    void values()
    {
        QFETCH(QColor, color);
        QFETCH(QString, rgb);
        QFETCH(double, alpha);
        QCOMPARE(color.name(QColor::HexRgb), rgb);
        QVERIFY2(qAbs(color.alphaF() - alpha) < 0.001, qPrintable(QString::number(color.alphaF())));
    }

    void strokeAndFillAreSeparateConstants()
    {
        QCOMPARE(NotchTheme::panelStroke(), NotchTheme::secondaryFill());
        // A caller that changes its copy of one leaves both constants as they were.
        QColor stroke = NotchTheme::panelStroke();
        stroke.setAlphaF(0.5f);
        QVERIFY(qAbs(NotchTheme::panelStroke().alphaF() - 0.08) < 0.001);
        QVERIFY(qAbs(NotchTheme::secondaryFill().alphaF() - 0.08) < 0.001);
    }

    void sameUnderLightAndDarkPalette()
    {
        const QColor before = NotchTheme::primaryText();
        QPalette dark;
        dark.setColor(QPalette::Window, Qt::black);
        dark.setColor(QPalette::WindowText, Qt::white);
        QGuiApplication::setPalette(dark);
        QCOMPARE(NotchTheme::primaryText(), before);
        QCOMPARE(NotchTheme::panelFill().name(), QStringLiteral("#0a0d0f"));
        QGuiApplication::setPalette(QPalette());
    }
};

QTEST_MAIN(TestNotchTheme)
#include "tst_notchtheme.moc"
