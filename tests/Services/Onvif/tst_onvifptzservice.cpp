#include <QTest>

#include "AwaitAnswer.h"
#include "FakeOnvifDevice.h"
#include "Platform/FakeSecretStore.h"
#include "Services/Onvif/OnvifPTZService.h"
#include "Services/Onvif/OnvifRequests.h"

using Camera = CameraConfig;
using CommandResult = OnvifPTZService::CommandResult;

namespace {

// A PTZ camera: its capabilities name a PTZ service at /onvif/ptz_service and a media service
// at /onvif/media_service; the PTZ and media answers are scripted per test.
class PtzCamera
{
public:
    explicit PtzCamera(bool withPtz = true, const QString& token = QStringLiteral("Profile_1"))
    {
        device.listen();
        device.setHandler([this, withPtz, token](
                              const FakeOnvifDevice::Request& request) -> std::optional<FakeOnvifDevice::Response> {
            if (request.action == OnvifRequests::getCapabilitiesAction()) {
                const bool ptz = request.body.contains("<tds:Category>PTZ</tds:Category>");
                return FakeOnvifDevice::soap(
                    FakeOnvifDevice::capabilitiesAnswer(device.url(QStringLiteral("/onvif/media_service")),
                        withPtz || !ptz ? std::optional<QUrl>(device.url(QStringLiteral("/onvif/ptz_service")))
                                        : std::nullopt));
            }
            if (request.action == OnvifRequests::getProfilesAction())
                return FakeOnvifDevice::soap(
                    FakeOnvifDevice::profilesAnswer(token.isEmpty() ? QStringList() : QStringList { token }));
            return std::nullopt;
        });
        device.setAnswer(OnvifRequests::continuousMoveAction(),
            FakeOnvifDevice::soap(QStringLiteral("<tptz:ContinuousMoveResponse/>")));
        device.setAnswer(OnvifRequests::stopAction(), FakeOnvifDevice::soap(QStringLiteral("<tptz:StopResponse/>")));
    }

    Camera camera(const QString& id = QStringLiteral("garagem")) const
    {
        Camera camera;
        camera.id = id;
        camera.name = QStringLiteral("Garagem");
        camera.username = QStringLiteral("admin");
        camera.onvifDeviceURL = device.url().toString();
        camera.supportsPTZ = true;
        return camera;
    }

    // "CapsPTZ", "CapsMedia", "Profiles", "Move", "Stop" with the path, in order.
    QStringList trace() const
    {
        QStringList steps;
        for (const auto& request : device.requests()) {
            QString step;
            if (request.action == OnvifRequests::getCapabilitiesAction())
                step = request.body.contains("PTZ</tds:Category>") ? QStringLiteral("CapsPTZ")
                                                                   : QStringLiteral("CapsMedia");
            else if (request.action == OnvifRequests::getProfilesAction())
                step = QStringLiteral("Profiles");
            else if (request.action == OnvifRequests::continuousMoveAction())
                step = QStringLiteral("Move");
            else if (request.action == OnvifRequests::stopAction())
                step = QStringLiteral("Stop");
            else
                step = request.action;
            steps.append(step + QLatin1Char(' ') + QString::fromLatin1(request.path));
        }
        return steps;
    }

    FakeOnvifDevice device;
};

// The secret store behind the service, with the cameras' passwords.
struct Passwords
{
    Passwords(const QString& password = QStringLiteral("secret")) { set(QStringLiteral("garagem"), password); }

    void set(const QString& cameraId, const QString& password)
    {
        store.setItem(RTSPCredentialStore::Service, cameraId, password.toUtf8());
    }

    int lookups() const { return int(store.operations().filter(QStringLiteral("read ")).size()); }

    RTSPCredentialStore credentials() { return RTSPCredentialStore(store); }

