#include <QNetworkDatagram>
#include <QTest>
#include <QUdpSocket>

#include "Services/Onvif/WsDiscovery.h"

using WsDiscovery::ProbeMatch;
using OptionalMatch = std::optional<ProbeMatch>;

namespace {

QString answer(const QString& xaddrs, const QString& scopes,
    const QString& address
    = QStringLiteral("<wsa:EndpointReference><wsa:Address>urn:uuid:1419d68a-1dd2-11b2-a105-000000000001"
                     "</wsa:Address></wsa:EndpointReference>"))
{
    return QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                          "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://www.w3.org/2003/05/soap-envelope\" "
                          "xmlns:wsa=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\" "
                          "xmlns:d=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\" "
                          "xmlns:dn=\"http://www.onvif.org/ver10/network/wsdl\">"
                          "<SOAP-ENV:Header><wsa:MessageID>uuid:a0b1c2d3-0000-0000-0000-000000000001</wsa:MessageID>"
                          "<wsa:RelatesTo>uuid:5B1E2C3D-0000-0000-0000-000000000000</wsa:RelatesTo>"
                          "<wsa:To "
                          "SOAP-ENV:mustUnderstand=\"true\">http://schemas.xmlsoap.org/ws/2004/08/addressing/role/"
                          "anonymous</wsa:To>"
                          "<wsa:Action "
                          "SOAP-ENV:mustUnderstand=\"true\">http://schemas.xmlsoap.org/ws/2005/04/discovery/"
                          "ProbeMatches</wsa:Action>"
                          "</SOAP-ENV:Header><SOAP-ENV:Body><d:ProbeMatches><d:ProbeMatch>")
        + address + QStringLiteral("<d:Types>dn:NetworkVideoTransmitter tds:Device</d:Types>") + scopes + xaddrs
        + QStringLiteral("<d:MetadataVersion>1</d:MetadataVersion></d:ProbeMatch></d:ProbeMatches></SOAP-ENV:Body>"
                         "</SOAP-ENV:Envelope>\n");
}

QString scopes(const QString& list)
{
    return QStringLiteral("<d:Scopes>") + list + QStringLiteral("</d:Scopes>");
}

QString xaddrs(const QString& list, const QString& tag = QStringLiteral("d:XAddrs"))
{
    return QLatin1Char('<') + tag + QLatin1Char('>') + list + QStringLiteral("</") + tag + QLatin1Char('>');
}

const QString kDevice = QStringLiteral("http://192.168.1.64/onvif/device_service");
const QString kUrn = QStringLiteral("urn:uuid:1419d68a-1dd2-11b2-a105-000000000001");
const QHostAddress kSender(QStringLiteral("192.168.1.64"));

// A ProbeMatch as some makers write it: wsdd: and wsadis: prefixes and a ReplyTo header.
QString makerAnswer(const QString& endpoint, const QString& scopeList, const QString& xaddrList)
{
    return QStringLiteral("<?xml version=\"1.0\" encoding=\"utf-8\"?><soap:Envelope "
                          "xmlns:soap=\"http://www.w3.org/2003/05/soap-envelope\" "
                          "xmlns:wsadis=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\" "
                          "xmlns:wsdd=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\" "
                          "xmlns:dn=\"http://www.onvif.org/ver10/network/wsdl\"><soap:Header>"
                          "<wsadis:MessageID>urn:uuid:0a0b0c0d-0000-0000-0000-000000000002</wsadis:MessageID>"
                          "<wsadis:RelatesTo>uuid:5B1E2C3D-0000-0000-0000-000000000000</wsadis:RelatesTo>"
                          "<wsadis:ReplyTo><wsadis:Address>http://schemas.xmlsoap.org/ws/2004/08/addressing/role/"
                          "anonymous</wsadis:Address></wsadis:ReplyTo>"
                          "<wsadis:To>http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous</wsadis:To>"
                          "<wsadis:Action>http://schemas.xmlsoap.org/ws/2005/04/discovery/ProbeMatches</wsadis:Action>"
                          "</soap:Header><soap:Body><wsdd:ProbeMatches><wsdd:ProbeMatch>")
        + endpoint + QStringLiteral("<wsdd:Types>dn:NetworkVideoTransmitter</wsdd:Types><wsdd:Scopes>") + scopeList
        + QStringLiteral("</wsdd:Scopes><wsdd:XAddrs>") + xaddrList
        + QStringLiteral("</wsdd:XAddrs><wsdd:MetadataVersion>10</wsdd:MetadataVersion></wsdd:ProbeMatch>"
                         "</wsdd:ProbeMatches></soap:Body></soap:Envelope>");
}

