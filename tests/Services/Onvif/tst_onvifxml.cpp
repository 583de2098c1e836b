#include <QTest>

#include "Services/Onvif/OnvifRequests.h"
#include "Services/Onvif/OnvifXml.h"

using OptionalText = std::optional<QString>;

class TestOnvifXml final : public QObject
{
    Q_OBJECT

private slots:
    void extractAll_data();
    void extractAll();
    void extractFirstWithin_data();
    void extractFirstWithin();
    void sectionIsNotDecoded();
    void extractAttribute_data();
    void extractAttribute();
    void escapeAndDecode();

    void requestBodies();
    void streamUriBodiesEscapeTheDecodedToken();
    void ptzBodies();
    void velocityText_data();
    void velocityText();
    void mediaAddress_data();
    void mediaAddress();
    void ptzAddress_data();
    void ptzAddress();
    void fallbackMediaURL_data();
    void fallbackMediaURL();
    void mediaVer20URL_data();
    void mediaVer20URL();
    void profileTokenAndStreamUri();
    void soapFault_data();
    void soapFault();
    void systemDateAndTime();
};

void TestOnvifXml::extractAll_data()
{
    QTest::addColumn<QString>("document");
    QTest::addColumn<QString>("tag");
    QTest::addColumn<QStringList>("expected");

    const QString prefixed = QStringLiteral("<d:ProbeMatch><tt:XAddr>http://a/</tt:XAddr></d:ProbeMatch>");
    QTest::newRow("any prefix") << prefixed << QStringLiteral("XAddr") << QStringList { QStringLiteral("http://a/") };
    QTest::newRow("prefix of the tag is ignored")
        << prefixed << QStringLiteral("wsdd:XAddr") << QStringList { QStringLiteral("http://a/") };
    QTest::newRow("several prefixes, document order")
        << QStringLiteral("<tds:Model>A</tds:Model><Model>B</Model><ns1:model x=\"1\">C</ns1:model>")
        << QStringLiteral("Model") << QStringList { QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("C") };
    QTest::newRow("capitals and spaces") << QStringLiteral("<TT:XADDR attr=\"1\">\n  http://b/ \t</tt:xaddr >")
                                         << QStringLiteral("XAddr") << QStringList { QStringLiteral("http://b/") };
    QTest::newRow("entities decoded once")
        << QStringLiteral("<tt:Uri>rtsp://h/rtsp_tunnel?p=0&amp;line=1&amp;inst=1</tt:Uri><Uri>&amp;amp;&#38;</Uri>")
        << QStringLiteral("Uri")
        << QStringList { QStringLiteral("rtsp://h/rtsp_tunnel?p=0&line=1&inst=1"), QStringLiteral("&amp;&") };
    QTest::newRow("longer names are other elements")
        << QStringLiteral("<tds:ModelNumber>42</tds:ModelNumber><tds:Model>X</tds:Model>") << QStringLiteral("Model")
        << QStringList { QStringLiteral("X") };
    QTest::newRow("name inside a declaration or an attribute")
        << QStringLiteral("<e xmlns:Uri=\"urn:Uri\" a=\"Uri\"><x:Uri>u</x:Uri></e>") << QStringLiteral("Uri")
        << QStringList { QStringLiteral("u") };
    QTest::newRow("end tag of the same prefix")
        << QStringLiteral("<a:Name>x<b:Name>y</b:Name>z</a:Name>") << QStringLiteral("Name")
        << QStringList { QStringLiteral("x<b:Name>y</b:Name>z") };
    QTest::newRow("self-closing element is empty")
        << QStringLiteral("<XAddr/><a>b</a><tt:XAddr>c</tt:XAddr>") << QStringLiteral("XAddr")
        << QStringList { QString(), QStringLiteral("c") };
    QTest::newRow("unclosed element skipped") << QStringLiteral("<a:Uri>open<b:Uri>closed</b:Uri>")
                                              << QStringLiteral("Uri") << QStringList { QStringLiteral("closed") };
    QTest::newRow("nothing") << QStringLiteral("<a/>") << QStringLiteral("Uri") << QStringList();
}

