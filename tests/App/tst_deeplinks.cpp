#include <QProcess>
#include <QSignalSpy>
#include <QTest>

#include "App/AppRouting.h"
#include "App/ApplicationBusObject.h"
#include "App/DeepLink.h"
#include "Common/EventBus.h"
#include "Core/CameraActions.h"
#include "Core/NotchController.h"
#include "Core/NotchViewModel.h"
#include "Core/VirtualScheduler.h"
#include "Services/ActiveCameraStore.h"
#include "Services/AppNotification.h"

// What reached the camera actions: "show:<id>", "open" (the open-panel action).
class RoutingFixture
{
public:
    RoutingFixture()
    {
        CameraConfig porch;
        porch.id = QStringLiteral("porch");
        porch.name = QStringLiteral("Varanda");
        m_cameras = { porch };
        CameraActions::Dependencies deps;
        deps.bus = &bus;
        deps.activeCamera = &active;
        deps.cameras = [this] { return m_cameras; };
        deps.activateApplication = [this] { ++activations; };
        actions = std::make_unique<CameraActions>(deps);
        QObject::connect(&bus, &EventBus::posted, actions.get(), [this](const QString& name, const QVariantMap& info) {
            if (name == EventNames::OpenCamera)
                routed.append(QStringLiteral("show:") + info.value(QStringLiteral("cameraId")).toString());
        });
    }

    // The open-panel action activates without posting; a show both activates and posts.
    QStringList results() const
    {
        QStringList all = routed;
        for (int i = routed.size(); i < activations; ++i)
            all.append(QStringLiteral("open"));
        return all;
    }

    EventBus bus;
    ActiveCameraStore active;
    std::unique_ptr<CameraActions> actions;
    QStringList routed;
    int activations = 0;

private:
    QList<CameraConfig> m_cameras;
};

// Links of the "ostrel" scheme from their raw text, notification clicks, and the hand-over of a
// second start over the session bus.
class TestDeepLinks final : public QObject
{
    Q_OBJECT

private slots:
    void parse_data();
    void parse();
    void routedOnALaterTurnInOrder();
    void notificationResponses_data();
    void notificationResponses();
    void secondStartHandsItsLinkOver();
};

void TestDeepLinks::parse_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("expected"); // "camera:<id>", "grid" or "" (nothing)

    QTest::newRow("camera") << QStringLiteral("ostrel://camera/porch") << QStringLiteral("camera:porch");
    QTest::newRow("camera, second component")
        << QStringLiteral("ostrel://camera/porch/live") << QStringLiteral("camera:porch");
    QTest::newRow("camera, trailing slash")
        << QStringLiteral("ostrel://camera/porch/") << QStringLiteral("camera:porch");
    QTest::newRow("camera, query ignored")
        << QStringLiteral("ostrel://camera/porch?x=1#f") << QStringLiteral("camera:porch");
    QTest::newRow("camera, escaped id") << QStringLiteral("ostrel://camera/front%2Ddoor")
                                        << QStringLiteral("camera:front-door");
    QTest::newRow("camera without id") << QStringLiteral("ostrel://camera") << QString();
    QTest::newRow("camera, root only") << QStringLiteral("ostrel://camera/") << QString();
    QTest::newRow("camera, empty components") << QStringLiteral("ostrel://camera//") << QString();
    QTest::newRow("camera, %2F in the id") << QStringLiteral("ostrel://camera/a%2F..%2Fb") << QString();
    QTest::newRow("camera, dot-dot") << QStringLiteral("ostrel://camera/..") << QString();
    QTest::newRow("camera, escaped dot-dot") << QStringLiteral("ostrel://camera/%2E%2E") << QString();
    QTest::newRow("camera, id failing the check") << QStringLiteral("ostrel://camera/a%20b") << QString();
    QTest::newRow("camera, 65-character id")
        << QStringLiteral("ostrel://camera/") + QString(65, QLatin1Char('a')) << QString();
    QTest::newRow("grid") << QStringLiteral("ostrel://grid") << QStringLiteral("grid");
    QTest::newRow("grid with a path") << QStringLiteral("ostrel://grid/anything") << QStringLiteral("grid");
    QTest::newRow("unknown host") << QStringLiteral("ostrel://settings") << QString();
    QTest::newRow("no host") << QStringLiteral("ostrel:camera/porch") << QString();
    QTest::newRow("empty host") << QStringLiteral("ostrel:///porch") << QString();
    QTest::newRow("capitalised scheme") << QStringLiteral("Ostrel://grid") << QString();
    QTest::newRow("capitalised host") << QStringLiteral("ostrel://Grid") << QString();
    QTest::newRow("other scheme") << QStringLiteral("https://camera/porch") << QString();
    QTest::newRow("no scheme") << QStringLiteral("camera/porch") << QString();
    QTest::newRow("empty") << QString() << QString();
    QTest::newRow("64 KiB") << QStringLiteral("ostrel://camera/") + QString(64 * 1024, QLatin1Char('a')) << QString();
}