ProbeMatch match(const QString& endpoint, const QStringList& addresses, const std::optional<QString>& name)
{
    return ProbeMatch { endpoint, addresses, name };
}

// Answers every datagram it receives from its own socket(s), recording what came in.
class FakeResponder final : public QObject
{
public:
    explicit FakeResponder(const QHostAddress& address)
    {
        m_socket.bind(address, 0);
        connect(&m_socket, &QUdpSocket::readyRead, this, [this] {
            while (m_socket.hasPendingDatagrams()) {
                const QNetworkDatagram datagram = m_socket.receiveDatagram();
                received.append(datagram.data());
                for (const auto& [socket, text] : answers)
                    socket->writeDatagram(text, datagram.senderAddress(), datagram.senderPort());
            }
        });
    }

    quint16 port() const { return m_socket.localPort(); }
    QUdpSocket* socket() { return &m_socket; }

    QList<QByteArray> received;
    QList<QPair<QUdpSocket*, QByteArray>> answers;

private:
    QUdpSocket m_socket;
};

}

class TestWsDiscovery final : public QObject
{
    Q_OBJECT

private slots:
    void payloadGolden();
    void payloadWithEmptyTypes();
    void parseProbeMatch_data();
    void parseProbeMatch();
    void scopeValue_data();
    void scopeValue();
    void dedupe();

    void probeCollectsAnswersOnLoopback();
    void probeWithZeroTimeoutSendsButReadsNothing();
    void bindFailureIsReported();
};

void TestWsDiscovery::payloadGolden()
{
    const QUuid id(QStringLiteral("{5b1e2c3d-4f5a-4b6c-8d7e-9f0a1b2c3d4e}"));
    const QByteArray expected
        = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
          "<e:Envelope xmlns:e=\"http://www.w3.org/2003/05/soap-envelope\"\n"
          "    xmlns:w=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\"\n"
          "    xmlns:d=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\"\n"
          "    xmlns:dn=\"http://www.onvif.org/ver10/network/wsdl\"\n"
          "    xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\">\n"
          "  <e:Header>\n"
          "    <w:MessageID>uuid:5B1E2C3D-4F5A-4B6C-8D7E-9F0A1B2C3D4E</w:MessageID>\n"
          "    <w:To e:mustUnderstand=\"true\">urn:schemas-xmlsoap-org:ws:2005:04:discovery</w:To>\n"
          "    <w:Action e:mustUnderstand=\"true\">http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe</w:Action>\n"
          "  </e:Header>\n"
          "  <e:Body>\n"
          "    <d:Probe>\n"
          "      <d:Types>dn:NetworkVideoTransmitter</d:Types>\n"
          "    </d:Probe>\n"
          "  </e:Body>\n"
          "</e:Envelope>";
    QCOMPARE(WsDiscovery::probePayload(WsDiscovery::probeTypes().first(), id), expected);
    QCOMPARE(WsDiscovery::probeTypes(),
        QStringList({ QStringLiteral("<d:Types>dn:NetworkVideoTransmitter</d:Types>"),
            QStringLiteral("<d:Types>tds:Device</d:Types>"), QString() }));
}

