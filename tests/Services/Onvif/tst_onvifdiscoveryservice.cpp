#include <QNetworkDatagram>
#include <QTest>
#include <QUdpSocket>

#include "AwaitAnswer.h"
#include "FakeOnvifDevice.h"
#include "Services/Onvif/OnvifDiscoveryService.h"
#include "Services/Onvif/OnvifPTZError.h"
#include "Services/Onvif/OnvifRequests.h"

using Candidate = OnvifDiscoveryService::Candidate;
using ProbeMatch = WsDiscovery::ProbeMatch;
using ScanHit = OnvifSubnetScan::ScanHit;

namespace {

OnvifDiscoveryService::Environment loopbackOnly()
{
    OnvifDiscoveryService::Environment environment;
    environment.interfaces = [] { return QList<OnvifSubnetScan::NetworkInterface>(); };
    environment.probe.destination = QHostAddress(QStringLiteral("127.0.0.1"));
    environment.probe.port = 9; // replaced by tests that answer probes
    return environment;
}

OnvifDiscoveryService::StreamURIResult resolve(OnvifDiscoveryService& service, const QUrl& deviceURL,
    const std::optional<QString>& user = std::nullopt, const std::optional<QString>& password = std::nullopt)
{
    OnvifDiscoveredDevice device;
    device.deviceServiceURL = deviceURL;
    return awaitAnswer<OnvifDiscoveryService::StreamURIResult>([&](QObject* context, auto done) {
        service.resolveStreamURI(device, user, password, context, done);
    }).value_or(OnvifDiscoveryError::transport(QStringLiteral("test timed out")));
}

QStringList split(const QString& joined)
{
    return joined.split(QLatin1Char('|'));
}

QStringList trace(const FakeOnvifDevice& device)
{
    QStringList steps;
    for (const auto& request : device.requests())
        steps.append(QString(request.action).remove(QStringLiteral("http://www.onvif.org/")) + QLatin1Char(' ')
            + QString::fromLatin1(request.path));
    return steps;
}

QString mediaCapabilities(const QUrl& media)
{
    return FakeOnvifDevice::capabilitiesAnswer(media);
}

ProbeMatch probeMatch(const QString& endpoint, const QStringList& xaddrs, const std::optional<QString>& name = {})
{
    return ProbeMatch { endpoint, xaddrs, name };
}

}

class TestOnvifDiscoveryService final : public QObject
{
    Q_OBJECT

private slots:
    void errorTexts();
    void resolveStreamURI_data();
    void resolveStreamURI();
    void resolveWithCredentials();
    void resolveWithWrongCredentials();
    void resolveFromUnreachableDevice();

    void mergeFindings();
    void deviceNaming_data();
    void deviceNaming();
    void compareHosts_data();
    void compareHosts();
    void identityAndEquality();

    void discoverOnLoopback();
    void discoverWithNothingFound();
    void discoverSurvivesAProbeSocketFailure();
};

void TestOnvifDiscoveryService::errorTexts()
{
    QCOMPARE(OnvifDiscoveryError::httpStatus(401).message(), QStringLiteral("HTTP 401 na câmera ONVIF."));
    QCOMPARE(OnvifDiscoveryError::invalidResponse().message(), QStringLiteral("Resposta ONVIF inválida."));
    QCOMPARE(OnvifDiscoveryError::noProfiles().message(), QStringLiteral("Nenhum perfil de mídia encontrado."));
    QCOMPARE(OnvifDiscoveryError::noStreamURI().message(), QStringLiteral("Câmera não retornou URL RTSP."));
    QCOMPARE(OnvifDiscoveryError::socketFailed(QStringLiteral("Falha X")).message(), QStringLiteral("Falha X"));
    QCOMPARE(OnvifPTZError::httpStatus(500).message(), QStringLiteral("HTTP 500 no PTZ ONVIF."));
    QCOMPARE(OnvifPTZError::missingDeviceURL().message(), QStringLiteral("URL ONVIF da câmera não configurada."));
    QCOMPARE(OnvifPTZError::noPTZService().message(), QStringLiteral("Câmera sem serviço PTZ ONVIF."));
    QCOMPARE(OnvifPTZError::noProfile().message(), QStringLiteral("Nenhum perfil PTZ encontrado."));
    QCOMPARE(OnvifPTZError::invalidResponse().message(), QStringLiteral("Resposta PTZ inválida."));
}