void TestDeepLinks::parse()
{
    QFETCH(QString, url);
    QFETCH(QString, expected);
    const std::optional<DeepLink> link = DeepLink::parse(url);
    QString got;
    if (link)
        got = link->kind == DeepLink::Kind::Grid ? QStringLiteral("grid") : QStringLiteral("camera:") + link->cameraId;
    QCOMPARE(got, expected);
}

void TestDeepLinks::routedOnALaterTurnInOrder()
{
    RoutingFixture fixture;
    AppRouting::open(fixture.actions.get(),
        { QStringLiteral("ostrel://camera/porch"), QStringLiteral("ostrel://nothing"),
            QStringLiteral("ostrel://camera/yard") });
    // Nothing happens before the caller has returned.
    QVERIFY(fixture.routed.isEmpty());
    QTRY_COMPARE(fixture.routed, (QStringList { QStringLiteral("show:porch"), QStringLiteral("show:yard") }));
    QCOMPARE(fixture.active.cameraId(), std::optional<QString>(QStringLiteral("yard")));
}

void TestDeepLinks::notificationResponses_data()
{
    QTest::addColumn<QString>("action");
    QTest::addColumn<QVariantMap>("userInfo");
    QTest::addColumn<QStringList>("expected");
    const QVariantMap motion { { QStringLiteral("type"), QStringLiteral("motion") },
        { QStringLiteral("cameraId"), QStringLiteral("porch") } };
    const QVariantMap generic { { QStringLiteral("type"), QStringLiteral("generic") } };
    const QVariantMap removed { { QStringLiteral("type"), QStringLiteral("motion") },
        { QStringLiteral("cameraId"), QStringLiteral("removed") } };
    QTest::newRow("body of a motion notification")
        << QStringLiteral("default") << motion << QStringList { QStringLiteral("show:porch") };
    QTest::newRow("Abrir câmera") << QStringLiteral("OPEN_CAMERA") << motion
                                  << QStringList { QStringLiteral("show:porch") };
    QTest::newRow("Abrir grid") << QStringLiteral("OPEN_GRID") << motion << QStringList { QStringLiteral("open") };
    QTest::newRow("Abrir câmera without camera")
        << QStringLiteral("OPEN_CAMERA") << generic << QStringList { QStringLiteral("open") };
    QTest::newRow("body without camera") << QStringLiteral("default") << generic << QStringList();
    QTest::newRow("camera id not a string")
        << QStringLiteral("default") << QVariantMap { { QStringLiteral("cameraId"), 7 } } << QStringList();
    QTest::newRow("other action") << QStringLiteral("SNOOZE") << motion << QStringList();
    QTest::newRow("camera removed since") << QStringLiteral("OPEN_CAMERA") << removed << QStringList();
    QTest::newRow("body, camera removed since") << QStringLiteral("default") << removed << QStringList();
}

void TestDeepLinks::notificationResponses()
{
    QFETCH(QString, action);
    QFETCH(QVariantMap, userInfo);
    QFETCH(QStringList, expected);
    RoutingFixture fixture;
    AppRouting::handleNotificationResponse(fixture.actions.get(), action, userInfo);
    QVERIFY(fixture.results().isEmpty());
    QTest::qWait(20);
    QCOMPARE(fixture.results(), expected);
}

void TestDeepLinks::secondStartHandsItsLinkOver()
{
    // A start of the program takes a busy machine up to a minute before it can hand over and leave.
    constexpr int SecondStartLimitMs = 60000;
    ApplicationBusObject object;
    QCOMPARE(object.registerOnBus(), ApplicationBusObject::Claim::Primary);
    QSignalSpy opened(&object, &ApplicationBusObject::openRequested);
    QSignalSpy activated(&object, &ApplicationBusObject::activateRequested);

    // The real program, started as the desktop's URL handler would: raw text, capitals and all.
    QProcess second;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    second.setProcessEnvironment(environment);
    second.start(QStringLiteral(OSTREL_EXECUTABLE), { QStringLiteral("ostrel://camera/Porch") });
    QTRY_COMPARE_WITH_TIMEOUT(second.state(), QProcess::NotRunning, SecondStartLimitMs);
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.exitCode(), 0);
    QCOMPARE(opened.count(), 1);
    QCOMPARE(opened.first().first().toStringList(), QStringList { QStringLiteral("ostrel://camera/Porch") });

    // Without a link: Activate.
    second.start(QStringLiteral(OSTREL_EXECUTABLE), {});
    QTRY_COMPARE_WITH_TIMEOUT(second.state(), QProcess::NotRunning, SecondStartLimitMs);
    QCOMPARE(second.exitCode(), 0);
    QCOMPARE(activated.count(), 1);
}

QTEST_MAIN(TestDeepLinks)
#include "tst_deeplinks.moc"