void TestWsDiscovery::payloadWithEmptyTypes()
{
    const QByteArray payload = WsDiscovery::probePayload(QString(), QUuid::createUuid());
    QVERIFY(payload.contains("    <d:Probe>\n      \n    </d:Probe>\n"));
    QVERIFY(!payload.endsWith('\n'));
    // Every message gets its own id.
    QVERIFY(WsDiscovery::probePayload(QString(), QUuid::createUuid()) != payload);
}

void TestWsDiscovery::parseProbeMatch_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QHostAddress>("sender");
    QTest::addColumn<OptionalMatch>("expected");

    QTest::newRow("typical answer") << answer(xaddrs(kDevice),
        scopes(QStringLiteral("onvif://www.onvif.org/type/video_encoder "
                              "onvif://www.onvif.org/name/Front%20Door "
                              "onvif://www.onvif.org/hardware/IPC-123")))
                                    << kSender << OptionalMatch(match(kUrn, { kDevice }, QStringLiteral("Front Door")));
    QTest::newRow("two addresses, extra spaces")
        << answer(xaddrs(kDevice + QStringLiteral("  http://192.168.1.64:8080/onvif/device_service ")), scopes({}))
        << kSender
        << OptionalMatch(
               match(kUrn, { kDevice, QStringLiteral("http://192.168.1.64:8080/onvif/device_service") }, std::nullopt));
    QTest::newRow("unprefixed XAddrs") << answer(xaddrs(kDevice, QStringLiteral("XAddrs")), scopes({})) << kSender
                                       << OptionalMatch(match(kUrn, { kDevice }, std::nullopt));
    QTest::newRow("other prefix") << answer(xaddrs(kDevice, QStringLiteral("wsdd:XAddrs")), scopes({})) << kSender
                                  << OptionalMatch(match(kUrn, { kDevice }, std::nullopt));
    QTest::newRow("no endpoint address: first XAddr") << answer(xaddrs(kDevice), scopes({}), QString()) << kSender
                                                      << OptionalMatch(match(kDevice, { kDevice }, std::nullopt));
    QTest::newRow("unprefixed EndpointReference")
        << answer(xaddrs(kDevice), scopes({}),
               QStringLiteral("<EndpointReference><Address>urn:x</Address></EndpointReference>"))
        << kSender << OptionalMatch(match(QStringLiteral("urn:x"), { kDevice }, std::nullopt));
    QTest::newRow("an Address outside EndpointReference is no identity")
        << answer(xaddrs(kDevice), scopes({}), QStringLiteral("<Address>urn:x</Address>")) << kSender
        << OptionalMatch(match(kDevice, { kDevice }, std::nullopt));
    QTest::newRow("empty endpoint address: first XAddr") << answer(xaddrs(kDevice), scopes({}),
        QStringLiteral("<wsa:EndpointReference><wsa:Address> </wsa:Address>"
                       "</wsa:EndpointReference>")) << kSender
                                                         << OptionalMatch(match(kDevice, { kDevice }, std::nullopt));

    // As other makers write it: wsdd: and wsadis: prefixes, a ReplyTo header whose Address is the
    // same for every device, lists broken over lines and tabs, names in any letter case.
    QTest::newRow("wsdd/wsadis with ReplyTo")
        << makerAnswer(QStringLiteral("<wsadis:EndpointReference><wsadis:Address>urn:uuid:cam-2</wsadis:Address>"
                                      "</wsadis:EndpointReference>"),
               QStringLiteral("onvif://www.onvif.org/type/NetworkVideoTransmitter\n\t\tonvif://www.onvif.org/name/"
                              "Port%C3%A3o\tonvif://www.onvif.org/hardware/HW"),
               kDevice + QStringLiteral("\n\thttp://192.168.1.64:8080/onvif/device_service"))
        << kSender
        << OptionalMatch(match(QStringLiteral("urn:uuid:cam-2"),
               { kDevice, QStringLiteral("http://192.168.1.64:8080/onvif/device_service") },
               QStringLiteral("Port\u00e3o")));
    QTest::newRow("ReplyTo without EndpointReference: keyed by XAddr") << makerAnswer(
        QString(), QString(), kDevice) << kSender << OptionalMatch(match(kDevice, { kDevice }, std::nullopt));
    QTest::newRow("upper-case names, no prefixes")
        << QStringLiteral("<ENVELOPE><BODY><PROBEMATCHES><PROBEMATCH><ENDPOINTREFERENCE><ADDRESS>urn:U</ADDRESS>"
                          "</ENDPOINTREFERENCE><SCOPES>onvif://www.onvif.org/name/A&amp;B</SCOPES><XADDRS>")
            + kDevice + QStringLiteral("</XADDRS></PROBEMATCH></PROBEMATCHES></BODY></ENVELOPE>")
        << kSender << OptionalMatch(match(QStringLiteral("urn:U"), { kDevice }, QStringLiteral("A&B")));
    QTest::newRow("hardware when no name")
        << answer(xaddrs(kDevice), scopes(QStringLiteral("onvif://www.onvif.org/hardware/IPC%2D123"))) << kSender
        << OptionalMatch(match(kUrn, { kDevice }, QStringLiteral("IPC-123")));
    QTest::newRow("malformed escape kept")
        << answer(xaddrs(kDevice), scopes(QStringLiteral("onvif://www.onvif.org/name/Porta%2"))) << kSender
        << OptionalMatch(match(kUrn, { kDevice }, QStringLiteral("Porta%2")));
    QTest::newRow("empty name is present") << answer(
        xaddrs(kDevice), scopes(QStringLiteral("onvif://www.onvif.org/name/ onvif://www.onvif.org/hardware/H")))
                                           << kSender << OptionalMatch(match(kUrn, { kDevice }, QString()));
    QTest::newRow("first name wins") << answer(
        xaddrs(kDevice), scopes(QStringLiteral("onvif://www.onvif.org/name/A onvif://www.onvif.org/name/B")))
                                     << kSender << OptionalMatch(match(kUrn, { kDevice }, QStringLiteral("A")));
    QTest::newRow("unprefixed Scopes") << answer(
        xaddrs(kDevice), QStringLiteral("<Scopes>onvif://www.onvif.org/name/Garagem</Scopes>"))
                                       << kSender << OptionalMatch(match(kUrn, { kDevice }, QStringLiteral("Garagem")));
    QTest::newRow("several ProbeMatch entries are gathered")
        << answer(xaddrs(kDevice) + QStringLiteral("</d:ProbeMatch><d:ProbeMatch>")
                   + xaddrs(QStringLiteral("http://192.168.1.64:2020/onvif/device_service")),
               scopes({}))
        << kSender
        << OptionalMatch(
               match(kUrn, { kDevice, QStringLiteral("http://192.168.1.64:2020/onvif/device_service") }, std::nullopt));

    // Only the sender's own addresses are believed.
    QTest::newRow("address of another host dropped")
        << answer(xaddrs(QStringLiteral("http://192.168.1.99/onvif/device_service ") + kDevice), scopes({})) << kSender
        << OptionalMatch(match(kUrn, { kDevice }, std::nullopt));
    QTest::newRow("only other hosts: nothing")
        << answer(xaddrs(QStringLiteral("http://192.168.1.99/onvif/device_service")), scopes({})) << kSender
        << OptionalMatch();
    QTest::newRow("host name: nothing") << answer(xaddrs(QStringLiteral("http://camera.local/onvif/device_service")),
        scopes({})) << kSender << OptionalMatch();
    QTest::newRow("endpoint falls back to the first kept address")
        << answer(xaddrs(QStringLiteral("http://10.9.9.9/x ") + kDevice), scopes({}), QString()) << kSender
        << OptionalMatch(match(kDevice, { kDevice }, std::nullopt));
    QTest::newRow("IPv4-mapped sender") << answer(xaddrs(kDevice), scopes({}))
                                        << QHostAddress(QStringLiteral("::ffff:192.168.1.64"))
                                        << OptionalMatch(match(kUrn, { kDevice }, std::nullopt));

    QTest::newRow("not XML") << QStringLiteral("hello") << kSender << OptionalMatch();
    QTest::newRow("empty") << QString() << kSender << OptionalMatch();
}