void TestOnvifXml::extractAll()
{
    QFETCH(QString, document);
    QFETCH(QString, tag);
    QFETCH(QStringList, expected);
    QCOMPARE(OnvifXml::extractAll(document, tag), expected);
    QCOMPARE(
        OnvifXml::extractFirst(document, tag), expected.isEmpty() ? OptionalText() : OptionalText(expected.first()));
}

void TestOnvifXml::extractFirstWithin_data()
{
    QTest::addColumn<QString>("document");
    QTest::addColumn<QString>("parent");
    QTest::addColumn<OptionalText>("expected");

    QTest::newRow("a namespace declaration is not the section")
        << QStringLiteral("<env xmlns:tptz=\"http://www.onvif.org/ver20/ptz/wsdl\"><Device><XAddr>http://dev/</XAddr>"
                          "</Device><PTZ><XAddr>http://ptz/</XAddr></PTZ></env>")
        << QStringLiteral("PTZ") << OptionalText(QStringLiteral("http://ptz/"));
    QTest::newRow("no section, only a declaration")
        << QStringLiteral("<env xmlns:tptz=\"urn:ptz\"><tt:Device><tt:XAddr>http://dev/</tt:XAddr></tt:Device></env>")
        << QStringLiteral("PTZ") << OptionalText();
    QTest::newRow("any prefix, any case")
        << QStringLiteral("<tt:Device><tt:XAddr>http://d/</tt:XAddr></tt:Device><SCH:MEDIA><SCH:XADDR>http://m/?a&amp;b"
                          "</SCH:XADDR></SCH:MEDIA>")
        << QStringLiteral("Media") << OptionalText(QStringLiteral("http://m/?a&b"));
    QTest::newRow("longer section names do not count") << QStringLiteral(
        "<tt:MediaX><tt:XAddr>http://x/</tt:XAddr></tt:MediaX><tt:Media><tt:XAddr>http://m/</tt:XAddr>"
        "</tt:Media>") << QStringLiteral("Media") << OptionalText(QStringLiteral("http://m/"));
    QTest::newRow("first section holding one wins")
        << QStringLiteral("<Media/><Media><XAddr>http://m/</XAddr></Media>") << QStringLiteral("Media")
        << OptionalText(QStringLiteral("http://m/"));
    QTest::newRow("section without one") << QStringLiteral("<tt:PTZ></tt:PTZ><tt:XAddr>http://later/</tt:XAddr>")
                                         << QStringLiteral("PTZ") << OptionalText();
}

void TestOnvifXml::extractFirstWithin()
{
    QFETCH(QString, document);
    QFETCH(QString, parent);
    QFETCH(OptionalText, expected);
    QCOMPARE(OnvifXml::extractFirstWithin(document, parent, QStringLiteral("XAddr")), expected);
}

void TestOnvifXml::sectionIsNotDecoded()
{
    // Searching inside a section and decoding there decodes once, not twice.
    const QString document = QStringLiteral("<s:Fault><s:Reason><s:Text>a &amp;amp; b</s:Text></s:Reason></s:Fault>");
    QCOMPARE(OnvifXml::section(document, QStringLiteral("Fault")),
        OptionalText(QStringLiteral("<s:Reason><s:Text>a &amp;amp; b</s:Text></s:Reason>")));
    QCOMPARE(OnvifXml::extractFirstWithin(document, QStringLiteral("Reason"), QStringLiteral("Text")),
        OptionalText(QStringLiteral("a &amp; b")));
    QCOMPARE(OnvifXml::localName(QStringLiteral("tt:Uri")), QStringLiteral("Uri"));
    QCOMPARE(OnvifXml::localName(QStringLiteral("Uri")), QStringLiteral("Uri"));
}

