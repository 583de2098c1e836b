#include <QSignalSpy>
#include <QTest>

#include "Common/EventBus.h"
#include "Core/CameraActions.h"
#include "Platform/FakeUserNotificationCenter.h"
#include "Services/ActiveCameraStore.h"
#include "Services/AppNotification.h"

namespace {

CameraConfig camera(const QString& id, const QString& name, bool enabled = true)
{
    CameraConfig config;
    config.id = id;
    config.name = name;
    config.enabled = enabled;
    return config;
}

}

// The snapshot and clip commands over fake capture services: which camera they pick and what they
// tell the user; showCamera's record and notification.
class TestCameraActions final : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void captures_data();
    void captures();
    void resolveCamera_data();
    void resolveCamera();
    void showCameraWithoutPanelStillRecordsAndPosts();
    void reportArrivesOnlyForALiveContext();

private:
    CameraActions::Dependencies dependencies();

    EventBus m_bus;
    ActiveCameraStore m_active;
    FakeUserNotificationCenter* m_center = nullptr;
    AppNotification* m_notifications = nullptr;
    QList<CameraConfig> m_cameras;
    // What the fake services were asked for, and how they answer.
    QStringList m_captured;
    std::optional<QString> m_failure;
    QList<CameraActions::CaptureDone> m_pending;
    bool m_answerLater = false;
};

void TestCameraActions::init()
{
    m_center = new FakeUserNotificationCenter(this);
    m_notifications = new AppNotification(m_center, QString(), this);
    m_cameras.clear();
    m_captured.clear();
    m_failure.reset();
    m_pending.clear();
    m_answerLater = false;
    m_active.setCameraId(std::nullopt);
}

void TestCameraActions::cleanup()
{
    delete m_notifications;
    delete m_center;
}

CameraActions::Dependencies TestCameraActions::dependencies()
{
    CameraActions::Dependencies deps;
    deps.bus = &m_bus;
    deps.notifications = m_notifications;
    deps.activeCamera = &m_active;
    deps.cameras = [this] { return m_cameras; };
    deps.captureSnapshot = [this](const QString& id, QObject*, CameraActions::CaptureDone done) {
        m_captured.append(QStringLiteral("snapshot:") + id);
        if (m_answerLater)
            m_pending.append(done);
        else
            done(m_failure);
    };
    deps.captureClip = [this](const QString& id, int seconds, QObject*, CameraActions::CaptureDone done) {
        m_captured.append(QStringLiteral("clip:%1:%2").arg(id).arg(seconds));
        done(m_failure);
    };
    return deps;
}

void TestCameraActions::captures_data()
{
    QTest::addColumn<bool>("clip");
    QTest::addColumn<QList<CameraConfig>>("cameras");
    QTest::addColumn<QString>("failure");
    QTest::addColumn<QString>("captured");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("body");

    const QList<CameraConfig> two { camera(QStringLiteral("porch"), QStringLiteral("Varanda")),
        camera(QStringLiteral("garage"), QStringLiteral("Garagem"), false) };
    QTest::newRow("snapshot, no cameras")
        << false << QList<CameraConfig>() << QString() << QString() << QStringLiteral("Ostrel")
        << QStringLiteral("Nenhuma câmera disponível para snapshot.");
    QTest::newRow("clip, no cameras") << true << QList<CameraConfig>() << QString() << QString()
                                      << QStringLiteral("Ostrel")
                                      << QStringLiteral("Nenhuma câmera disponível para clipe.");
    QTest::newRow("snapshot saved") << false << two << QString() << QStringLiteral("snapshot:porch")
                                    << QStringLiteral("Snapshot") << QStringLiteral("Varanda salvo.");
    QTest::newRow("clip recorded") << true << two << QString() << QStringLiteral("clip:porch:15")
                                   << QStringLiteral("Clipe") << QStringLiteral("Varanda gravado (15s).");
    QTest::newRow("snapshot, streaming offline")
        << false << two << QStringLiteral("O streaming está offline.") << QStringLiteral("snapshot:porch")
        << QStringLiteral("Snapshot") << QStringLiteral("O streaming está offline.");
    QTest::newRow("clip, ffmpeg missing")
        << true << two << QStringLiteral("Não foi possível gravar o clipe. Reinstale o Ostrel.")
        << QStringLiteral("clip:porch:15") << QStringLiteral("Clipe")
        << QStringLiteral("Não foi possível gravar o clipe. Reinstale o Ostrel.");
}

