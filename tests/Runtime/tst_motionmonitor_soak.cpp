// Runs the motion loop hard: many monitors with many cameras each, passes back to back, frames
// that change all the time (so every path down to the event rows and the alerts runs), and
// monitors destroyed and rebuilt at random moments while their frame fetches, JPEG reductions
// and event rows are in flight. Meant for the sanitizer build (-DOSTREL_SANITIZE=ON), where a
// use after free or a race in the hand-over between the worker threads and the monitor's thread
// is reported at once; the plain build runs it too, shorter.
//
// OSTREL_SOAK_SECONDS sets the length (default 60 s, at most 170 s).

#include <iterator>
#include <memory>
#include <vector>

#include <QBuffer>
#include <QElapsedTimer>
#include <QImage>
#include <QLoggingCategory>
#include <QPainter>
#include <QRandomGenerator>
#include <QTest>
#include <QThreadPool>
#include <QTimer>

#include "Common/AppSettings.h"
#include "Common/EventBus.h"
#include "Common/WorkerThreads.h"
#include "Data/AppDatabase.h"
#include "Data/DatabaseQueue.h"
#include "Data/MediaRepository.h"
#include "Platform/FakeUserNotificationCenter.h"
#include "Runtime/FakePowerPolicy.h"
#include "Runtime/MediaRows.h"
#include "Runtime/MotionMonitor.h"
#include "Services/AppNotification.h"
#include "Services/FixedHttpServer.h"
#include "Services/FrameFetchCoordinator.h"
#include "support/TestHome.h"

namespace {

constexpr int MonitorsAlive = 160;
constexpr int SharedCameras = 3;

int soakSeconds()
{
    bool ok = false;
    const int seconds = qEnvironmentVariableIntValue("OSTREL_SOAK_SECONDS", &ok);
    return ok && seconds > 0 ? std::min(seconds, 170) : 60;
}

QByteArray frame(int level, QSize size)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(QColor(level, level, level));
    QPainter painter(&image);
    painter.fillRect(QRect(QPoint(0, 0), size / 2), QColor(255 - level, 128, level));
    painter.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", 90);
    return bytes;
}

CameraConfig camera(const QString& id)
{
    CameraConfig config;
    config.id = id;
    config.name = id;
    config.enabled = true;
    config.rtspURL = QStringLiteral("rtsp://camera.invalid/") + id;
    return config;
}

}

class TestMotionMonitorSoak final : public QObject
{
    Q_OBJECT

private slots:
    void monitorsDestroyedMidPass();

private:
    std::unique_ptr<MotionMonitor> makeMonitor(int serial);
    void keepTicking(MotionMonitor* monitor);

    TestHome m_home;
    FixedHttpServer m_server;
    FakeUserNotificationCenter m_center;
    AppNotification m_notifications { &m_center, QString() };
    EventBus m_bus;
    FrameFetchCoordinator m_coordinator;
    FakePowerPolicy m_power;
    std::shared_ptr<DatabaseQueue> m_queue;
    int m_passes = 0;
};

std::unique_ptr<MotionMonitor> TestMotionMonitorSoak::makeMonitor(int serial)
{
    QList<CameraConfig> cameras;
    // Cameras every monitor shares: the coordinator answers all their fetches with one request,
    // so one answer sets off a burst of reductions at once, as many as monitors are waiting.
    for (int i = 1; i <= SharedCameras; ++i)
        cameras << camera(QStringLiteral("shared-%1").arg(i));
    cameras << camera(QStringLiteral("own-%1").arg(serial));
    CameraSettings settings = CameraSettings::defaults();
    settings.motionSensitivity = MotionSensitivity::High;
    MotionMonitor::Dependencies deps { Go2rtcClient(m_server.baseURL()), MediaRepository(m_queue), &m_coordinator,
        &m_power.policy, &m_notifications, &m_bus, [cameras] { return cameras; }, [settings] { return settings; },
        [](const CameraSettings&, const QDateTime&) { return false; }, {} };
    return std::make_unique<MotionMonitor>(std::move(deps));
}