void TestOnvifXml::extractAttribute_data()
{
    QTest::addColumn<QString>("document");
    QTest::addColumn<QString>("element");
    QTest::addColumn<OptionalText>("expected");

    QTest::newRow("another attribute first") << QStringLiteral("<trt:Profiles fixed=\"true\" token=\"Profile_1\">")
                                             << QStringLiteral("Profiles") << OptionalText(QStringLiteral("Profile_1"));
    QTest::newRow("single quotes") << QStringLiteral("<trt:Profiles token='P1'>") << QStringLiteral("Profiles")
                                   << OptionalText();
    QTest::newRow("empty value") << QStringLiteral("<trt:Profiles token=\"\">") << QStringLiteral("Profiles")
                                 << OptionalText();
    QTest::newRow("any prefix, any case") << QStringLiteral("<MED:PROFILES token=\"P1\">") << QStringLiteral("Profiles")
                                          << OptionalText(QStringLiteral("P1"));
    QTest::newRow("decoded once, not trimmed")
        << QStringLiteral("<Profiles  token=\" a&amp;amp;b \">") << QStringLiteral("Profiles")
        << OptionalText(QStringLiteral(" a&amp;b "));
    QTest::newRow("first start tag wins") << QStringLiteral("<Profiles token=\"first\"/><Profiles token=\"second\"/>")
                                          << QStringLiteral("Profiles") << OptionalText(QStringLiteral("first"));
    QTest::newRow("longer element name") << QStringLiteral("<trt:GetProfilesResponse token=\"no\"><trt:Profiles "
                                                           "token=\"yes\">")
                                         << QStringLiteral("Profiles") << OptionalText(QStringLiteral("yes"));
}

void TestOnvifXml::extractAttribute()
{
    QFETCH(QString, document);
    QFETCH(QString, element);
    QFETCH(OptionalText, expected);
    QCOMPARE(OnvifXml::extractAttribute(document, element, QStringLiteral("token")), expected);
}

void TestOnvifXml::escapeAndDecode()
{
    QCOMPARE(OnvifXml::escape(QStringLiteral("a&b<c>\"d'")), QStringLiteral("a&amp;b&lt;c&gt;&quot;d&apos;"));
    QCOMPARE(OnvifXml::decodeEntities(QStringLiteral("a&amp;b&lt;&gt;&quot;&apos;&#65;&#x42;")),
        QStringLiteral("a&b<>\"'AB"));
    // Decoded once: a double-encoded entity keeps one level.
    QCOMPARE(OnvifXml::decodeEntities(QStringLiteral("&amp;amp;")), QStringLiteral("&amp;"));
    // Not references: kept as written.
    QCOMPARE(OnvifXml::decodeEntities(QStringLiteral("a & b &nbsp; &#0; &#xD800;")),
        QStringLiteral("a & b &nbsp; &#0; &#xD800;"));
}

