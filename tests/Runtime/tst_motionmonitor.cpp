#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <QBuffer>
#include <QColor>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QSignalSpy>
#include <QScopeGuard>
#include <QTest>
#include <QThread>

#include "Common/AppSettings.h"
#include "Common/EventBus.h"
#include "Data/AppDatabase.h"
#include "Data/DatabaseConnection.h"
#include "Data/DatabaseQueue.h"
#include "Data/EventRecord.h"
#include "Data/MediaRepository.h"
#include "Platform/FakeUserNotificationCenter.h"
#include "Runtime/FakePowerPolicy.h"
#include "Runtime/MediaRows.h"
#include "Runtime/MotionMonitor.h"
#include "Runtime/WriteLock.h"
#include "Services/AppNotification.h"
#include "Services/FixedHttpServer.h"
#include "Services/FrameFetchCoordinator.h"
#include "support/TerminalLines.h"
#include "support/TestHome.h"

namespace {

QByteArray jpegOf(const QColor& color, QSize size = QSize(64, 36))
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(color);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", 100);
    return bytes;
}

QByteArray gray(int level)
{
    return jpegOf(QColor(level, level, level));
}

CameraConfig camera(const QString& id, const QString& name, bool enabled = true)
{
    CameraConfig config;
    config.id = id;
    config.name = name;
    config.enabled = enabled;
    config.rtspURL = QStringLiteral("rtsp://camera.invalid/") + id;
    return config;
}

// One monitor over real parts: frames from a fixed HTTP server through the go2rtc client and the
// coordinator, events in a real database file, notifications through the fake centre; the camera
// list, the settings, the mute decision and the clock belong to the test.
class Fixture
{
public:
    // `frameTimeout`: how long a frame fetch may take, in seconds.
    explicit Fixture(const TestHome& home, double frameTimeout = MotionMonitor::FrameTimeout)
    {
        server.listen();
        setFrame(gray(255));
        databasePath = home.home() + QStringLiteral("/motion-%1.sqlite").arg(++s_files);
        queue = AppDatabase::openFile(databasePath).value();
        cameras = { camera(QStringLiteral("garagem"), QStringLiteral("Garagem")) };
        now = QDateTime(QDate(2024, 5, 1), QTime(12, 0), Qt::UTC);
        MotionMonitor::Dependencies deps { Go2rtcClient(server.baseURL()), MediaRepository(queue), &coordinator,
            &power.policy, &notifications, &bus, [this] { return cameras; }, [this] { return settings; },
            [this](const CameraSettings&, const QDateTime&) { return muted; }, [this] { return now; } };
        deps.frameTimeout = frameTimeout;
        monitor = std::make_unique<MotionMonitor>(std::move(deps));
    }

    void setFrame(const QByteArray& jpeg) { server.setAnswer(FixedHttpServer::response(200, jpeg)); }

    void allowNotifications(bool allowed)
    {
        center.setAvailable(allowed);
        monitor->start();
        monitor->stop();
        QTRY_COMPARE(monitor->notificationsAllowed(), allowed);
    }

    void tick()
    {
        bool finished = false;
        monitor->tick([&finished] { finished = true; });
        QTRY_VERIFY(finished);
        monitor->waitForEventRows();
    }

    QList<EventRecord> events() const
    {
        const auto read = MediaRows::eventRecords(*queue);
        if (!read)
            qWarning() << read.errorText();
        return read ? read.value() : QList<EventRecord>();
    }

    QStringList eventTypes() const
    {
        QStringList types;
        for (const EventRecord& event : events())
            types << event.type;
        return types;
    }

    QList<QVariantMap> panelAlerts() const
    {
        QList<QVariantMap> alerts;
        for (const auto& post : posted)
            if (post.at(0).toString() == QLatin1String("ostrelTransientNotchAlert"))
                alerts << post.at(1).toMap();
        return alerts;
    }

    int frameRequests(const QByteArray& cameraId) const
    {
        int count = 0;
        for (const QByteArray& target : server.targets())
            count += target.contains("frame.jpeg") && target.contains(QByteArray("src=" + cameraId)) ? 1 : 0;
        return count;
    }

