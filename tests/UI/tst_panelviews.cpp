#include <QDir>
#include <QPainter>
#include <QSignalSpy>
#include <QTest>

#include "Core/NotchViewModel.h"
#include "Core/VirtualScheduler.h"
#include "Modules/NotchModule.h"
#include "support/Screenshots.h"
#include "UI/CollapsedNotchView.h"
#include "UI/ExpandedNotchView.h"
#include "UI/NotchDivider.h"
#include "UI/NotchHeaderView.h"
#include "UI/NotchRootView.h"
#include "UI/NotchTransientBanner.h"
#include "UI/OstrelMark.h"

namespace {

// A module whose view is a plain widget; counts the views it built.
class FakeModule final : public NotchModule
{
public:
    FakeModule(QString id, int* built)
        : m_id(std::move(id))
        , m_built(built)
    { }
    QString id() const override { return m_id; }
    QString title() const override { return m_id; }
    QWidget* makeView(QWidget* parent) const override
    {
        ++*m_built;
        auto* view = new QWidget(parent);
        view->setObjectName(m_id);
        return view;
    }

private:
    QString m_id;
    int* m_built;
};

// The view over a desktop-like backdrop (the panel is translucent), saved beside the test.
QString saveOnDesktop(QWidget* widget, const QString& name)
{
    const QPixmap shot = QPixmap::fromImage(Screenshots::grabSettled(widget));
    QImage canvas(shot.size(), QImage::Format_ARGB32);
    QPainter painter(&canvas);
    QLinearGradient desktop(0, 0, canvas.width(), canvas.height());
    desktop.setColorAt(0, QColor(0x5b, 0x7d, 0xa8));
    desktop.setColorAt(1, QColor(0xc9, 0xd6, 0xe3));
    painter.fillRect(canvas.rect(), desktop);
    painter.drawPixmap(0, 0, shot);
    painter.end();
    const QString path = QDir::currentPath() + QLatin1Char('/') + name + QStringLiteral(".png");
    canvas.save(path);
    qInfo("screenshot: %s", qPrintable(path));
    return path;
}

NotchTransientAlert alert(const QString& title, const QString& subtitle)
{
    return { QUuid::createUuid(), title, subtitle, QStringLiteral("garagem"), QDateTime::currentDateTimeUtc() };
}

}

// The panel's views offscreen: the strip's capsule and pill, the expanded panel's row and header,
// the banner, the logo mark; screenshots of the strip, the pill and the panel with a banner.
class TestPanelViews final : public QObject
{
    Q_OBJECT

private slots:
    void idleCapsuleIsCentredOnEveryWidth_data();
    void idleCapsuleIsCentredOnEveryWidth();
    void pillShowsSubtitleOrTitleAndCapsItsWidth();
    void pillClickCallsOnceIdleCapsuleNever();
    void accessibilityFollowsTheAlert();
    void stripDotFollowsStreaming();
    void moduleRowKeepsViewsByIdAndDividesThem();
    void headerButtons();
    void markLineWidth_data();
    void markLineWidth();
    void rootViewSwitchesAndFloatsTheBanner();
};

void TestPanelViews::idleCapsuleIsCentredOnEveryWidth_data()
{
    QTest::addColumn<int>("width");
    QTest::newRow("1920") << 1920;
    QTest::newRow("1366") << 1366;
    QTest::newRow("3840") << 3840;
}

void TestPanelViews::idleCapsuleIsCentredOnEveryWidth()
{
    QFETCH(int, width);
    QCOMPARE(CollapsedNotchView::contentRect(std::nullopt, width), QRect((width - 172) / 2, 3, 172, 28));
}

void TestPanelViews::pillShowsSubtitleOrTitleAndCapsItsWidth()
{
    QCOMPARE(CollapsedNotchView::pillText(alert(QStringLiteral("Movimento"), QStringLiteral("Garagem"))),
        QStringLiteral("Garagem"));
    QCOMPARE(CollapsedNotchView::pillText(alert(QStringLiteral("Movimento"), QString())), QStringLiteral("Movimento"));
    const QRect shortPill = CollapsedNotchView::contentRect(alert(QStringLiteral("M"), QStringLiteral("Sala")), 1920);
    QCOMPARE(shortPill.height(), 28);
    QCOMPARE(shortPill.top(), 3);
    QVERIFY(shortPill.width() < 172);
    const QRect longPill
        = CollapsedNotchView::contentRect(alert(QStringLiteral("M"), QString(200, QLatin1Char('x'))), 1920);
    QCOMPARE(longPill.width(), 280);
    QCOMPARE(longPill.left(), (1920 - 280) / 2);
}