void TestOnvifXml::requestBodies()
{
    QCOMPARE(OnvifRequests::getDeviceInformationBody(),
        QStringLiteral("<tds:GetDeviceInformation xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\"/>"));
    QCOMPARE(OnvifRequests::getDeviceInformationAction(),
        QStringLiteral("http://www.onvif.org/ver10/device/wsdl/GetDeviceInformation"));
    QCOMPARE(OnvifRequests::getCapabilitiesBody(QStringLiteral("Media")),
        QStringLiteral("<tds:GetCapabilities xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\">\n"
                       "  <tds:Category>Media</tds:Category>\n"
                       "</tds:GetCapabilities>"));
    QCOMPARE(OnvifRequests::getCapabilitiesAction(),
        QStringLiteral("http://www.onvif.org/ver10/device/wsdl/GetCapabilities"));
    QCOMPARE(OnvifRequests::getProfilesBody(),
        QStringLiteral("<trt:GetProfiles xmlns:trt=\"http://www.onvif.org/ver10/media/wsdl\"/>"));
    QCOMPARE(OnvifRequests::getProfilesAction(), QStringLiteral("http://www.onvif.org/ver10/media/wsdl/GetProfiles"));
    QCOMPARE(OnvifRequests::getStreamUriVer10Body(QStringLiteral("Profile_1")),
        QStringLiteral("<trt:GetStreamUri xmlns:trt=\"http://www.onvif.org/ver10/media/wsdl\">\n"
                       "  <trt:StreamSetup>\n"
                       "    <tt:Stream xmlns:tt=\"http://www.onvif.org/ver10/schema\">RTP-Unicast</tt:Stream>\n"
                       "    <tt:Transport xmlns:tt=\"http://www.onvif.org/ver10/schema\">\n"
                       "      <tt:Protocol>RTSP</tt:Protocol>\n"
                       "    </tt:Transport>\n"
                       "  </trt:StreamSetup>\n"
                       "  <trt:ProfileToken>Profile_1</trt:ProfileToken>\n"
                       "</trt:GetStreamUri>"));
    QCOMPARE(
        OnvifRequests::getStreamUriVer10Action(), QStringLiteral("http://www.onvif.org/ver10/media/wsdl/GetStreamUri"));
    QCOMPARE(OnvifRequests::getStreamUriVer20Body(QStringLiteral("Profile_1")),
        QStringLiteral("<tr2:GetStreamUri xmlns:tr2=\"http://www.onvif.org/ver20/media/wsdl\">\n"
                       "  <tr2:Protocol>RTSP</tr2:Protocol>\n"
                       "  <tr2:ProfileToken>Profile_1</tr2:ProfileToken>\n"
                       "</tr2:GetStreamUri>"));
    QCOMPARE(
        OnvifRequests::getStreamUriVer20Action(), QStringLiteral("http://www.onvif.org/ver20/media/wsdl/GetStreamUri"));
}

void TestOnvifXml::streamUriBodiesEscapeTheDecodedToken()
{
    // A token read as "a&amp;b" is decoded to "a&b" and written back escaped once.
    const QString token = *OnvifRequests::firstProfileToken(QStringLiteral("<Profiles token=\"a&amp;b\">"));
    QCOMPARE(token, QStringLiteral("a&b"));
    QVERIFY(OnvifRequests::getStreamUriVer10Body(token).contains(
        QStringLiteral("<trt:ProfileToken>a&amp;b</trt:ProfileToken>")));
    QVERIFY(OnvifRequests::getStreamUriVer20Body(token).contains(
        QStringLiteral("<tr2:ProfileToken>a&amp;b</tr2:ProfileToken>")));
    QVERIFY(OnvifRequests::continuousMoveBody(token, 0, 0, 0)
                .contains(QStringLiteral("<tptz:ProfileToken>a&amp;b</tptz:ProfileToken>")));
    QVERIFY(OnvifRequests::stopBody(token).contains(QStringLiteral("<tptz:ProfileToken>a&amp;b</tptz:ProfileToken>")));
}

void TestOnvifXml::ptzBodies()
{
    QCOMPARE(OnvifRequests::getCapabilitiesBody(QStringLiteral("PTZ")),
        QStringLiteral("<tds:GetCapabilities xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\">\n"
                       "  <tds:Category>PTZ</tds:Category>\n"
                       "</tds:GetCapabilities>"));
    QCOMPARE(OnvifRequests::continuousMoveBody(QStringLiteral("P1"), 0.35, 0, -0.0),
        QStringLiteral("<tptz:ContinuousMove xmlns:tptz=\"http://www.onvif.org/ver20/ptz/wsdl\">\n"
                       "  <tptz:ProfileToken>P1</tptz:ProfileToken>\n"
                       "  <tptz:Velocity>\n"
                       "    <tt:PanTilt xmlns:tt=\"http://www.onvif.org/ver10/schema\" x=\"0.35\" y=\"0.0\"/>\n"
                       "    <tt:Zoom xmlns:tt=\"http://www.onvif.org/ver10/schema\" x=\"-0.0\"/>\n"
                       "  </tptz:Velocity>\n"
                       "</tptz:ContinuousMove>"));
    QCOMPARE(
        OnvifRequests::continuousMoveAction(), QStringLiteral("http://www.onvif.org/ver20/ptz/wsdl/ContinuousMove"));
    QCOMPARE(OnvifRequests::stopBody(QStringLiteral("P1")),
        QStringLiteral("<tptz:Stop xmlns:tptz=\"http://www.onvif.org/ver20/ptz/wsdl\">\n"
                       "  <tptz:ProfileToken>P1</tptz:ProfileToken>\n"
                       "  <tptz:PanTilt>true</tptz:PanTilt>\n"
                       "  <tptz:Zoom>true</tptz:Zoom>\n"
                       "</tptz:Stop>"));
    QCOMPARE(OnvifRequests::stopAction(), QStringLiteral("http://www.onvif.org/ver20/ptz/wsdl/Stop"));
}

