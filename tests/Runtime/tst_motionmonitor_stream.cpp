// Motion detection end to end: the RTSP test camera changes its picture, the go2rtc stand-in
// serves its frames, and the monitor records "motion_detected" in a real database. The stand-in
// listens on go2rtc's fixed ports inside this test's own network namespace.
#include <QImageReader>
#include <QSignalSpy>
#include <QTest>

#include "Common/AppSettings.h"
#include "Common/EventBus.h"
#include "Config/OstrelPaths.h"
#include "Data/AppDatabase.h"
#include "Data/DatabaseQueue.h"
#include "Data/EventRecord.h"
#include "Data/MediaRepository.h"
#include "Platform/FakeUserNotificationCenter.h"
#include "Runtime/FakePowerPolicy.h"
#include "Runtime/MotionMonitor.h"
#include "Services/AppNotification.h"
#include "Services/FrameFetchCoordinator.h"
#include "support/Go2rtcStandIn.h"
#include "support/RtspTestCamera.h"
#include "support/TestHome.h"

class TestMotionMonitorStream final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void pictureChangeIsMotion();

private:
    QString requestLogPath() const { return m_home.home() + QStringLiteral("/go2rtc-requests.log"); }

    TestHome m_home;
    RtspTestCamera m_camera;
    Go2rtcStandIn m_go2rtc;
};

void TestMotionMonitorStream::initTestCase()
{
    AppSettings::create()->clear();
    QVERIFY(OstrelPaths::ensureDirectories().ok());
    // The stand-in inherits this environment.
    qputenv("OSTREL_STANDIN_REQUEST_LOG", requestLogPath().toLocal8Bit());
    const QString failure = m_go2rtc.startWithCamera(
        m_camera, QStringLiteral("porch"), m_home.applicationSupport() + QStringLiteral("/go2rtc.yaml"));
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
}

void TestMotionMonitorStream::pictureChangeIsMotion()
{
    auto queue = AppDatabase::openFile(m_home.home() + QStringLiteral("/stream.sqlite"));
    QVERIFY(queue.ok());
    FakeUserNotificationCenter center;
    AppNotification notifications(&center);
    EventBus bus;
    QSignalSpy posted(&bus, &EventBus::posted);
    FrameFetchCoordinator coordinator;
    FakePowerPolicy power;
    CameraConfig porch;
    porch.id = QStringLiteral("porch");
    porch.name = QStringLiteral("Varanda");
    porch.rtspURL = m_camera.url();

    MotionMonitor::Dependencies deps;
    deps.go2rtc = Go2rtcClient(QUrl(m_go2rtc.apiURL()));
    deps.media = MediaRepository(queue.value());
    deps.coordinator = &coordinator;
    deps.power = &power.policy;
    deps.notifications = &notifications;
    deps.bus = &bus;
    deps.camerasProvider = [porch] { return QList<CameraConfig> { porch }; };
    deps.settingsProvider = [] { return CameraSettings::defaults(); };
    // The stand-in starts an ffmpeg for the stream's first frame: on a busy machine that takes
    // longer than the product's 2 s, and a pass without a frame would leave no baseline.
    deps.frameTimeout = 15.0;
    MotionMonitor monitor(std::move(deps));
    QSignalSpy ticks(&monitor, &MotionMonitor::tickFinished);

    auto eventTypes = [&queue] {
        QStringList types;
        (void)queue.value()->read([&](DatabaseConnection& db) {
            return db.forEachRow(
                QStringLiteral("SELECT * FROM events ORDER BY id"), {}, [&](const SqlRow& row) -> Result<void> {
                    if (auto event = EventRecord::fromRow(row))
                        types << event.value().type;
                    return Result<void>::success();
                });
        });
        return types;
    };

    // The loop, as the application runs it: a pass every 2.5 seconds.
    monitor.start();
    QTRY_VERIFY_WITH_TIMEOUT(monitor.notificationsAllowed(), 30000);
    // Two passes over the same picture: a baseline and no motion.
    QTRY_VERIFY_WITH_TIMEOUT(ticks.size() >= 2, 60000);
    monitor.waitForEventRows();
    QCOMPARE(eventTypes(), QStringList());

    QVERIFY(m_camera.changePicture());
    QTRY_VERIFY_WITH_TIMEOUT(eventTypes().contains(QStringLiteral("motion_detected")), 60000);
    monitor.stop();
    // The pass under way still fetches the notification's full frame before it logs the alert.
    QTRY_VERIFY_WITH_TIMEOUT(eventTypes().contains(QStringLiteral("alert_sent")), 30000);
    monitor.waitForEventRows();
    QCOMPARE(center.requests().size(), 1);
    QCOMPARE(center.requests().at(0).body, QStringLiteral("Varanda registrou movimento."));
    // The picture is a full frame of the camera (320 × 240), not the small one the passes compare.
    const QString imagePath
        = QUrl(center.requests().at(0).hints.value(QStringLiteral("image-path")).toString()).toLocalFile();
    QVERIFY2(
        !imagePath.isEmpty(), qPrintable(center.requests().at(0).hints.value(QStringLiteral("image-path")).toString()));
    QCOMPARE(QImageReader(imagePath).size(), QSize(320, 240));
    bool panelAlert = false;
    for (const auto& post : posted)
        panelAlert = panelAlert || post.at(0).toString() == QLatin1String("ostrelTransientNotchAlert");
    QVERIFY(panelAlert);

    // With no grid open, every pass asked go2rtc for a small frame: the change was seen in those.
    // The one full frame is the notification's.
    const QStringList frames = Go2rtcStandIn::requestLog(requestLogPath()).filter(QStringLiteral("/api/frame.jpeg"));
    QVERIFY(frames.size() >= 4);
    const QStringList full = frames.filter(QStringLiteral("GET /api/frame.jpeg?src=porch&_="));
    QCOMPARE(full.size(), 1);
    for (const QString& line : frames) {
        if (line != full.first())
            QVERIFY2(line.startsWith(QStringLiteral("GET /api/frame.jpeg?src=porch&width=160&_=")), qPrintable(line));
    }
}

QTEST_GUILESS_MAIN(TestMotionMonitorStream)
#include "tst_motionmonitor_stream.moc"