    FixedHttpServer server;
    FakeUserNotificationCenter center;
    AppNotification notifications { &center, QString() };
    EventBus bus;
    QSignalSpy posted { &bus, &EventBus::posted };
    FrameFetchCoordinator coordinator;
    QString databasePath;
    std::shared_ptr<DatabaseQueue> queue;
    FakePowerPolicy power;
    QList<CameraConfig> cameras;
    CameraSettings settings;
    bool muted = false;
    QDateTime now;
    std::unique_ptr<MotionMonitor> monitor;

private:
    static inline int s_files = 0;
};

}

Q_DECLARE_METATYPE(MotionSensitivity)

class TestMotionMonitor final : public QObject
{
    Q_OBJECT

private slots:
    void init() { AppSettings::create()->clear(); }
    void downsampleLuma_data();
    void downsampleLuma();
    void undecodableFrames();
    void meanAbsoluteDiff_data();
    void meanAbsoluteDiff();
    void scoreUsesAPointWhateverTheLocale();
    void firstFrameIsOnlyABaseline();
    void motionRaisesEventsAlertsAndANotification();
    void eventRowsWaitForABusyDatabase();
    void rowsStillWaitingAreGivenUpTogetherWhenTheMonitorGoes_data();
    void rowsStillWaitingAreGivenUpTogetherWhenTheMonitorGoes();
    void thresholds_data();
    void thresholds();
    void cooldown_data();
    void cooldown();
    void mutedAlertsStillLogTheEvent();
    void notificationsDenied();
    void disabledCamerasAreNotFetched();
    void serverDownKeepsBaselines();
    void detectionSwitchedOffForgetsBaselines();
    void stopForgetsBaselinesButKeepsCooldowns();
    void loopIdlesWhileLocked();
    void restartKeepsBaselines();
    void passOnTheCoordinatorsThread();

private:
    TestHome m_home;
};

void TestMotionMonitor::downsampleLuma_data()
{
    QTest::addColumn<QColor>("color");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<int>("luma");

    QTest::newRow("white") << QColor(Qt::white) << QSize(64, 36) << 255;
    QTest::newRow("black") << QColor(Qt::black) << QSize(64, 36) << 0;
    QTest::newRow("red") << QColor(255, 0, 0) << QSize(64, 36) << 76;
    QTest::newRow("green") << QColor(0, 255, 0) << QSize(64, 36) << 150;
    QTest::newRow("blue") << QColor(0, 0, 255) << QSize(64, 36) << 29;
    QTest::newRow("gray 128, 1280 x 720") << QColor(128, 128, 128) << QSize(1280, 720) << 128;
    // Aspect ratio is not kept: a square and a thin strip fill the whole grid.
    QTest::newRow("square") << QColor(Qt::white) << QSize(40, 40) << 255;
    QTest::newRow("strip") << QColor(Qt::black) << QSize(500, 3) << 0;
}

void TestMotionMonitor::downsampleLuma()
{
    QFETCH(QColor, color);
    QFETCH(QSize, size);
    QFETCH(int, luma);

    const auto samples = MotionMonitor::downsampleLuma(jpegOf(color, size), 32, 18);
    QVERIFY(samples);
    QCOMPARE(samples->size(), 576);
    for (const char sample : *samples)
        QCOMPARE(int(uchar(sample)), luma);
}

void TestMotionMonitor::undecodableFrames()
{
    QVERIFY(!MotionMonitor::downsampleLuma(QByteArray(), 32, 18));
    QVERIFY(!MotionMonitor::downsampleLuma(QByteArray("\xff\xd8 not a jpeg"), 32, 18));
    QByteArray truncated = jpegOf(Qt::white);
    truncated.truncate(40);
    QVERIFY(!MotionMonitor::downsampleLuma(truncated, 32, 18));
}

