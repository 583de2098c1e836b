#include <optional>

#include <QElapsedTimer>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>

#include "Common/AppSettings.h"
#include "Common/EventBus.h"
#include "Common/SettingsKeys.h"
#include "Platform/FakeSecretStore.h"
#include "Runtime/Go2rtcProcessManager.h"
#include "Runtime/HealthMonitor.h"
#include "Runtime/LocalRuntime.h"
#include "Services/FixedHttpServer.h"
#include "Services/FrameFetchCoordinator.h"
#include "Services/Go2rtcServerTrust.h"
#include "Services/FrameDecoder.h"
#include "Features/Live/GridFakes.h"
#include "Features/Live/LiveGridViewModel.h"
#include "Runtime/FakePowerPolicy.h"
#include "support/TestHome.h"

namespace {

// Runs one pass and waits for its end.
bool runPass(LiveGridViewModel& model)
{
    bool ended = false;
    model.refresh([&] { ended = true; });
    return QTest::qWaitFor([&] { return ended; }, 5000);
}

// A valid JPEG whose frame header claims another size (the SOF0 segment's height and width).
QByteArray withClaimedSize(QByteArray jpeg, int width, int height)
{
    const qsizetype sof = jpeg.indexOf(QByteArrayLiteral("\xFF\xC0"));
    if (sof < 0)
        return {};
    jpeg[sof + 5] = char(height >> 8);
    jpeg[sof + 6] = char(height & 0xFF);
    jpeg[sof + 7] = char(width >> 8);
    jpeg[sof + 8] = char(width & 0xFF);
    return jpeg;
}

}

class TestLiveGridViewModel : public QObject
{
    Q_OBJECT

    // Before any settings are read: QSettings keeps the first folder it was given for the process.
    TestHome m_home;

private slots:
    void nextDelay_data()
    {
        QTest::addColumn<qint64>("refreshMs");
        QTest::addColumn<bool>("saver");
        QTest::addColumn<bool>("battery");
        QTest::addColumn<bool>("lowPower");
        QTest::addColumn<qint64>("delay");
        QTest::newRow("500 -> floor") << qint64(500) << true << false << false << qint64(2000);
        QTest::newRow("negative -> floor") << qint64(-5) << true << false << false << qint64(2000);
        QTest::newRow("default") << qint64(8000) << true << false << false << qint64(8000);
        QTest::newRow("battery") << qint64(500) << true << true << false << qint64(4000);
        QTest::newRow("low power") << qint64(500) << true << false << true << qint64(6000);
        QTest::newRow("both") << qint64(500) << true << true << true << qint64(12000);
        QTest::newRow("saver off, battery") << qint64(500) << false << true << false << qint64(2000);
        QTest::newRow("saver off, both") << qint64(500) << false << true << true << qint64(2000);
        QTest::newRow("huge is capped") << qint64(1) << true << true << true << qint64(12000);
        QTest::newRow("a year is a day") << qint64(365) * 24 * 3600 * 1000 << true << true << true
                                         << LiveGridViewModel::MaximumWaitMs;
    }

    void nextDelay()
    {
        QFETCH(qint64, refreshMs);
        QFETCH(bool, saver);
        QFETCH(bool, battery);
        QFETCH(bool, lowPower);
        QFETCH(qint64, delay);
        QCOMPARE(LiveGridViewModel::nextDelayMs(refreshMs, saver, battery, lowPower), delay);
    }

