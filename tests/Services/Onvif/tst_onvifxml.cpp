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
    void extractFirstAfterMarker_data();
    void extractFirstAfterMarker();
    void nestedXAddr();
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
};

void TestOnvifXml::extractAll_data()
{
    QTest::addColumn<QString>("document");
    QTest::addColumn<QString>("tag");
    QTest::addColumn<QStringList>("expected");

    const QString prefixed = QStringLiteral("<d:ProbeMatch><tt:XAddr>http://a/</tt:XAddr></d:ProbeMatch>");
    QTest::newRow("prefix is part of the tag") << prefixed << QStringLiteral("XAddr") << QStringList();
    QTest::newRow("prefixed tag") << prefixed << QStringLiteral("tt:XAddr")
                                  << QStringList { QStringLiteral("http://a/") };
    QTest::newRow("capitals and spaces") << QStringLiteral("<TT:XADDR attr=\"1\">\n  http://b/ \t</tt:xaddr>")
                                         << QStringLiteral("tt:XAddr") << QStringList { QStringLiteral("http://b/") };
    QTest::newRow("entities stay encoded")
        << QStringLiteral("<Uri>rtsp://h/s?a=1&amp;b=2</Uri>") << QStringLiteral("Uri")
        << QStringList { QStringLiteral("rtsp://h/s?a=1&amp;b=2") };
    QTest::newRow("document order, no overlap")
        << QStringLiteral("<XAddrs>one</XAddrs><x/><XAddrs>two three</XAddrs>") << QStringLiteral("XAddrs")
        << QStringList { QStringLiteral("one"), QStringLiteral("two three") };
    QTest::newRow("longer element name matches the start tag")
        << QStringLiteral("<ModelNumber>42</ModelNumber><Model>X</Model>") << QStringLiteral("Model")
        << QStringList { QStringLiteral("42</ModelNumber><Model>X") };
    QTest::newRow("self-closing element runs to the next end tag")
        << QStringLiteral("<XAddr/><a>b</a><XAddr>c</XAddr>") << QStringLiteral("XAddr")
        << QStringList { QStringLiteral("<a>b</a><XAddr>c") };
    QTest::newRow("nested markup comes back as text")
        << QStringLiteral("<Name><b>x</b></Name>") << QStringLiteral("Name")
        << QStringList { QStringLiteral("<b>x</b>") };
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

void TestOnvifXml::extractFirstAfterMarker_data()
{
    QTest::addColumn<QString>("document");
    QTest::addColumn<QString>("marker");
    QTest::addColumn<OptionalText>("expected");

    QTest::newRow("marker inside a namespace declaration")
        << QStringLiteral("<env xmlns:tptz=\"http://www.onvif.org/ver20/ptz/wsdl\"><Device><XAddr>http://dev/</XAddr>"
                          "</Device><PTZ><XAddr>http://ptz/</XAddr></PTZ></env>")
        << QStringLiteral("PTZ") << OptionalText(QStringLiteral("http://dev/"));
    QTest::newRow("marker in any case") << QStringLiteral(
        "<Device><XAddr>http://dev/</XAddr></Device><tt:media><XAddr>http://m/</XAddr></tt:media>")
                                        << QStringLiteral("Media") << OptionalText(QStringLiteral("http://m/"));
    QTest::newRow("no marker") << QStringLiteral("<XAddr>http://dev/</XAddr>") << QStringLiteral("PTZ")
                               << OptionalText();
    QTest::newRow("marker, no element after it")
        << QStringLiteral("<XAddr>http://dev/</XAddr><PTZ/>") << QStringLiteral("PTZ") << OptionalText();
}

void TestOnvifXml::extractFirstAfterMarker()
{
    QFETCH(QString, document);
    QFETCH(QString, marker);
    QFETCH(OptionalText, expected);
    QCOMPARE(OnvifXml::extractFirst(document, QStringLiteral("XAddr"), marker), expected);
}

void TestOnvifXml::nestedXAddr()
{
    const QString prefixed = QStringLiteral("<tt:Device><tt:XAddr>http://d/</tt:XAddr></tt:Device>"
                                            "<tt:Media><tt:XAddr>http://m/</tt:XAddr></tt:Media>");
    QCOMPARE(
        OnvifXml::extractNestedXAddr(prefixed, QStringLiteral("tt:Media")), OptionalText(QStringLiteral("http://m/")));
    QCOMPARE(OnvifXml::extractNestedXAddr(prefixed, QStringLiteral("tt:PTZ")), OptionalText());
    // The unprefixed form is preferred after the parent.
    const QString mixed = QStringLiteral("<tt:Media><tt:XAddr>http://a/</tt:XAddr><XAddr>http://b/</XAddr></tt:Media>");
    QCOMPARE(
        OnvifXml::extractNestedXAddr(mixed, QStringLiteral("tt:Media")), OptionalText(QStringLiteral("http://b/")));
}

void TestOnvifXml::extractAttribute_data()
{
    QTest::addColumn<QString>("document");
    QTest::addColumn<QString>("element");
    QTest::addColumn<OptionalText>("expected");

    QTest::newRow("another attribute first")
        << QStringLiteral("<trt:Profiles fixed=\"true\" token=\"Profile_1\">") << QStringLiteral("trt:Profiles")
        << OptionalText(QStringLiteral("Profile_1"));
    QTest::newRow("single quotes") << QStringLiteral("<trt:Profiles token='P1'>") << QStringLiteral("trt:Profiles")
                                   << OptionalText();
    QTest::newRow("empty value") << QStringLiteral("<trt:Profiles token=\"\">") << QStringLiteral("trt:Profiles")
                                 << OptionalText();
    QTest::newRow("prefix is part of the name")
        << QStringLiteral("<trt:Profiles token=\"P1\">") << QStringLiteral("Profiles") << OptionalText();
    QTest::newRow("value kept as written") << QStringLiteral("<Profiles  token=\" a&amp;b \">")
                                           << QStringLiteral("Profiles") << OptionalText(QStringLiteral(" a&amp;b "));
    QTest::newRow("first start tag wins") << QStringLiteral("<Profiles token=\"first\"/><Profiles token=\"second\"/>")
                                          << QStringLiteral("Profiles") << OptionalText(QStringLiteral("first"));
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
    QTest::newRow("unprefixed after the first 'media' text")
        << QStringLiteral("<Capabilities><Media><XAddr>http://10.0.0.5:8080/media</XAddr></Media></Capabilities>")
        << OptionalText(QStringLiteral("http://10.0.0.5:8080/media"));
    QTest::newRow("other prefix") << QStringLiteral("<tds:Media><tds:XAddr>http://10.0.0.5/m</tds:XAddr></tds:Media>")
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
    QTest::newRow("/onvif/media") << QStringLiteral("http://h:81/onvif/media")
                                  << QStringLiteral("http://h:81/onvif/media2");
    QTest::newRow("/media_service") << QStringLiteral("http://h/media_service")
                                    << QStringLiteral("http://h/media2_service");
    QTest::newRow("other case unchanged")
        << QStringLiteral("http://h/onvif/Media") << QStringLiteral("http://h/onvif/Media");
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
        OptionalText(QStringLiteral("a")));
    QCOMPARE(OnvifRequests::firstProfileToken(QStringLiteral("<trt:Profiles fixed=\"true\" token=\"main\"/>"
                                                             "<trt:Profiles token=\"sub\"/>")),
        OptionalText(QStringLiteral("main")));
    QCOMPARE(OnvifRequests::firstProfileToken(QStringLiteral("<tr2:Profiles token=\"x\"/>")), OptionalText());

    QCOMPARE(OnvifRequests::streamUri(QStringLiteral("<tt:Uri> rtsp://h/1 </tt:Uri>")),
        OptionalText(QStringLiteral("rtsp://h/1")));
    QCOMPARE(OnvifRequests::streamUri(QStringLiteral("<Uri>rtsp://a</Uri><tt:Uri>rtsp://b</tt:Uri>")),
        OptionalText(QStringLiteral("rtsp://a")));
    QCOMPARE(OnvifRequests::streamUri(QStringLiteral("<tr2:Uri>rtsp://h/1</tr2:Uri>")), OptionalText());
    QCOMPARE(OnvifRequests::streamUri(QStringLiteral("<tt:Uri></tt:Uri>")), OptionalText(QString()));
}

QTEST_GUILESS_MAIN(TestOnvifXml)
#include "tst_onvifxml.moc"
