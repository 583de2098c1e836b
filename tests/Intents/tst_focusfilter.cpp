#include <QFile>
#include <QSettings>
#include <QTest>

#include "Common/EventBus.h"
#include "Config/FocusFilterState.h"
#include "Intents/FocusFilter.h"
#include "Intents/RuntimeReadiness.h"
#include "support/TestHome.h"

// The Focus filter's run: both flags written to the shared group.conf first, then recording
// reconciled, then the privacy change posted, with the flags already readable by its observers.
class TestFocusFilter final : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void subtitle_data();
    void subtitle();
    void runWritesFlagsThenReconcilesThenPosts_data();
    void runWritesFlagsThenReconcilesThenPosts();
    void readinessWaitEndsAfterItsLimitWithoutARuntime();

private:
    std::optional<TestHome> m_home;
};

void TestFocusFilter::init()
{
    m_home.emplace();
}

void TestFocusFilter::cleanup()
{
    m_home.reset();
}

void TestFocusFilter::subtitle_data()
{
    QTest::addColumn<bool>("mute");
    QTest::addColumn<bool>("pause");
    QTest::addColumn<QString>("subtitle");
    QTest::newRow("new filter") << FocusFilter::DefaultMuteAlerts << FocusFilter::DefaultPauseCameras
                                << QStringLiteral("Alertas off");
    QTest::newRow("both") << true << true << QStringLiteral("Alertas off · Câmeras pausadas");
    QTest::newRow("pause only") << false << true << QStringLiteral("Câmeras pausadas");
    QTest::newRow("neither") << false << false << QStringLiteral("Sem alterações");
}

void TestFocusFilter::subtitle()
{
    QFETCH(bool, mute);
    QFETCH(bool, pause);
    QFETCH(QString, subtitle);
    QCOMPARE(FocusFilter::subtitle(mute, pause), subtitle);
}

void TestFocusFilter::runWritesFlagsThenReconcilesThenPosts_data()
{
    QTest::addColumn<bool>("mute");
    QTest::addColumn<bool>("pause");
    QTest::newRow("both on") << true << true;
    QTest::newRow("both off clears") << false << false;
    QTest::newRow("pause only") << false << true;
}

void TestFocusFilter::runWritesFlagsThenReconcilesThenPosts()
{
    QFETCH(bool, mute);
    QFETCH(bool, pause);
    // An earlier run left the opposite values.
    FocusFilterState::setMuteAlerts(!mute);
    FocusFilterState::setPauseCameras(!pause);

    EventBus bus;
    QStringList order;
    FocusFilter filter(
        [&] { order.append(QStringLiteral("reconcile pause=%1").arg(FocusFilterState::pauseCameras())); }, &bus);
    connect(&bus, &EventBus::posted, this, [&](const QString& name) {
        order.append(name
            + QStringLiteral(" mute=%1 pause=%2")
                  .arg(FocusFilterState::muteAlerts())
                  .arg(FocusFilterState::pauseCameras()));
    });
    QString subtitle;
    filter.perform(mute, pause, this, [&](const QString& text) {
        order.append(QStringLiteral("done"));
        subtitle = text;
    });
    QTRY_COMPARE(order.size(), 3);
    QCOMPARE(order,
        (QStringList { QStringLiteral("reconcile pause=%1").arg(pause),
            QStringLiteral("ostrelPrivacyPolicyDidChange mute=%1 pause=%2").arg(mute).arg(pause),
            QStringLiteral("done") }));
    QCOMPARE(subtitle, FocusFilter::subtitle(mute, pause));

    // In the file the widget program reads.
    const QString path = m_home->applicationSupport() + QStringLiteral("/WidgetShare/group.conf");
    QCOMPARE(FocusFilterState::groupSettingsPath(), path);
    QSettings shared(path, QSettings::IniFormat);
    QCOMPARE(shared.value(QStringLiteral("ostrel.focus.muteAlerts")).toBool(), mute);
    QCOMPARE(shared.value(QStringLiteral("ostrel.focus.pauseCameras")).toBool(), pause);
}

void TestFocusFilter::readinessWaitEndsAfterItsLimitWithoutARuntime()
{
    RuntimeReadiness readiness;
    QVERIFY(!readiness.isStarted());
    bool ran = false;
    readiness.whenStarted(
        this, [&] { ran = true; }, 200);
    QTest::qWait(50);
    QVERIFY(!ran);
    QTRY_VERIFY(ran);
}

QTEST_GUILESS_MAIN(TestFocusFilter)
#include "tst_focusfilter.moc"
