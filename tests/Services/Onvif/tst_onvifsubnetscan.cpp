#include <QTest>

#include "Services/Onvif/OnvifSubnetScan.h"

using namespace OnvifSubnetScan;

Q_DECLARE_METATYPE(QList<OnvifSubnetScan::NetworkInterface>)
Q_DECLARE_METATYPE(QList<OnvifSubnetScan::LocalPrefix>)

namespace {

NetworkInterface interfaceWith(const QString& name, const QList<InterfaceAddress>& addresses, bool up = true)
{
    NetworkInterface entry;
    entry.name = name;
    entry.up = up;
    entry.addresses = addresses;
    return entry;
}

InterfaceAddress v4(const char* ip, int prefix = 24)
{
    return { QHostAddress(QString::fromLatin1(ip)), prefix };
}

QStringList range(const QString& base, int from, int to, const QSet<int>& skip = {})
{
    QStringList list;
    for (int n = from; n <= to; ++n) {
        if (!skip.contains(n))
            list.append(base + QString::number(n));
    }
    std::sort(list.begin(), list.end());
    return list;
}

}

class TestOnvifSubnetScan final : public QObject
{
    Q_OBJECT

private slots:
    void privateRanges_data();
    void privateRanges();
    void localPrefixes_data();
    void localPrefixes();
    void hostsToScan_data();
    void hostsToScan();
    void checkRequest();
    void verdict_data();
    void verdict();
    void deviceURL();
    void emptyHostListAnswersAtOnce();
};

void TestOnvifSubnetScan::privateRanges_data()
{
    QTest::addColumn<QString>("ip");
    QTest::addColumn<bool>("isPrivate");
    QTest::newRow("192.168") << QStringLiteral("192.168.1.20") << true;
    QTest::newRow("10") << QStringLiteral("10.1.2.3") << true;
    QTest::newRow("172.16") << QStringLiteral("172.16.0.1") << true;
    QTest::newRow("172.31") << QStringLiteral("172.31.255.1") << true;
    QTest::newRow("172.15") << QStringLiteral("172.15.0.1") << false;
    QTest::newRow("172.32") << QStringLiteral("172.32.0.1") << false;
    QTest::newRow("172.160 is not 172.16") << QStringLiteral("172.160.0.1") << false;
    QTest::newRow("link-local") << QStringLiteral("169.254.10.1") << false;
    QTest::newRow("public") << QStringLiteral("8.8.8.8") << false;
    QTest::newRow("100.64 carrier NAT") << QStringLiteral("100.64.0.1") << false;
    QTest::newRow("192.169") << QStringLiteral("192.169.0.1") << false;
}

void TestOnvifSubnetScan::privateRanges()
{
    QFETCH(QString, ip);
    QFETCH(bool, isPrivate);
    QCOMPARE(isPrivateIPv4(ip), isPrivate);
}

void TestOnvifSubnetScan::localPrefixes_data()
{
    QTest::addColumn<QList<NetworkInterface>>("interfaces");
    QTest::addColumn<QList<LocalPrefix>>("expected");

    NetworkInterface loopback = interfaceWith(QStringLiteral("lo"), { v4("127.0.0.1", 8) });
    loopback.loopback = true;
    NetworkInterface vpn = interfaceWith(QStringLiteral("ppp0"), { v4("10.8.0.6", 32) });
    vpn.pointToPoint = true;
    NetworkInterface wireguard = interfaceWith(QStringLiteral("wg0"), { v4("10.9.0.2", 24) });
    wireguard.tunnel = true;

    QTest::newRow("nothing usable") << QList<NetworkInterface> { loopback, vpn, wireguard,
        interfaceWith(QStringLiteral("eth1"), { v4("192.168.5.2") }, false),
        interfaceWith(QStringLiteral("eth2"), { v4("169.254.3.3", 16), v4("203.0.113.9") }) }
                                    << QList<LocalPrefix>();
    QTest::newRow("IPv4 only, order kept, prefix kept")
        << QList<NetworkInterface> { interfaceWith(QStringLiteral("wlan0"),
                                         { InterfaceAddress { QHostAddress(QStringLiteral("fe80::1")), 64 },
                                             v4("192.168.1.20"), v4("10.0.0.5", 16) }),
               interfaceWith(QStringLiteral("docker0"), { v4("172.17.0.1", 16) }) }
        << QList<LocalPrefix> { { QStringLiteral("192.168.1.20"), 24 }, { QStringLiteral("10.0.0.5"), 16 },
               { QStringLiteral("172.17.0.1"), 16 } };
    QTest::newRow("unknown netmask: the /24")
        << QList<NetworkInterface> { interfaceWith(QStringLiteral("eth0"), { v4("192.168.7.7", -1) }) }
        << QList<LocalPrefix> { { QStringLiteral("192.168.7.7"), 24 } };
}

