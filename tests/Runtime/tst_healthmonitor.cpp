#include <numeric>
#include <optional>

#include <QDBusConnection>
#include <QDeadlineTimer>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>

#include "Config/FocusFilterState.h"
#include "Data/AppDatabase.h"
#include "Platform/DBusUserNotificationCenter.h"
#include "Runtime/HealthMonitor.h"
#include "Runtime/MediaRows.h"
#include "Services/AppNotification.h"
#include "Services/FrameFetchCoordinator.h"
#include "support/FakeNotificationServer.h"
#include "support/Go2rtcStandIn.h"
#include "support/RtspTestCamera.h"
#include "support/TestHome.h"

using MediaRows::Event;

namespace {

CameraConfig camera(const QString& id, const QString& name, bool enabled = true)
{
    CameraConfig config;
    config.id = id;
    config.name = name;
    config.enabled = enabled;
    config.rtspURL = QStringLiteral("rtsp://127.0.0.1/unused");
    return config;
}

PrivacySchedule muteAllDay()
{
    PrivacySchedule schedule;
    schedule.id = QStringLiteral("mute");
    schedule.enabled = true;
    schedule.weekdays = { 1, 2, 3, 4, 5, 6, 7 };
    schedule.muteAlerts = true;
    // A camera list that names nobody: the mute still covers every camera.
    schedule.cameraIds = { QStringLiteral("nobody") };
    return schedule;
}

// A go2rtc look-alike on a free port: /api answers at once; a frame of "slow" trickles in at one
// byte a second; every other frame is a small JPEG, or a 500 while `framesFail` is set. Each
// answer can be held back `delayMs`, the frames' alone `frameDelayMs`.
class FrameServer final : public QTcpServer
{
public:
    bool framesFail = false;
    int delayMs = 0;
    int frameDelayMs = 0;
    // Frame requests received so far.
    int frameRequests = 0;

    FrameServer() { QVERIFY(listen(QHostAddress::LocalHost, 0)); }
    QUrl baseURL() const { return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(serverPort())); }

protected:
    void incomingConnection(qintptr descriptor) override
    {
        auto* socket = new QTcpSocket(this);
        socket->setSocketDescriptor(descriptor);
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
            const QByteArray request = socket->readAll();
            if (!request.contains("\r\n\r\n"))
                return;
            const QPointer<QTcpSocket> guarded(socket);
            const bool frame = request.startsWith("GET /api/frame.jpeg");
            frameRequests += frame ? 1 : 0;
            QTimer::singleShot(delayMs + (frame ? frameDelayMs : 0), socket,
                [this, guarded, request] { answer(guarded, request); });
        });
    }

private:
    void answer(QTcpSocket* socket, const QByteArray& request)
    {
        auto respond = [socket](const QByteArray& status, const QByteArray& body) {
            socket->write("HTTP/1.1 " + status + "\r\nContent-Length: " + QByteArray::number(body.size())
                + "\r\nConnection: close\r\n\r\n" + body);
            socket->disconnectFromHost();
        };
        if (!request.startsWith("GET /api/frame.jpeg"))
            return respond("200 OK", "{}");
        if (request.contains("src=slow")) {
            socket->write("HTTP/1.1 200 OK\r\nContent-Length: 4096\r\n\r\n\xFF\xD8");
            auto* trickle = new QTimer(socket);
            connect(trickle, &QTimer::timeout, socket, [socket] { socket->write("x"); });
            trickle->start(1000);
            return;
        }
        if (framesFail)
            return respond("500 Internal Server Error", "no frame");
        respond("200 OK", QByteArray("\xFF\xD8\xFF\xD9", 4));
    }
};

QStringList notified(const FakeNotificationServer& server)
{
    QStringList list;
    for (const QJsonObject& call : server.calls(QStringLiteral("Notify")))
        list.append(call.value(QStringLiteral("summary")).toString() + QStringLiteral(" | ")
            + call.value(QStringLiteral("body")).toString());
    return list;
}

// The notifications of one check, in any order: they reach the server from more than one thread.
QStringList notifiedOfOneCheck(const FakeNotificationServer& server)
{
    QStringList list = notified(server);
    list.sort();
    return list;
}

QStringList sortedList(QStringList list)
{
    list.sort();
    return list;
}

}

// Runs in a network namespace of its own (go2rtc's fixed port 1984) on a private session bus with
// the fake notification service.
class TestHealthMonitor final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void firstCheckLogsNothing_data();
    void firstCheckLogsNothing();
    void serverDownAndBackWithTwoCamerasOnline();
    void mutedAlertsKeepTheEvents_data();
    void mutedAlertsKeepTheEvents();
    void withoutANotificationServiceTheEventsAreStillLogged();
    void pausedAndRenamedCameras();
    void checkWithoutNotifyEvaluatesNothing();
    void loopChecksAtOnceAndStops();
    void stopDropsTheCheckUnderWay_data();
    void stopDropsTheCheckUnderWay();
    void serverEventsWithoutCameras();
    void statusesAreAnnouncedAfterEveryCheckAndRowsWrittenTogether();
    void oneSlowCameraHoldsUpNoOther();
    void lossLoopKeepsItsLongestGap_data();
    void lossLoopKeepsItsLongestGap();
    void checkAcrossARestartDoesNotCount_data();
    void checkAcrossARestartDoesNotCount();