    FakeSecretStore store;
};

CommandResult waitFor(const std::function<void(QObject*, std::function<void(CommandResult)>)>& call)
{
    return awaitAnswer<CommandResult>(call).value_or(OnvifPTZError::transport(QStringLiteral("test timed out")));
}

CommandResult move(OnvifPTZService& service, const Camera& camera, OnvifPTZService::Velocity velocity = { 0.35, 0, 0 })
{
    return waitFor([&](QObject* context, auto done) { service.continuousMove(camera, velocity, context, done); });
}

CommandResult stop(OnvifPTZService& service, const Camera& camera)
{
    return waitFor([&](QObject* context, auto done) { service.stop(camera, context, done); });
}

bool probe(OnvifPTZService& service, const QUrl& url, const std::optional<QString>& user,
    const std::optional<QString>& password)
{
    return awaitAnswer<bool>([&](QObject* context, auto done) {
        service.probeSupportsPTZ(url, user, password, context, done);
    }).value_or(false);
}

}

class TestOnvifPTZService final : public QObject
{
    Q_OBJECT

private slots:
    void probeSupportsPTZ();
    void firstCommandFindsTheSessionThenReusesIt();
    void sessionFailures_data();
    void sessionFailures();
    void commandAnswers_data();
    void commandAnswers();
    void probeSupportsPTZFromMakers_data();
    void probeSupportsPTZFromMakers();
    void cameraWithASkewedClockMoves();
    void stopWaitsForASlowMove();
    void commandsForOtherCamerasDoNotWait();
    void invalidateCacheFindsTheSessionAgain();
    void changedAddressOrUserFindsTheSessionAgain();
    void tokenIsEscapedOnceAndVelocitiesAreFinite();
    void stopIsSentEvenWhenTheCallerIsGone();
    void httpDigestAndWsSecurityUseTheStoredPassword();
};

void TestOnvifPTZService::probeSupportsPTZ()
{
    Passwords passwords;
    OnvifPTZService service(passwords.credentials());

    PtzCamera ptz;
    QVERIFY(probe(service, ptz.device.url(), std::nullopt, std::nullopt));
    QCOMPARE(ptz.trace(), QStringList { QStringLiteral("CapsPTZ /onvif/device_service") });

    PtzCamera fixed(false);
    QVERIFY(!probe(service, fixed.device.url(), std::nullopt, std::nullopt));

    PtzCamera locked;
    locked.device.requireHttpAuth(FakeOnvifDevice::HttpAuth::Digest, QStringLiteral("admin"), QStringLiteral("secret"));
    QVERIFY(!probe(service, locked.device.url(), QStringLiteral("admin"), QStringLiteral("wrong")));
    QVERIFY(probe(service, locked.device.url(), QStringLiteral("admin"), QStringLiteral("secret")));

    QVERIFY(
        !probe(service, QUrl(QStringLiteral("http://127.0.0.1:1/onvif/device_service")), std::nullopt, std::nullopt));
    // The probe neither reads passwords nor makes sessions.
    QCOMPARE(passwords.lookups(), 0);
    QVERIFY(!service.hasSession(QStringLiteral("garagem")));
}

void TestOnvifPTZService::firstCommandFindsTheSessionThenReusesIt()
{
    Passwords passwords;
    OnvifPTZService service(passwords.credentials());
    PtzCamera ptz;

    const CommandResult moved = move(service, ptz.camera());
    QVERIFY2(moved.ok(), qPrintable(moved.errorText()));
    QVERIFY(service.hasSession(QStringLiteral("garagem")));
    QCOMPARE(ptz.trace(),
        QStringList(
            { QStringLiteral("CapsPTZ /onvif/device_service"), QStringLiteral("CapsMedia /onvif/device_service"),
                QStringLiteral("Profiles /onvif/media_service"), QStringLiteral("Move /onvif/ptz_service") }));
    QVERIFY(ptz.device.requests().last().body.contains(QByteArray("<s:Body>"
        + OnvifRequests::continuousMoveBody(QStringLiteral("Profile_1"), 0.35, 0, 0).toUtf8() + "</s:Body>")));

    ptz.device.clearRequests();
    const CommandResult stopped = stop(service, ptz.camera());
    QVERIFY2(stopped.ok(), qPrintable(stopped.errorText()));
    QCOMPARE(ptz.trace(), QStringList { QStringLiteral("Stop /onvif/ptz_service") });
    QVERIFY(ptz.device.requests().last().body.contains(OnvifRequests::stopBody(QStringLiteral("Profile_1")).toUtf8()));
    // Each command reads the password again (the first one also for its session).
    QCOMPARE(passwords.lookups(), 3);
}