void TestMotionMonitor::meanAbsoluteDiff_data()
{
    QTest::addColumn<QByteArray>("a");
    QTest::addColumn<QByteArray>("b");
    QTest::addColumn<double>("score");

    const QByteArray white(576, char(255));
    const QByteArray black(576, char(0));
    QTest::newRow("identical") << white << white << 0.0;
    QTest::newRow("white to black") << white << black << 1.0;
    QTest::newRow("black to white") << black << white << 1.0;
    QTest::newRow("half") << QByteArray("\x00\xff", 2) << QByteArray("\x00\x00", 2) << 0.5;
    QTest::newRow("bytes above 127") << QByteArray("\x80", 1) << QByteArray("\x7f", 1) << 1.0 / 255.0;
    QTest::newRow("empty") << QByteArray() << QByteArray() << 0.0;
    QTest::newRow("lengths differ") << white << QByteArray(575, char(0)) << 0.0;
}

void TestMotionMonitor::meanAbsoluteDiff()
{
    QFETCH(QByteArray, a);
    QFETCH(QByteArray, b);
    QFETCH(double, score);
    QCOMPARE(MotionMonitor::meanAbsoluteDiff(a, b), score);
}

void TestMotionMonitor::scoreUsesAPointWhateverTheLocale()
{
    const QLocale before;
    QLocale::setDefault(QLocale(QLocale::Portuguese, QLocale::Brazil));
    QCOMPARE(MotionMonitor::formatScore(0.0843), QStringLiteral("0.084"));
    QCOMPARE(MotionMonitor::formatScore(1.0), QStringLiteral("1.000"));
    QCOMPARE(MotionMonitor::formatScore(0.0706), QStringLiteral("0.071"));
    QLocale::setDefault(before);
}

void TestMotionMonitor::firstFrameIsOnlyABaseline()
{
    Fixture f(m_home);
    f.allowNotifications(true);
    f.setFrame(gray(255));
    f.tick();
    QVERIFY(f.eventTypes().isEmpty());
    QCOMPARE(f.frameRequests("garagem"), 1);
    // With no tile asking for the camera, the pass asks go2rtc for a small frame.
    QVERIFY2(f.server.targets().last().contains("&width=160&"), f.server.targets().last().constData());
    // The same frame again: score 0, nothing.
    f.tick();
    QVERIFY(f.eventTypes().isEmpty());
    QVERIFY(f.panelAlerts().isEmpty());
}

void TestMotionMonitor::motionRaisesEventsAlertsAndANotification()
{
    Fixture f(m_home);
    f.allowNotifications(true);
    f.settings.motionSensitivity = MotionSensitivity::High;
    f.tick();
    const QByteArray black = gray(0);
    f.setFrame(black);
    f.tick();

    const QList<EventRecord> events = f.events();
    QCOMPARE(events.size(), 2);
    QCOMPARE(events.at(0).type, QStringLiteral("motion_detected"));
    QCOMPARE(events.at(0).cameraId, std::optional<QString>(QStringLiteral("garagem")));
    QCOMPARE(QJsonDocument::fromJson(events.at(0).payload.value_or(QString()).toUtf8()).object().toVariantMap(),
        QVariantMap({ { QStringLiteral("score"), QStringLiteral("1.000") },
            { QStringLiteral("sensitivity"), QStringLiteral("high") } }));
    QCOMPARE(events.at(1).type, QStringLiteral("alert_sent"));
    QVERIFY(!events.at(1).payload);

    QCOMPARE(f.panelAlerts(),
        QList<QVariantMap>({ { { QStringLiteral("title"), QStringLiteral("Movimento") },
            { QStringLiteral("subtitle"), QStringLiteral("Garagem") },
            { QStringLiteral("cameraId"), QStringLiteral("garagem") } } }));
    QTRY_COMPARE(f.center.requests().size(), 1);
    QCOMPARE(f.center.requests().at(0).body, QStringLiteral("Garagem registrou movimento."));
    // The passes asked for small frames; the notification, for a full one.
    QCOMPARE(f.frameRequests("garagem"), 3);
    QVERIFY2(f.server.targets().at(1).contains("&width=160&"), f.server.targets().at(1).constData());
    QVERIFY2(!f.server.targets().last().contains("width="), f.server.targets().last().constData());
}