    // The offline rule over a run of fetch outcomes: "+" a frame, "-" none, "x" bytes that do not
    // decode. `health` is the health monitor's status at every rebuild ("" = no entry).
    void offlineRule_data()
    {
        QTest::addColumn<QString>("outcomes");
        QTest::addColumn<QString>("health");
        QTest::addColumn<QStringList>("statuses");
        QTest::addColumn<QList<int>>("failCounts");
        QTest::newRow("fail fail, no health")
            << QStringLiteral("--") << QString() << QStringList { QStringLiteral("offline"), QStringLiteral("offline") }
            << QList<int> { 1, 2 };
        QTest::newRow("first failure keeps the health value")
            << QStringLiteral("+-") << QStringLiteral("online")
            << QStringList { QStringLiteral("online"), QStringLiteral("online") } << QList<int> { 0, 1 };
        QTest::newRow("second failure turns offline")
            << QStringLiteral("+--") << QStringLiteral("online")
            << QStringList { QStringLiteral("online"), QStringLiteral("online"), QStringLiteral("offline") }
            << QList<int> { 0, 1, 2 };
        QTest::newRow("success resets") << QStringLiteral("--+-") << QStringLiteral("online")
                                        << QStringList { QStringLiteral("online"), QStringLiteral("offline"),
                                               QStringLiteral("online"), QStringLiteral("online") }
                                        << QList<int> { 1, 2, 0, 1 };
        // The health monitor's offline is the rows' (a server lost again and again may still hand
        // out a frame): the tile shows the frame, and its dot stays as the rows say.
        QTest::newRow("a frame does not override the health monitor's offline")
            << QStringLiteral("+-+") << QStringLiteral("offline")
            << QStringList { QStringLiteral("offline"), QStringLiteral("offline"), QStringLiteral("offline") }
            << QList<int> { 0, 1, 0 };
        QTest::newRow("garbage counts as failure")
            << QStringLiteral("+xx") << QString()
            << QStringList { QStringLiteral("online"), QStringLiteral("offline"), QStringLiteral("offline") }
            << QList<int> { 0, 1, 2 };
    }

    void offlineRule()
    {
        QFETCH(QString, outcomes);
        QFETCH(QString, health);
        QFETCH(QStringList, statuses);
        QFETCH(QList<int>, failCounts);

        GridWorld world;
        world.cameras = { gridCamera(QStringLiteral("porch")) };
        if (!health.isEmpty())
            world.statuses.insert(QStringLiteral("porch"), *cameraStatusFromText(health));
        LiveGridViewModel model(world.sources());
        bool hadImage = false;
        for (qsizetype i = 0; i < outcomes.size(); ++i) {
            const QChar outcome = outcomes[i];
            if (outcome == QLatin1Char('+'))
                world.frames[QStringLiteral("porch")] = jpegBytes(32, 20);
            else if (outcome == QLatin1Char('x'))
                world.frames[QStringLiteral("porch")] = QByteArrayLiteral("\xFF\xD8 not really a jpeg \xFF\xD9");
            else
                world.frames.remove(QStringLiteral("porch"));
            QVERIFY(runPass(model));
            const LiveGridTile& tile = model.tiles().first();
            QCOMPARE(cameraStatusText(tile.status), statuses[i]);
            QCOMPARE(tile.failCount, failCounts[i]);
            hadImage = hadImage || outcome == QLatin1Char('+');
            // The last good frame stays.
            QCOMPARE(!tile.image.isNull(), hadImage);
        }
        QCOMPARE(world.published.size(), outcomes.size());
    }

    void neverMoreThanThreeInFlight()
    {
        GridWorld world;
        for (int i = 0; i < 8; ++i) {
            const QString id = QStringLiteral("cam%1").arg(i);
            world.cameras.append(gridCamera(id));
            world.frames[id] = jpegBytes(32, 20);
        }
        world.fetchDelayMs = 30;
        LiveGridViewModel model(world.sources());
        QVERIFY(runPass(model));
        QCOMPARE(world.maxInFlight, LiveGridViewModel::MaxConcurrentFetches);
        QCOMPARE(world.fetched.size(), 8);
        QCOMPARE(model.onlineCount(), 8);
        QVERIFY(model.go2rtcOnline());
    }

    void serverDownPublishesNothing_data()
    {
        QTest::addColumn<bool>("healthChecked");
        // One failed question of a pass (an ordinary go2rtc restart) changes neither the header
        // nor the tiles: before the health monitor's first check the header shows what the tray
        // shows, the supervisor's readiness; after it, what the check said.
        QTest::newRow("before the first health check") << false;
        QTest::newRow("after a health check") << true;
    }

