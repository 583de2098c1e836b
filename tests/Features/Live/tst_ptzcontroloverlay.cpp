// The PTZ pad against the scripted ONVIF device: what a press, a hold and a release send.

#include <QAbstractButton>
#include <QDir>
#include <QRegularExpression>
#include <QTest>

#include "Features/Live/PTZControlOverlay.h"
#include "Features/Live/RoundSymbolButton.h"
#include "Platform/FakeSecretStore.h"
#include "Services/Onvif/FakeOnvifDevice.h"
#include "Services/Onvif/OnvifRequests.h"
#include "support/Screenshots.h"

namespace {

// A camera whose capabilities name a PTZ service (or none) and that accepts moves and stops.
class PtzCamera
{
public:
    // With `withPtz` false, only a GetCapabilities request whose body asks for the PTZ category
    // gets an answer without a PTZ address; a request for another category is still given one. A
    // client therefore has to ask for PTZ itself to see that this camera has none.
    explicit PtzCamera(bool withPtz = true)
    {
        device.listen();
        // The handler keeps `this` and reads `device` through it, so a PtzCamera has to stay at
        // the address where it was built for as long as the device answers. Moves and stops are
        // not decided here: they get the fixed answers set below.
        device.setHandler(
            [this, withPtz](const FakeOnvifDevice::Request& request) -> std::optional<FakeOnvifDevice::Response> {
                if (request.action == OnvifRequests::getCapabilitiesAction()) {
                    const bool ptz = request.body.contains("<tds:Category>PTZ</tds:Category>");
                    return FakeOnvifDevice::soap(
                        FakeOnvifDevice::capabilitiesAnswer(device.url(QStringLiteral("/onvif/media_service")),
                            withPtz || !ptz ? std::optional<QUrl>(device.url(QStringLiteral("/onvif/ptz_service")))
                                            : std::nullopt));
                }
                if (request.action == OnvifRequests::getProfilesAction())
                    return FakeOnvifDevice::soap(FakeOnvifDevice::profilesAnswer({ QStringLiteral("Profile_1") }));
                return std::nullopt;
            });
        device.setAnswer(OnvifRequests::continuousMoveAction(),
            FakeOnvifDevice::soap(QStringLiteral("<tptz:ContinuousMoveResponse/>")));
        device.setAnswer(OnvifRequests::stopAction(), FakeOnvifDevice::soap(QStringLiteral("<tptz:StopResponse/>")));
        // Stored under the same id that `camera()` puts in its config. If the two differ, a lookup
        // by camera id finds no password.
        secrets.setItem(RTSPCredentialStore::Service, QStringLiteral("garagem"), "secret");
    }

    CameraConfig camera() const
    {
        CameraConfig camera;
        camera.id = QStringLiteral("garagem");
        camera.name = QStringLiteral("Garagem");
        camera.username = QStringLiteral("admin");
        camera.onvifDeviceURL = device.url().toString();
        camera.supportsPTZ = true;
        return camera;
    }

    // "Move pan tilt zoom" and "Stop", in the order the device received them.
    QStringList commands() const
    {
        static const QRegularExpression panTilt(QStringLiteral("PanTilt[^>]* x=\"([^\"]+)\" y=\"([^\"]+)\""));
        static const QRegularExpression zoom(QStringLiteral("Zoom[^>]* x=\"([^\"]+)\""));
        QStringList list;
        // Other requests, such as those for capabilities and profiles, are skipped, so tests can
        // compare the whole list without knowing which lookups came before a move.
        for (const auto& request : device.requests()) {
            if (request.action == OnvifRequests::stopAction()) {
                list.append(QStringLiteral("Stop"));
            } else if (request.action == OnvifRequests::continuousMoveAction()) {
                const QString body = QString::fromUtf8(request.body);
                const auto pt = panTilt.match(body);
                const auto z = zoom.match(body);
                // Going through a double evens out the spelling of numbers: "0.350" prints as 0.35
                // and "0.0" as 0.
                list.append(QStringLiteral("Move %1 %2 %3")
                                .arg(pt.captured(1).toDouble())
                                .arg(pt.captured(2).toDouble())
                                .arg(z.captured(1).toDouble()));
            }
        }
        return list;
    }

    FakeOnvifDevice device;
    FakeSecretStore secrets;
};

// The pad wired to a PtzCamera, with its error texts collected in `errors`. The service is built
// on the camera's secret store, so tests declare the camera first and the pad, destroyed in
// reverse order, goes before it.
struct Pad
{
    explicit Pad(PtzCamera& camera)
        : service(RTSPCredentialStore(camera.secrets))
        , overlay(
              camera.camera(), [this](const QString& text) { errors.append(text); }, nullptr, &service)
    {
        overlay.show();
    }