void TestCameraActions::captures()
{
    QFETCH(bool, clip);
    QFETCH(QList<CameraConfig>, cameras);
    QFETCH(QString, failure);
    QFETCH(QString, captured);
    QFETCH(QString, title);
    QFETCH(QString, body);
    m_cameras = cameras;
    if (!failure.isEmpty())
        m_failure = failure;
    CameraActions actions(dependencies());

    std::optional<CameraActions::Report> report;
    auto done = [&](const CameraActions::Report& r) { report = r; };
    if (clip)
        actions.takeClip(std::nullopt, this, done);
    else
        actions.takeSnapshot(std::nullopt, this, done);
    QTRY_VERIFY(report.has_value());
    QCOMPARE(report->title, title);
    QCOMPARE(report->body, body);
    QCOMPARE(report->succeeded, failure.isEmpty() && !captured.isEmpty());
    QCOMPARE(m_captured, captured.isEmpty() ? QStringList() : QStringList { captured });
    QCOMPARE(m_center->requests().size(), 1);
    QCOMPARE(m_center->requests().first().title, title);
    QCOMPARE(m_center->requests().first().body, body);
}

void TestCameraActions::resolveCamera_data()
{
    QTest::addColumn<QString>("given");
    QTest::addColumn<QString>("active");
    QTest::addColumn<QString>("expected");
    // Empty strings stand for "none".
    QTest::newRow("given id") << QStringLiteral("garage") << QStringLiteral("porch") << QStringLiteral("garage");
    QTest::newRow("disabled camera by id") << QStringLiteral("attic") << QString() << QStringLiteral("attic");
    QTest::newRow("no id: the active camera") << QString() << QStringLiteral("garage") << QStringLiteral("garage");
    QTest::newRow("unknown id: the active camera")
        << QStringLiteral("gone") << QStringLiteral("garage") << QStringLiteral("garage");
    QTest::newRow("unknown id, unknown active: the first")
        << QStringLiteral("gone") << QStringLiteral("gone-too") << QStringLiteral("porch");
    QTest::newRow("nothing: the first") << QString() << QString() << QStringLiteral("porch");
}

void TestCameraActions::resolveCamera()
{
    QFETCH(QString, given);
    QFETCH(QString, active);
    QFETCH(QString, expected);
    m_cameras = { camera(QStringLiteral("porch"), QStringLiteral("Varanda")),
        camera(QStringLiteral("garage"), QStringLiteral("Garagem")),
        camera(QStringLiteral("attic"), QStringLiteral("Sótão"), false) };
    if (!active.isEmpty())
        m_active.setCameraId(active);
    CameraActions actions(dependencies());
    const auto picked = actions.resolveCamera(given.isEmpty() ? std::nullopt : std::optional<QString>(given));
    QVERIFY(picked);
    QCOMPARE(picked->id, expected);
}

void TestCameraActions::showCameraWithoutPanelStillRecordsAndPosts()
{
    CameraActions actions(dependencies());
    int activated = 0;
    CameraActions::Dependencies deps = dependencies();
    deps.activateApplication = [&] { ++activated; };
    CameraActions withActivation(deps);
    QSignalSpy posted(&m_bus, &EventBus::posted);
    withActivation.showCamera(QStringLiteral("no-such-camera"));
    QCOMPARE(activated, 1);
    QCOMPARE(m_active.cameraId(), std::optional<QString>(QStringLiteral("no-such-camera")));
    QCOMPARE(posted.count(), 1);
    QCOMPARE(posted.first().at(0).toString(), EventNames::OpenCamera);
    QCOMPARE(posted.first().at(1).toMap(),
        (QVariantMap { { QStringLiteral("cameraId"), QStringLiteral("no-such-camera") } }));
}

void TestCameraActions::reportArrivesOnlyForALiveContext()
{
    m_cameras = { camera(QStringLiteral("porch"), QStringLiteral("Varanda")) };
    m_answerLater = true;
    CameraActions actions(dependencies());
    auto* caller = new QObject(this);
    bool reported = false;
    actions.takeSnapshot(std::nullopt, caller, [&](const CameraActions::Report&) { reported = true; });
    delete caller;
    QCOMPARE(m_pending.size(), 1);
    m_pending.first()(std::nullopt);
    QTest::qWait(10);
    QVERIFY(!reported);
    // The user is still told.
    QCOMPARE(m_center->requests().size(), 1);
    QCOMPARE(m_center->requests().first().body, QStringLiteral("Varanda salvo."));
}

QTEST_MAIN(TestCameraActions)
#include "tst_cameraactions.moc"