// Columns describe what the device answers; {media} in an answer stands for the device's own
// media address. An empty answer text means the device answers that action with a 500 fault.
void TestOnvifDiscoveryService::resolveStreamURI_data()
{
    QTest::addColumn<QString>("capabilities");
    QTest::addColumn<QString>("profiles");
    QTest::addColumn<QString>("ver10");
    QTest::addColumn<QString>("ver20");
    QTest::addColumn<QString>("mediaPath");
    QTest::addColumn<QString>("expected"); // the address, or "error: " and the error text
    QTest::addColumn<QStringList>("steps");

    const QString profiles = FakeOnvifDevice::profilesAnswer({ QStringLiteral("main"), QStringLiteral("sub") });
    const QString capabilities = QStringLiteral("<tds:GetCapabilitiesResponse><tds:Capabilities><tt:Device><tt:XAddr>"
                                                "http://127.0.0.1/onvif/device_service</tt:XAddr></tt:Device>"
                                                "<tt:Media><tt:XAddr>{media}</tt:XAddr></tt:Media></tds:Capabilities>"
                                                "</tds:GetCapabilitiesResponse>");
    const QString uri = FakeOnvifDevice::streamUriAnswer(QStringLiteral("rtsp://cam/Streaming/Channels/101"));
    const QString v10 = QStringLiteral("ver10/media/wsdl/GetStreamUri ");
    const QString v20 = QStringLiteral("ver20/media/wsdl/GetStreamUri ");
    const QString v10Steps = QStringLiteral(
        "ver10/device/wsdl/GetCapabilities /onvif/device_service|ver10/media/wsdl/GetProfiles /onvif/media_service");

    QTest::newRow("ver10") << capabilities << profiles << uri << QString() << QStringLiteral("/onvif/media_service")
                           << QStringLiteral("rtsp://cam/Streaming/Channels/101")
                           << split(v10Steps + QLatin1Char('|') + v10 + QStringLiteral("/onvif/media_service"));
    QTest::newRow("ver10 fault: ver20 on the rewritten address")
        << capabilities << profiles << QString() << uri << QStringLiteral("/onvif/media_service")
        << QStringLiteral("rtsp://cam/Streaming/Channels/101")
        << split(v10Steps + QLatin1Char('|') + v10 + QStringLiteral("/onvif/media_service|") + v20
               + QStringLiteral("/onvif/media2_service"));
    QTest::newRow("ver10 without address, ver20 with tr2:Uri only")
        << capabilities << profiles << FakeOnvifDevice::streamUriAnswer(QString(), QStringLiteral("tt:Other"))
        << FakeOnvifDevice::streamUriAnswer(QStringLiteral("rtsp://cam/1"), QStringLiteral("tr2:Uri"))
        << QStringLiteral("/onvif/media_service") << QStringLiteral("error: Câmera não retornou URL RTSP.")
        << split(v10Steps + QLatin1Char('|') + v10 + QStringLiteral("/onvif/media_service|") + v20
               + QStringLiteral("/onvif/media2_service"));
    QTest::newRow("both fail") << capabilities << profiles << QString() << QString()
                               << QStringLiteral("/onvif/media_service")
                               << QStringLiteral("error: Câmera não retornou URL RTSP.")
                               << split(v10Steps + QLatin1Char('|') + v10 + QStringLiteral("/onvif/media_service|")
                                      + v20 + QStringLiteral("/onvif/media2_service"));
    QTest::newRow("empty ver10 address is an answer")
        << capabilities << profiles << FakeOnvifDevice::streamUriAnswer(QString()) << uri
        << QStringLiteral("/onvif/media_service") << QString()
        << split(v10Steps + QLatin1Char('|') + v10 + QStringLiteral("/onvif/media_service"));
    QTest::newRow("address with credentials comes back without them")
        << capabilities << profiles
        << FakeOnvifDevice::streamUriAnswer(QStringLiteral(" rtsp://admin:secret@cam:554/live?a=1&amp;b=2 "))
        << QString() << QStringLiteral("/onvif/media_service") << QStringLiteral("rtsp://cam:554/live?a=1&amp;b=2")
        << split(v10Steps + QLatin1Char('|') + v10 + QStringLiteral("/onvif/media_service"));
    QTest::newRow("no media address: fallback path")
        << QStringLiteral(
               "<tds:Capabilities><tds:Media><tds:XAddr>http://elsewhere/m</tds:XAddr></tds:Media></tds:Capabilities>")
        << profiles << uri << QString() << QStringLiteral("/onvif/media_service")
        << QStringLiteral("rtsp://cam/Streaming/Channels/101")
        << split(v10Steps + QLatin1Char('|') + v10 + QStringLiteral("/onvif/media_service"));
    QTest::newRow("media at /onvif/media, ver20 at /onvif/media2")
        << capabilities << profiles << QString() << uri << QStringLiteral("/onvif/media")
        << QStringLiteral("rtsp://cam/Streaming/Channels/101")
        << QStringList { QStringLiteral("ver10/device/wsdl/GetCapabilities /onvif/device_service"),
               QStringLiteral("ver10/media/wsdl/GetProfiles /onvif/media"), v10 + QStringLiteral("/onvif/media"),
               v20 + QStringLiteral("/onvif/media2") };
    QTest::newRow("no profiles") << capabilities << QStringLiteral("<trt:GetProfilesResponse/>") << uri << QString()
                                 << QStringLiteral("/onvif/media_service")
                                 << QStringLiteral("error: Nenhum perfil de mídia encontrado.")
                                 << v10Steps.split(QLatin1Char('|'));
    QTest::newRow("capabilities fault") << QString() << profiles << uri << QString()
                                        << QStringLiteral("/onvif/media_service")
                                        << QStringLiteral("error: HTTP 500 na câmera ONVIF.")
                                        << QStringList { QStringLiteral(
                                               "ver10/device/wsdl/GetCapabilities /onvif/device_service") };
}

