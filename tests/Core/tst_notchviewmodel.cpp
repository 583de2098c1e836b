#include <QSignalSpy>
#include <QTest>

#include "Common/EventBus.h"
#include "Core/CameraActions.h"
#include "Core/NotchController.h"
#include "Core/NotchViewModel.h"
#include "Core/VirtualScheduler.h"
#include "Services/ActiveCameraStore.h"

// Transient alerts in virtual time: 3.5 s each, a newer one replaces the older, an old timer clears
// nothing, a click opens the panel and shows the alert's camera.
class TestNotchViewModel final : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void alertShowsForItsDuration();
    void newerAlertReplacesAndKeepsItsOwnTime();
    void notificationValues_data();
    void notificationValues();
    void tapOpensThePanelAndShowsTheCamera();
    void tapWithoutCameraOnlyOpensThePanel();
    void oldTimerAfterATapClearsNothingNewer();

private:
    std::shared_ptr<VirtualScheduler> m_scheduler;
    EventBus m_bus;
    ActiveCameraStore m_active;
    CameraActions* m_actions = nullptr;
    NotchViewModel* m_model = nullptr;
    NotchController* m_controller = nullptr;
    QList<QVariantMap> m_openCamera;
};

void TestNotchViewModel::init()
{
    m_scheduler = std::make_shared<VirtualScheduler>();
    m_openCamera.clear();
    m_active.setCameraId(std::nullopt);
    connect(&m_bus, &EventBus::posted, this, [this](const QString& name, const QVariantMap& info) {
        if (name == EventNames::OpenCamera)
            m_openCamera.append(info);
    });
    m_actions = new CameraActions({ &m_bus, nullptr, &m_active, {}, {}, {}, {} }, this);
    m_model = new NotchViewModel({}, &m_bus, m_scheduler, m_actions, this);
    NotchEnvironment environment { [] { return std::optional<QRect>(QRect(0, 0, 1920, 1080)); },
        [] { return QPoint(900, 900); }, m_scheduler };
    m_controller = new NotchController(m_model, nullptr, environment, this);
    m_actions->setNotchController(m_controller);
}

void TestNotchViewModel::cleanup()
{
    delete m_controller;
    delete m_model;
    delete m_actions;
    disconnect(&m_bus, nullptr, this, nullptr);
}

void TestNotchViewModel::alertShowsForItsDuration()
{
    m_bus.post(EventNames::TransientNotchAlert,
        { { QStringLiteral("title"), QStringLiteral("Movimento") },
            { QStringLiteral("subtitle"), QStringLiteral("Garagem") },
            { QStringLiteral("cameraId"), QStringLiteral("garagem") } });
    // Shown on a later turn than the post.
    QVERIFY(!m_model->transientAlert());
    m_scheduler->advance(0);
    QVERIFY(m_model->transientAlert());
    QCOMPARE(m_model->transientAlert()->title, QStringLiteral("Movimento"));
    QCOMPARE(m_model->transientAlert()->subtitle, QStringLiteral("Garagem"));
    QCOMPARE(m_model->transientAlert()->cameraId, std::optional<QString>(QStringLiteral("garagem")));
    QCOMPARE(m_model->transientAlert()->expiresAt, m_scheduler->now().addMSecs(3500));

    m_scheduler->advance(3499);
    QVERIFY(m_model->transientAlert());
    m_scheduler->advance(1);
    QVERIFY(!m_model->transientAlert());
}

void TestNotchViewModel::newerAlertReplacesAndKeepsItsOwnTime()
{
    m_model->showTransientAlert(QStringLiteral("Movimento"), QStringLiteral("A"), QStringLiteral("a"));
    const QUuid first = m_model->transientAlert()->id;
    m_scheduler->advance(1000);
    m_model->showTransientAlert(QStringLiteral("Movimento"), QStringLiteral("B"), QStringLiteral("b"));
    QVERIFY(m_model->transientAlert()->id != first);
    QCOMPARE(m_model->transientAlert()->subtitle, QStringLiteral("B"));
    // The first alert's 3.5 s end: the newer one stays.
    m_scheduler->advance(2600);
    QVERIFY(m_model->transientAlert());
    QCOMPARE(m_model->transientAlert()->subtitle, QStringLiteral("B"));
    // Until 4.5 s after the first.
    m_scheduler->advance(899);
    QVERIFY(m_model->transientAlert());
    m_scheduler->advance(1);
    QVERIFY(!m_model->transientAlert());
}