void TestOnvifPTZService::sessionFailures_data()
{
    QTest::addColumn<int>("setup");
    QTest::addColumn<QString>("text");
    QTest::newRow("no device address") << 0 << QStringLiteral("URL ONVIF da câmera não configurada.");
    QTest::newRow("empty device address") << 1 << QStringLiteral("URL ONVIF da câmera não configurada.");
    QTest::newRow("not a URL") << 2 << QStringLiteral("URL ONVIF da câmera não configurada.");
    QTest::newRow("no PTZ service") << 3 << QStringLiteral("Câmera sem serviço PTZ ONVIF.");
    QTest::newRow("no profile") << 4 << QStringLiteral("Nenhum perfil PTZ encontrado.");
    QTest::newRow("capabilities refused") << 5 << QStringLiteral("HTTP 401 no PTZ ONVIF.");
}

void TestOnvifPTZService::sessionFailures()
{
    QFETCH(int, setup);
    QFETCH(QString, text);

    Passwords passwords;
    OnvifPTZService service(passwords.credentials());
    PtzCamera ptz(setup != 3, setup == 4 ? QString() : QStringLiteral("Profile_1"));
    Camera camera = ptz.camera();
    if (setup == 0)
        camera.onvifDeviceURL.reset();
    if (setup == 1)
        camera.onvifDeviceURL = QString();
    if (setup == 2)
        camera.onvifDeviceURL = QStringLiteral("camera na garagem");
    if (setup == 5)
        ptz.device.requireHttpAuth(FakeOnvifDevice::HttpAuth::Digest, QStringLiteral("admin"), QStringLiteral("other"));

    for (const CommandResult& result : { move(service, camera), stop(service, camera) }) {
        QVERIFY(!result.ok());
        QCOMPARE(result.errorText(), text);
    }
    QVERIFY(!service.hasSession(camera.id));
    if (setup <= 2)
        QVERIFY(ptz.device.requests().isEmpty());

    // Once the camera is set up properly, the next command makes the session.
    if (setup <= 2) {
        const CommandResult fixed = move(service, ptz.camera());
        QVERIFY2(fixed.ok(), qPrintable(fixed.errorText()));
        QVERIFY(service.hasSession(camera.id));
    }
}

void TestOnvifPTZService::commandAnswers_data()
{
    QTest::addColumn<FakeOnvifDevice::Response>("answer");
    QTest::addColumn<QString>("text"); // empty: success

    FakeOnvifDevice::Response notUtf8 = FakeOnvifDevice::soap(QStringLiteral("<tptz:ContinuousMoveResponse/>"));
    notUtf8.body = "\xc3\x28";
    QTest::newRow("200 without a fault") << FakeOnvifDevice::soap(QStringLiteral("<tptz:ContinuousMoveResponse/>"))
                                         << QString();
    QTest::newRow("200 with a fault fails with its reason")
        << FakeOnvifDevice::fault(200, QStringLiteral("ter:NoProfile"), QStringLiteral("No PTZ &amp; profile"))
        << QStringLiteral("No PTZ & profile");
    QTest::newRow("200 with a SOAP 1.1 fault") << FakeOnvifDevice::fault11(200, QStringLiteral("soap:Client"),
        QStringLiteral("Invalid velocity")) << QStringLiteral("Invalid velocity");
    QTest::newRow("200 with an empty fault") << FakeOnvifDevice::soap(QStringLiteral("<SOAP-ENV:Fault/>"))
                                             << QStringLiteral("A câmera recusou o comando PTZ.");
    QTest::newRow("500") << FakeOnvifDevice::fault(500) << QStringLiteral("HTTP 500 no PTZ ONVIF.");
    QTest::newRow("not UTF-8") << notUtf8 << QStringLiteral("Resposta PTZ inválida.");
}

