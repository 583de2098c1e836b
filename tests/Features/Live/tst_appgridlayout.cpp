#include <limits>

#include <QTest>

#include "Features/Live/AppGridLayout.h"

class TestAppGridLayout : public QObject
{
    Q_OBJECT

private slots:
    void compute_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<double>("width");
        QTest::addColumn<double>("height");
        QTest::addColumn<int>("cols");
        QTest::addColumn<int>("rows");

        const double nan = std::numeric_limits<double>::quiet_NaN();
        QTest::newRow("none") << 0 << 700.0 << 440.0 << 1 << 1;
        QTest::newRow("one") << 1 << 700.0 << 440.0 << 1 << 1;
        QTest::newRow("negative") << -3 << 700.0 << 440.0 << 1 << 1;
        QTest::newRow("one, no size") << 1 << 0.0 << 0.0 << 1 << 1;
        QTest::newRow("zero width") << 4 << 0.0 << 440.0 << 4 << 1;
        QTest::newRow("negative height") << 3 << 700.0 << -1.0 << 3 << 1;
        QTest::newRow("nan") << 3 << nan << 440.0 << 3 << 1;
        QTest::newRow("tie: fewest columns") << 2 << 160.0 << 100.0 << 1 << 2;

        // 700 x 440
        const QList<std::tuple<int, int, int>> medium = { { 2, 1, 2 }, { 3, 2, 2 }, { 4, 2, 2 }, { 5, 2, 3 },
            { 6, 2, 3 }, { 7, 3, 3 }, { 8, 3, 3 }, { 9, 3, 3 }, { 10, 3, 4 } };
        for (const auto& [count, cols, rows] : medium)
            QTest::addRow("700x440, %d", count) << count << 700.0 << 440.0 << cols << rows;
        // 880 x 400
        QTest::newRow("880x400, 2") << 2 << 880.0 << 400.0 << 2 << 1;
        QTest::newRow("880x400, 5") << 5 << 880.0 << 400.0 << 3 << 2;
        QTest::newRow("880x400, 6") << 6 << 880.0 << 400.0 << 3 << 2;
        QTest::newRow("880x400, 10") << 10 << 880.0 << 400.0 << 4 << 3;
        // 300 x 600
        for (int count = 2; count <= 5; ++count)
            QTest::addRow("300x600, %d", count) << count << 300.0 << 600.0 << 1 << count;
        QTest::newRow("300x600, 6") << 6 << 300.0 << 600.0 << 2 << 3;
        // 1000 x 200
        for (int count = 2; count <= 5; ++count)
            QTest::addRow("1000x200, %d", count) << count << 1000.0 << 200.0 << count << 1;
        for (int count = 6; count <= 8; ++count)
            QTest::addRow("1000x200, %d", count) << count << 1000.0 << 200.0 << 4 << 2;
    }

    void compute()
    {
        QFETCH(int, count);
        QFETCH(double, width);
        QFETCH(double, height);
        QFETCH(int, cols);
        QFETCH(int, rows);
        const AppGridLayout::Result result = AppGridLayout::compute(count, width, height);
        QCOMPARE(result.cols, cols);
        QCOMPARE(result.rows, rows);
    }
};

QTEST_GUILESS_MAIN(TestAppGridLayout)
#include "tst_appgridlayout.moc"