void TestMotionMonitor::eventRowsWaitForABusyDatabase()
{
    // Another program holds the database's write lock past the busy time-out while motion is seen:
    // the alerts go out at once, and the rows are stored once the lock is gone, in order, dated
    // when the motion was seen.
    Fixture f(m_home);
    f.allowNotifications(true);
    f.tick();
    const TerminalLines told(QStringLiteral("Motion events"));
    auto lock = std::make_unique<WriteLock>(f.databasePath);
    QVERIFY(lock->isHeld());
    const QDateTime seenAfter = QDateTime::currentDateTimeUtc();
    f.setFrame(gray(0));
    bool finished = false;
    f.monitor->tick([&finished] { finished = true; });
    QTRY_VERIFY(finished);
    const QDateTime seenBefore = QDateTime::currentDateTimeUtc();
    QCOMPARE(f.panelAlerts().size(), 1);
    QTRY_COMPARE(f.center.requests().size(), 1);

    // The first try has given up (after the database's busy time-out), and the rows wait.
    QTRY_VERIFY_WITH_TIMEOUT(!told.lines().isEmpty(), 4 * DatabaseConnection::BusyTimeoutMs);
    QVERIFY2(told.lines().constFirst().startsWith(QStringLiteral("Motion events cannot be stored yet")),
        qPrintable(told.lines().join(QLatin1Char('\n'))));
    QVERIFY(lock->release());
    lock.reset();
    f.monitor->waitForEventRows();

    const QList<EventRecord> events = f.events();
    QCOMPARE(f.eventTypes(), QStringList({ QStringLiteral("motion_detected"), QStringLiteral("alert_sent") }));
    QVERIFY2(events.at(0).createdAt >= seenAfter.addSecs(-1) && events.at(0).createdAt <= seenBefore.addSecs(1),
        qPrintable(events.at(0).createdAt.toString(Qt::ISODateWithMs)));
    QVERIFY(events.at(0).createdAt <= events.at(1).createdAt);
    QCOMPARE(told.lines().size(), 2);
    QCOMPARE(told.lines().at(1), QStringLiteral("Motion events are stored again."));
}

void TestMotionMonitor::rowsStillWaitingAreGivenUpTogetherWhenTheMonitorGoes_data()
{
    // Whether the motion row was stored before the lock was taken (only the alert row, decided
    // once the notification's full frame came, waits), the line the terminal hears, and the rows
    // kept.
    QTest::addColumn<bool>("motionRowStored");
    QTest::addColumn<QString>("told");
    QTest::addColumn<QStringList>("kept");

    // The alert row given up with its motion row is the same event, counted once.
    QTest::newRow("motion and alert rows waiting")
        << false
        << QStringLiteral("Motion events not stored: 1 motion event given up as motion detection ended (SQLite "
                          "error 5: database is locked).")
        << QStringList();
    // The motion event is kept: only the note that its alert was sent is lost, and said apart.
    QTest::newRow("alert row alone waiting")
        << true
        << QStringLiteral("Motion alerts not stored: 1 alert given up as motion detection ended (SQLite error 5: "
                          "database is locked); its motion event is stored.")
        << QStringList { QStringLiteral("motion_detected") };
}