private:
    std::unique_ptr<HealthMonitor> makeMonitor(AppNotification* notifications);
    // Starts the loop, lets its first check run, and stops it again.
    void firstLoopCheck(HealthMonitor& monitor, bool expectAllowed = true);
    // `started` runs right after the check has begun, before any of its answers.
    void checkOnce(HealthMonitor& monitor, bool notify = true, const std::function<void()>& started = {});
    bool startServer();

    RtspTestCamera m_camera;
    std::optional<TestHome> m_home;
    std::shared_ptr<DatabaseQueue> m_db;
    std::optional<Go2rtcStandIn> m_server;
    std::optional<FakeNotificationServer> m_notificationServer;
    std::unique_ptr<DBusUserNotificationCenter> m_center;
    std::unique_ptr<AppNotification> m_notifications;
    FrameFetchCoordinator m_coordinator;
    QList<CameraConfig> m_cameras;
    QList<PrivacySchedule> m_schedules;
    int m_published = 0;
};

void TestHealthMonitor::initTestCase()
{
    QVERIFY2(!m_camera.start().isEmpty(), qPrintable(m_camera.errorString()));
}

void TestHealthMonitor::init()
{
    m_home.emplace();
    QVERIFY(m_home->isValid());
    auto db = AppDatabase::openFile(m_home->home() + QStringLiteral("/media.sqlite"));
    QVERIFY(db.ok());
    m_db = db.value();
    m_notificationServer.emplace();
    QVERIFY2(m_notificationServer->start(), qPrintable(m_notificationServer->errorString()));
    m_center = std::make_unique<DBusUserNotificationCenter>(QDBusConnection::sessionBus());
    m_notifications = std::make_unique<AppNotification>(m_center.get());
    m_cameras = { camera(QStringLiteral("cam1"), QStringLiteral("Garagem")),
        camera(QStringLiteral("cam2"), QStringLiteral("Sala")) };
    m_schedules.clear();
    m_published = 0;
}

void TestHealthMonitor::cleanup()
{
    m_server.reset();
    m_notifications.reset();
    m_center.reset();
    m_notificationServer.reset();
    m_db.reset();
    m_home.reset();
}

bool TestHealthMonitor::startServer()
{
    const QString config = m_home->home() + QStringLiteral("/go2rtc.yaml");
    if (!Go2rtcStandIn::writeConfig(
            config, { { QStringLiteral("cam1"), m_camera.url() }, { QStringLiteral("cam2"), m_camera.url() } }))
        return false;
    m_server.emplace();
    if (!m_server->startDirect(config))
        return false;
    // The stand-in starts each camera's frame reader at its first request, which takes a busy
    // machine a while: a camera the cases take as online is read once first, so that the
    // monitor's probes find it running.
    const QDeadlineTimer deadline(120000);
    for (const QString& id : { QStringLiteral("cam1"), QStringLiteral("cam2") }) {
        bool served = false;
        while (!served && !deadline.hasExpired()) {
            auto answer = std::make_shared<std::optional<bool>>();
            Go2rtcClient().fetchFrame(
                id, 15.0, this, [answer](std::optional<QByteArray> jpeg) { *answer = jpeg.has_value(); });
            if (!QTest::qWaitFor([&] { return answer->has_value(); }, 30000))
                return false;
            served = **answer;
        }
        if (!served)
            return false;
    }
    return true;
}

std::unique_ptr<HealthMonitor> TestHealthMonitor::makeMonitor(AppNotification* notifications)
{
    HealthMonitor::Dependencies deps { Go2rtcClient(), MediaRepository(m_db), &m_coordinator, notifications,
        [this] { return m_cameras; }, [this] { return m_schedules; }, [this] { ++m_published; } };
    // The stand-in grabs each frame with a fresh ffmpeg: allow it more than the product's 3 s.
    deps.probeTimeout = 15.0;
    return std::make_unique<HealthMonitor>(std::move(deps));
}

void TestHealthMonitor::firstLoopCheck(HealthMonitor& monitor, bool expectAllowed)
{
    QSignalSpy finished(&monitor, &HealthMonitor::checkFinished);
    monitor.start();
    QVERIFY(finished.wait(60000));
    monitor.stop();
    monitor.waitForWrites();
    if (expectAllowed)
        QTRY_VERIFY(monitor.notificationsAllowed());
}

void TestHealthMonitor::checkOnce(HealthMonitor& monitor, bool notify, const std::function<void()>& started)
{
    bool done = false;
    monitor.check(notify, [&] { done = true; });
    if (started)
        started();
    QVERIFY(QTest::qWaitFor([&] { return done; }, 60000));
    monitor.waitForWrites();
}

void TestHealthMonitor::firstCheckLogsNothing_data()
{
    QTest::addColumn<bool>("serverUp");
    QTest::newRow("server down") << false;
    QTest::newRow("server up") << true;
}

void TestHealthMonitor::firstCheckLogsNothing()
{
    QFETCH(bool, serverUp);
    if (serverUp)
        QVERIFY(startServer());
    auto monitor = makeMonitor(m_notifications.get());
    QSignalSpy online(monitor.get(), &HealthMonitor::go2rtcOnlineChanged);
    firstLoopCheck(*monitor);

    const QString expected = serverUp ? QStringLiteral("online") : QStringLiteral("offline");
    QCOMPARE(monitor->go2rtcOnline(), serverUp);
    QCOMPARE(online.count(), serverUp ? 1 : 0);
    QCOMPARE(monitor->cameraStatuses().value(QStringLiteral("cam1")),
        serverUp ? CameraStatus::Online : CameraStatus::Offline);
    QCOMPARE(MediaRows::health(*m_db),
        (QList<QPair<QString, QString>> { { QStringLiteral("__go2rtc__"), expected },
            { QStringLiteral("cam1"), expected }, { QStringLiteral("cam2"), expected } }));
    QVERIFY(MediaRows::events(*m_db).isEmpty());
    QCOMPARE(m_published, 1);
    QTest::qWait(200);
    QVERIFY(notified(*m_notificationServer).isEmpty());
}