void TestOnvifXml::velocityText_data()
{
    QTest::addColumn<double>("value");
    QTest::addColumn<QString>("text");
    QTest::newRow("zero") << 0.0 << QStringLiteral("0.0");
    QTest::newRow("negative zero") << -0.0 << QStringLiteral("-0.0");
    QTest::newRow("one") << 1.0 << QStringLiteral("1.0");
    QTest::newRow("minus one") << -1.0 << QStringLiteral("-1.0");
    QTest::newRow("0.35") << 0.35 << QStringLiteral("0.35");
    QTest::newRow("-0.35") << -0.35 << QStringLiteral("-0.35");
    QTest::newRow("0.1 shortest") << 0.1 << QStringLiteral("0.1");
    QTest::newRow("one third") << 1.0 / 3.0 << QStringLiteral("0.3333333333333333");
    QTest::newRow("0.0001 stays decimal") << 0.0001 << QStringLiteral("0.0001");
    QTest::newRow("0.00001") << 0.00001 << QStringLiteral("1e-05");
    QTest::newRow("-1.5e-7") << -1.5e-7 << QStringLiteral("-1.5e-07");
    QTest::newRow("NaN") << qQNaN() << QStringLiteral("0.0");
    QTest::newRow("infinity") << qInf() << QStringLiteral("0.0");
    QTest::newRow("minus infinity") << -qInf() << QStringLiteral("0.0");
}

void TestOnvifXml::velocityText()
{
    QFETCH(double, value);
    QFETCH(QString, text);
    QCOMPARE(OnvifRequests::velocityText(value), text);
}

void TestOnvifXml::mediaAddress_data()
{
    QTest::addColumn<QString>("answer");
    QTest::addColumn<OptionalText>("expected");
    QTest::newRow("tt:XAddr inside tt:Media") << QStringLiteral(
        "<tds:Capabilities><tt:Device><tt:XAddr>http://10.0.0.5/onvif/device_service</tt:XAddr></tt:Device>"
        "<tt:Media><tt:XAddr>http://10.0.0.5/onvif/Media</tt:XAddr></tt:Media></tds:Capabilities>")
                                              << OptionalText(QStringLiteral("http://10.0.0.5/onvif/Media"));
    QTest::newRow("unprefixed") << QStringLiteral(
        "<Capabilities><Media><XAddr>http://10.0.0.5:8080/media</XAddr></Media></Capabilities>")
                                << OptionalText(QStringLiteral("http://10.0.0.5:8080/media"));
    QTest::newRow("other prefix") << QStringLiteral("<tds:Media><tds:XAddr>http://10.0.0.5/m</tds:XAddr></tds:Media>")
                                  << OptionalText(QStringLiteral("http://10.0.0.5/m"));
    QTest::newRow("'media' in a declaration before the device address")
        << QStringLiteral("<env xmlns:trt=\"http://www.onvif.org/ver10/media/wsdl\"><Device><XAddr>http://10.0.0.5/dev"
                          "</XAddr></Device><Media><XAddr>http://10.0.0.5/media</XAddr></Media></env>")
        << OptionalText(QStringLiteral("http://10.0.0.5/media"));
    QTest::newRow("no Media element") << QStringLiteral(
        "<tt:Device><tt:XAddr>http://10.0.0.5/dev</tt:XAddr></tt:Device>")
                                      << OptionalText();
    QTest::newRow("not a URL") << QStringLiteral("<tt:Media><tt:XAddr>not a url</tt:XAddr></tt:Media>")
                               << OptionalText();
}

