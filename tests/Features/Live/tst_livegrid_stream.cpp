/*
 * Takes frames from a test camera through a server, the grid and the widget store in a single run.
 * The order of the set-up is fixed by what each step yields: the camera's URL goes into the
 * config, the server starts from that config, and the client is built from the address the server
 * then reports. The fake world still supplies cameras and settings, but its server check, frame
 * fetch and publication are replaced by real ones. The model, the stored payload and the labels
 * are read only after the tiles have reached the awaited state.
 */
#include <QDir>
#include <QLabel>
#include <QPainter>
#include <QTest>
#include <QVBoxLayout>

#include "Features/Live/GridFakes.h"
#include "Features/Live/LiveGridView.h"
#include "OstrelShared/WidgetSnapshotStore.h"
#include "Services/FrameFetchCoordinator.h"
#include "Services/Go2rtcClient.h"
#include "Services/WidgetPublisher.h"
#include "support/Go2rtcStandIn.h"
#include "support/RtspTestCamera.h"
#include "support/Screenshots.h"
#include "support/TestHome.h"
#include "UI/NotchTheme.h"

// The grid against the go2rtc stand-in relaying the RTSP test camera: real HTTP, real frame
// decoding, real widget payload. Two streams come from the camera, one from a camera that does not
// exist; the screenshot shows two live tiles and one offline tile.
class TestLiveGridStream : public QObject
{
    Q_OBJECT

private slots:
    void realFramesInTheTiles()
    {
        TestHome home;
        RtspTestCamera camera;
        const QString cameraURL = camera.start();
        QVERIFY2(!cameraURL.isEmpty(), qPrintable(camera.errorString()));

        const QString config = home.home() + QStringLiteral("/go2rtc.yaml");
        // Port 0 lets the system pick a free port for each listening address, so runs side by side
        // do not collide. The chosen port is known only after the start, which is why the client
        // below asks for apiURL().
        QVERIFY(Go2rtcStandIn::writeConfig(config,
            { { QStringLiteral("porch"), cameraURL }, { QStringLiteral("garage"), cameraURL },
                { QStringLiteral("attic"), QStringLiteral("rtsp://127.0.0.1:9/missing") } },
            QStringLiteral("127.0.0.1:0"), QStringLiteral("127.0.0.1:0")));
        Go2rtcStandIn go2rtc;
        QVERIFY2(go2rtc.startDirect(config), qPrintable(go2rtc.errorString()));

        const Go2rtcClient client { QUrl(go2rtc.apiURL()) };
        FrameFetchCoordinator coordinator;
        GridWorld world;
        // Below what the grid accepts: the pause between passes has a floor of 2000 ms, so 500 is
        // raised to that.
        world.refreshSnapshotMs = 500;
        world.cameras = { gridCamera(QStringLiteral("porch"), true, QStringLiteral("door")),
            gridCamera(QStringLiteral("garage"), true, QStringLiteral("car")),
            gridCamera(QStringLiteral("attic"), true, QStringLiteral("house")) };
        world.cameras[0].name = QStringLiteral("Entrada");
        world.cameras[0].location = QStringLiteral("Varanda");
        world.cameras[1].name = QStringLiteral("Garagem");
        world.cameras[1].location = QString();
        world.cameras[2].name = QStringLiteral("Sótão");
        world.cameras[2].location = QStringLiteral("Casa");

        LiveGridView::Bindings bindings;
        bindings.model = world.sources();
        bindings.model.isUp
            = [client](QObject* context, std::function<void(bool)> done) { client.isUp(context, std::move(done)); };
        // The client is copied into the lambda, the coordinator is held by reference. It is
        // declared before the host widget and therefore outlives the view that calls this.
        bindings.model.fetchFrame = [client, &coordinator](const QString& id, double timeout, QObject* context,
                                        std::function<void(std::optional<QByteArray>)> done) {
            coordinator.fetch(id, client, timeout, context, std::move(done));
        };
        bindings.model.publishTiles
            = [](const QList<LiveGridTile>& tiles) { WidgetPublisher::publishFromTiles(tiles); };
        bindings.bootstrapError = [] { return QString(); };
        bindings.documentCameras = [&] { return world.cameras; };

        QWidget host;
        auto* layout = new QVBoxLayout(&host);
        layout->setContentsMargins(14, 14, 14, 14);
        auto* view = new LiveGridView(bindings);
        // Makes the view a child of host, which then deletes it.
        layout->addWidget(view);
        host.setAutoFillBackground(true);
        QPalette palette;
        palette.setColor(QPalette::Window, NotchTheme::panelFill());
        host.setPalette(palette);
        // About the grid module of the expanded 920 x 520 panel.
        host.resize(720, 468);
        host.show();

        // Two passes at least: the missing camera turns offline on its second failure.
        LiveGridViewModel* model = view->viewModel();
        QTRY_VERIFY_WITH_TIMEOUT(model->onlineCount() == 2 && model->tiles()[2].status == CameraStatus::Offline, 30000);
        QVERIFY(model->go2rtcOnline());
        const QImage frame = model->tiles()[0].image;
        QVERIFY(!frame.isNull());
        // Decoded at about the tile's size, not at the camera's 320 x 240 enlarged.
        QVERIFY(frame.width() <= 320);
        // A failed fetch leaves the last good frame in place, so a null image means this camera
        // never delivered one.
        QVERIFY(model->tiles()[2].image.isNull());

        // The widget payload follows the tiles.
        LiveGridViewModel::waitForWidgetPublications();
        // Has to come after the wait above: a publication still under way could leave an older
        // payload here, or none.
        const WidgetSnapshotStore::Payload payload = WidgetSnapshotStore::load();
        // Ends the test on a mismatch, which keeps the indexes below in range.
        QCOMPARE(payload.cameras.size(), 3);
        QVERIFY(payload.cameras[0].isOnline);
        QVERIFY(payload.cameras[0].thumbRelativePath.has_value());
        QVERIFY(!payload.cameras[2].isOnline);

        const QString path = QDir::currentPath() + QStringLiteral("/grid-live.png");
        QVERIFY(Screenshots::grabSettled(&host).save(path));
        qInfo("screenshot: %s", qPrintable(path));
        QCOMPARE(view->findChild<QLabel*>(QStringLiteral("serverLabel"))->text(), QStringLiteral("Streaming"));
        QCOMPARE(view->findChild<QLabel*>(QStringLiteral("countLabel"))->text(), QStringLiteral("2/3 online"));
    }
};

QTEST_MAIN(TestLiveGridStream)
#include "tst_livegrid_stream.moc"