void TestOnvifPTZService::commandAnswers()
{
    QFETCH(FakeOnvifDevice::Response, answer);
    QFETCH(QString, text);

    Passwords passwords;
    OnvifPTZService service(passwords.credentials());
    PtzCamera ptz;
    ptz.device.setAnswer(OnvifRequests::continuousMoveAction(), answer);
    ptz.device.setAnswer(OnvifRequests::stopAction(), answer);

    for (const CommandResult& result : { move(service, ptz.camera()), stop(service, ptz.camera()) }) {
        if (text.isEmpty()) {
            QVERIFY2(result.ok(), qPrintable(result.errorText()));
        } else {
            QVERIFY(!result.ok());
            QCOMPARE(result.errorText(), text);
        }
    }
    // A failed command keeps the session.
    QVERIFY(service.hasSession(QStringLiteral("garagem")));
}

// Only a PTZ element of the capabilities says PTZ; every maker's envelope declares the PTZ
// namespace, and the device's own XAddr comes first.
void TestOnvifPTZService::probeSupportsPTZFromMakers_data()
{
    QTest::addColumn<FakeOnvifDevice::Dialect>("dialect");
    QTest::addColumn<bool>("withPtz");
    for (const FakeOnvifDevice::Dialect& dialect : FakeOnvifDevice::dialects()) {
        QTest::addRow("%s, PTZ", qPrintable(dialect.name)) << dialect << true;
        QTest::addRow("%s, fixed", qPrintable(dialect.name)) << dialect << false;
    }
}

void TestOnvifPTZService::probeSupportsPTZFromMakers()
{
    QFETCH(FakeOnvifDevice::Dialect, dialect);
    QFETCH(bool, withPtz);

    FakeOnvifDevice device;
    QVERIFY(device.listen());
    const QUrl ptzURL = device.url(QStringLiteral("/onvif/PTZ"));
    device.setAnswer(OnvifRequests::getCapabilitiesAction(),
        FakeOnvifDevice::soap(dialect,
            FakeOnvifDevice::capabilitiesAnswer(dialect, device.url(), device.url(QStringLiteral("/onvif/Media")),
                withPtz ? std::optional<QUrl>(ptzURL) : std::nullopt)));
    device.setAnswer(OnvifRequests::getProfilesAction(),
        FakeOnvifDevice::soap(dialect, FakeOnvifDevice::profilesAnswer(dialect, { QStringLiteral("P&amp;1") })));
    device.setAnswer(OnvifRequests::stopAction(), FakeOnvifDevice::soap(dialect, QStringLiteral("<StopResponse/>")));

    Passwords passwords;
    OnvifPTZService service(passwords.credentials());
    QCOMPARE(probe(service, device.url(), std::nullopt, std::nullopt), withPtz);

    Camera camera;
    camera.id = QStringLiteral("garagem");
    camera.username = QStringLiteral("admin");
    camera.onvifDeviceURL = device.url().toString();
    const CommandResult stopped = stop(service, camera);
    if (!withPtz) {
        QCOMPARE(stopped.errorText(), QStringLiteral("Câmera sem serviço PTZ ONVIF."));
        return;
    }
    QVERIFY2(stopped.ok(), qPrintable(stopped.errorText()));
    // The PTZ address from the PTZ element, the profile from the Media element's address, the
    // token decoded once and escaped once.
    const auto last = device.requests().last();
    QCOMPARE(last.path, QByteArray("/onvif/PTZ"));
    QCOMPARE(device.requests().at(device.requests().size() - 2).path, QByteArray("/onvif/Media"));
    QVERIFY(last.body.contains("<tptz:ProfileToken>P&amp;1</tptz:ProfileToken>"));
}

void TestOnvifPTZService::cameraWithASkewedClockMoves()
{
    Passwords passwords;
    OnvifPTZService service(passwords.credentials());
    PtzCamera ptz;
    ptz.device.setWssePassword(QStringLiteral("secret"));
    ptz.device.setClockOffset(-3600);
    ptz.device.requireWsse(FakeOnvifDevice::fault(400, QStringLiteral("ter:NotAuthorized"), QStringLiteral("no")));

    const CommandResult moved = move(service, ptz.camera());
    QVERIFY2(moved.ok(), qPrintable(moved.errorText()));
    QCOMPARE(ptz.trace(),
        QStringList({ QStringLiteral("CapsPTZ /onvif/device_service"),
            OnvifRequests::getSystemDateAndTimeAction() + QStringLiteral(" /onvif/device_service"),
            QStringLiteral("CapsPTZ /onvif/device_service"), QStringLiteral("CapsMedia /onvif/device_service"),
            QStringLiteral("Profiles /onvif/media_service"), QStringLiteral("Move /onvif/ptz_service") }));

    // The offset is kept for the camera: the next command goes through at once.
    ptz.device.clearRequests();
    QVERIFY(stop(service, ptz.camera()).ok());
    QCOMPARE(ptz.trace(), QStringList { QStringLiteral("Stop /onvif/ptz_service") });
}