void TestOnvifXml::mediaAddress()
{
    QFETCH(QString, answer);
    QFETCH(OptionalText, expected);
    const auto url = OnvifRequests::mediaAddress(answer);
    QCOMPARE(url ? OptionalText(url->toString()) : OptionalText(), expected);
}

void TestOnvifXml::ptzAddress_data()
{
    QTest::addColumn<QString>("answer");
    QTest::addColumn<OptionalText>("expected");
    QTest::newRow("tt:XAddr inside tt:PTZ") << QStringLiteral(
        "<tt:Media><tt:XAddr>http://h/media</tt:XAddr></tt:Media><tt:PTZ><tt:XAddr>http://h/ptz</tt:XAddr></tt:PTZ>")
                                            << OptionalText(QStringLiteral("http://h/ptz"));
    QTest::newRow("unprefixed under PTZ")
        << QStringLiteral("<Media><XAddr>http://h/media</XAddr></Media><PTZ><XAddr>http://h/ptz</XAddr></PTZ>")
        << OptionalText(QStringLiteral("http://h/ptz"));
    QTest::newRow("no PTZ capabilities") << QStringLiteral("<tt:Media><tt:XAddr>http://h/media</tt:XAddr></tt:Media>")
                                         << OptionalText();
    QTest::newRow("only the PTZ namespace declared")
        << QStringLiteral("<env xmlns:tptz=\"http://www.onvif.org/ver20/ptz/wsdl\"><tt:Device><tt:XAddr>http://h/dev"
                          "</tt:XAddr></tt:Device><tt:Media><tt:XAddr>http://h/media</tt:XAddr></tt:Media></env>")
        << OptionalText();
    QTest::newRow("PTZ address not a URL")
        << QStringLiteral("<tt:PTZ><tt:XAddr>::</tt:XAddr></tt:PTZ>") << OptionalText();
}

void TestOnvifXml::ptzAddress()
{
    QFETCH(QString, answer);
    QFETCH(OptionalText, expected);
    const auto url = OnvifRequests::ptzAddress(answer);
    QCOMPARE(url ? OptionalText(url->toString()) : OptionalText(), expected);
}

void TestOnvifXml::fallbackMediaURL_data()
{
    QTest::addColumn<QString>("device");
    QTest::addColumn<QString>("expected");
    QTest::newRow("port kept, path replaced") << QStringLiteral("http://192.168.1.20:8899/onvif/device_service")
                                              << QStringLiteral("http://192.168.1.20:8899/onvif/media_service");
    QTest::newRow("query kept") << QStringLiteral("https://cam.local/x?y=1")
                                << QStringLiteral("https://cam.local/onvif/media_service?y=1");
}

void TestOnvifXml::fallbackMediaURL()
{
    QFETCH(QString, device);
    QFETCH(QString, expected);
    QCOMPARE(OnvifRequests::fallbackMediaURL(QUrl(device))->toString(), expected);
}

void TestOnvifXml::mediaVer20URL_data()
{
    QTest::addColumn<QString>("media");
    QTest::addColumn<QString>("expected");
    QTest::newRow("/onvif/media_service")
        << QStringLiteral("http://h/onvif/media_service") << QStringLiteral("http://h/onvif/media2_service");
    QTest::newRow("/onvif/Media_Service")
        << QStringLiteral("http://h/onvif/Media_Service") << QStringLiteral("http://h/onvif/Media2_Service");
    QTest::newRow("/onvif/media") << QStringLiteral("http://h:81/onvif/media")
                                  << QStringLiteral("http://h:81/onvif/media2");
    QTest::newRow("/onvif/Media") << QStringLiteral("http://h/onvif/Media") << QStringLiteral("http://h/onvif/Media2");
    QTest::newRow("/ONVIF/MEDIA") << QStringLiteral("http://h/ONVIF/MEDIA") << QStringLiteral("http://h/ONVIF/MEDIA2");
    QTest::newRow("/media_service") << QStringLiteral("http://h/media_service")
                                    << QStringLiteral("http://h/media2_service");
    QTest::newRow("/Media_Service") << QStringLiteral("http://h/Media_Service")
                                    << QStringLiteral("http://h/Media2_Service");
    QTest::newRow("other path unchanged") << QStringLiteral("http://h/x") << QStringLiteral("http://h/x");
}