void TestMotionMonitor::rowsStillWaitingAreGivenUpTogetherWhenTheMonitorGoes()
{
    QFETCH(bool, motionRowStored);
    QFETCH(QString, told);
    QFETCH(QStringList, kept);

    // The monitor goes (the program quits) while another program holds the database's lock: the
    // rows still waiting get their last tries within one short span together, not a busy time-out
    // each, and the terminal hears once what was given up. The busy time-out is raised to ten
    // minutes here, so that only that span can end the tries.
    Fixture f(m_home, 600);
    f.allowNotifications(true);
    f.tick();
    DatabaseConnection::setBusyTimeoutForTests(10 * 60 * 1000);
    const auto restore = qScopeGuard([] { DatabaseConnection::setBusyTimeoutForTests(0); });
    const TerminalLines lines(QStringLiteral("Motion "));
    std::optional<WriteLock> lock;
    if (!motionRowStored)
        lock.emplace(f.databasePath);
    // The notification's full frame (asked without a width) is held until the lock is in place.
    f.server.setDelay(-1, "src=garagem&_=");
    f.setFrame(gray(0));
    bool finished = false;
    f.monitor->tick([&finished] { finished = true; });
    if (motionRowStored) {
        QTRY_COMPARE(f.eventTypes(), QStringList { QStringLiteral("motion_detected") });
        lock.emplace(f.databasePath);
    }
    QVERIFY(lock->isHeld());
    f.server.releaseHeld();
    QTRY_VERIFY(finished);
    // Both rows are decided: the motion, and the alert sent with the notification.
    QTRY_COMPARE(f.center.requests().size(), 1);

    // Should the last tries wait for the lock after all, it goes after a minute: the rows are then
    // stored and the checks below fail instead of the test hanging.
    std::mutex guardMutex;
    std::condition_variable guardWake;
    bool monitorGone = false;
    std::thread guard([&] {
        std::unique_lock wait(guardMutex);
        if (!guardWake.wait_for(wait, std::chrono::minutes(1), [&] { return monitorGone; }))
            (void)lock->release();
    });
    f.monitor.reset();
    {
        const std::lock_guard gone(guardMutex);
        monitorGone = true;
    }
    guardWake.notify_one();
    guard.join();

    QCOMPARE(lines.lines(), QStringList { told });
    QVERIFY(lock->release());
    QCOMPARE(f.eventTypes(), kept);
}

void TestMotionMonitor::thresholds_data()
{
    QTest::addColumn<MotionSensitivity>("sensitivity");
    QTest::addColumn<int>("step");
    QTest::addColumn<bool>("motion");

    // Uniform grays: the score is step / 255.
    QTest::newRow("medium, 18 (0.0706)") << MotionSensitivity::Medium << 18 << true;
    QTest::newRow("medium, 17 (0.0667)") << MotionSensitivity::Medium << 17 << false;
    QTest::newRow("high, 9 (0.0353)") << MotionSensitivity::High << 9 << true;
    QTest::newRow("high, 8 (0.0314)") << MotionSensitivity::High << 8 << false;
    QTest::newRow("low, 31 (0.1216)") << MotionSensitivity::Low << 31 << true;
    QTest::newRow("low, 30 (0.1176)") << MotionSensitivity::Low << 30 << false;
}

void TestMotionMonitor::thresholds()
{
    QFETCH(MotionSensitivity, sensitivity);
    QFETCH(int, step);
    QFETCH(bool, motion);

    Fixture f(m_home);
    f.settings.motionSensitivity = sensitivity;
    f.setFrame(gray(100));
    f.tick();
    f.setFrame(gray(100 + step));
    f.tick();
    QCOMPARE(f.eventTypes(), motion ? QStringList { QStringLiteral("motion_detected") } : QStringList());
}

void TestMotionMonitor::cooldown_data()
{
    QTest::addColumn<int>("secondsLater");
    QTest::addColumn<int>("events");

    QTest::newRow("59 s") << 59 << 1;
    QTest::newRow("59.999 s") << -59999 << 1; // negative: milliseconds
    QTest::newRow("60 s") << 60 << 2;
    QTest::newRow("61 s") << 61 << 2;
}

void TestMotionMonitor::cooldown()
{
    QFETCH(int, secondsLater);
    QFETCH(int, events);

    Fixture f(m_home);
    f.tick();
    f.setFrame(gray(0));
    f.tick();
    QCOMPARE(f.eventTypes().size(), 1);

    f.now = secondsLater < 0 ? f.now.addMSecs(-secondsLater) : f.now.addSecs(secondsLater);
    f.setFrame(gray(255));
    f.tick();
    QCOMPARE(f.eventTypes().size(), events);
}