void TestOnvifPTZService::stopWaitsForASlowMove()
{
    Passwords passwords;
    OnvifPTZService service(passwords.credentials());
    PtzCamera ptz;
    FakeOnvifDevice::Response slow = FakeOnvifDevice::soap(QStringLiteral("<tptz:ContinuousMoveResponse/>"));
    slow.delayMs = 300;
    ptz.device.setAnswer(OnvifRequests::continuousMoveAction(), slow);

    // The overlay's press and release, back to back, on a camera without a session yet.
    QObject context;
    QStringList answers;
    service.continuousMove(ptz.camera(), { 0, 0.5, 0 }, &context,
        [&](CommandResult r) { answers.append(r.ok() ? QStringLiteral("move") : r.errorText()); });
    service.stop(ptz.camera(), &context,
        [&](CommandResult r) { answers.append(r.ok() ? QStringLiteral("stop") : r.errorText()); });
    QTRY_COMPARE_WITH_TIMEOUT(answers.size(), 2, 10000);
    QCOMPARE(answers, QStringList({ QStringLiteral("move"), QStringLiteral("stop") }));

    const auto requests = ptz.device.requests();
    QCOMPARE(ptz.trace().mid(3),
        QStringList({ QStringLiteral("Move /onvif/ptz_service"), QStringLiteral("Stop /onvif/ptz_service") }));
    // One session for both, and the Stop left only after the move was answered.
    QCOMPARE(ptz.trace().count(QStringLiteral("CapsPTZ /onvif/device_service")), 1);
    QVERIFY(requests[4].receivedMs >= requests[3].answeredMs);
}

void TestOnvifPTZService::commandsForOtherCamerasDoNotWait()
{
    Passwords passwords;
    OnvifPTZService service(passwords.credentials());
    PtzCamera slowCamera;
    PtzCamera quickCamera;
    FakeOnvifDevice::Response slow = FakeOnvifDevice::soap(QStringLiteral("<tptz:ContinuousMoveResponse/>"));
    slow.delayMs = 1500;
    slowCamera.device.setAnswer(OnvifRequests::continuousMoveAction(), slow);

    QObject context;
    QStringList answers;
    service.continuousMove(slowCamera.camera(QStringLiteral("a")), { 1, 0, 0 }, &context,
        [&](CommandResult) { answers.append(QStringLiteral("a")); });
    service.continuousMove(quickCamera.camera(QStringLiteral("b")), { 1, 0, 0 }, &context,
        [&](CommandResult) { answers.append(QStringLiteral("b")); });
    QTRY_COMPARE_WITH_TIMEOUT(answers.size(), 2, 10000);
    QCOMPARE(answers, QStringList({ QStringLiteral("b"), QStringLiteral("a") }));
}

void TestOnvifPTZService::invalidateCacheFindsTheSessionAgain()
{
    Passwords passwords;
    OnvifPTZService service(passwords.credentials());
    PtzCamera ptz;
    QVERIFY(move(service, ptz.camera()).ok());
    service.invalidateCache(QStringLiteral("garagem"));
    QVERIFY(!service.hasSession(QStringLiteral("garagem")));
    service.invalidateCache(QStringLiteral("no such camera"));

    ptz.device.clearRequests();
    QVERIFY(stop(service, ptz.camera()).ok());
    QCOMPARE(ptz.trace().first(), QStringLiteral("CapsPTZ /onvif/device_service"));
    QCOMPARE(ptz.trace().size(), 4);

    // Dropped while a session is being found: that session serves its command but is not kept.
    QObject context;
    bool done = false;
    service.invalidateCache(QStringLiteral("garagem"));
    service.continuousMove(ptz.camera(), {}, &context, [&](CommandResult r) { done = r.ok(); });
    service.invalidateCache(QStringLiteral("garagem"));
    QTRY_VERIFY(done);
    QVERIFY(!service.hasSession(QStringLiteral("garagem")));
}