    void serverDownPublishesNothing()
    {
        QFETCH(bool, healthChecked);
        GridWorld world;
        world.cameras = { gridCamera(QStringLiteral("a")) };
        world.frames[QStringLiteral("a")] = jpegBytes(32, 20);
        world.statuses[QStringLiteral("a")] = CameraStatus::Online;
        // The one source that counts says online, the other offline.
        world.healthOnline = healthChecked;
        world.apiReady = !healthChecked;
        world.up = false;
        LiveGridViewModel::Sources sources = world.sources();
        sources.healthChecked = [healthChecked] { return healthChecked; };
        LiveGridViewModel model(sources);
        QSignalSpy online(&model, &LiveGridViewModel::go2rtcOnlineChanged);
        QVERIFY(runPass(model));
        QVERIFY(world.published.isEmpty());
        QVERIFY(world.fetched.isEmpty());
        QVERIFY(model.go2rtcOnline());
        // Set by the rebuild, and left as it was by the pass's own failed question.
        QCOMPARE(online.size(), 1);
        QCOMPARE(model.tiles().first().status, CameraStatus::Online);

        world.up = true;
        QVERIFY(runPass(model));
        QVERIFY(model.go2rtcOnline());
        QCOMPARE(world.published.size(), 1);
    }

    void headerFollowsTheSupervisorUntilTheFirstCheck()
    {
        // The supervisor's server answers (or stops) between two passes: before the health
        // monitor's first check the header shows it at once, as the tray and the strip do; after
        // the check the check's verdict stands.
        GridWorld world;
        world.apiReady = false;
        world.healthOnline = false;
        bool checked = false;
        std::function<void()> readinessChanged;
        LiveGridViewModel::Sources sources = world.sources();
        sources.healthChecked = [&checked] { return checked; };
        sources.watchApiReady = [&readinessChanged](QObject*, std::function<void()> changed) {
            readinessChanged = std::move(changed);
        };
        LiveGridViewModel model(sources);
        QVERIFY(readinessChanged);
        QSignalSpy online(&model, &LiveGridViewModel::go2rtcOnlineChanged);
        world.apiReady = true;
        readinessChanged();
        QVERIFY(model.go2rtcOnline());
        world.apiReady = false;
        readinessChanged();
        QVERIFY(!model.go2rtcOnline());
        QCOMPARE(online.size(), 2);

        checked = true;
        world.healthOnline = true;
        readinessChanged();
        QVERIFY(model.go2rtcOnline());
        world.healthOnline = false;
        world.apiReady = true;
        readinessChanged();
        QVERIFY(!model.go2rtcOnline());
    }

    void headerFollowsTheSupervisorThroughTheApplicationsSources()
    {
        // The application's own wiring: the grid built from the runtime hub hears the supervisor's
        // readiness signal, with no pass in between. A server answers on go2rtc's port, vouched for
        // as after an adoption; the supervisor's wait for it flips its readiness.
        FixedHttpServer api;
        if (!api.listen(1984))
            QSKIP("port 1984 is taken (this test runs in a network namespace of its own in CTest)");
        api.setAnswer(FixedHttpServer::response(200, "{}", "application/json"));
        FakeSecretStore secrets;
        EventBus bus;
        FrameFetchCoordinator coordinator;
        LocalRuntime runtime(LocalRuntime::Dependencies { &secrets, &bus, nullptr, nullptr, &coordinator });
        Go2rtcProcessManager* supervisor = runtime.go2rtcManager();
        Go2rtcServerTrust::setTrusted(true);
        const auto distrust = qScopeGuard([] { Go2rtcServerTrust::setTrusted(false); });
        LiveGridViewModel model(LiveGridViewModel::sourcesFor(&runtime, nullptr, &coordinator, nullptr));
        QVERIFY(!model.go2rtcOnline());
        QSignalSpy online(&model, &LiveGridViewModel::go2rtcOnlineChanged);

        // The model runs no pass of its own (it was never started): only the signal can move it.
        const auto waitForVerdict = [&](double timeout, bool expected) {
            std::optional<bool> ready;
            bool headerThen = !expected;
            supervisor->waitUntilReady(timeout, Go2rtcClient(), this, [&](bool up) {
                ready = up;
                headerThen = model.go2rtcOnline();
            });
            QTRY_VERIFY_WITH_TIMEOUT(ready.has_value(), 30000);
            QCOMPARE(*ready, expected);
            QCOMPARE(headerThen, expected);
            QCOMPARE(model.go2rtcOnline(), expected);
        };
        waitForVerdict(10.0, true);
        QCOMPARE(online.size(), 1);
        api.close();
        waitForVerdict(0.5, false);
        QCOMPARE(online.size(), 2);
        QVERIFY(!runtime.healthMonitor()->hasChecked());
    }