void TestMotionMonitor::mutedAlertsStillLogTheEvent()
{
    Fixture f(m_home);
    f.allowNotifications(true);
    f.muted = true;
    f.tick();
    f.setFrame(gray(0));
    f.tick();
    QCOMPARE(f.eventTypes(), QStringList { QStringLiteral("motion_detected") });
    QVERIFY(f.panelAlerts().isEmpty());
    QCOMPARE(f.center.requests().size(), 0);

    // The muted event started the cooldown.
    f.muted = false;
    f.now = f.now.addSecs(30);
    f.setFrame(gray(255));
    f.tick();
    QCOMPARE(f.eventTypes().size(), 1);
    QVERIFY(f.panelAlerts().isEmpty());
}

void TestMotionMonitor::notificationsDenied()
{
    Fixture f(m_home);
    f.allowNotifications(false);
    f.tick();
    f.setFrame(gray(0));
    f.tick();
    QCOMPARE(f.eventTypes(), QStringList { QStringLiteral("motion_detected") });
    QCOMPARE(f.panelAlerts().size(), 1);
    QCOMPARE(f.center.requests().size(), 0);
}

void TestMotionMonitor::disabledCamerasAreNotFetched()
{
    Fixture f(m_home);
    f.cameras = { camera(QStringLiteral("off"), QStringLiteral("Desligada"), false),
        camera(QStringLiteral("sala"), QStringLiteral("Sala")),
        camera(QStringLiteral("garagem"), QStringLiteral("Garagem")) };
    f.tick();
    f.setFrame(gray(0));
    f.tick();
    QCOMPARE(f.frameRequests("off"), 0);
    QCOMPARE(f.frameRequests("sala"), 2);
    QCOMPARE(f.frameRequests("garagem"), 2);
    QCOMPARE(f.eventTypes().size(), 2);
    QCOMPARE(f.events().at(0).cameraId, std::optional<QString>(QStringLiteral("sala")));
    QCOMPARE(f.events().at(1).cameraId, std::optional<QString>(QStringLiteral("garagem")));

    // A paused camera keeps its baseline: the first frame after resuming is compared with it.
    f.cameras = { camera(QStringLiteral("sala"), QStringLiteral("Sala"), false) };
    f.now = f.now.addSecs(120);
    f.setFrame(gray(255));
    f.tick();
    QCOMPARE(f.frameRequests("sala"), 2);
    f.cameras[0].enabled = true;
    f.tick();
    QCOMPARE(f.eventTypes().size(), 3);
}

void TestMotionMonitor::serverDownKeepsBaselines()
{
    Fixture f(m_home);
    f.tick();
    // A server that takes every request and never answers: the check says down.
    f.server.setAnswer(QByteArray());
    f.tick();
    QCOMPARE(f.frameRequests("garagem"), 1);
    f.setFrame(gray(0));
    f.tick();
    QCOMPARE(f.eventTypes(), QStringList { QStringLiteral("motion_detected") });
}

void TestMotionMonitor::detectionSwitchedOffForgetsBaselines()
{
    Fixture f(m_home);
    f.tick();
    f.settings.motionEnabled = false;
    f.tick();
    QCOMPARE(f.frameRequests("garagem"), 1);
    f.settings.motionEnabled = true;
    f.setFrame(gray(0));
    f.tick();
    QVERIFY(f.eventTypes().isEmpty());
}

void TestMotionMonitor::stopForgetsBaselinesButKeepsCooldowns()
{
    Fixture f(m_home);
    f.tick();
    f.setFrame(gray(0));
    f.tick();
    QCOMPARE(f.eventTypes().size(), 1);

    f.monitor->stop();
    f.setFrame(gray(255));
    f.tick(); // a fresh baseline
    QCOMPARE(f.eventTypes().size(), 1);
    f.now = f.now.addSecs(30);
    f.setFrame(gray(0));
    f.tick(); // motion, inside the cooldown of the first event
    QCOMPARE(f.eventTypes().size(), 1);
    f.now = f.now.addSecs(30);
    f.setFrame(gray(255));
    f.tick();
    QCOMPARE(f.eventTypes().size(), 2);
}