void TestOnvifSubnetScan::localPrefixes()
{
    QFETCH(QList<NetworkInterface>, interfaces);
    QFETCH(QList<LocalPrefix>, expected);
    QCOMPARE(localIPv4Prefixes(interfaces), expected);
}

void TestOnvifSubnetScan::hostsToScan_data()
{
    QTest::addColumn<QList<LocalPrefix>>("prefixes");
    QTest::addColumn<QStringList>("expected");

    const QString base = QStringLiteral("192.168.1.");
    QTest::newRow("none") << QList<LocalPrefix>() << QStringList();
    QTest::newRow("/24 without the own address")
        << QList<LocalPrefix> { { QStringLiteral("192.168.1.20"), 24 } } << range(base, 1, 254, { 20 });
    QTest::newRow("two interfaces in one /24: each host once, both own addresses left out")
        << QList<LocalPrefix> { { QStringLiteral("192.168.1.20"), 24 }, { QStringLiteral("192.168.1.30"), 24 } }
        << range(base, 1, 254, { 20, 30 });
    QTest::newRow("wider network: only the /24 around the address")
        << QList<LocalPrefix> { { QStringLiteral("10.0.7.9"), 16 } } << range(QStringLiteral("10.0.7."), 1, 254, { 9 });
    QTest::newRow("narrower network: only its hosts")
        << QList<LocalPrefix> { { QStringLiteral("192.168.1.130"), 25 } } << range(base, 129, 254, { 130 });
    QTest::newRow("/30") << QList<LocalPrefix> { { QStringLiteral("192.168.1.5"), 30 } }
                         << QStringList { QStringLiteral("192.168.1.6") };
    QTest::newRow("/31 has no network or broadcast address")
        << QList<LocalPrefix> { { QStringLiteral("192.168.1.4"), 31 } }
        << QStringList { QStringLiteral("192.168.1.5") };
    QTest::newRow("/32: nothing") << QList<LocalPrefix> { { QStringLiteral("192.168.1.4"), 32 } } << QStringList();
    QTest::newRow("not four numbers") << QList<LocalPrefix> { { QStringLiteral("10.0.0"), 24 } } << QStringList();
}

void TestOnvifSubnetScan::hostsToScan()
{
    QFETCH(QList<LocalPrefix>, prefixes);
    QFETCH(QStringList, expected);
    const QStringList hosts = OnvifSubnetScan::hostsToScan(prefixes);
    QCOMPARE(hosts, expected);
    // Plain character order: .10 before .2.
    if (hosts.size() > 20)
        QVERIFY(hosts.indexOf(QStringLiteral("192.168.1.10")) < hosts.indexOf(QStringLiteral("192.168.1.2"))
            || !hosts.contains(QStringLiteral("192.168.1.10")));
}