void TestOnvifDiscoveryService::resolveStreamURI()
{
    QFETCH(QString, capabilities);
    QFETCH(QString, profiles);
    QFETCH(QString, ver10);
    QFETCH(QString, ver20);
    QFETCH(QString, mediaPath);
    QFETCH(QString, expected);
    QFETCH(QStringList, steps);

    FakeOnvifDevice device;
    QVERIFY(device.listen());
    auto answer = [](const QString& content) {
        return content.isEmpty() ? FakeOnvifDevice::fault(500) : FakeOnvifDevice::soap(content);
    };
    capabilities.replace(QStringLiteral("{media}"), device.url(mediaPath).toString());
    device.setAnswer(OnvifRequests::getCapabilitiesAction(), answer(capabilities));
    device.setAnswer(OnvifRequests::getProfilesAction(), answer(profiles));
    device.setAnswer(OnvifRequests::getStreamUriVer10Action(), answer(ver10));
    device.setAnswer(OnvifRequests::getStreamUriVer20Action(), answer(ver20));

    OnvifDiscoveryService service(loopbackOnly());
    const auto result = resolve(service, device.url());
    if (expected.startsWith(QStringLiteral("error: "))) {
        QVERIFY(!result.ok());
        QCOMPARE(result.errorText(), expected.mid(7));
    } else {
        QVERIFY2(result.ok(), qPrintable(result.errorText()));
        QCOMPARE(result.value(), expected);
    }
    QCOMPARE(trace(device), steps);
    // The first profile's token goes into every stream request.
    for (const auto& request : device.requests()) {
        if (request.action == OnvifRequests::getStreamUriVer10Action()
            || request.action == OnvifRequests::getStreamUriVer20Action())
            QVERIFY(request.body.contains("ProfileToken>main</"));
    }
}