void TestOnvifXml::mediaVer20URL()
{
    QFETCH(QString, media);
    QFETCH(QString, expected);
    QCOMPARE(OnvifRequests::mediaVer20URL(QUrl(media))->toString(), expected);
}

void TestOnvifXml::profileTokenAndStreamUri()
{
    QCOMPARE(OnvifRequests::firstProfileToken(QStringLiteral("<trt:Profiles token=\"b\"/><Profiles token=\"a\"/>")),
        OptionalText(QStringLiteral("b")));
    QCOMPARE(OnvifRequests::firstProfileToken(QStringLiteral("<trt:Profiles fixed=\"true\" token=\"main\"/>"
                                                             "<trt:Profiles token=\"sub\"/>")),
        OptionalText(QStringLiteral("main")));
    QCOMPARE(OnvifRequests::firstProfileToken(QStringLiteral("<tr2:Profiles token=\"x\"/>")),
        OptionalText(QStringLiteral("x")));
    QCOMPARE(OnvifRequests::firstProfileToken(QStringLiteral("<trt:GetProfilesResponse/>")), OptionalText());

    QCOMPARE(OnvifRequests::streamUri(QStringLiteral("<tt:Uri> rtsp://h/1 </tt:Uri>")),
        OptionalText(QStringLiteral("rtsp://h/1")));
    QCOMPARE(OnvifRequests::streamUri(QStringLiteral("<Uri>rtsp://a</Uri><tt:Uri>rtsp://b</tt:Uri>")),
        OptionalText(QStringLiteral("rtsp://a")));
    QCOMPARE(OnvifRequests::streamUri(QStringLiteral("<tr2:Uri>rtsp://h/1</tr2:Uri>")),
        OptionalText(QStringLiteral("rtsp://h/1")));
    QCOMPARE(OnvifRequests::streamUri(QStringLiteral("<trt:MediaUri><trt2:Uri>rtsp://h/?a=1&amp;b=2</trt2:Uri>"
                                                     "</trt:MediaUri>")),
        OptionalText(QStringLiteral("rtsp://h/?a=1&b=2")));
    QCOMPARE(OnvifRequests::streamUri(QStringLiteral("<tt:Uri></tt:Uri>")), OptionalText(QString()));
    QCOMPARE(OnvifRequests::streamUri(QStringLiteral("<tt:MediaUri>rtsp://h/1</tt:MediaUri>")), OptionalText());
}