    void noCamerasStillPublishes()
    {
        GridWorld world;
        LiveGridViewModel model(world.sources());
        QVERIFY(runPass(model));
        QVERIFY(model.tiles().isEmpty());
        QCOMPARE(world.isUpCalls, 1);
        QCOMPARE(world.published.size(), 1);
        QVERIFY(world.published.first().isEmpty());
    }

    void cameraRemovedMidPassDropsItsResult()
    {
        GridWorld world;
        world.cameras = { gridCamera(QStringLiteral("a")), gridCamera(QStringLiteral("b")) };
        world.frames[QStringLiteral("a")] = jpegBytes(32, 20);
        world.frames[QStringLiteral("b")] = jpegBytes(32, 20);
        world.fetchDelayMs = 50;
        LiveGridViewModel model(world.sources());
        bool ended = false;
        model.refresh([&] { ended = true; });
        QTRY_COMPARE(world.fetched.size(), 2);
        world.cameras.removeFirst();
        world.cameras.append(gridCamera(QStringLiteral("c")));
        model.rebuildTiles();
        QTRY_VERIFY(ended);
        QCOMPARE(model.tiles().size(), 2);
        QCOMPARE(model.tiles()[0].id, QStringLiteral("b"));
        QCOMPARE(model.tiles()[0].status, CameraStatus::Online);
        // The new camera waits for the next pass.
        QCOMPARE(model.tiles()[1].id, QStringLiteral("c"));
        QVERIFY(model.tiles()[1].image.isNull());
        QCOMPARE(world.published.last().size(), 2);
    }

    // A camera the Focus filter or a privacy schedule pauses: disabled, no picture, never fetched.
    void pausedCameraIsNeverFetched()
    {
        GridWorld world;
        world.cameras = { gridCamera(QStringLiteral("a")), gridCamera(QStringLiteral("b"), false) };
        world.frames[QStringLiteral("a")] = jpegBytes(32, 20);
        world.frames[QStringLiteral("b")] = jpegBytes(32, 20);
        world.statuses[QStringLiteral("b")] = CameraStatus::Online;
        LiveGridViewModel model(world.sources());
        QVERIFY(runPass(model));
        QCOMPARE(world.fetched, QList<QString> { QStringLiteral("a") });
        QCOMPARE(model.tiles()[1].status, CameraStatus::Disabled);
        QVERIFY(model.tiles()[1].image.isNull());

        // Pausing a camera that already shows a frame takes the frame off the screen and the widget.
        world.cameras[0].enabled = false;
        model.rebuildTiles();
        QCOMPARE(model.tiles()[0].status, CameraStatus::Disabled);
        QVERIFY(model.tiles()[0].image.isNull());
        QVERIFY(runPass(model));
        QCOMPARE(world.fetched.size(), 1);
        QVERIFY(world.published.last()[0].image.isNull());
    }

    // A pause that begins while the camera's frame is on its way: the frame is dropped.
    void pausedDuringPassDropsTheFrame()
    {
        GridWorld world;
        world.cameras = { gridCamera(QStringLiteral("a")) };
        world.frames[QStringLiteral("a")] = jpegBytes(32, 20);
        world.fetchDelayMs = 50;
        LiveGridViewModel model(world.sources());
        bool ended = false;
        model.refresh([&] { ended = true; });
        QTRY_COMPARE(world.fetched.size(), 1);
        world.cameras[0].enabled = false;
        model.rebuildTiles();
        QTRY_VERIFY(ended);
        QVERIFY(model.tiles()[0].image.isNull());
        QCOMPARE(model.tiles()[0].status, CameraStatus::Disabled);
    }