void TestOnvifDiscoveryService::resolveWithCredentials()
{
    FakeOnvifDevice device;
    QVERIFY(device.listen());
    device.requireHttpAuth(FakeOnvifDevice::HttpAuth::Digest, QStringLiteral("admin"), QStringLiteral("s3cr&t"));
    device.setWssePassword(QStringLiteral("s3cr&t"));
    device.setAnswer(OnvifRequests::getCapabilitiesAction(),
        FakeOnvifDevice::soap(mediaCapabilities(device.url(QStringLiteral("/onvif/media_service")))));
    // A token with an entity, as devices write it in the attribute.
    device.setAnswer(OnvifRequests::getProfilesAction(),
        FakeOnvifDevice::soap(FakeOnvifDevice::profilesAnswer({ QStringLiteral("P&amp;1") })));
    device.setAnswer(OnvifRequests::getStreamUriVer10Action(),
        FakeOnvifDevice::soap(FakeOnvifDevice::streamUriAnswer(QStringLiteral("rtsp://cam/1"))));

    OnvifDiscoveryService service(loopbackOnly());
    const auto result = resolve(service, device.url(), QStringLiteral("admin"), QStringLiteral("s3cr&t"));
    QVERIFY2(result.ok(), qPrintable(result.errorText()));
    QCOMPARE(result.value(), QStringLiteral("rtsp://cam/1"));

    // Each request: challenged once, then sent again with a valid Digest answer and a valid
    // WS-Security digest.
    const auto requests = device.requests();
    QCOMPARE(requests.size(), 6);
    for (int i = 0; i < requests.size(); i += 2) {
        QVERIFY(!requests[i].httpAuthorized);
        QVERIFY(requests[i + 1].httpAuthorized);
        QCOMPARE(requests[i + 1].wsseValid, std::optional<bool>(true));
        QCOMPARE(requests[i + 1].wsseUsername, QStringLiteral("admin"));
    }
    QVERIFY(requests.last().body.contains("<trt:ProfileToken>P&amp;1</trt:ProfileToken>"));
}

void TestOnvifDiscoveryService::resolveWithWrongCredentials()
{
    FakeOnvifDevice device;
    QVERIFY(device.listen());
    device.requireHttpAuth(FakeOnvifDevice::HttpAuth::Digest, QStringLiteral("admin"), QStringLiteral("secret"));
    OnvifDiscoveryService service(loopbackOnly());
    const auto result = resolve(service, device.url(), QStringLiteral("admin"), QStringLiteral("wrong"));
    QVERIFY(!result.ok());
    QCOMPARE(result.error().kind(), OnvifDiscoveryError::Kind::HttpStatus);
    QCOMPARE(result.errorText(), QStringLiteral("HTTP 401 na câmera ONVIF."));
    QCOMPARE(device.requests().size(), 2);
}

void TestOnvifDiscoveryService::resolveFromUnreachableDevice()
{
    OnvifDiscoveryService service(loopbackOnly());
    // Nothing listens on port 1 of loopback.
    const auto result = resolve(service, QUrl(QStringLiteral("http://127.0.0.1:1/onvif/device_service")));
    QVERIFY(!result.ok());
    QCOMPARE(result.error().kind(), OnvifDiscoveryError::Kind::Transport);
    QVERIFY(!result.errorText().isEmpty());
}

