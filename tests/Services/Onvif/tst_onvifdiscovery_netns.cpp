#include <QNetworkDatagram>
#include <QNetworkInterface>
#include <QProcess>
#include <QTest>
#include <QUdpSocket>

#include "AwaitAnswer.h"
#include "FakeOnvifDevice.h"
#include "NetnsGuard.h"
#include "Services/Onvif/OnvifDiscoveryService.h"
#include "Services/Onvif/OnvifRequests.h"

// The whole discovery as the settings sheet runs it: the Probe goes to the real WS-Discovery
// group and port, and the scan walks a whole /24. Both happen only inside this test's own
// network namespace, where "lo" carries the multicast group and the 10.77.0.0/24 network.
namespace {

bool ip(const QStringList& arguments)
{
    QProcess process;
    process.start(QStringLiteral("ip"), arguments);
    return process.waitForFinished(30000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

QHostAddress net(int n)
{
    return QHostAddress(QStringLiteral("10.77.0.") + QString::number(n));
}

FakeOnvifDevice::Response dateTime()
{
    return FakeOnvifDevice::soap(
        QStringLiteral("<tds:GetSystemDateAndTimeResponse><tt:UTCDateTime/></tds:GetSystemDateAndTimeResponse>"));
}

}

class TestOnvifDiscoveryNetns final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void discoverFindsCamerasBothWays();
};

void TestOnvifDiscoveryNetns::initTestCase()
{
    if (!inPrivateNetworkNamespace())
        QSKIP("sends multicast and scans a /24: runs only in a network namespace of its own");
    QVERIFY(ip({ QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("lo"), QStringLiteral("multicast"),
        QStringLiteral("on") }));
    QVERIFY(ip({ QStringLiteral("route"), QStringLiteral("add"), QStringLiteral("224.0.0.0/4"), QStringLiteral("dev"),
        QStringLiteral("lo") }));
    // Every address of 10.77.0.0/24 is local: fake devices bind to any of them.
    QVERIFY(ip({ QStringLiteral("route"), QStringLiteral("add"), QStringLiteral("local"),
        QStringLiteral("10.77.0.0/24"), QStringLiteral("dev"), QStringLiteral("lo") }));
}

void TestOnvifDiscoveryNetns::discoverFindsCamerasBothWays()
{
    // .50 answers the multicast probe and the scan; .60 (port 8000, Digest) and .9 only the scan.
    FakeOnvifDevice both;
    QVERIFY(both.listen(net(50), 80));
    FakeOnvifDevice locked;
    QVERIFY(locked.listen(net(60), 8000));
    locked.requireHttpAuth(FakeOnvifDevice::HttpAuth::Digest, QStringLiteral("admin"), QStringLiteral("pw"));
    FakeOnvifDevice plain;
    QVERIFY(plain.listen(net(9), 80));
    auto scanCheck = [](const FakeOnvifDevice::Request& request) -> std::optional<FakeOnvifDevice::Response> {
        if (request.action.isEmpty() && request.body.contains("GetSystemDateAndTime"))
            return dateTime();
        return std::nullopt;
    };
    both.setHandler(scanCheck);
    plain.setHandler(scanCheck);
    both.setAnswer(OnvifRequests::getDeviceInformationAction(),
        FakeOnvifDevice::soap(FakeOnvifDevice::deviceInformationAnswer(QStringLiteral("Acme"), QStringLiteral("X1"))));
    plain.setAnswer(OnvifRequests::getDeviceInformationAction(),
        FakeOnvifDevice::soap(FakeOnvifDevice::deviceInformationAnswer(QString(), QStringLiteral("Z"))));

    // The multicast side: a listener in the group, answering by unicast from .50, plus a second
    // answer from .70 that claims .71's address and must be ignored.
    QUdpSocket group;
    QVERIFY(group.bind(QHostAddress::AnyIPv4, 3702, QUdpSocket::ShareAddress | QUdpSocket::ReuseAddressHint));
    QVERIFY(group.joinMulticastGroup(
        QHostAddress(QStringLiteral("239.255.255.250")), QNetworkInterface::interfaceFromName(QStringLiteral("lo"))));
    QUdpSocket from50;
    QVERIFY(from50.bind(net(50), 0));
    QUdpSocket from70;
    QVERIFY(from70.bind(net(70), 0));
    QList<QByteArray> probes;
    connect(&group, &QUdpSocket::readyRead, this, [&] {
        while (group.hasPendingDatagrams()) {
            const QNetworkDatagram probe = group.receiveDatagram();
            probes.append(probe.data());
            const QByteArray answer
                = "<d:ProbeMatches><d:ProbeMatch><wsa:EndpointReference><wsa:Address>urn:uuid:cam-50</wsa:Address>"
                  "</wsa:EndpointReference><d:Scopes>onvif://www.onvif.org/name/Entrada</d:Scopes>"
                  "<d:XAddrs>http://10.77.0.50/onvif/device_service</d:XAddrs></d:ProbeMatch></d:ProbeMatches>";
            from50.writeDatagram(answer, probe.senderAddress(), probe.senderPort());
            from70.writeDatagram(QByteArray(answer).replace("10.77.0.50", "10.77.0.71").replace("cam-50", "cam-71"),
                probe.senderAddress(), probe.senderPort());
        }
    });

    OnvifDiscoveryService::Environment environment;
    environment.interfaces = [] {
        OnvifSubnetScan::NetworkInterface ethernet;
        ethernet.name = QStringLiteral("eth-test");
        ethernet.up = true;
        ethernet.addresses = { { net(1), 24 } };
        return QList<OnvifSubnetScan::NetworkInterface> { ethernet };
    };
    OnvifDiscoveryService service(environment);
    const auto devices = awaitAnswer<QList<OnvifDiscoveredDevice>>(
        [&](QObject* context, auto done) { service.discover(1.0, context, done); }, 30000);
    QVERIFY(devices.has_value());

    QCOMPARE(probes.size(), 3);
    QVERIFY(probes[0].contains("<d:Types>dn:NetworkVideoTransmitter</d:Types>"));
    QVERIFY(probes[1].contains("<d:Types>tds:Device</d:Types>"));
    QVERIFY(!probes[2].contains("<d:Types>"));

    QCOMPARE(devices->size(), 3);
    const OnvifDiscoveredDevice& z = devices->at(0);
    QCOMPARE(z.host, QStringLiteral("10.77.0.9"));
    QCOMPARE(z.endpointReference, QStringLiteral("http://10.77.0.9/onvif/device_service"));
    QCOMPARE(z.name, QStringLiteral("Z"));

    const OnvifDiscoveredDevice& entrada = devices->at(1);
    QCOMPARE(entrada.host, QStringLiteral("10.77.0.50"));
    QCOMPARE(entrada.endpointReference, QStringLiteral("urn:uuid:cam-50"));
    QCOMPARE(entrada.deviceServiceURL, QUrl(QStringLiteral("http://10.77.0.50/onvif/device_service")));
    QCOMPARE(entrada.name, QStringLiteral("Acme X1"));
    QCOMPARE(both.actions().count(OnvifRequests::getDeviceInformationAction()), 1);

    const OnvifDiscoveredDevice& lockedDevice = devices->at(2);
    QCOMPARE(lockedDevice.host, QStringLiteral("10.77.0.60"));
    QCOMPARE(lockedDevice.deviceServiceURL, QUrl(QStringLiteral("http://10.77.0.60:8000/onvif/device_service")));
    QCOMPARE(lockedDevice.name, QStringLiteral("10.77.0.60"));
    QVERIFY(lockedDevice.requiresAuth);
}

QTEST_GUILESS_MAIN(TestOnvifDiscoveryNetns)
#include "tst_onvifdiscovery_netns.moc"