    void startTwiceLeavesOneLoop()
    {
        GridWorld world;
        world.refreshSnapshotMs = 500; // passes every 2000 ms
        world.cameras = { gridCamera(QStringLiteral("a")) };
        world.frames[QStringLiteral("a")] = jpegBytes(32, 20);
        LiveGridViewModel model(world.sources());
        QElapsedTimer clock;
        QList<qint64> passEnds;
        connect(&model, &LiveGridViewModel::passFinished, this, [&] { passEnds << clock.elapsed(); });
        clock.start();
        model.start();
        model.start();
        QTRY_VERIFY_WITH_TIMEOUT(passEnds.size() >= 3, 30000);
        // The loop that is left begins each pass a whole period after the last one ended (a busy
        // machine only stretches that; Qt's coarse timers may fire 5 % early). A second loop would
        // put its passes between them.
        for (qsizetype i = 1; i < passEnds.size(); ++i)
            QVERIFY2(passEnds.at(i) - passEnds.at(i - 1) >= 1800, qPrintable(QString::number(passEnds.at(i) - passEnds.at(i - 1))));
        QVERIFY(world.published.size() >= 3);

        model.stopRefreshing();
        QVERIFY(!model.isRefreshing());
        const int checks = world.isUpCalls;
        // A pass would come a period (2 s) after the last one; 2.2 s is past that.
        QTest::qWait(2200);
        QCOMPARE(world.isUpCalls, checks);
    }

    void destroyingTheModelEndsTheLoop()
    {
        GridWorld world;
        world.cameras = { gridCamera(QStringLiteral("a")) };
        world.fetchDelayMs = 100;
        auto* model = new LiveGridViewModel(world.sources());
        model->start();
        QTRY_COMPARE(world.fetched.size(), 1);
        delete model;
        // The fetch's late answer finds no model and is dropped.
        QTest::qWait(200);
        QVERIFY(world.published.isEmpty());
    }

    void lockedScreenFetchesNothing()
    {
        FakePowerPolicy power;
        GridWorld world;
        world.power = &power.policy;
        world.cameras = { gridCamera(QStringLiteral("a")) };
        power.lock->announce(true);
        QTRY_VERIFY(power.policy.isScreenLocked());
        LiveGridViewModel model(world.sources());
        model.start();
        QTest::qWait(1300);
        QCOMPARE(world.isUpCalls, 0);
        QVERIFY(world.fetched.isEmpty());

        // Unlocked: the next check, at most a second later, runs a pass.
        power.lock->announce(false);
        QTRY_COMPARE_WITH_TIMEOUT(world.isUpCalls, 1, 1500);
        model.stopRefreshing();

        // With pause-on-lock switched off the grid refreshes while locked.
        AppSettings::create()->setValue(SettingsKeys::PauseOnLockEnabled, false);
        power.lock->announce(true);
        QTRY_VERIFY(power.policy.isScreenLocked());
        world.isUpCalls = 0;
        model.start();
        QTRY_COMPARE(world.isUpCalls, 1);
        model.stopRefreshing();
        AppSettings::create()->remove(SettingsKeys::PauseOnLockEnabled);
    }