void TestOnvifDiscoveryService::mergeFindings()
{
    const QList<ProbeMatch> probed {
        probeMatch(
            QStringLiteral("urn:a"), { QStringLiteral("http://10.0.0.5/onvif/device_service") }, QStringLiteral("A")),
        // same host, other addresses: dropped
        probeMatch(QStringLiteral("urn:a2"), { QStringLiteral("http://10.0.0.5:8080/onvif/device_service") }),
        // first address unusable, later one fine: dropped
        probeMatch(QStringLiteral("urn:b"),
            { QStringLiteral("not a url"), QStringLiteral("http://10.0.0.6/onvif/device_service") }),
        probeMatch(QStringLiteral("urn:c"), { QStringLiteral("http://10.0.0.7/onvif/device_service") }),
    };
    const QList<ScanHit> scanned {
        { QStringLiteral("10.0.0.5"), QUrl(QStringLiteral("http://10.0.0.5/onvif/device_service")) },
        { QStringLiteral("10.0.0.9"), QUrl(QStringLiteral("http://10.0.0.9:8000/onvif/services")) },
    };
    const QList<Candidate> candidates = OnvifDiscoveryService::mergeFindings(probed, scanned);
    QCOMPARE(candidates.size(), 3);
    QCOMPARE(candidates[0].match.endpointReference, QStringLiteral("urn:a"));
    QCOMPARE(candidates[1].host, QStringLiteral("10.0.0.7"));
    QCOMPARE(candidates[2].host, QStringLiteral("10.0.0.9"));
    QCOMPARE(candidates[2].match.endpointReference, QStringLiteral("http://10.0.0.9:8000/onvif/services"));
    QCOMPARE(candidates[2].match.xaddrs, QStringList { QStringLiteral("http://10.0.0.9:8000/onvif/services") });

    const OnvifDiscoveredDevice scannedOnly = OnvifDiscoveryService::deviceFor(candidates[2]);
    QCOMPARE(scannedOnly.name, QStringLiteral("10.0.0.9"));
    QCOMPARE(scannedOnly.deviceServiceURL, QUrl(QStringLiteral("http://10.0.0.9:8000/onvif/services")));
    QCOMPARE(scannedOnly.rtspURL, std::optional<QString>());
    QVERIFY(!scannedOnly.requiresAuth);
    QCOMPARE(OnvifDiscoveryService::deviceFor(candidates[1]).name, QStringLiteral("10.0.0.7"));
    QCOMPARE(OnvifDiscoveryService::deviceFor(candidates[0]).name, QStringLiteral("A"));
}

void TestOnvifDiscoveryService::deviceNaming_data()
{
    QTest::addColumn<QString>("manufacturer");
    QTest::addColumn<QString>("model");
    QTest::addColumn<QString>("name");
    QTest::newRow("both") << QStringLiteral("Acme") << QStringLiteral("X1") << QStringLiteral("Acme X1");
    QTest::newRow("model only") << QString() << QStringLiteral("X1") << QStringLiteral("X1");
    QTest::newRow("no model keeps the name") << QStringLiteral("Acme") << QString() << QStringLiteral("Sala");
}

void TestOnvifDiscoveryService::deviceNaming()
{
    QFETCH(QString, manufacturer);
    QFETCH(QString, model);
    QFETCH(QString, name);
    OnvifDiscoveredDevice device;
    device.name = QStringLiteral("Sala");
    OnvifDiscoveryService::applyDeviceInformation(device, manufacturer, model);
    QCOMPARE(device.name, name);
    QCOMPARE(device.manufacturer, std::optional<QString>(manufacturer));
    QCOMPARE(device.model, std::optional<QString>(model));
}