void TestNotchViewModel::notificationValues_data()
{
    QTest::addColumn<QVariantMap>("userInfo");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("subtitle");
    QTest::addColumn<bool>("hasCamera");
    QTest::newRow("no user info") << QVariantMap() << QStringLiteral("Ostrel") << QString() << false;
    QTest::newRow("camera id as a number")
        << QVariantMap { { QStringLiteral("title"), QStringLiteral("Movimento") }, { QStringLiteral("cameraId"), 42 } }
        << QStringLiteral("Movimento") << QString() << false;
    QTest::newRow("title of another type")
        << QVariantMap { { QStringLiteral("title"), 3.5 }, { QStringLiteral("subtitle"), QStringLiteral("Sala") } }
        << QStringLiteral("Ostrel") << QStringLiteral("Sala") << false;
}

void TestNotchViewModel::notificationValues()
{
    QFETCH(QVariantMap, userInfo);
    QFETCH(QString, title);
    QFETCH(QString, subtitle);
    QFETCH(bool, hasCamera);
    m_bus.post(EventNames::TransientNotchAlert, userInfo);
    m_scheduler->advance(0);
    QVERIFY(m_model->transientAlert());
    QCOMPARE(m_model->transientAlert()->title, title);
    QCOMPARE(m_model->transientAlert()->subtitle, subtitle);
    QCOMPARE(m_model->transientAlert()->cameraId.has_value(), hasCamera);
}

void TestNotchViewModel::tapOpensThePanelAndShowsTheCamera()
{
    m_model->showTransientAlert(QStringLiteral("Movimento"), QStringLiteral("Garagem"), QStringLiteral("garagem"));
    m_model->handleTransientAlertTap();
    QVERIFY(!m_model->transientAlert());
    QCOMPARE(m_active.cameraId(), std::optional<QString>(QStringLiteral("garagem")));
    QCOMPARE(m_openCamera.size(), 1);
    QCOMPARE(m_openCamera.first().value(QStringLiteral("cameraId")).toString(), QStringLiteral("garagem"));
    m_scheduler->advance(0);
    QCOMPARE(m_model->expansion(), NotchExpansionState::Expanded);

    // A second tap with no alert does nothing.
    m_model->handleTransientAlertTap();
    QCOMPARE(m_openCamera.size(), 1);
}

void TestNotchViewModel::tapWithoutCameraOnlyOpensThePanel()
{
    m_model->showTransientAlert(QStringLiteral("Ostrel"), QString(), std::nullopt);
    m_model->handleTransientAlertTap();
    m_scheduler->advance(0);
    QCOMPARE(m_model->expansion(), NotchExpansionState::Expanded);
    QVERIFY(m_openCamera.isEmpty());
    QVERIFY(!m_active.cameraId());
}

void TestNotchViewModel::oldTimerAfterATapClearsNothingNewer()
{
    m_model->showTransientAlert(QStringLiteral("Movimento"), QStringLiteral("A"), QStringLiteral("a"));
    m_scheduler->advance(500);
    m_model->handleTransientAlertTap();
    m_scheduler->advance(2000);
    m_model->showTransientAlert(QStringLiteral("Movimento"), QStringLiteral("B"), QStringLiteral("b"));
    // The first alert's time ends at 3.5 s: the newer alert stays.
    m_scheduler->advance(1100);
    QVERIFY(m_model->transientAlert());
    QCOMPARE(m_model->transientAlert()->subtitle, QStringLiteral("B"));
}

QTEST_MAIN(TestNotchViewModel)
#include "tst_notchviewmodel.moc"