void TestHealthMonitor::serverDownAndBackWithTwoCamerasOnline()
{
    QVERIFY(startServer());
    auto monitor = makeMonitor(m_notifications.get());
    firstLoopCheck(*monitor);
    QCOMPARE(monitor->cameraStatuses(),
        (QHash<QString, CameraStatus> {
            { QStringLiteral("cam1"), CameraStatus::Online }, { QStringLiteral("cam2"), CameraStatus::Online } }));

    QVERIFY(m_server->stop());
    checkOnce(*monitor);
    QVERIFY(!monitor->go2rtcOnline());
    QCOMPARE(MediaRows::events(*m_db),
        (QList<Event> { { QStringLiteral("go2rtc_offline"), {} },
            { QStringLiteral("camera_offline"), QStringLiteral("cam1") },
            { QStringLiteral("alert_sent"), QStringLiteral("cam1") },
            { QStringLiteral("camera_offline"), QStringLiteral("cam2") },
            { QStringLiteral("alert_sent"), QStringLiteral("cam2") } }));
    const QStringList expectedNotifications { QStringLiteral("Ostrel | O streaming das câmeras ficou offline."),
        QStringLiteral("Câmera offline | Garagem não responde."),
        QStringLiteral("Câmera offline | Sala não responde.") };
    QTRY_COMPARE_WITH_TIMEOUT(notifiedOfOneCheck(*m_notificationServer), sortedList(expectedNotifications), 30000);
    QCOMPARE(MediaRows::healthOf(*m_db, QStringLiteral("__go2rtc__")), QStringLiteral("offline"));

    // Back again: online events, no notifications.
    QVERIFY(startServer());
    checkOnce(*monitor);
    QVERIFY(monitor->go2rtcOnline());
    QCOMPARE(MediaRows::eventTypes(*m_db).mid(5),
        (QStringList {
            QStringLiteral("go2rtc_online"), QStringLiteral("camera_online"), QStringLiteral("camera_online") }));
    QTest::qWait(200);
    QCOMPARE(notifiedOfOneCheck(*m_notificationServer), sortedList(expectedNotifications));
    QCOMPARE(MediaRows::healthOf(*m_db, QStringLiteral("cam2")), QStringLiteral("online"));
}

void TestHealthMonitor::mutedAlertsKeepTheEvents_data()
{
    QTest::addColumn<bool>("focusMute");
    QTest::newRow("focus filter") << true;
    QTest::newRow("privacy schedule") << false;
}

void TestHealthMonitor::mutedAlertsKeepTheEvents()
{
    QFETCH(bool, focusMute);
    QVERIFY(startServer());
    auto monitor = makeMonitor(m_notifications.get());
    firstLoopCheck(*monitor);

    if (focusMute)
        FocusFilterState::setMuteAlerts(true);
    else
        m_schedules = { muteAllDay() };
    QVERIFY(m_server->stop());
    checkOnce(*monitor);
    QCOMPARE(MediaRows::eventTypes(*m_db),
        (QStringList {
            QStringLiteral("go2rtc_offline"), QStringLiteral("camera_offline"), QStringLiteral("camera_offline") }));
    QTest::qWait(300);
    QVERIFY(notified(*m_notificationServer).isEmpty());
}

void TestHealthMonitor::withoutANotificationServiceTheEventsAreStillLogged()
{
    m_notificationServer->stop();
    QVERIFY(startServer());
    auto monitor = makeMonitor(m_notifications.get());
    firstLoopCheck(*monitor, false);
    QVERIFY(!monitor->notificationsAllowed());
    QVERIFY(m_server->stop());
    checkOnce(*monitor);
    QCOMPARE(MediaRows::eventTypes(*m_db),
        (QStringList {
            QStringLiteral("go2rtc_offline"), QStringLiteral("camera_offline"), QStringLiteral("camera_offline") }));

    // The same without any notification object at all.
    auto bare = makeMonitor(nullptr);
    QVERIFY(startServer());
    firstLoopCheck(*bare, false);
    QVERIFY(m_server->stop());
    checkOnce(*bare);
    QCOMPARE(MediaRows::eventTypes(*m_db).size(), 6);
}

void TestHealthMonitor::pausedAndRenamedCameras()
{
    QVERIFY(startServer());
    auto monitor = makeMonitor(m_notifications.get());
    firstLoopCheck(*monitor);

    // cam1 is paused (online → disabled: nothing), cam2 is renamed, then the server goes.
    m_cameras[0].enabled = false;
    m_cameras[1].name = QStringLiteral("Sala de estar");
    QVERIFY(m_server->stop());
    checkOnce(*monitor);
    QCOMPARE(monitor->cameraStatuses().value(QStringLiteral("cam1")), CameraStatus::Disabled);
    QCOMPARE(MediaRows::healthOf(*m_db, QStringLiteral("cam1")), QStringLiteral("disabled"));
    QCOMPARE(MediaRows::events(*m_db),
        (QList<Event> { { QStringLiteral("go2rtc_offline"), {} },
            { QStringLiteral("camera_offline"), QStringLiteral("cam2") },
            { QStringLiteral("alert_sent"), QStringLiteral("cam2") } }));
    QTRY_COMPARE(
        notified(*m_notificationServer).value(1), QStringLiteral("Câmera offline | Sala de estar não responde."));
}

void TestHealthMonitor::checkWithoutNotifyEvaluatesNothing()
{
    QVERIFY(startServer());
    auto monitor = makeMonitor(m_notifications.get());
    checkOnce(*monitor, false);
    QVERIFY(m_server->stop());
    checkOnce(*monitor, false);
    QVERIFY(!monitor->go2rtcOnline());
    QCOMPARE(MediaRows::healthOf(*m_db, QStringLiteral("cam1")), QStringLiteral("offline"));
    QVERIFY(MediaRows::events(*m_db).isEmpty());
    QCOMPARE(m_published, 2);
}