void TestPanelViews::pillClickCallsOnceIdleCapsuleNever()
{
    int taps = 0;
    CollapsedNotchView view(std::nullopt, [&] { ++taps; });
    view.resize(1920, 36);
    view.show();
    QTest::mouseClick(&view, Qt::LeftButton, {}, QPoint(960, 17));
    QCOMPARE(taps, 0);
    view.setAlert(alert(QStringLiteral("Movimento"), QStringLiteral("Garagem")));
    QTest::mouseClick(&view, Qt::LeftButton, {}, QPoint(960, 17));
    QCOMPARE(taps, 1);
    // Outside the pill, still in the strip.
    QTest::mouseClick(&view, Qt::LeftButton, {}, QPoint(100, 17));
    QCOMPARE(taps, 1);
}

void TestPanelViews::accessibilityFollowsTheAlert()
{
    CollapsedNotchView view(std::nullopt, {});
    QCOMPARE(view.accessibleName(), QStringLiteral("Ostrel"));
    QCOMPARE(view.accessibleDescription(), QStringLiteral("Passe o mouse para abrir o painel"));
    view.setAlert(alert(QStringLiteral("Movimento"), QStringLiteral("Garagem")));
    QCOMPARE(view.accessibleName(), QStringLiteral("Alerta Ostrel"));
    QCOMPARE(view.accessibleDescription(), QStringLiteral("Toque para abrir a câmera"));
}

// The idle capsule's dot: green (with its glow) while streaming answers, the offline red without
// glow while it does not; the root view passes the view model's state on, also to a new strip.
void TestPanelViews::stripDotFollowsStreaming()
{
    NotchViewModel model({}, nullptr, NotchScheduler::systemScheduler());
    NotchRootView root(&model);
    root.resize(600, 36);
    const QPoint dot(300 - 25 / 2 + 14 + 6 + 2, 3 + 14);
    const auto dotColor = [&] { return root.grab().toImage().pixelColor(dot); };
    QVERIFY(root.collapsedView()->streamingOnline());
    const QColor online = dotColor();
    QVERIFY2(online.green() > online.red(), qPrintable(online.name()));

    model.setStreamingOnline(false);
    QVERIFY(!root.collapsedView()->streamingOnline());
    QCOMPARE(root.collapsedView()->accessibleName(), QStringLiteral("Ostrel · streaming offline"));
    const QColor offline = dotColor();
    QVERIFY2(offline.red() > offline.green() + 60, qPrintable(offline.name()));
    saveOnDesktop(&root, QStringLiteral("strip-streaming-offline"));

    // A strip built while offline (after the panel was open) starts red too.
    model.setExpansion(NotchExpansionState::Expanded);
    model.setExpansion(NotchExpansionState::Collapsed);
    QVERIFY(!root.collapsedView()->streamingOnline());
    model.setStreamingOnline(true);
    QCOMPARE(root.collapsedView()->accessibleName(), QStringLiteral("Ostrel"));
}

void TestPanelViews::moduleRowKeepsViewsByIdAndDividesThem()
{
    int gridViews = 0, dropViews = 0;
    auto grid = std::make_shared<FakeModule>(QStringLiteral("live-grid"), &gridViews);
    auto drop = std::make_shared<FakeModule>(QStringLiteral("drop-area"), &dropViews);
    auto scheduler = std::make_shared<VirtualScheduler>();
    NotchViewModel model({ grid, drop }, nullptr, scheduler);
    ExpandedNotchView view(&model);
    view.resize(920, 520);
    view.show();
    QCoreApplication::processEvents();

    QCOMPARE(view.moduleOrder(), (QStringList { QStringLiteral("live-grid"), QStringLiteral("drop-area") }));
    QCOMPARE(view.dividerCount(), 1);
    QWidget* gridView = view.moduleView(QStringLiteral("live-grid"));
    QWidget* dropView = view.moduleView(QStringLiteral("drop-area"));
    QVERIFY(dropView->width() <= 168);
    // The row: 16 from the sides, the drop area on the right.
    QVERIFY(gridView->mapTo(&view, QPoint(0, 0)).x() == 16);
    QCOMPARE(dropView->mapTo(&view, QPoint(dropView->width(), 0)).x(), 920 - 16);
    QVERIFY(gridView->width() > 600);

    // The drop area switched off: the grid keeps its view and fills the row, no divider.
    model.setModules({ grid });
    QCoreApplication::processEvents();
    QCOMPARE(view.moduleView(QStringLiteral("live-grid")), gridView);
    QCOMPARE(view.moduleOrder(), QStringList { QStringLiteral("live-grid") });
    QTRY_COMPARE(view.dividerCount(), 0);
    QTRY_COMPARE(gridView->width(), 920 - 32);
    // And on again: back on the right, the grid still the same.
    model.setModules({ grid, drop });
    QCoreApplication::processEvents();
    QCOMPARE(view.moduleView(QStringLiteral("live-grid")), gridView);
    QCOMPARE(gridViews, 1);
    QCOMPARE(dropViews, 2);
    // A divider before every module but the first.
    auto third = std::make_shared<FakeModule>(QStringLiteral("third"), &dropViews);
    model.setModules({ grid, drop, third });
    QTRY_COMPARE(view.dividerCount(), 2);
}