void TestOnvifDiscoveryService::compareHosts_data()
{
    QTest::addColumn<QString>("a");
    QTest::addColumn<QString>("b");
    QTest::addColumn<int>("order");
    QTest::newRow(".2 before .10") << QStringLiteral("10.0.0.2") << QStringLiteral("10.0.0.10") << -1;
    QTest::newRow(".9 before .10") << QStringLiteral("192.168.1.9") << QStringLiteral("192.168.1.10") << -1;
    QTest::newRow("third number first") << QStringLiteral("192.168.2.1") << QStringLiteral("192.168.10.1") << -1;
    QTest::newRow("equal") << QStringLiteral("10.0.0.1") << QStringLiteral("10.0.0.1") << 0;
    QTest::newRow("case ignored") << QStringLiteral("cam-b.local") << QStringLiteral("CAM-C.local") << -1;
    QTest::newRow("prefix first") << QStringLiteral("cam") << QStringLiteral("cam2") << -1;
    QTest::newRow("leading zeros") << QStringLiteral("cam007") << QStringLiteral("cam8") << -1;
}

void TestOnvifDiscoveryService::compareHosts()
{
    QFETCH(QString, a);
    QFETCH(QString, b);
    QFETCH(int, order);
    QCOMPARE(OnvifDiscoveryService::compareHosts(a, b), order);
    QCOMPARE(OnvifDiscoveryService::compareHosts(b, a), -order);
}

void TestOnvifDiscoveryService::identityAndEquality()
{
    OnvifDiscoveredDevice a;
    a.endpointReference = QStringLiteral("urn:x");
    a.host = QStringLiteral("10.0.0.2");
    OnvifDiscoveredDevice b = a;
    QCOMPARE(a, b);
    b.rtspURL = QStringLiteral("rtsp://10.0.0.2/1");
    QVERIFY(!(a == b));
    QCOMPARE(a.id(), b.id());
}