void TestHealthMonitor::loopChecksAtOnceAndStops()
{
    // The first check runs as soon as the loop starts, the next one only a whole interval after
    // it, and none after stop(). No cameras and no server here: one offline server row.
    m_cameras.clear();
    HealthMonitor monitor({ Go2rtcClient(), MediaRepository(m_db), &m_coordinator, nullptr,
        [this] { return m_cameras; }, {}, [this] { ++m_published; } });
    QSignalSpy finished(&monitor, &HealthMonitor::checkFinished);
    QVERIFY(!monitor.isRunning());
    monitor.start();
    QVERIFY(monitor.isRunning());
    QVERIFY(finished.wait(30000));
    QCOMPARE(finished.count(), 1);
    // The next check waits a whole interval.
    QVERIFY(!finished.wait(1000));
    monitor.stop();
    QVERIFY(!monitor.isRunning());
    monitor.waitForWrites();
    QCOMPARE(MediaRows::health(*m_db),
        (QList<QPair<QString, QString>> { { QStringLiteral("__go2rtc__"), QStringLiteral("offline") } }));
    QCOMPARE(m_published, 1);
}

void TestHealthMonitor::stopDropsTheCheckUnderWay_data()
{
    QTest::addColumn<bool>("serverGone");
    // At quit the monitor is stopped before go2rtc: a check still asking a server that is being
    // restarted, or still waiting for its answers, ends without a word.
    QTest::newRow("asking a restarted server again") << true;
    QTest::newRow("waiting for the answers") << false;
}

void TestHealthMonitor::stopDropsTheCheckUnderWay()
{
    QFETCH(bool, serverGone);
    FrameServer server;
    quint64 epoch = 1;
    qint64 epochAge = HealthMonitor::RestartSettleMs + 1000;
    HealthMonitor::Dependencies deps { Go2rtcClient(server.baseURL()), MediaRepository(m_db), &m_coordinator,
        m_notifications.get(), [this] { return m_cameras; }, {}, [this] { ++m_published; } };
    deps.serverEpoch = [&] { return epoch; };
    deps.serverEpochAgeMs = [&] { return epochAge; };
    HealthMonitor monitor(std::move(deps));
    QSignalSpy finished(&monitor, &HealthMonitor::checkFinished);
    monitor.start();
    QVERIFY(finished.wait(60000));
    QVERIFY(monitor.go2rtcOnline());
    QTRY_VERIFY(monitor.notificationsAllowed());
    monitor.waitForWrites();
    const auto rowsBefore = MediaRows::health(*m_db);
    const int publishedBefore = m_published;

    if (serverGone) {
        server.close();
        ++epoch;
        epochAge = 0;
    } else {
        // The server answers at once; only the frames take their time.
        server.framesFail = true;
        server.frameDelayMs = 1500;
    }
    QSignalSpy announced(&monitor, &HealthMonitor::cameraStatusesChanged);
    QSignalSpy online(&monitor, &HealthMonitor::go2rtcOnlineChanged);
    finished.clear();
    bool done = false;
    const int framesBefore = server.frameRequests;
    monitor.check(true, [&] { done = true; });
    if (serverGone) {
        QTest::qWait(600);
    } else {
        // Stopped while it waits for the probes' answers, past the server's question.
        QTRY_VERIFY_WITH_TIMEOUT(server.frameRequests >= framesBefore + int(m_cameras.size()), 10000);
    }
    QVERIFY(!done);
    monitor.stop();
    // Whoever waits for it is told at once, not after the server's wait of a few seconds.
    QTRY_VERIFY_WITH_TIMEOUT(done, 10000);
    monitor.waitForWrites();
    QTest::qWait(200);
    QCOMPARE(announced.count(), 0);
    QCOMPARE(online.count(), 0);
    QCOMPARE(finished.count(), 0);
    QCOMPARE(m_published, publishedBefore);
    QVERIFY(monitor.go2rtcOnline());
    QCOMPARE(MediaRows::health(*m_db), rowsBefore);
    QVERIFY(MediaRows::events(*m_db).isEmpty());
    QVERIFY(notified(*m_notificationServer).isEmpty());
}

void TestHealthMonitor::serverEventsWithoutCameras()
{
    // With no cameras the server going away is still logged; coming back is not (no camera
    // status was published before it).
    m_cameras.clear();
    QVERIFY(startServer());
    HealthMonitor monitor(
        { Go2rtcClient(), MediaRepository(m_db), &m_coordinator, nullptr, [this] { return m_cameras; }, {}, {} });
    checkOnce(monitor);
    QVERIFY(monitor.go2rtcOnline());
    QVERIFY(m_server->stop());
    checkOnce(monitor);
    QVERIFY(startServer());
    checkOnce(monitor);
    QVERIFY(monitor.go2rtcOnline());
    QStringList types;
    for (const auto& event : MediaRows::events(*m_db))
        types.append(event.type);
    QCOMPARE(types, QStringList { HealthMonitor::Go2rtcOfflineEvent });
}