void TestWsDiscovery::parseProbeMatch()
{
    QFETCH(QString, text);
    QFETCH(QHostAddress, sender);
    QFETCH(OptionalMatch, expected);
    const OptionalMatch actual = WsDiscovery::parseProbeMatch(text, sender);
    QCOMPARE(actual.has_value(), expected.has_value());
    if (!expected)
        return;
    QCOMPARE(actual->endpointReference, expected->endpointReference);
    QCOMPARE(actual->xaddrs, expected->xaddrs);
    QCOMPARE(actual->name, expected->name);
}

void TestWsDiscovery::scopeValue_data()
{
    QTest::addColumn<QString>("scopes");
    QTest::addColumn<QString>("key");
    QTest::addColumn<std::optional<QString>>("expected");
    const QString list = QStringLiteral("onvif://www.onvif.org/location/country/brazil  onvif://www.onvif.org/Name/X "
                                        "onvif://www.onvif.org/name/a%20b");
    QTest::newRow("rest kept whole") << list << QStringLiteral("location")
                                     << std::optional<QString>(QStringLiteral("country/brazil"));
    QTest::newRow("case must match, undecoded")
        << list << QStringLiteral("name") << std::optional<QString>(QStringLiteral("a%20b"));
    QTest::newRow("missing") << list << QStringLiteral("hardware") << std::optional<QString>();
    QTest::newRow("tabs and line breaks separate")
        << QStringLiteral(
               "onvif://www.onvif.org/type/x\r\n\tonvif://www.onvif.org/hardware/H\tonvif://www.onvif.org/name/N")
        << QStringLiteral("hardware") << std::optional<QString>(QStringLiteral("H"));
    QTest::newRow("other authority") << QStringLiteral("onvif://example.org/name/x") << QStringLiteral("name")
                                     << std::optional<QString>();
}