    void rebuildKeepsImagesAndResetsStatus()
    {
        GridWorld world;
        world.cameras = { gridCamera(QStringLiteral("a")) };
        world.frames[QStringLiteral("a")] = jpegBytes(32, 20);
        world.statuses[QStringLiteral("a")] = CameraStatus::Offline;
        world.bootstrapError = QStringLiteral("go2rtc não encontrado");
        LiveGridViewModel model(world.sources());
        QVERIFY(runPass(model));
        QCOMPARE(model.tiles()[0].status, CameraStatus::Offline);
        QVERIFY(!model.tiles()[0].image.isNull());
        QCOMPARE(model.statusMessage(), world.bootstrapError);
        world.statuses.clear();
        QVERIFY(runPass(model));
        QCOMPARE(model.tiles()[0].status, CameraStatus::Online);

        // A new name keeps the frame (same id); a new id starts over.
        world.cameras[0].name = QStringLiteral("Varanda");
        model.rebuildTiles();
        QCOMPARE(model.tiles()[0].camera.name, QStringLiteral("Varanda"));
        QVERIFY(!model.tiles()[0].image.isNull());
        QCOMPARE(model.tiles()[0].status, CameraStatus::Offline);
        world.cameras[0].id = QStringLiteral("a2");
        model.rebuildTiles();
        QVERIFY(model.tiles()[0].image.isNull());

        // The supervisor's readiness counts until the health monitor has checked; from then on
        // its flag decides, for the rebuild and for a pass whose server answered.
        world.apiReady = false;
        model.rebuildTiles();
        QVERIFY(!model.go2rtcOnline());
        QVERIFY(runPass(model));
        QVERIFY(!model.go2rtcOnline());
        world.apiReady = true;
        model.rebuildTiles();
        QVERIFY(model.go2rtcOnline());
        bool checked = true;
        LiveGridViewModel::Sources sources = world.sources();
        sources.healthChecked = [&checked] { return checked; };
        LiveGridViewModel following(sources);
        following.rebuildTiles();
        QVERIFY(!following.go2rtcOnline());
        QVERIFY(runPass(following));
        QVERIFY(!following.go2rtcOnline());
        world.healthOnline = true;
        QVERIFY(runPass(following));
        QVERIFY(following.go2rtcOnline());
    }

    void playerEvents()
    {
        GridWorld world;
        LiveGridViewModel model(world.sources());
        const CameraConfig a = gridCamera(QStringLiteral("a"));
        const CameraConfig b = gridCamera(QStringLiteral("b"));
        model.openPlayer(a);
        QCOMPARE(model.selectedCamera(), a);
        QCOMPARE(world.activeCamera.cameraId(), std::optional(QStringLiteral("a")));
        model.openPlayer(b);
        model.closePlayer();
        QVERIFY(!model.selectedCamera());
        QVERIFY(!world.activeCamera.cameraId());
        world.activeCamera.setCameraId(QStringLiteral("z"));
        model.closePlayer();
        QVERIFY(!world.activeCamera.cameraId());
        const QList<QPair<QString, QString>> expected = {
            { QStringLiteral("player_opened"), QStringLiteral("a") },
            { QStringLiteral("player_opened"), QStringLiteral("b") },
            { QStringLiteral("player_closed"), QStringLiteral("b") },
        };
        QCOMPARE(world.events, expected);
    }

    void decode_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QSize>("target");
        QTest::addColumn<QSize>("size");
        const QByteArray good = jpegBytes(1920, 1080);
        QTest::newRow("empty") << QByteArray() << QSize(320, 200) << QSize();
        QTest::newRow("not a jpeg") << QByteArrayLiteral("<html>nope</html>") << QSize(320, 200) << QSize();
        QTest::newRow("marker only") << QByteArrayLiteral("\xFF\xD8\xFF") << QSize(320, 200) << QSize();
        QTest::newRow("truncated") << good.left(good.size() / 2) << QSize(320, 200) << QSize();
        QTest::newRow("20000 x 20000 header")
            << withClaimedSize(jpegBytes(64, 64), 20000, 20000) << QSize(320, 200) << QSize();
        // Covers the target, keeps the shape, never enlarges.
        QTest::newRow("scaled to cover") << good << QSize(320, 200) << QSize(356, 200);
        QTest::newRow("small stays") << jpegBytes(160, 90) << QSize(320, 200) << QSize(160, 90);
        QTest::newRow("no target") << jpegBytes(160, 90) << QSize() << QSize(160, 90);
    }

    void decode()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QSize, target);
        QFETCH(QSize, size);
        const QImage image = FrameDecoder::decode(bytes, target);
        if (!size.isValid()) {
            QVERIFY(image.isNull());
            return;
        }
        QCOMPARE(image.size(), size);
    }
};

QTEST_MAIN(TestLiveGridViewModel)
#include "tst_livegridviewmodel.moc"