void TestHealthMonitor::statusesAreAnnouncedAfterEveryCheckAndRowsWrittenTogether()
{
    QVERIFY(startServer());
    auto monitor = makeMonitor(nullptr);
    QSignalSpy announced(monitor.get(), &HealthMonitor::cameraStatusesChanged);
    checkOnce(*monitor);
    checkOnce(*monitor);
    // Nothing changed between the two checks, and both were announced.
    QCOMPARE(announced.count(), 2);
    const HealthMonitor::CameraStatusMap expected { { QStringLiteral("cam1"), CameraStatus::Online },
        { QStringLiteral("cam2"), CameraStatus::Online } };
    QCOMPARE(monitor->cameraStatuses(), expected);
    // A published property, for the views that bind to it.
    const QVariant property = monitor->property("cameraStatuses");
    QVERIFY(property.isValid());
    QCOMPARE(property.value<HealthMonitor::CameraStatusMap>(), expected);

    // The three rows of a check are one write: one moment for all of them.
    QStringList stamps;
    const auto read = m_db->read([&](DatabaseConnection& c) {
        return c.forEachRow(QStringLiteral("SELECT DISTINCT updated_at FROM camera_health"), {},
            [&](const SqlRow& row) -> Result<void> {
                stamps.append(row.text("updated_at").value_or(QString()));
                return Result<void>::success();
            });
    });
    QVERIFY(read.ok());
    QCOMPARE(stamps.size(), 1);
    QCOMPARE(MediaRows::health(*m_db).size(), 3);
}

void TestHealthMonitor::oneSlowCameraHoldsUpNoOther()
{
    FrameServer server;
    m_cameras.prepend(camera(QStringLiteral("slow"), QStringLiteral("Portão")));
    // The product's own probe time-out: it bounds each probe in all, and the probes run side by side.
    HealthMonitor monitor({ Go2rtcClient(server.baseURL()), MediaRepository(m_db), &m_coordinator, nullptr,
        [this] { return m_cameras; }, {}, {} });
    checkOnce(monitor);
    QCOMPARE(monitor.cameraStatuses(),
        (QHash<QString, CameraStatus> { { QStringLiteral("slow"), CameraStatus::Offline },
            { QStringLiteral("cam1"), CameraStatus::Online }, { QStringLiteral("cam2"), CameraStatus::Online } }));
    QCOMPARE(MediaRows::health(*m_db),
        (QList<QPair<QString, QString>> { { QStringLiteral("__go2rtc__"), QStringLiteral("online") },
            { QStringLiteral("cam1"), QStringLiteral("online") }, { QStringLiteral("cam2"), QStringLiteral("online") },
            { QStringLiteral("slow"), QStringLiteral("offline") } }));
}

void TestHealthMonitor::lossLoopKeepsItsLongestGap_data()
{
    // The gaps between the losses, in seconds, and the loop's longest gap after the last (-1: no loop).
    QTest::addColumn<QList<int>>("gapsS");
    QTest::addColumn<int>("longestS");
    const auto times = [](int n, int gap) { return QList<int>(n, gap); };
    QTest::newRow("one loss") << QList<int>() << -1;
    QTest::newRow("two losses") << QList<int> { 30 } << 30;
    QTest::newRow("a long gap, then more short ones than moments are kept")
        << (QList<int> { 110 } + times(ServerLosses::MaxTimes + 4, 30)) << 110;
    QTest::newRow("two minutes end the loop") << QList<int> { 100, 120 } << -1;
    QTest::newRow("a new loop after the end") << (QList<int> { 110, 120, 40 } + times(20, 10)) << 40;
    QTest::newRow("just under two minutes") << QList<int> { 30, 119 } << 119;
}

void TestHealthMonitor::lossLoopKeepsItsLongestGap()
{
    QFETCH(QList<int>, gapsS);
    QFETCH(int, longestS);
    ServerLosses losses;
    qint64 at = 5000000;
    losses.note(at);
    for (int gap : gapsS)
        losses.note(at += qint64(gap) * 1000);
    QCOMPARE(losses.loopLongestGapMs(), longestS < 0 ? std::nullopt : std::optional<qint64>(qint64(longestS) * 1000));
    QCOMPARE(losses.latestMs(), std::optional<qint64>(at));
    QCOMPARE(losses.timesMs().size(), std::min<qsizetype>(gapsS.size() + 1, ServerLosses::MaxTimes));
}