void TestOnvifXml::soapFault_data()
{
    QTest::addColumn<QString>("answer");
    QTest::addColumn<bool>("isFault");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<bool>("authentication");

    QTest::newRow("SOAP 1.2 NotAuthorized")
        << QStringLiteral("<env:Envelope><env:Body><env:Fault><env:Code><env:Value>env:Sender</env:Value><env:Subcode>"
                          "<env:Value>ter:NotAuthorized</env:Value></env:Subcode></env:Code><env:Reason>"
                          "<env:Text xml:lang=\"en\">Sender not Authorized</env:Text></env:Reason></env:Fault>"
                          "</env:Body></env:Envelope>")
        << true << QStringLiteral("Sender not Authorized") << true;
    QTest::newRow("SOAP 1.1 FailedAuthentication")
        << QStringLiteral("<soap:Fault><faultcode>wsse:FailedAuthentication</faultcode><faultstring>The security token "
                          "could not be authenticated</faultstring></soap:Fault>")
        << true << QStringLiteral("The security token could not be authenticated") << true;
    QTest::newRow("other fault, reason decoded once")
        << QStringLiteral("<SOAP-ENV:Fault><SOAP-ENV:Code><SOAP-ENV:Value>SOAP-ENV:Receiver</SOAP-ENV:Value>"
                          "<SOAP-ENV:Subcode><SOAP-ENV:Value>ter:NoProfile</SOAP-ENV:Value></SOAP-ENV:Subcode>"
                          "</SOAP-ENV:Code><SOAP-ENV:Reason><SOAP-ENV:Text>No PTZ &amp;amp; profile</SOAP-ENV:Text>"
                          "</SOAP-ENV:Reason></SOAP-ENV:Fault>")
        << true << QStringLiteral("No PTZ &amp; profile") << false;
    QTest::newRow("empty fault") << QStringLiteral("<s:Body><s:Fault/></s:Body>") << true << QString() << false;
    QTest::newRow("no fault") << QStringLiteral("<tptz:StopResponse/>") << false << QString() << false;
    QTest::newRow("FaultCount is no fault")
        << QStringLiteral("<tt:FaultCount>0</tt:FaultCount>") << false << QString() << false;
}

void TestOnvifXml::soapFault()
{
    QFETCH(QString, answer);
    QFETCH(bool, isFault);
    QFETCH(QString, reason);
    QFETCH(bool, authentication);
    const auto fault = OnvifRequests::soapFault(answer);
    QCOMPARE(fault.has_value(), isFault);
    if (!fault)
        return;
    QCOMPARE(fault->reason, reason);
    QCOMPARE(OnvifRequests::isAuthenticationFault(*fault), authentication);
}

void TestOnvifXml::systemDateAndTime()
{
    const QString answer = QStringLiteral(
        "<tds:SystemDateAndTime><tt:DateTimeType>NTP</tt:DateTimeType><tt:LocalDateTime><tt:Time><tt:Hour>9</tt:Hour>"
        "<tt:Minute>4</tt:Minute><tt:Second>5</tt:Second></tt:Time><tt:Date><tt:Year>2024</tt:Year><tt:Month>1"
        "</tt:Month><tt:Day>2</tt:Day></tt:Date></tt:LocalDateTime><tt:UTCDateTime><tt:Time><tt:Hour>12</tt:Hour>"
        "<tt:Minute>4</tt:Minute><tt:Second>5</tt:Second></tt:Time><tt:Date><tt:Year>2024</tt:Year><tt:Month>1"
        "</tt:Month><tt:Day>2</tt:Day></tt:Date></tt:UTCDateTime></tds:SystemDateAndTime>");
    QCOMPARE(OnvifRequests::systemDateAndTimeUtc(answer),
        std::optional<QDateTime>(QDateTime(QDate(2024, 1, 2), QTime(12, 4, 5), Qt::UTC)));
    // Only the UTC clock counts; a local clock alone, or a broken date, tells nothing.
    QCOMPARE(OnvifRequests::systemDateAndTimeUtc(
                 QString(answer).replace(QStringLiteral("UTCDateTime"), QStringLiteral("OtherDateTime"))),
        std::optional<QDateTime>());
    QCOMPARE(OnvifRequests::systemDateAndTimeUtc(
                 QString(answer).replace(QStringLiteral("<tt:Month>1</tt:Month><tt:Day>2</tt:Day></tt:Date></tt:UTC"),
                     QStringLiteral("<tt:Month>13</tt:Month><tt:Day>2</tt:Day></tt:Date></tt:UTC"))),
        std::optional<QDateTime>());
    QCOMPARE(OnvifRequests::getSystemDateAndTimeBody(),
        QStringLiteral("<tds:GetSystemDateAndTime xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\"/>"));
}

QTEST_GUILESS_MAIN(TestOnvifXml)
#include "tst_onvifxml.moc"