    QAbstractButton* button(const QString& id) const { return overlay.button(id); }
    // The cast is unchecked: `id` has to name an existing control that really is a
    // RoundSymbolButton. The result is the fill's opacity from 0 to 1.
    double fill(const QString& id) const { return static_cast<RoundSymbolButton*>(button(id))->fillColor().alphaF(); }

    // The order of these members matters: the overlay takes a pointer to `service` and a callback
    // that appends to `errors`, so it is built after both and destroyed before them.
    OnvifPTZService service;
    QStringList errors;
    PTZControlOverlay overlay;
};

} // namespace

class TestPTZControlOverlay : public QObject
{
    Q_OBJECT

private slots:
    void pressSendsOneMoveAndReleaseAStop_data();
    void pressSendsOneMoveAndReleaseAStop();
    void holdingAndWanderingSendsOneMove();
    void releaseOutsideStillStops();
    void failedMoveShowsTheTextAndClearsTheHighlight();
    void stopControlAlwaysStops();
    void lookOfThePad();
};

void TestPTZControlOverlay::pressSendsOneMoveAndReleaseAStop_data()
{
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("move");
    // Each row moves one axis at 0.35 and leaves the others at 0; up and right are positive, down
    // and left negative.
    QTest::newRow("up") << QStringLiteral("up") << QStringLiteral("Move 0 0.35 0");
    QTest::newRow("left") << QStringLiteral("left") << QStringLiteral("Move -0.35 0 0");
    QTest::newRow("right") << QStringLiteral("right") << QStringLiteral("Move 0.35 0 0");
    QTest::newRow("down") << QStringLiteral("down") << QStringLiteral("Move 0 -0.35 0");
    QTest::newRow("zoom in") << QStringLiteral("zoomin") << QStringLiteral("Move 0 0 0.35");
    QTest::newRow("zoom out") << QStringLiteral("zoomout") << QStringLiteral("Move 0 0 -0.35");
}

void TestPTZControlOverlay::pressSendsOneMoveAndReleaseAStop()
{
    QFETCH(QString, id);
    QFETCH(QString, move);
    PtzCamera camera;
    Pad pad(camera);
    // The release follows the press at once, so the pad has to remember the stop while the move is
    // still under way.
    QTest::mouseClick(pad.button(id), Qt::LeftButton);
    // The stop waits for the move's answer, so it never overtakes it.
    QTRY_COMPARE(camera.commands(), (QStringList { move, QStringLiteral("Stop") }));
    QVERIFY(!pad.overlay.activeDirection());
    QVERIFY(pad.errors.isEmpty());
}

void TestPTZControlOverlay::holdingAndWanderingSendsOneMove()
{
    PtzCamera camera;
    Pad pad(camera);
    QAbstractButton* up = pad.button(QStringLiteral("up"));
    QTest::mousePress(up, Qt::LeftButton);
    QCOMPARE(pad.overlay.activeDirection(), QStringLiteral("up"));
    // Opacity is compared in whole percent, since a colour's alpha channel may not hold 0.35
    // exactly: 35 while held, 15 at rest.
    QCOMPARE(qRound(pad.fill(QStringLiteral("up")) * 100), 35);
    QCOMPARE(qRound(pad.fill(QStringLiteral("down")) * 100), 15);
    // The points run from inside the 30-point control to well outside it and back to its middle.
    for (const QPoint& point : { QPoint(3, 3), QPoint(40, -20), QPoint(-30, 60), QPoint(15, 15) }) {
        // A move event names no button as its cause; the held one goes in the `buttons` argument,
        // which marks this as a drag.
        QMouseEvent moveEvent(QEvent::MouseMove, point, up->mapToGlobal(point), Qt::NoButton, Qt::LeftButton, {});
        QCoreApplication::sendEvent(up, &moveEvent);
    }
    QTRY_COMPARE(camera.commands().size(), 1);
    // The check above passes as soon as one command is there; the pause gives a surplus move or an
    // early stop time to show up.
    QTest::qWait(200);
    QCOMPARE(camera.commands(), QStringList { QStringLiteral("Move 0 0.35 0") });
    QCOMPARE(pad.overlay.activeDirection(), QStringLiteral("up"));
    QTest::mouseRelease(up, Qt::LeftButton);
    QTRY_COMPARE(camera.commands(), (QStringList { QStringLiteral("Move 0 0.35 0"), QStringLiteral("Stop") }));
    QCOMPARE(qRound(pad.fill(QStringLiteral("up")) * 100), 15);
}