// Passes back to back, as fast as the monitor finishes them; nothing runs once it is gone.
void TestMotionMonitorSoak::keepTicking(MotionMonitor* monitor)
{
    monitor->tick([this, monitor] {
        ++m_passes;
        QTimer::singleShot(0, monitor, [this, monitor] { keepTicking(monitor); });
    });
}

void TestMotionMonitorSoak::monitorsDestroyedMidPass()
{
    AppSettings::create()->clear();
    // The broken frames are expected; their decoder warnings would only bury the report.
    QLoggingCategory::setFilterRules(QStringLiteral("qt.gui.imageio.jpeg.warning=false"));
    QVERIFY(m_server.listen());
    // A large frame whose reduction takes a while, a small one and a broken one (a JPEG start
    // and nothing decodable) whose reductions end almost at once, while the monitor is still
    // handing the work over.
    const QByteArray frames[] = {
        FixedHttpServer::response(200, frame(20, QSize(960, 540))),
        FixedHttpServer::response(200, frame(230, QSize(8, 8))),
        FixedHttpServer::response(200, QByteArray("\xff\xd8\xff\xe0 broken")),
        FixedHttpServer::response(200, frame(120, QSize(32, 18))),
    };
    m_server.setAnswer(frames[0]);
    auto queue = AppDatabase::openFile(m_home.home() + QStringLiteral("/soak.sqlite"));
    QVERIFY2(queue, qPrintable(queue.errorText()));
    m_queue = queue.value();
    m_center.setAvailable(true);

    auto* random = QRandomGenerator::global();
    int serial = 0;
    std::vector<std::unique_ptr<MotionMonitor>> monitors;
    auto spawn = [&] {
        auto monitor = makeMonitor(++serial);
        // Most monitors run passes back to back; some run the real loop, started and stopped.
        if (serial % 4 == 0)
            monitor->start();
        else
            keepTicking(monitor.get());
        monitors.push_back(std::move(monitor));
    };
    for (int i = 0; i < MonitorsAlive; ++i)
        spawn();

    // The picture changes every 30 ms, so comparisons have something to report.
    int picture = 0;
    QTimer flip;
    connect(&flip, &QTimer::timeout, this, [&] { m_server.setAnswer(frames[++picture % std::size(frames)]); });
    flip.start(30);

    // Every few milliseconds one monitor goes (its fetches, reductions and rows in flight) and a
    // new one takes its place; now and then a running loop is stopped and started again.
    int destroyed = 0;
    QTimer churn;
    churn.setSingleShot(true);
    connect(&churn, &QTimer::timeout, this, [&] {
        const auto index = random->bounded(int(monitors.size()));
        if (random->bounded(5) == 0 && monitors[index]->isRunning()) {
            monitors[index]->stop();
            monitors[index]->start();
        } else {
            monitors.erase(monitors.begin() + index);
            ++destroyed;
            spawn();
        }
        churn.start(random->bounded(5, 40));
    });
    churn.start(5);

    const int seconds = soakSeconds();
    qInfo("soaking for %d s", seconds);
    QElapsedTimer elapsed;
    elapsed.start();
    while (elapsed.elapsed() < seconds * 1000)
        QTest::qWait(200);

    churn.stop();
    flip.stop();
    monitors.clear();
    // Requests and reductions still under way finish (into nothing) before the counts are read.
    QTest::qWait(2000);
    WorkerThreads::waitForDone();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();

    qInfo("%d passes finished, %d monitors destroyed, %d frame requests", m_passes, destroyed, m_server.requestCount());
    // The soak only means something when passes and destructions really happened.
    QVERIFY(m_passes > 0);
    QVERIFY(destroyed > 0);
    QVERIFY(MediaRows::count(*m_queue, QStringLiteral("events")) > 0);
}

QTEST_GUILESS_MAIN(TestMotionMonitorSoak)
#include "tst_motionmonitor_soak.moc"