void TestOnvifSubnetScan::checkRequest()
{
    const QByteArray body = checkRequestBody();
    QCOMPARE(body.size(), 221);
    QCOMPARE(body,
        QByteArray("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                   "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\">\n"
                   "  <s:Body>\n"
                   "    <tds:GetSystemDateAndTime xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\"/>\n"
                   "  </s:Body>\n"
                   "</s:Envelope>"));
}

void TestOnvifSubnetScan::verdict_data()
{
    QTest::addColumn<bool>("answered");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("challenge");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("onvif");

    QTest::newRow("no answer") << false << 0 << QByteArray() << QByteArray() << false;
    QTest::newRow("401 Digest, no body") << true << 401 << QByteArray("Digest realm=\"x\"") << QByteArray() << true;
    QTest::newRow("401 basic lower case") << true << 401 << QByteArray("basic realm=\"x\"") << QByteArray() << true;
    QTest::newRow("401 other scheme, body") << true << 401 << QByteArray("Bearer") << QByteArray("denied") << true;
    QTest::newRow("401 other scheme, no body") << true << 401 << QByteArray("Bearer") << QByteArray() << false;
    QTest::newRow("401 no scheme, body not UTF-8") << true << 401 << QByteArray() << QByteArray("\xff\xfe") << false;
    QTest::newRow("200 envelope") << true << 200 << QByteArray()
                                  << QByteArray("<env:Envelope><tt:UTCDateTime/></env:Envelope>") << true;
    QTest::newRow("200 HTML with 'envelope'") << true << 200 << QByteArray() << QByteArray("<p>ENVELOPE</p>") << true;
    QTest::newRow("204 UTCDateTime") << true << 204 << QByteArray() << QByteArray("utcdatetime") << true;
    QTest::newRow("200 other page") << true << 200 << QByteArray() << QByteArray("<html>router</html>") << false;
    QTest::newRow("500 fault") << true << 500 << QByteArray() << QByteArray("<s:Fault/>") << true;
    QTest::newRow("400 envelope") << true << 400 << QByteArray() << QByteArray("<s:Envelope/>") << true;
    QTest::newRow("400 plain") << true << 400 << QByteArray() << QByteArray("bad request") << false;
    QTest::newRow("404 envelope") << true << 404 << QByteArray() << QByteArray("<s:Envelope/>") << false;
    QTest::newRow("403 fault") << true << 403 << QByteArray() << QByteArray("Fault") << false;
    QTest::newRow("302") << true << 302 << QByteArray() << QByteArray("Envelope") << false;
}

void TestOnvifSubnetScan::verdict()
{
    QFETCH(bool, answered);
    QFETCH(int, status);
    QFETCH(QByteArray, challenge);
    QFETCH(QByteArray, body);
    QFETCH(bool, onvif);
    QCOMPARE(looksLikeOnvif({ answered, status, challenge, body }), onvif);
}

void TestOnvifSubnetScan::deviceURL()
{
    QCOMPARE(OnvifSubnetScan::deviceURL(QStringLiteral("192.168.1.9"), 80, QStringLiteral("/onvif/device_service"))
                 .toString(),
        QStringLiteral("http://192.168.1.9/onvif/device_service"));
    QCOMPARE(
        OnvifSubnetScan::deviceURL(QStringLiteral("192.168.1.9"), 8000, QStringLiteral("/onvif/services")).toString(),
        QStringLiteral("http://192.168.1.9:8000/onvif/services"));
}

void TestOnvifSubnetScan::emptyHostListAnswersAtOnce()
{
    QObject context;
    std::optional<QList<ScanHit>> hits;
    scanHosts({}, ScanOptions(), &context, [&](QList<ScanHit> result) { hits = result; });
    QVERIFY(!hits.has_value()); // never inside the call
    QTRY_VERIFY(hits.has_value());
    QVERIFY(hits->isEmpty());
}

QTEST_GUILESS_MAIN(TestOnvifSubnetScan)
#include "tst_onvifsubnetscan.moc"