void TestPTZControlOverlay::releaseOutsideStillStops()
{
    PtzCamera camera;
    Pad pad(camera);
    QAbstractButton* zoomIn = pad.button(QStringLiteral("zoomin"));
    QTest::mousePress(zoomIn, Qt::LeftButton);
    // The pressed control keeps the pointer: the release arrives there, far outside it.
    QTest::mouseRelease(zoomIn, Qt::LeftButton, {}, QPoint(-200, 300));
    QTRY_COMPARE(camera.commands(), (QStringList { QStringLiteral("Move 0 0 0.35"), QStringLiteral("Stop") }));
    QVERIFY(!pad.overlay.activeDirection());

    // A press that the pad loses (hidden while held) stops too.
    QTest::mousePress(pad.button(QStringLiteral("left")), Qt::LeftButton);
    pad.overlay.hide();
    // Two commands from the zoom press plus the move and stop of this one make four.
    QTRY_COMPARE(camera.commands().size(), 4);
    QCOMPARE(camera.commands().last(), QStringLiteral("Stop"));
}

void TestPTZControlOverlay::failedMoveShowsTheTextAndClearsTheHighlight()
{
    // The PTZ lookup yields no service address, so the move fails before any ContinuousMove can be
    // sent.
    PtzCamera camera(false);
    Pad pad(camera);
    QAbstractButton* right = pad.button(QStringLiteral("right"));
    QTest::mousePress(right, Qt::LeftButton);
    QTRY_COMPARE(pad.errors, QStringList { QStringLiteral("Câmera sem serviço PTZ ONVIF.") });
    QVERIFY(!pad.overlay.activeDirection());
    // Still held: the next movement tries again and may fail again.
    QMouseEvent moveEvent(
        QEvent::MouseMove, QPoint(5, 5), right->mapToGlobal(QPoint(5, 5)), Qt::NoButton, Qt::LeftButton, {});
    // Unlike in the wandering test, no direction is active any more, so this movement counts as a
    // new attempt and brings a second error.
    QCoreApplication::sendEvent(right, &moveEvent);
    QTRY_COMPARE(pad.errors.size(), 2);
    QTest::mouseRelease(right, Qt::LeftButton);
    // Leaves time for a third error, which the release must not cause.
    QTest::qWait(100);
    QCOMPARE(pad.errors.size(), 2); // a failed stop is silent
}

void TestPTZControlOverlay::stopControlAlwaysStops()
{
    PtzCamera camera;
    Pad pad(camera);
    QTest::mouseClick(pad.button(QStringLiteral("stop")), Qt::LeftButton);
    // The list holds one Stop and no Move: the control sends its command although nothing was
    // moving.
    QTRY_COMPARE(camera.commands(), QStringList { QStringLiteral("Stop") });
    QVERIFY(!pad.overlay.activeDirection());
}

void TestPTZControlOverlay::lookOfThePad()
{
    PtzCamera camera;
    Pad pad(camera);
    // Three rows of 30-point controls 6 apart (plus the zoom row) inside an 8-point margin.
    QCOMPARE(pad.overlay.size(), QSize(8 + 30 * 3 + 6 * 2 + 8, 8 + 30 * 4 + 6 * 3 + 8));
    QTest::mousePress(pad.button(QStringLiteral("up")), Qt::LeftButton);
    // Declared after `pad`, so the frame is destroyed first and would delete any child it still
    // had. The overlay is a member of `pad`, not a heap object, and has to be detached before the
    // function ends.
    QWidget frame;
    frame.setStyleSheet(QStringLiteral("background: #3a6070"));
    // The 24 extra points leave a border of 12 on each side of the pad, which is placed at (12,
    // 12).
    frame.resize(pad.overlay.size() + QSize(24, 24));
    pad.overlay.setParent(&frame);
    pad.overlay.move(12, 12);
    // `setParent()` hides a widget, so it has to be shown again before the grab.
    pad.overlay.show();
    // The picture is for a person to look at: it goes to the working directory and its path to the
    // log, and no pixel is compared.
    const QString path = QDir::currentPath() + QStringLiteral("/ptz-overlay.png");
    Screenshots::grabSettled(&frame).save(path);
    qInfo("screenshot: %s", qPrintable(path));
    QTest::mouseRelease(pad.button(QStringLiteral("up")), Qt::LeftButton);
    pad.overlay.setParent(nullptr); // the pad is not the frame's to delete
}

QTEST_MAIN(TestPTZControlOverlay)
#include "tst_ptzcontroloverlay.moc"