void TestWsDiscovery::scopeValue()
{
    QFETCH(QString, scopes);
    QFETCH(QString, key);
    QFETCH(std::optional<QString>, expected);
    QCOMPARE(WsDiscovery::scopeValue(scopes, key), expected);
}

void TestWsDiscovery::dedupe()
{
    const QList<ProbeMatch> matches {
        match(QStringLiteral("urn:a"), { QStringLiteral("http://1.1.1.1/x") }, QStringLiteral("first")),
        match(QStringLiteral("urn:b"), { QStringLiteral("http://1.1.1.1/x") }, QStringLiteral("same addresses")),
        match(QStringLiteral("urn:a"), { QStringLiteral("http://1.1.1.1/x"), QStringLiteral("http://1.1.1.1/y") }, {}),
        match(QStringLiteral("urn:c"), { QStringLiteral("http://1.1.1.2/x") }, {}),
    };
    const QList<ProbeMatch> kept = WsDiscovery::dedupe(matches);
    QCOMPARE(kept.size(), 3);
    QCOMPARE(kept[0].name, std::optional<QString>(QStringLiteral("first")));
    QCOMPARE(kept[1].xaddrs.size(), 2);
    QCOMPARE(kept[2].endpointReference, QStringLiteral("urn:c"));
}

void TestWsDiscovery::probeCollectsAnswersOnLoopback()
{
    FakeResponder camera(QHostAddress(QStringLiteral("127.0.0.1")));
    QUdpSocket other;
    QVERIFY(other.bind(QHostAddress(QStringLiteral("127.0.0.2")), 0));
    const QString own = QStringLiteral("http://127.0.0.1:8080/onvif/device_service");
    const QString second = QStringLiteral("http://127.0.0.2/onvif/device_service");
    // The camera answers every probe (three times the same record); a second sender answers with
    // an address of its own and one that claims the camera's host, which must be ignored.
    camera.answers.append(
        { camera.socket(), answer(xaddrs(own), scopes(QStringLiteral("onvif://www.onvif.org/name/Sala"))).toUtf8() });
    camera.answers.append({ &other,
        answer(xaddrs(QStringLiteral("http://127.0.0.1:9999/onvif/device_service ") + second), scopes({}),
            QStringLiteral("<wsa:EndpointReference><wsa:Address>urn:other</wsa:Address></wsa:EndpointReference>"))
            .toUtf8() });
    camera.answers.append({ camera.socket(), QByteArray("\xff\xfe not utf-8") });

    WsDiscovery::ProbeOptions options;
    options.destination = QHostAddress(QStringLiteral("127.0.0.1"));
    options.port = camera.port();
    int counter = 0;
    options.messageId = [&counter] { return QUuid(0x11111111, 0, 0, 0, 0, 0, 0, 0, 0, 0, ++counter); };

    QObject context;
    std::optional<WsDiscovery::ProbeResult> result;
    WsDiscovery::probe(0.5, options, &context, [&](WsDiscovery::ProbeResult r) { result = std::move(r); });
    QTRY_VERIFY(result.has_value());
    QVERIFY(result->ok());

    const QStringList types = WsDiscovery::probeTypes();
    QCOMPARE(camera.received.size(), 3);
    for (int i = 0; i < 3; ++i)
        QCOMPARE(camera.received[i],
            WsDiscovery::probePayload(types[i], QUuid(0x11111111, 0, 0, 0, 0, 0, 0, 0, 0, 0, i + 1)));

    const QList<ProbeMatch> matches = result->value();
    QCOMPARE(matches.size(), 2);
    QCOMPARE(matches[0], match(kUrn, { own }, QStringLiteral("Sala")));
    QCOMPARE(matches[1], match(QStringLiteral("urn:other"), { second }, std::nullopt));
}