void TestOnvifPTZService::changedAddressOrUserFindsTheSessionAgain()
{
    Passwords passwords;
    OnvifPTZService service(passwords.credentials());
    PtzCamera first;
    PtzCamera second;
    Camera camera = first.camera();
    QVERIFY(move(service, camera).ok());

    camera.onvifDeviceURL = second.device.url().toString();
    QVERIFY(stop(service, camera).ok());
    QCOMPARE(first.trace().size(), 4);
    QCOMPARE(second.trace().size(), 4);
    QCOMPARE(second.trace().last(), QStringLiteral("Stop /onvif/ptz_service"));

    camera.username = QStringLiteral("operator");
    QVERIFY(stop(service, camera).ok());
    QCOMPARE(second.trace().size(), 8);
    QCOMPARE(second.device.requests().last().wsseUsername, QStringLiteral("operator"));
}

void TestOnvifPTZService::tokenIsEscapedOnceAndVelocitiesAreFinite()
{
    Passwords passwords;
    OnvifPTZService service(passwords.credentials());
    PtzCamera ptz(true, QStringLiteral("P&amp;&lt;1&gt;"));
    QVERIFY(move(service, ptz.camera(), { qQNaN(), -qInf(), -0.35 }).ok());
    const QByteArray body = ptz.device.requests().last().body;
    QVERIFY(body.contains("<tptz:ProfileToken>P&amp;&lt;1&gt;</tptz:ProfileToken>"));
    QVERIFY(body.contains(" x=\"0.0\" y=\"0.0\"/>"));
    QVERIFY(body.contains("<tt:Zoom xmlns:tt=\"http://www.onvif.org/ver10/schema\" x=\"-0.35\"/>"));
}

void TestOnvifPTZService::stopIsSentEvenWhenTheCallerIsGone()
{
    Passwords passwords;
    OnvifPTZService service(passwords.credentials());
    PtzCamera ptz;
    bool answered = false;
    {
        QObject overlay;
        service.continuousMove(ptz.camera(), { 0.2, 0, 0 }, &overlay, [&](CommandResult) { answered = true; });
        service.stop(ptz.camera(), &overlay, [&](CommandResult) { answered = true; });
    }
    QTRY_COMPARE(ptz.trace().size(), 5);
    QCOMPARE(ptz.trace().last(), QStringLiteral("Stop /onvif/ptz_service"));
    QTest::qWait(50);
    QVERIFY(!answered);
}

void TestOnvifPTZService::httpDigestAndWsSecurityUseTheStoredPassword()
{
    const QString password = QStringLiteral("pässwörd");
    Passwords passwords(password);
    OnvifPTZService service(passwords.credentials());
    PtzCamera ptz;
    ptz.device.requireHttpAuth(FakeOnvifDevice::HttpAuth::Digest, QStringLiteral("admin"), password);
    ptz.device.setWssePassword(password);

    QVERIFY(move(service, ptz.camera()).ok());
    for (const auto& request : ptz.device.requests()) {
        if (request.httpAuthorized)
            QCOMPARE(request.wsseValid, std::optional<bool>(true));
    }
    QCOMPARE(ptz.device.requests().size(), 8);

    // Without a stored password: no security header, and the challenge is answered with an
    // empty password, which the device refuses.
    ptz.device.clearRequests();
    const CommandResult refused = move(service, ptz.camera(QStringLiteral("sem-senha")));
    QCOMPARE(refused.errorText(), QStringLiteral("HTTP 401 no PTZ ONVIF."));
    QCOMPARE(ptz.device.requests().size(), 2);
    QCOMPARE(ptz.device.requests().last().wsseValid, std::optional<bool>());
    QVERIFY(!ptz.device.requests().last().authorization.isEmpty());
}

QTEST_GUILESS_MAIN(TestOnvifPTZService)
#include "tst_onvifptzservice.moc"