void TestMotionMonitor::loopIdlesWhileLocked()
{
    Fixture f(m_home);
    QSignalSpy ticks(f.monitor.get(), &MotionMonitor::tickFinished);
    f.power.lock->announce(true);
    QTRY_VERIFY(f.power.policy.isScreenLocked());
    f.monitor->start();
    QTest::qWait(300);
    QCOMPARE(ticks.size(), 0);

    // Unlocked: the first pass runs (at the next look at the lock, about a second later).
    f.power.lock->announce(false);
    QTRY_VERIFY_WITH_TIMEOUT(ticks.size() >= 1, 30000);
    f.monitor->stop();
}

void TestMotionMonitor::restartKeepsBaselines()
{
    Fixture f(m_home);
    QSignalSpy ticks(f.monitor.get(), &MotionMonitor::tickFinished);
    f.monitor->start();
    QTRY_COMPARE(ticks.size(), 1);
    // Restarted, even with a pass under way: the baseline of the first pass stays.
    f.setFrame(gray(0));
    f.monitor->start();
    f.monitor->start();
    QTRY_COMPARE(ticks.size(), 2);
    f.monitor->stop();
    f.monitor->waitForEventRows();
    QCOMPARE(f.eventTypes().value(0), QStringLiteral("motion_detected"));
}

// As in the application, the coordinator on a thread of its own: the comparisons run there, while
// motion (event, alerts) and the end of a pass come back to the monitor's thread; a monitor
// destroyed while its pass is under way there ends the pass.
void TestMotionMonitor::passOnTheCoordinatorsThread()
{
    Fixture f(m_home);
    QThread frames;
    f.coordinator.moveToThread(&frames);
    frames.start();
    const auto stopFrames = qScopeGuard([&] {
        f.monitor.reset();
        frames.quit();
        frames.wait();
    });
    f.allowNotifications(true);
    f.cameras = { camera(QStringLiteral("garagem"), QStringLiteral("Garagem")),
        camera(QStringLiteral("portao"), QStringLiteral("Portão")) };
    QThread* endedOn = nullptr;
    auto tick = [&] {
        bool finished = false;
        f.monitor->tick([&] {
            endedOn = QThread::currentThread();
            finished = true;
        });
        QTRY_VERIFY(finished);
        f.monitor->waitForEventRows();
    };

    tick(); // the baselines
    QCOMPARE(endedOn, QThread::currentThread());
    QVERIFY(f.eventTypes().isEmpty());
    tick(); // the same frames: nothing
    QVERIFY(f.eventTypes().isEmpty());
    f.setFrame(gray(0));
    tick();
    QCOMPARE(endedOn, QThread::currentThread());
    QCOMPARE(f.eventTypes(),
        QStringList({ QStringLiteral("motion_detected"), QStringLiteral("alert_sent"),
            QStringLiteral("motion_detected"), QStringLiteral("alert_sent") }));
    QCOMPARE(f.panelAlerts().size(), 2);
    QCOMPARE(f.panelAlerts().at(1).value(QStringLiteral("cameraId")), QVariant(QStringLiteral("portao")));

    // Destroyed with its pass under way: the pass's frame still arrives, and nothing runs after.
    // The server holds its frames back, so the pass is still waiting when the monitor goes.
    f.server.setDelay(3000, "frame.jpeg");
    const int before = f.frameRequests("garagem");
    bool endedAfterAll = false;
    f.monitor->tick([&endedAfterAll] { endedAfterAll = true; });
    QTRY_VERIFY_WITH_TIMEOUT(f.frameRequests("garagem") > before, 30000);
    f.monitor.reset();
    // A later fetch through the coordinator's thread ends after the pass's one has been handed over.
    bool drained = false;
    f.coordinator.fetch(QStringLiteral("portao"), Go2rtcClient(f.server.baseURL()), 30.0, this,
        [&drained](std::optional<QByteArray>) { drained = true; });
    QTRY_VERIFY_WITH_TIMEOUT(drained, 60000);
    QCoreApplication::processEvents();
    QVERIFY(!endedAfterAll);
}

QTEST_GUILESS_MAIN(TestMotionMonitor)
#include "tst_motionmonitor.moc"
