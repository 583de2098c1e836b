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

using Dialect = FakeOnvifDevice::Dialect;

// A ProbeMatches datagram as a maker writes it: `wsa` and `wsd` are its addressing and discovery
// prefixes (empty: none), `upper` its names in capitals. Every one carries a ReplyTo header,
// whose Address is the same for all devices. An empty `endpoint` leaves EndpointReference out.
QString probeMatchText(const QString& wsa, const QString& wsd, bool upper, const QString& endpoint,
    const QString& xaddr, const QString& scopeList = QString())
{
    auto q = [upper](const QString& prefix, const QString& name) -> QString {
        const QString qualified = prefix.isEmpty() ? name : prefix + QLatin1Char(':') + name;
        return upper ? qualified.toUpper() : qualified;
    };
    auto el = [](const QString& qualified, const QString& text) -> QString {
        return QLatin1Char('<') + qualified + QLatin1Char('>') + text + QStringLiteral("</") + qualified
            + QLatin1Char('>');
    };
    const QString anonymous = QStringLiteral("http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous");
    QString match = endpoint.isEmpty()
        ? QString()
        : el(q(wsa, QStringLiteral("EndpointReference")), el(q(wsa, QStringLiteral("Address")), endpoint));
    match += el(q(wsd, QStringLiteral("Types")), QStringLiteral("dn:NetworkVideoTransmitter"))
        + el(q(wsd, QStringLiteral("Scopes")), scopeList) + el(q(wsd, QStringLiteral("XAddrs")), xaddr)
        + el(q(wsd, QStringLiteral("MetadataVersion")), QStringLiteral("1"));
    const QString header
        = el(q(wsa, QStringLiteral("MessageID")), QStringLiteral("uuid:00000000-0000-0000-0000-0000000000aa"))
        + el(q(wsa, QStringLiteral("ReplyTo")), el(q(wsa, QStringLiteral("Address")), anonymous))
        + el(q(wsa, QStringLiteral("To")), anonymous);
    return QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>")
        + el(q(QStringLiteral("SOAP-ENV"), QStringLiteral("Envelope")),
            el(q(QStringLiteral("SOAP-ENV"), QStringLiteral("Header")), header)
                + el(q(QStringLiteral("SOAP-ENV"), QStringLiteral("Body")),
                    el(q(wsd, QStringLiteral("ProbeMatches")), el(q(wsd, QStringLiteral("ProbeMatch")), match))));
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
    void resolveStreamURIFromMakers_data();
    void resolveStreamURIFromMakers();
    void resolveOnACameraWithASkewedClock_data();
    void resolveOnACameraWithASkewedClock();
    void resolveWithCredentials();
    void resolveWithWrongCredentials();
    void resolveFromUnreachableDevice();

    void mergeFindings();
    void clonedEndpointReferencesGetTheirOwnIdentity();
    void deviceNaming_data();
    void deviceNaming();
    void compareHosts_data();
    void compareHosts();
    void identityAndEquality();

    void discoverOnLoopback();
    void discoverCamerasOfDifferentMakers();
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
    // The network layer's text follows words of ours.
    QCOMPARE(OnvifDiscoveryError::transport(QStringLiteral("Connection refused")).message(),
        QStringLiteral("A câmera ONVIF não respondeu: Connection refused"));
    QCOMPARE(OnvifPTZError::transport(QStringLiteral("Connection refused")).message(),
        QStringLiteral("A câmera não respondeu ao comando PTZ: Connection refused"));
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
    QTest::newRow("ver10 without address, ver20 with tr2:Uri")
        << capabilities << profiles << FakeOnvifDevice::streamUriAnswer(QString(), QStringLiteral("tt:Other"))
        << FakeOnvifDevice::streamUriAnswer(QStringLiteral("rtsp://cam/1"), QStringLiteral("tr2:Uri"))
        << QStringLiteral("/onvif/media_service") << QStringLiteral("rtsp://cam/1")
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
        << QString() << QStringLiteral("/onvif/media_service") << QStringLiteral("rtsp://cam:554/live?a=1&b=2")
        << split(v10Steps + QLatin1Char('|') + v10 + QStringLiteral("/onvif/media_service"));
    QTest::newRow("no media address: fallback path")
        << QStringLiteral("<tds:Capabilities xmlns:trt=\"http://www.onvif.org/ver10/media/wsdl\"><tt:Device><tt:XAddr>"
                          "http://elsewhere/onvif/device_service</tt:XAddr></tt:Device></tds:Capabilities>")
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

// Cameras as their makers write them: every dialect, the media service under the paths makers
// use, media ver10 answered or refused. The camera serves media ver20 only at its own path
// (anything else is a 404), and writes the address with "&amp;" as XML wants it.
void TestOnvifDiscoveryService::resolveStreamURIFromMakers_data()
{
    QTest::addColumn<Dialect>("dialect");
    QTest::addColumn<QString>("mediaPath");
    QTest::addColumn<QString>("media2Path");
    QTest::addColumn<QString>("ver10"); // "answer", or "fault" and the status it comes with
    QTest::addColumn<QString>("written");
    QTest::addColumn<QString>("expected");

    const QString tunnel = QStringLiteral("rtsp://cam/rtsp_tunnel?p=0&amp;line=1&amp;inst=1");
    const QString tunnelDecoded = QStringLiteral("rtsp://cam/rtsp_tunnel?p=0&line=1&inst=1");
    const QString channel
        = QStringLiteral("rtsp://cam:554/Streaming/Channels/101?transportmode=unicast&amp;profile=P_1");
    const QString channelDecoded
        = QStringLiteral("rtsp://cam:554/Streaming/Channels/101?transportmode=unicast&profile=P_1");
    for (const Dialect& dialect : FakeOnvifDevice::dialects()) {
        QTest::addRow("%s: ver10 at /onvif/Media", qPrintable(dialect.name))
            << dialect << QStringLiteral("/onvif/Media") << QString() << QStringLiteral("answer") << tunnel
            << tunnelDecoded;
        QTest::addRow("%s: ver10 refused (500), ver20 at /onvif/Media2_Service", qPrintable(dialect.name))
            << dialect << QStringLiteral("/onvif/Media_Service") << QStringLiteral("/onvif/Media2_Service")
            << QStringLiteral("fault 500") << channel << channelDecoded;
    }
    const Dialect prefixed = FakeOnvifDevice::dialect(QStringLiteral("prefixed"));
    QTest::newRow("ver10 refused (400), ver20 at /onvif/media2")
        << prefixed << QStringLiteral("/onvif/media") << QStringLiteral("/onvif/media2") << QStringLiteral("fault 400")
        << tunnel << tunnelDecoded;
    QTest::newRow("ver10 Fault under 200, ver20 at /onvif/media2_service")
        << FakeOnvifDevice::dialect(QStringLiteral("other prefixes")) << QStringLiteral("/onvif/media_service")
        << QStringLiteral("/onvif/media2_service") << QStringLiteral("fault 200") << channel << channelDecoded;
    QTest::newRow("decoded once only") << prefixed << QStringLiteral("/onvif/media_service") << QString()
                                       << QStringLiteral("answer") << QStringLiteral("rtsp://cam/a?x=1&amp;amp;y=2")
                                       << QStringLiteral("rtsp://cam/a?x=1&amp;y=2");
}

void TestOnvifDiscoveryService::resolveStreamURIFromMakers()
{
    QFETCH(Dialect, dialect);
    QFETCH(QString, mediaPath);
    QFETCH(QString, media2Path);
    QFETCH(QString, ver10);
    QFETCH(QString, written);
    QFETCH(QString, expected);

    FakeOnvifDevice device;
    QVERIFY(device.listen());
    device.setHandler([&](const FakeOnvifDevice::Request& request) -> std::optional<FakeOnvifDevice::Response> {
        const QString path = QString::fromLatin1(request.path);
        if (request.action == OnvifRequests::getCapabilitiesAction() && path == QStringLiteral("/onvif/device_service"))
            return FakeOnvifDevice::soap(
                dialect, FakeOnvifDevice::capabilitiesAnswer(dialect, device.url(), device.url(mediaPath)));
        if (request.action == OnvifRequests::getProfilesAction() && path == mediaPath)
            return FakeOnvifDevice::soap(
                dialect, FakeOnvifDevice::profilesAnswer(dialect, { QStringLiteral("P_1"), QStringLiteral("P_2") }));
        if (request.action == OnvifRequests::getStreamUriVer10Action() && path == mediaPath) {
            if (ver10 == QStringLiteral("answer"))
                return FakeOnvifDevice::soap(dialect, FakeOnvifDevice::streamUriAnswer(dialect, written, false));
            return FakeOnvifDevice::fault(ver10.section(QLatin1Char(' '), 1).toInt());
        }
        if (request.action == OnvifRequests::getStreamUriVer20Action() && path == media2Path)
            return FakeOnvifDevice::soap(dialect, FakeOnvifDevice::streamUriAnswer(dialect, written, true));
        FakeOnvifDevice::Response notFound;
        notFound.status = 404;
        return notFound;
    });

    OnvifDiscoveryService service(loopbackOnly());
    const auto result = resolve(service, device.url());
    QVERIFY2(result.ok(), qPrintable(result.errorText() + QLatin1Char(' ') + trace(device).join(QLatin1Char('|'))));
    QCOMPARE(result.value(), expected);

    QStringList steps { QStringLiteral("ver10/device/wsdl/GetCapabilities /onvif/device_service"),
        QStringLiteral("ver10/media/wsdl/GetProfiles ") + mediaPath,
        QStringLiteral("ver10/media/wsdl/GetStreamUri ") + mediaPath };
    if (!media2Path.isEmpty())
        steps.append(QStringLiteral("ver20/media/wsdl/GetStreamUri ") + media2Path);
    QCOMPARE(trace(device), steps);
    QVERIFY(device.requests().last().body.contains("ProfileToken>P_1</"));
}

// A camera whose clock is an hour off refuses the first signed request; asked for its time, it
// then accepts every request of the resolution.
void TestOnvifDiscoveryService::resolveOnACameraWithASkewedClock_data()
{
    QTest::addColumn<int>("clockOffset");
    QTest::newRow("an hour ahead") << 3600;
    QTest::newRow("an hour behind") << -3600;
}

void TestOnvifDiscoveryService::resolveOnACameraWithASkewedClock()
{
    QFETCH(int, clockOffset);
    FakeOnvifDevice device;
    QVERIFY(device.listen());
    device.setWssePassword(QStringLiteral("secret"));
    device.setClockOffset(clockOffset);
    device.requireWsse(
        FakeOnvifDevice::fault(400, QStringLiteral("ter:NotAuthorized"), QStringLiteral("Not Authorized")));
    device.setAnswer(OnvifRequests::getCapabilitiesAction(),
        FakeOnvifDevice::soap(mediaCapabilities(device.url(QStringLiteral("/onvif/media_service")))));
    device.setAnswer(OnvifRequests::getProfilesAction(),
        FakeOnvifDevice::soap(FakeOnvifDevice::profilesAnswer({ QStringLiteral("main") })));
    device.setAnswer(OnvifRequests::getStreamUriVer10Action(),
        FakeOnvifDevice::soap(FakeOnvifDevice::streamUriAnswer(QStringLiteral("rtsp://cam/1"))));

    OnvifDiscoveryService service(loopbackOnly());
    const auto result = resolve(service, device.url(), QStringLiteral("admin"), QStringLiteral("secret"));
    QVERIFY2(result.ok(), qPrintable(result.errorText()));
    QCOMPARE(result.value(), QStringLiteral("rtsp://cam/1"));
    QCOMPARE(device.actions(),
        QStringList({ OnvifRequests::getCapabilitiesAction(), OnvifRequests::getSystemDateAndTimeAction(),
            OnvifRequests::getCapabilitiesAction(), OnvifRequests::getProfilesAction(),
            OnvifRequests::getStreamUriVer10Action() }));
    // The clock is asked anonymously; everything after it is signed on the camera's time.
    QCOMPARE(device.requests().at(1).wsseValid, std::optional<bool>());
    for (int i = 2; i < device.requests().size(); ++i)
        QVERIFY(qAbs(*device.requests().at(i).wsseSkewSeconds) <= 1);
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
    // The request, its answer to the challenge, and the anonymous question for the device's
    // clock that a refused UsernameToken leads to (refused too by this device).
    QCOMPARE(device.actions(),
        QStringList({ OnvifRequests::getCapabilitiesAction(), OnvifRequests::getCapabilitiesAction(),
            OnvifRequests::getSystemDateAndTimeAction() }));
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

void TestOnvifDiscoveryService::clonedEndpointReferencesGetTheirOwnIdentity()
{
    // Cameras of one batch can share a firmware image, endpoint reference included.
    const QList<ProbeMatch> probed {
        probeMatch(QStringLiteral("urn:uuid:same"), { QStringLiteral("http://10.0.0.5/onvif/device_service") }),
        probeMatch(QStringLiteral("urn:uuid:same"), { QStringLiteral("http://10.0.0.6:8080/onvif/device_service") }),
        probeMatch(QStringLiteral("http://10.0.0.9/onvif/device_service"),
            { QStringLiteral("http://10.0.0.7/onvif/device_service") }),
    };
    const QList<ScanHit> scanned {
        { QStringLiteral("10.0.0.9"), QUrl(QStringLiteral("http://10.0.0.9/onvif/device_service")) },
    };
    const QList<Candidate> candidates = OnvifDiscoveryService::mergeFindings(probed, scanned);
    QStringList identities;
    for (const Candidate& candidate : candidates)
        identities.append(OnvifDiscoveryService::deviceFor(candidate).id());
    QCOMPARE(identities,
        QStringList({ QStringLiteral("urn:uuid:same"), QStringLiteral("http://10.0.0.6:8080/onvif/device_service"),
            QStringLiteral("http://10.0.0.9/onvif/device_service"),
            QStringLiteral("http://10.0.0.9/onvif/device_service#2") }));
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
    // Prefixed elements are read as well.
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
    QCOMPARE(prefixed.name, QStringLiteral("M Y"));
    QCOMPARE(prefixed.manufacturer, std::optional<QString>(QStringLiteral("M")));
    QCOMPARE(prefixed.model, std::optional<QString>(QStringLiteral("Y")));

    // Enrichment is anonymous: no security header, no answer to the challenge.
    for (const Camera& camera : cameras) {
        QCOMPARE(camera.device->requests().size(), 1);
        QCOMPARE(camera.device->requests().first().action, OnvifRequests::getDeviceInformationAction());
        QCOMPARE(camera.device->requests().first().wsseValid, std::optional<bool>());
        QVERIFY(camera.device->requests().first().authorization.isEmpty());
    }
}

// Five cameras of different makers on five loopback addresses. Each answers the probe the way
// its maker does (all with a ReplyTo header) and GetDeviceInformation in its maker's dialect.
void TestOnvifDiscoveryService::discoverCamerasOfDifferentMakers()
{
    struct Camera
    {
        int n;
        QString wsa;
        QString wsd;
        bool upper;
        QString endpoint; // empty: the answer has no EndpointReference
        QString dialect;
        QString manufacturer; // as written
        QString model;
        FakeOnvifDevice* device = nullptr;
        QUdpSocket* socket = nullptr;
    };
    QList<Camera> cameras {
        { 2, QStringLiteral("wsa"), QStringLiteral("d"), false, QStringLiteral("urn:uuid:cam-2"),
            QStringLiteral("prefixed"), QStringLiteral("Acme &amp; Filhos"), QStringLiteral("X1") },
        { 3, QString(), QString(), false, QStringLiteral("urn:uuid:cam-3"), QStringLiteral("no prefixes"),
            QStringLiteral("Bosque"), QStringLiteral("B2") },
        { 4, QStringLiteral("wsadis"), QStringLiteral("wsdd"), false, QStringLiteral("urn:uuid:cam-4"),
            QStringLiteral("other prefixes"), QStringLiteral("Cerro"), QStringLiteral("C3") },
        { 5, QStringLiteral("wsa"), QStringLiteral("d"), true, QString(), QStringLiteral("upper case"),
            QStringLiteral("Delta"), QStringLiteral("D4") },
        // Same firmware image as the first camera, endpoint reference included.
        { 6, QStringLiteral("wsa"), QStringLiteral("d"), false, QStringLiteral("urn:uuid:cam-2"),
            QStringLiteral("prefixed"), QStringLiteral("Acme"), QStringLiteral("X1") },
    };
    QObject owner;
    for (Camera& camera : cameras) {
        camera.device = new FakeOnvifDevice(&owner);
        QVERIFY(camera.device->listen(QHostAddress(QStringLiteral("127.0.0.") + QString::number(camera.n))));
        camera.socket = new QUdpSocket(&owner);
        QVERIFY(camera.socket->bind(camera.device->address(), 0));
        const Dialect dialect = FakeOnvifDevice::dialect(camera.dialect);
        camera.device->setAnswer(OnvifRequests::getDeviceInformationAction(),
            FakeOnvifDevice::soap(
                dialect, FakeOnvifDevice::deviceInformationAnswer(dialect, camera.manufacturer, camera.model)));
    }

    QUdpSocket responder;
    QVERIFY(responder.bind(QHostAddress(QStringLiteral("127.0.0.1")), 0));
    connect(&responder, &QUdpSocket::readyRead, &owner, [&] {
        while (responder.hasPendingDatagrams()) {
            const QNetworkDatagram probe = responder.receiveDatagram();
            for (const Camera& camera : cameras) {
                const QString answer = probeMatchText(camera.wsa, camera.wsd, camera.upper, camera.endpoint,
                    camera.device->url().toString(),
                    QStringLiteral("onvif://www.onvif.org/type/video_encoder\n\tonvif://www.onvif.org/name/Cam")
                        + QString::number(camera.n));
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
    QCOMPARE(devices->size(), cameras.size());

    QStringList names;
    QStringList identities;
    for (const OnvifDiscoveredDevice& device : *devices) {
        names.append(device.name);
        identities.append(device.id());
        QVERIFY(!device.requiresAuth);
    }
    QCOMPARE(names,
        QStringList({ QStringLiteral("Acme & Filhos X1"), QStringLiteral("Bosque B2"), QStringLiteral("Cerro C3"),
            QStringLiteral("Delta D4"), QStringLiteral("Acme X1") }));
    QCOMPARE(devices->at(0).manufacturer, std::optional<QString>(QStringLiteral("Acme & Filhos")));
    QCOMPARE(devices->at(3).model, std::optional<QString>(QStringLiteral("D4")));
    // The endpoint reference, never the ReplyTo address; without one, and for the clone, the
    // device-service address.
    QCOMPARE(identities,
        QStringList(
            { QStringLiteral("urn:uuid:cam-2"), QStringLiteral("urn:uuid:cam-3"), QStringLiteral("urn:uuid:cam-4"),
                cameras[3].device->url().toString(), cameras[4].device->url().toString() }));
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