void TestHealthMonitor::checkAcrossARestartDoesNotCount_data()
{
    QTest::addColumn<QString>("when");
    QTest::addColumn<qint64>("epochAgeMs"); // of the new server when the check runs
    QTest::addColumn<qint64>("sinceFrameMs"); // since the camera's last served frame
    QTest::addColumn<bool>("serverAnswers");
    QTest::addColumn<int>("losses"); // times the server ended by itself before the check
    QTest::addColumn<bool>("counts");
    // After the check: the gaps between the server's deaths, in order, the last one repeating
    // (none: it is put right, or stays down).
    QTest::addColumn<QList<qint64>>("loopGapsMs");
    // A looping server's first loss comes this much sooner than a whole period after the loop
    // began: where the losses fall between the checks.
    QTest::addColumn<qint64>("phaseMs");
    const qint64 settled = HealthMonitor::RestartSettleMs + 1000;
    const qint64 aCheckLater = HealthMonitor::CheckIntervalMs;
    const qint64 pastTheWait = HealthMonitor::FirstFrameWaitMs + 1000;
    const QList<qint64> never;
    // An ordinary restart: killed, back a moment later.
    QTest::newRow("restart during the check")
        << QStringLiteral("during") << qint64(0) << qint64(0) << true << 1 << false << never << qint64(0);
    // The check asks while no server runs; the successor answers a second later.
    QTest::newRow("restart during the check, asked between the two servers")
        << QStringLiteral("gap") << qint64(0) << qint64(0) << true << 1 << false << never << qint64(0);
    QTest::newRow("check begins while the new server settles")
        << QStringLiteral("after") << qint64(1000) << aCheckLater << true << 1 << false << never << qint64(0);
    // A busy machine: the new server runs, but has not yet reached the camera.
    QTest::newRow("new server has not served the camera yet")
        << QStringLiteral("after") << settled << aCheckLater << true << 1 << false << never << qint64(0);
    // The minute is the camera's, not the server's: a server restarted again a moment ago does not
    // renew it.
    QTest::newRow("no frame for a minute, the server restarted lately")
        << QStringLiteral("after") << settled << pastTheWait << true << 1 << true << never << qint64(0);
    QTest::newRow("new server served it, then lost it")
        << QStringLiteral("served") << settled << aCheckLater << true << 1 << true << never << qint64(0);
    // go2rtc killed, and every relaunch fails: nothing answers, so nothing is held or set aside,
    // whenever the last relaunch was.
    QTest::newRow("server down, relaunches failing")
        << QStringLiteral("down") << settled << aCheckLater << false << 3 << true << never << qint64(0);
    QTest::newRow("server down, relaunched just before the check")
        << QStringLiteral("down") << qint64(1000) << aCheckLater << false << 3 << true << never << qint64(0);
    QTest::newRow("server down, relaunched during the check")
        << QStringLiteral("down during") << qint64(0) << aCheckLater << false << 1 << true << never << qint64(0);
    // Two ordinary restarts close together are a failing server, wherever the checks fall: both
    // between the same two checks, or one on each side of a check.
    QTest::newRow("two restarts between two checks")
        << QStringLiteral("after") << settled << aCheckLater << true << 2 << true << never << qint64(0);
    QTest::newRow("two restarts, a check between them")
        << QStringLiteral("around") << settled << aCheckLater << true << 2 << true << never << qint64(0);
    // Starts, answers a few seconds, dies, is relaunched, several times between two checks: the
    // check that finds it answering (and serving frames) still counts it offline, and so does
    // every check while the loop goes on.
    QTest::newRow("crash-looping server, answering at the check")
        << QStringLiteral("crash loop") << qint64(2000) << aCheckLater << true << 3 << true << QList<qint64> { 6000 } << qint64(0);
    // Alive 25 s, relaunched, dying again: reported from its second death on, for as long as it
    // lasts, however the checks fall between the deaths.
    QTest::newRow("server lost every 27 s")
        << QStringLiteral("loop") << qint64(0) << qint64(0) << true << 2 << true << QList<qint64> { 27000 } << qint64(0);
    // Slower loops, up to the two-minute window, at two places between the checks: reported from
    // the second death on and announced once, whatever the pace and the phase. 110 s is five
    // check spacings: at phase 0 every loss falls on a check. A loop at an uneven pace (40 s and
    // 115 s in turn) is held for its longest gap, not its last. And two ordinary restarts 100 s
    // apart, then no more ("pair"): reported at either phase, and back only once the last loss lies
    // one and a half gaps (at most two minutes) behind.
    struct Loop
    {
        const char* name;
        const char* when;
        QList<qint64> gapsMs;
        qint64 phaseMs;
    };
    const QList<qint64> uneven { 40000, 115000, 40000, 115000, 40000, 115000, 40000 };
    // Fifteen deaths 30 s apart, then one 110 s later, twice: more losses than the supervisor keeps
    // moments of lie between two long gaps.
    QList<qint64> longCycle;
    for (int cycle = 0; cycle < 2; ++cycle) {
        longCycle.append(QList<qint64>(15, 30000));
        longCycle.append(110000);
    }
    for (const Loop& loop : { Loop { "server lost every 51 s", "loop", { 51000 }, 0 },
             Loop { "server lost every 51 s, other phase", "loop", { 51000 }, 25000 },
             Loop { "server lost every 110 s", "loop", { 110000 }, 0 },
             Loop { "server lost every 110 s, other phase", "loop", { 110000 }, 11000 },
             Loop { "server lost 40 s and 115 s apart in turn", "loop", uneven, 0 },
             Loop { "server lost 40 s and 115 s apart in turn, other phase", "loop", uneven, 17000 },
             // A loop that slows down: after the 30-s gaps it is held 45 s, and reads online until
             // its first 100-s death ("slows"); from there on it is held two minutes.
             Loop { "loop that slows from 30 s to 100 s", "slows", { 30000, 30000, 100000 }, 0 },
             // Held for its 110-s gap from the first one on, also once sixteen shorter gaps follow.
             Loop { "fifteen deaths 30 s apart, then one 110 s later, in cycles", "slows", longCycle, 0 },
             Loop { "two restarts 100 s apart", "pair", { 100000 }, 0 },
             Loop { "two restarts 100 s apart, other phase", "pair", { 100000 }, 11000 } }) {
        QTest::newRow(loop.name) << QString::fromLatin1(loop.when) << qint64(0) << qint64(0) << true << 2 << true
                                 << loop.gapsMs << loop.phaseMs;
    }
}