void TestPanelViews::headerButtons()
{
    NotchHeaderView header;
    // The panel never takes the keyboard: no Ctrl+, in the tooltip.
    QCOMPARE(header.settingsButton()->toolTip(), QStringLiteral("Ajustes"));
    QCOMPARE(header.collapseButton()->toolTip(), QStringLiteral("Recolher painel"));
    QCOMPARE(header.settingsButton()->size(), QSize(28, 28));
    int opened = 0;
    NotchHeaderView::setOpenSettingsHandler([&] { ++opened; });
    header.settingsButton()->click();
    QCOMPARE(opened, 1);
    NotchHeaderView::setOpenSettingsHandler({});
    // Without a panel controller the collapse button does nothing (and does not crash).
    header.collapseButton()->click();
}

void TestPanelViews::markLineWidth_data()
{
    QTest::addColumn<qreal>("size");
    QTest::addColumn<qreal>("width");
    QTest::newRow("12") << 12.0 << 1.2;
    QTest::newRow("14") << 14.0 << 1.2;
    QTest::newRow("15") << 15.0 << 1.2;
    QTest::newRow("18") << 18.0 << 1.44;
}

void TestPanelViews::markLineWidth()
{
    QFETCH(qreal, size);
    QFETCH(qreal, width);
    QVERIFY(qFuzzyCompare(OstrelMark::lineWidth(size), width));
}

void TestPanelViews::rootViewSwitchesAndFloatsTheBanner()
{
    int built = 0;
    auto scheduler = std::make_shared<VirtualScheduler>();
    NotchViewModel model({ std::make_shared<FakeModule>(QStringLiteral("live-grid"), &built),
                             std::make_shared<FakeModule>(QStringLiteral("drop-area"), &built) },
        nullptr, scheduler);
    NotchRootView root(&model);
    root.resize(1920, 36);
    root.show();
    QVERIFY(root.collapsedView());
    QVERIFY(!root.expandedView());
    QCOMPARE(root.collapsedHitRegion(QSize(1920, 36)).boundingRect(), QRect(874, 3, 172, 28));
    saveOnDesktop(&root, QStringLiteral("panel-strip"));

    // An alert while collapsed: the pill, and the input region follows it.
    QSignalSpy shape(&root, &NotchRootView::collapsedShapeChanged);
    model.showTransientAlert(QStringLiteral("Movimento"), QStringLiteral("Garagem"), QStringLiteral("garagem"));
    QCOMPARE(shape.count(), 1);
    QVERIFY(root.collapsedHitRegion(QSize(1920, 36)).boundingRect().width() < 172);
    QVERIFY(!root.banner());
    saveOnDesktop(&root, QStringLiteral("panel-strip-alert"));

    // Expanded with the alert still present: the banner, 44 down and 16 in from each side.
    root.resize(920, 520);
    model.setExpansion(NotchExpansionState::Expanded);
    QVERIFY(root.expandedView());
    QVERIFY(!root.collapsedView());
    QVERIFY(root.banner());
    QTRY_COMPARE(root.banner()->geometry().topLeft(), QPoint(16, 44));
    QCOMPARE(root.banner()->width(), 920 - 32);
    QCOMPARE(built, 2);
    saveOnDesktop(&root, QStringLiteral("panel-expanded-banner"));

    // Clicking the banner hands the alert to the model (without actions: it only clears).
    QTest::mouseClick(root.banner(), Qt::LeftButton, {}, QPoint(100, 10));
    QVERIFY(!model.transientAlert());
    QTRY_VERIFY(!root.banner());

    // A newer alert replaces the texts in place.
    model.showTransientAlert(QStringLiteral("Movimento"), QStringLiteral("Sala"), QStringLiteral("sala"));
    QVERIFY(root.banner());
    NotchTransientBanner* banner = root.banner();
    model.showTransientAlert(QStringLiteral("Movimento"), QStringLiteral("Quintal"), QStringLiteral("quintal"));
    QCOMPARE(root.banner(), banner);
    QCOMPARE(banner->alert().subtitle, QStringLiteral("Quintal"));

    // Collapsing discards the expanded views and the banner with them.
    model.setExpansion(NotchExpansionState::Collapsed);
    QVERIFY(!root.expandedView());
    QVERIFY(!root.banner());
    model.setExpansion(NotchExpansionState::Expanded);
    QCOMPARE(built, 4);
}

QTEST_MAIN(TestPanelViews)
#include "tst_panelviews.moc"