void TestWsDiscovery::probeWithZeroTimeoutSendsButReadsNothing()
{
    FakeResponder camera(QHostAddress(QStringLiteral("127.0.0.1")));
    camera.answers.append({ camera.socket(),
        answer(xaddrs(QStringLiteral("http://127.0.0.1/onvif/device_service")), scopes({})).toUtf8() });
    WsDiscovery::ProbeOptions options;
    options.destination = QHostAddress(QStringLiteral("127.0.0.1"));
    options.port = camera.port();

    QObject context;
    std::optional<WsDiscovery::ProbeResult> result;
    WsDiscovery::probe(0, options, &context, [&](WsDiscovery::ProbeResult r) { result = std::move(r); });
    QTRY_VERIFY(result.has_value());
    QVERIFY(result->ok());
    QVERIFY(result->value().isEmpty());
    QTRY_COMPARE(camera.received.size(), 3);
}

void TestWsDiscovery::bindFailureIsReported()
{
    // An address this machine does not have (TEST-NET-1): binding fails, nothing is sent.
    WsDiscovery::ProbeOptions options;
    options.bindAddress = QHostAddress(QStringLiteral("192.0.2.1"));
    options.destination = QHostAddress(QStringLiteral("127.0.0.1"));
    options.port = 9;

    QObject context;
    std::optional<WsDiscovery::ProbeResult> result;
    WsDiscovery::probe(1, options, &context, [&](WsDiscovery::ProbeResult r) { result = std::move(r); });
    QTRY_VERIFY(result.has_value());
    QVERIFY(!result->ok());
    QCOMPARE(result->error().kind(), OnvifDiscoveryError::Kind::SocketFailed);
    QCOMPARE(result->errorText(), QStringLiteral("Falha ao bind do socket WS-Discovery."));
}

QTEST_GUILESS_MAIN(TestWsDiscovery)
#include "tst_wsdiscovery.moc"