void TestOnvifDiscoveryService::discoverOnLoopback()
{
    // Three cameras on three loopback addresses, each with its own WS-Discovery answer sent from
    // its own address to whoever probes 127.0.0.1.
    struct Camera
    {
        int n;
        FakeOnvifDevice* device;
        QUdpSocket* socket;
    };
    QObject owner;
    QList<Camera> cameras;
    for (int n : { 3, 2, 10 }) {
        auto* device = new FakeOnvifDevice(&owner);
        QVERIFY(device->listen(QHostAddress(QStringLiteral("127.0.0.") + QString::number(n))));
        auto* socket = new QUdpSocket(&owner);
        QVERIFY(socket->bind(device->address(), 0));
        cameras.append({ n, device, socket });
    }
    cameras[0].device->setAnswer(OnvifRequests::getDeviceInformationAction(),
        FakeOnvifDevice::soap(
            FakeOnvifDevice::deviceInformationAnswer(QStringLiteral(" Acme "), QStringLiteral("X1"))));
    cameras[1].device->requireHttpAuth(
        FakeOnvifDevice::HttpAuth::Digest, QStringLiteral("admin"), QStringLiteral("pw"));
    // Prefixed elements are not read: manufacturer and model come back empty.
    cameras[2].device->setAnswer(OnvifRequests::getDeviceInformationAction(),
        FakeOnvifDevice::soap(FakeOnvifDevice::deviceInformationAnswer(
            QStringLiteral("M"), QStringLiteral("Y"), QStringLiteral("tds:"))));

    QUdpSocket responder;
    QVERIFY(responder.bind(QHostAddress(QStringLiteral("127.0.0.1")), 0));
    int probes = 0;
    connect(&responder, &QUdpSocket::readyRead, &owner, [&] {
        while (responder.hasPendingDatagrams()) {
            const QNetworkDatagram probe = responder.receiveDatagram();
            ++probes;
            for (const Camera& camera : cameras) {
                const QString scopes = camera.n == 2 ? QStringLiteral("onvif://www.onvif.org/name/Sala") : QString();
                const QString answer
                    = QStringLiteral("<d:ProbeMatches><d:ProbeMatch><wsa:EndpointReference><wsa:Address>urn:cam-")
                    + QString::number(camera.n) + QStringLiteral("</wsa:Address></wsa:EndpointReference><d:Scopes>")
                    + scopes + QStringLiteral("</d:Scopes><d:XAddrs>") + camera.device->url().toString()
                    + QStringLiteral("</d:XAddrs></d:ProbeMatch></d:ProbeMatches>");
                camera.socket->writeDatagram(answer.toUtf8(), probe.senderAddress(), probe.senderPort());
            }
        }
    });

    OnvifDiscoveryService::Environment environment = loopbackOnly();
    environment.probe.port = responder.localPort();
    OnvifDiscoveryService service(environment);
    const auto devices = awaitAnswer<QList<OnvifDiscoveredDevice>>(
        [&](QObject* context, auto done) { service.discover(0.5, context, done); });
    QVERIFY(devices.has_value());
    QCOMPARE(probes, 3);

    QCOMPARE(devices->size(), 3);
    const OnvifDiscoveredDevice& sala = devices->at(0);
    QCOMPARE(sala.host, QStringLiteral("127.0.0.2"));
    QCOMPARE(sala.endpointReference, QStringLiteral("urn:cam-2"));
    QCOMPARE(sala.name, QStringLiteral("Sala"));
    QVERIFY(sala.requiresAuth);
    QCOMPARE(sala.manufacturer, std::optional<QString>());
    QCOMPARE(sala.model, std::optional<QString>());

    const OnvifDiscoveredDevice& acme = devices->at(1);
    QCOMPARE(acme.host, QStringLiteral("127.0.0.3"));
    QCOMPARE(acme.deviceServiceURL, cameras[0].device->url());
    QCOMPARE(acme.name, QStringLiteral("Acme X1"));
    QCOMPARE(acme.manufacturer, std::optional<QString>(QStringLiteral("Acme")));
    QVERIFY(!acme.requiresAuth);

    const OnvifDiscoveredDevice& prefixed = devices->at(2);
    QCOMPARE(prefixed.host, QStringLiteral("127.0.0.10"));
    QCOMPARE(prefixed.name, QStringLiteral("127.0.0.10"));
    QCOMPARE(prefixed.manufacturer, std::optional<QString>(QString()));
    QCOMPARE(prefixed.model, std::optional<QString>(QString()));

    // Enrichment is anonymous: no security header, no answer to the challenge.
    for (const Camera& camera : cameras) {
        QCOMPARE(camera.device->requests().size(), 1);
        QCOMPARE(camera.device->requests().first().action, OnvifRequests::getDeviceInformationAction());
        QCOMPARE(camera.device->requests().first().wsseValid, std::optional<bool>());
        QVERIFY(camera.device->requests().first().authorization.isEmpty());
    }
}

void TestOnvifDiscoveryService::discoverWithNothingFound()
{
    QUdpSocket silent;
    QVERIFY(silent.bind(QHostAddress(QStringLiteral("127.0.0.1")), 0));
    OnvifDiscoveryService::Environment environment = loopbackOnly();
    environment.probe.port = silent.localPort();
    OnvifDiscoveryService service(environment);
    const auto devices = awaitAnswer<QList<OnvifDiscoveredDevice>>(
        [&](QObject* context, auto done) { service.discover(0.2, context, done); });
    QVERIFY(devices.has_value());
    QVERIFY(devices->isEmpty());
}

void TestOnvifDiscoveryService::discoverSurvivesAProbeSocketFailure()
{
    OnvifDiscoveryService::Environment environment = loopbackOnly();
    environment.probe.bindAddress = QHostAddress(QStringLiteral("192.0.2.1")); // not ours: bind fails
    OnvifDiscoveryService service(environment);
    const auto devices = awaitAnswer<QList<OnvifDiscoveredDevice>>(
        [&](QObject* context, auto done) { service.discover(0.2, context, done); });
    QVERIFY(devices.has_value());
    QVERIFY(devices->isEmpty());
}

QTEST_GUILESS_MAIN(TestOnvifDiscoveryService)
#include "tst_onvifdiscoveryservice.moc"