void TestHealthMonitor::checkAcrossARestartDoesNotCount()
{
    QFETCH(QString, when);
    QFETCH(qint64, epochAgeMs);
    QFETCH(qint64, sinceFrameMs);
    QFETCH(bool, serverAnswers);
    QFETCH(int, losses);
    QFETCH(bool, counts);
    QFETCH(QList<qint64>, loopGapsMs);
    QFETCH(qint64, phaseMs);

    FrameServer server;
    const quint16 port = server.serverPort();
    quint64 epoch = 1;
    qint64 epochAge = HealthMonitor::RestartSettleMs;
    qint64 clock = 1000000;
    // When the server was lost (on the monitor's clock), and `n` more losses a few seconds apart,
    // the last one now; each loss is a new server episode.
    // Every loss, for the test's own reckoning; the monitor gets them as the supervisor keeps them
    // (the latest few moments and the loop's longest gap).
    QList<qint64> lost;
    ServerLosses kept;
    const auto loseAt = [&](qint64 at) {
        lost.append(at);
        kept.note(at);
    };
    const auto lose = [&](int n) {
        for (int i = n - 1; i >= 0; --i)
            loseAt(clock - 5000 * i);
        epoch += 2 * quint64(n);
    };
    HealthMonitor::Dependencies deps { Go2rtcClient(server.baseURL()), MediaRepository(m_db), &m_coordinator,
        m_notifications.get(), [this] { return m_cameras; }, {}, {} };
    deps.serverEpoch = [&] { return epoch; };
    deps.serverEpochAgeMs = [&] { return epochAge; };
    deps.serverLosses = [&] { return kept; };
    deps.clockMs = [&] { return clock; };
    HealthMonitor monitor(std::move(deps));
    firstLoopCheck(monitor);
    QCOMPARE(monitor.cameraStatuses().value(QStringLiteral("cam1")), CameraStatus::Online);
    QVERIFY(monitor.go2rtcOnline());

    // Time passes in one-second steps; a looping server is lost after each of `loopGapsMs` in
    // turn, the last one repeating.
    qint64 nextLoss = clock;
    int gapsTaken = 0;
    const auto nextGap = [&] { return loopGapsMs.at(std::min<qsizetype>(gapsTaken++, loopGapsMs.size() - 1)); };
    if (!loopGapsMs.isEmpty())
        nextLoss += nextGap();
    const auto advance = [&](qint64 ms) {
        for (qint64 step = 0; step < ms; step += 1000) {
            clock += 1000;
            epochAge += 1000;
            // A case that moved the clock on by itself skips the losses it passed.
            while (!loopGapsMs.isEmpty() && nextLoss < clock)
                nextLoss += nextGap();
            if (!loopGapsMs.isEmpty() && clock == nextLoss) {
                lose(1);
                epochAge = 0;
                nextLoss += nextGap();
            }
        }
    };
    // The longest gap between consecutive losses back from the last, each within the loss window
    // of the one before.
    const auto longestLoopGap = [&] {
        qint64 longest = 0;
        for (qsizetype i = lost.size() - 1; i > 0 && lost.at(i) - lost.at(i - 1) < HealthMonitor::LossWindowMs; --i)
            longest = std::max(longest, lost.at(i) - lost.at(i - 1));
        return longest;
    };
    // The loop's checks begin 20 s after the previous one ended.
    const qint64 checkSpacing = HealthMonitor::CheckIntervalMs + 2000;

    // go2rtc restarts (the old server ends, the new one starts) as many times as the row says;
    // a new server's first frames fail while it reaches the cameras again.
    std::function<void()> started;
    if (when == QStringLiteral("during") || when == QStringLiteral("down during")) {
        server.framesFail = true;
        if (!serverAnswers)
            server.close();
        started = [&] {
            lose(losses);
            epochAge = epochAgeMs;
        };
    } else if (when == QStringLiteral("gap")) {
        server.framesFail = true;
        server.close();
        started = [&] {
            // The old server is gone; its successor opens the port a second later.
            loseAt(clock);
            ++epoch;
            epochAge = 0;
            QTimer::singleShot(1000, &server, [&] {
                QVERIFY(server.listen(QHostAddress::LocalHost, port));
                ++epoch;
            });
        };
    } else if (when == QStringLiteral("loop") || when == QStringLiteral("pair") || when == QStringLiteral("slows")) {
        // Until its second death the loop is a series of ordinary restarts: the server answers,
        // serves its frames and counts as online.
        nextLoss -= phaseMs;
        for (;;) {
            advance(checkSpacing);
            if (lost.size() >= losses)
                break;
            checkOnce(monitor);
            QVERIFY(monitor.go2rtcOnline());
            QCOMPARE(monitor.cameraStatuses().value(QStringLiteral("cam1")), CameraStatus::Online);
        }
        // A pair of restarts: nothing more after the second.
        if (when == QStringLiteral("pair"))
            loopGapsMs.clear();
    } else {
        if (when == QStringLiteral("around")) {
            // The first restart, then a check that keeps the camera for its new server...
            lose(1);
            epochAge = epochAgeMs;
            server.framesFail = true;
            clock += sinceFrameMs;
            checkOnce(monitor);
            QVERIFY(monitor.go2rtcOnline());
            QCOMPARE(monitor.cameraStatuses().value(QStringLiteral("cam1")), CameraStatus::Online);
            // ...and the second one before the next check.
            lose(losses - 1);
        } else {
            lose(losses);
        }
        epochAge = epochAgeMs;
        if (when == QStringLiteral("served")) {
            checkOnce(monitor);
            QCOMPARE(monitor.cameraStatuses().value(QStringLiteral("cam1")), CameraStatus::Online);
        }
        clock += sinceFrameMs;
        // A crash-looping server serves frames while it runs.
        server.framesFail = when != QStringLiteral("crash loop");
        if (!serverAnswers)
            server.close();
    }
    QSignalSpy announced(&monitor, &HealthMonitor::cameraStatusesChanged);
    checkOnce(monitor, true, started);
    // The server counts as online only when it answered and is not failing.
    const bool serverOnline = serverAnswers && losses < 2;
    QCOMPARE(monitor.go2rtcOnline(), serverOnline);
    QCOMPARE(
        monitor.cameraStatuses().value(QStringLiteral("cam1")), counts ? CameraStatus::Offline : CameraStatus::Online);
    // A check across an ordinary restart or while the server settles is not announced at all; later
    // ones are, with the camera kept online until the new server has served it.
    QCOMPARE(announced.count(), counts || epochAgeMs >= HealthMonitor::RestartSettleMs ? 1 : 0);
    QCOMPARE(MediaRows::eventTypes(*m_db).contains(QStringLiteral("camera_offline")), counts);
    QCOMPARE(MediaRows::healthOf(*m_db, QStringLiteral("cam1")),
        counts ? QStringLiteral("offline") : QStringLiteral("online"));

    if (!serverOnline) {
        // The server and every camera at that one check, with their events and notifications.
        QCOMPARE(monitor.cameraStatuses().value(QStringLiteral("cam2")), CameraStatus::Offline);
        QCOMPARE(MediaRows::healthOf(*m_db, QStringLiteral("__go2rtc__")), QStringLiteral("offline"));
        QCOMPARE(MediaRows::events(*m_db),
            (QList<Event> { { QStringLiteral("go2rtc_offline"), {} },
                { QStringLiteral("camera_offline"), QStringLiteral("cam1") },
                { QStringLiteral("alert_sent"), QStringLiteral("cam1") },
                { QStringLiteral("camera_offline"), QStringLiteral("cam2") },
                { QStringLiteral("alert_sent"), QStringLiteral("cam2") } }));
        QTRY_COMPARE_WITH_TIMEOUT(notifiedOfOneCheck(*m_notificationServer),
            sortedList({ QStringLiteral("Ostrel | O streaming das câmeras ficou offline."),
                QStringLiteral("Câmera offline | Garagem não responde."),
                QStringLiteral("Câmera offline | Sala não responde.") }),
            30000);
        if (!serverAnswers) {
            // The next relaunch fails too: still offline, nothing logged twice.
            lose(1);
            epochAge = HealthMonitor::RestartSettleMs + 1000;
            clock += HealthMonitor::CheckIntervalMs;
            checkOnce(monitor);
            QVERIFY(!monitor.go2rtcOnline());
            QCOMPARE(monitor.cameraStatuses().value(QStringLiteral("cam1")), CameraStatus::Offline);
            QCOMPARE(MediaRows::events(*m_db).size(), 5);
            return;
        }
        // A loop that goes on for three minutes (or for all of its row's gaps) stays reported at
        // every check; nothing is logged twice. One that slows down reads online once its short
        // gaps' hold is over, until its first long gap: announced once more, and held at every
        // check from there on.
        int offlineAnnouncements = 1;
        bool slowedDown = false;
        const qint64 loopForMs = std::max<qint64>(180000, std::accumulate(loopGapsMs.cbegin(), loopGapsMs.cend(), qint64(0)));
        for (qint64 elapsed = 0; !loopGapsMs.isEmpty() && elapsed < loopForMs; elapsed += checkSpacing) {
            const bool wasOnline = monitor.go2rtcOnline();
            advance(checkSpacing);
            checkOnce(monitor);
            if (when == QStringLiteral("slows") && !slowedDown) {
                slowedDown = longestLoopGap() > 30000;
                const bool held = clock - lost.last() < HealthMonitor::failingHoldMs(longestLoopGap());
                QCOMPARE(monitor.go2rtcOnline(), !held);
                offlineAnnouncements += wasOnline && held ? 1 : 0;
                continue;
            }
            QVERIFY2(!monitor.go2rtcOnline(), qPrintable(QStringLiteral("online %1 s into the loop").arg(elapsed / 1000)));
            QCOMPARE(monitor.cameraStatuses().value(QStringLiteral("cam1")), CameraStatus::Offline);
            if (when != QStringLiteral("slows"))
                QCOMPARE(MediaRows::events(*m_db).size(), 5);
            offlineAnnouncements += wasOnline ? 1 : 0;
        }
        QVERIFY(when != QStringLiteral("slows") || slowedDown);
        QCOMPARE(MediaRows::eventTypes(*m_db).count(QStringLiteral("go2rtc_offline")), offlineAnnouncements);
        QCOMPARE(offlineAnnouncements, when == QStringLiteral("slows") ? 2 : 1);
        // Put right: it and its cameras stay offline until the last loss lies one and a half times
        // the loop's longest gap behind (45 s at least, two minutes at most), and are back at the
        // first check after that.
        loopGapsMs.clear();
        server.framesFail = false;
        const qint64 lastLoss = lost.last();
        const qint64 hold = HealthMonitor::failingHoldMs(longestLoopGap());
        QVERIFY(hold >= HealthMonitor::StableAfterLossMs && hold <= HealthMonitor::LossWindowMs);
        const qsizetype eventsBefore = MediaRows::eventTypes(*m_db).size();
        for (;;) {
            advance(checkSpacing);
            checkOnce(monitor);
            if (clock - lastLoss >= hold)
                break;
            QVERIFY2(!monitor.go2rtcOnline(),
                qPrintable(QStringLiteral("online %1 s after the last loss").arg((clock - lastLoss) / 1000)));
        }
        QVERIFY2(monitor.go2rtcOnline(),
            qPrintable(QStringLiteral("still offline %1 s after the last loss").arg((clock - lastLoss) / 1000)));
        QCOMPARE(monitor.cameraStatuses().value(QStringLiteral("cam1")), CameraStatus::Online);
        QCOMPARE(MediaRows::eventTypes(*m_db).mid(eventsBefore),
            (QStringList { QStringLiteral("go2rtc_online"), QStringLiteral("camera_online"),
                QStringLiteral("camera_online") }));
    }
    if (!counts) {
        // Nothing at all for the user.
        QTest::qWait(200);
        QVERIFY(notified(*m_notificationServer).isEmpty());
        // A minute after its last frame, the same server's check counts: the camera is really offline.
        clock += HealthMonitor::FirstFrameWaitMs;
        epochAge += HealthMonitor::FirstFrameWaitMs;
        server.delayMs = 0;
        checkOnce(monitor);
        QCOMPARE(monitor.cameraStatuses().value(QStringLiteral("cam1")), CameraStatus::Offline);
    }
}

QTEST_GUILESS_MAIN(TestHealthMonitor)
#include "tst_healthmonitor.moc"
