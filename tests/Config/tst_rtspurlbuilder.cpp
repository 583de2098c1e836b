#include <QTest>

#include "Config/CameraConfig.h"
#include "Config/RTSPCredentialStore.h"
#include "Config/RTSPURLBuilder.h"
#include "Platform/FakeSecretStore.h"

using OptionalText = std::optional<QString>;
Q_DECLARE_METATYPE(OptionalText)

namespace {
const OptionalText none;
OptionalText some(const char *text)
{
    return QString::fromUtf8(text);
}
}

class TestRTSPURLBuilder final : public QObject
{
    Q_OBJECT

private slots:
    void parse_data();
    void parse();
    void compose_data();
    void compose();
    void roundTrip_data();
    void roundTrip();
    void migrateCredentials_data();
    void migrateCredentials();
    void migrateTwiceChangesOnce();
    void migrateKeepsURLWhenTheStoreRefuses();
};

void TestRTSPURLBuilder::parse_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("base");
    QTest::addColumn<OptionalText>("username");
    QTest::addColumn<OptionalText>("password");

    QTest::newRow("full") << "rtsp://admin:secret@192.168.1.10:554/Streaming/Channels/101"
                          << "rtsp://192.168.1.10:554/Streaming/Channels/101" << some("admin") << some("secret");
    QTest::newRow("surrounding white space") << "  \n rtsp://cam.local/live \t\n" << "rtsp://cam.local/live" << none << none;
    QTest::newRow("not a URL is only trimmed") << "  just some text \n" << "just some text" << none << none;
    QTest::newRow("http") << " http://u:p@host/x " << "http://u:p@host/x" << none << none;
    QTest::newRow("bare host") << "192.168.1.10:554/stream" << "192.168.1.10:554/stream" << none << none;
    QTest::newRow("empty") << "   " << "" << none << none;
    QTest::newRow("capital scheme") << "RTSP://Admin:pw@Cam.Example:554/A/b" << "rtsp://Cam.Example:554/A/b" << some("Admin")
                                    << some("pw");
    QTest::newRow("rtsps mixed case") << "RtSpS://h/x" << "rtsps://h/x" << none << none;
    QTest::newRow("no user-info") << "rtsp://h:8554/x" << "rtsp://h:8554/x" << none << none;
    QTest::newRow("user only") << "rtsp://viewer@h/x" << "rtsp://h/x" << some("viewer") << none;
    QTest::newRow("empty password") << "rtsp://u:@h/x" << "rtsp://h/x" << some("u") << some("");
    QTest::newRow("password only") << "rtsp://:pw@h/x" << "rtsp://h/x" << some("") << some("pw");
    QTest::newRow("encoded colon and at") << "rtsp://admin:p%3Ass%40word@h/x" << "rtsp://h/x" << some("admin")
                                          << some("p:ss@word");
    QTest::newRow("encoded at in user") << "rtsp://us%40er:pw@h" << "rtsp://h" << some("us@er") << some("pw");
    QTest::newRow("colon in password") << "rtsp://u:a:b@h/x" << "rtsp://h/x" << some("u") << some("a:b");
    QTest::newRow("raw at in password") << "rtsp://admin:p@ss@h/x" << "rtsp://h/x" << some("admin") << some("p@ss");
    QTest::newRow("undecodable escape kept") << "rtsp://u:50%off@h" << "rtsp://h" << some("u") << some("50%off");
    QTest::newRow("non-UTF-8 escape kept") << "rtsp://u:p%FF@h" << "rtsp://h" << some("u") << some("p%FF");
    QTest::newRow("UTF-8 password") << "rtsp://u:s%C3%A9nha@h" << "rtsp://h" << some("u") << some("sénha");
    QTest::newRow("trailing slash dropped") << "rtsp://h/live/" << "rtsp://h/live" << none << none;
    QTest::newRow("several trailing slashes") << "rtsp://h/live//" << "rtsp://h/live" << none << none;
    QTest::newRow("root path kept") << "rtsp://h/" << "rtsp://h/" << none << none;
    QTest::newRow("no path") << "rtsp://u:p@h:554" << "rtsp://h:554" << some("u") << some("p");
    QTest::newRow("path decoded") << "rtsp://h/my%20cam/x" << "rtsp://h/my cam/x" << none << none;
    QTest::newRow("path escapes that would change the URL kept")
        << "rtsp://h/a%3Fb%23c%25d" << "rtsp://h/a%3Fb%23c%25d" << none << none;
    QTest::newRow("query and fragment as written") << "rtsp://u:p@h/x?channel=1&sub=a%20b#frag%20x"
                                                   << "rtsp://h/x?channel=1&sub=a%20b#frag%20x" << some("u") << some("p");
    QTest::newRow("empty query dropped") << "rtsp://h/x?#" << "rtsp://h/x" << none << none;
    QTest::newRow("leading zero port") << "rtsp://h:0554/x" << "rtsp://h:554/x" << none << none;
    QTest::newRow("empty port") << "rtsp://h:/x" << "rtsp://h/x" << none << none;
    QTest::newRow("IPv6 host") << "rtsp://u:p@[fe80::1]:554/x" << "rtsp://[fe80::1]:554/x" << some("u") << some("p");
    QTest::newRow("port out of range") << "rtsp://h:99999/x" << "rtsp://h:99999/x" << none << none;
    QTest::newRow("control character") << "rtsp://u:p@h/a\x01" "b" << "rtsp://u:p@h/a\x01" "b" << none << none;
    QTest::newRow("empty host") << "rtsp://u:p@/x" << "rtsp:///x" << some("u") << some("p");
    QTest::newRow("no authority") << "rtsp:/live" << "rtsp:///live" << none << none;
}

void TestRTSPURLBuilder::parse()
{
    QFETCH(QString, text);
    QFETCH(QString, base);
    QFETCH(OptionalText, username);
    QFETCH(OptionalText, password);

    const RTSPURLBuilder::Components parts = RTSPURLBuilder::parse(text);
    QCOMPARE(parts.baseURL, base);
    QCOMPARE(parts.username, username);
    QCOMPARE(parts.password, password);
}

void TestRTSPURLBuilder::compose_data()
{
    QTest::addColumn<QString>("base");
    QTest::addColumn<OptionalText>("username");
    QTest::addColumn<OptionalText>("password");
    QTest::addColumn<QString>("expected");

    QTest::newRow("user and password") << "rtsp://h:554/x" << some("admin") << some("secret")
                                       << "rtsp://admin:secret@h:554/x";
    QTest::newRow("neither drops credentials of the base") << "rtsp://old:creds@h/x" << some("") << some("")
                                                            << "rtsp://h/x";
    QTest::newRow("absent both") << " rtsp://h/x/ " << none << none << "rtsp://h/x";
    QTest::newRow("user without password") << "rtsp://h/x" << some("viewer") << none << "rtsp://viewer@h/x";
    QTest::newRow("user with empty password") << "rtsp://h/x" << some("viewer") << some("") << "rtsp://viewer@h/x";
    QTest::newRow("password without user") << "rtsp://h/x" << none << some("pw") << "rtsp://:pw@h/x";
    QTest::newRow("user trimmed, password not") << "rtsp://h" << some("  admin\n") << some(" pw ")
                                                << "rtsp://admin:%20pw%20@h";
    QTest::newRow("specials encoded") << "rtsp://h/x" << some("a:b@c") << some("p:@/%?# é")
                                      << "rtsp://a%3Ab%40c:p%3A%40%2F%25%3F%23%20%C3%A9@h/x";
    QTest::newRow("marks kept") << "rtsp://h" << some("u-._~") << some("!$&'()*+,;=") << "rtsp://u-._~:!$&'()*+,;=@h";
    QTest::newRow("base credentials replaced") << "rtsp://old:creds@h/x" << some("new") << some("pw")
                                               << "rtsp://new:pw@h/x";
    QTest::newRow("no scheme separator") << "  camera.local/stream " << some("u") << some("p") << "camera.local/stream";
    QTest::newRow("other scheme gets credentials") << "http://h/x" << some("u") << some("p") << "http://u:p@h/x";
}

void TestRTSPURLBuilder::compose()
{
    QFETCH(QString, base);
    QFETCH(OptionalText, username);
    QFETCH(OptionalText, password);
    QFETCH(QString, expected);
    QCOMPARE(RTSPURLBuilder::compose(base, username, password), expected);
}

void TestRTSPURLBuilder::roundTrip_data()
{
    QTest::addColumn<QString>("username");
    QTest::addColumn<QString>("password");
    QTest::newRow("plain") << "admin" << "secret";
    QTest::newRow("colon and at") << "ad:min" << "p@ss:w@rd";
    QTest::newRow("percent and slash") << "user" << "100%/sure?#";
    QTest::newRow("non-ASCII and spaces") << "usuário" << "senha com espaço ç";
    QTest::newRow("marks") << "a!$&'()*+,;=" << "-._~";
}

void TestRTSPURLBuilder::roundTrip()
{
    QFETCH(QString, username);
    QFETCH(QString, password);
    const QString full = RTSPURLBuilder::compose(QStringLiteral("RTSP://cam:554/live/"), username, password);
    const RTSPURLBuilder::Components parts = RTSPURLBuilder::parse(full);
    QCOMPARE(parts.baseURL, QStringLiteral("rtsp://cam:554/live"));
    QCOMPARE(parts.username, OptionalText(username));
    QCOMPARE(parts.password, OptionalText(password));
    QCOMPARE(RTSPURLBuilder::compose(parts.baseURL, parts.username, parts.password), full);
}

void TestRTSPURLBuilder::migrateCredentials_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<OptionalText>("username");
    QTest::addColumn<bool>("changed");
    QTest::addColumn<QString>("newURL");
    QTest::addColumn<OptionalText>("newUsername");
    QTest::addColumn<OptionalText>("storedPassword");

    QTest::newRow("clean canonical URL") << "rtsp://h:554/x" << some("admin") << false << "rtsp://h:554/x"
                                         << some("admin") << none;
    QTest::newRow("user and password") << "rtsp://admin:secret@h/x" << none << true << "rtsp://h/x" << some("admin")
                                       << some("secret");
    QTest::newRow("URL user wins over stored one") << "rtsp://new@h/x" << some("old") << true << "rtsp://h/x"
                                                   << some("new") << none;
    QTest::newRow("equal user, only URL changes") << "rtsp://admin@h/x" << some("admin") << true << "rtsp://h/x"
                                                  << some("admin") << none;
    QTest::newRow("empty password not stored") << "rtsp://u:@h/x" << none << true << "rtsp://h/x" << some("u") << none;
    QTest::newRow("canonicalised only") << " RTSP://h/x/ " << none << true << "rtsp://h/x" << none << none;
    QTest::newRow("http only trimmed") << " http://u:p@h " << none << true << "http://u:p@h" << none << none;
    QTest::newRow("http already trimmed") << "http://u:p@h" << none << false << "http://u:p@h" << none << none;
}

void TestRTSPURLBuilder::migrateCredentials()
{
    QFETCH(QString, url);
    QFETCH(OptionalText, username);
    QFETCH(bool, changed);
    QFETCH(QString, newURL);
    QFETCH(OptionalText, newUsername);
    QFETCH(OptionalText, storedPassword);

    FakeSecretStore store;
    const RTSPCredentialStore credentials(store);
    CameraConfig camera;
    camera.id = QStringLiteral("garage");
    camera.rtspURL = url;
    camera.username = username;

    QCOMPARE(RTSPURLBuilder::migrateCredentials(camera, credentials), changed);
    QCOMPARE(camera.rtspURL, newURL);
    QCOMPARE(camera.username, newUsername);
    QCOMPARE(credentials.get(QStringLiteral("garage")), storedPassword);
}

void TestRTSPURLBuilder::migrateTwiceChangesOnce()
{
    FakeSecretStore store;
    const RTSPCredentialStore credentials(store);
    CameraConfig camera;
    camera.id = QStringLiteral("porch");
    camera.rtspURL = QStringLiteral(" RTSP://admin:p%40ss@Cam.local:554/h264/ch1/main/av_stream/ ");

    QVERIFY(RTSPURLBuilder::migrateCredentials(camera, credentials));
    QCOMPARE(camera.rtspURL, QStringLiteral("rtsp://Cam.local:554/h264/ch1/main/av_stream"));
    QCOMPARE(camera.username, OptionalText(QStringLiteral("admin")));
    QCOMPARE(store.item(RTSPCredentialStore::Service, QStringLiteral("porch")), std::optional<QByteArray>("p@ss"));

    const CameraConfig once = camera;
    QVERIFY(!RTSPURLBuilder::migrateCredentials(camera, credentials));
    QCOMPARE(camera, once);
}

void TestRTSPURLBuilder::migrateKeepsURLWhenTheStoreRefuses()
{
    FakeSecretStore store;
    store.setItem(RTSPCredentialStore::Service, QStringLiteral("porch"), "old");
    store.failWith(-25308, FakeSecretStore::Write);
    const RTSPCredentialStore credentials(store);
    CameraConfig camera;
    camera.id = QStringLiteral("porch");
    camera.rtspURL = QStringLiteral("rtsp://admin:new@h/x/");
    const CameraConfig before = camera;

    QVERIFY(!RTSPURLBuilder::migrateCredentials(camera, credentials));
    QCOMPARE(camera, before);
    // The old password was never removed on the way.
    QCOMPARE(store.item(RTSPCredentialStore::Service, QStringLiteral("porch")), std::optional<QByteArray>("old"));
    QVERIFY(!store.operations().join(QLatin1Char('\n')).contains(QStringLiteral("remove")));

    // Once the store accepts it, the next run moves the credentials.
    store.failWith(0);
    QVERIFY(RTSPURLBuilder::migrateCredentials(camera, credentials));
    QCOMPARE(camera.rtspURL, QStringLiteral("rtsp://h/x"));
    QCOMPARE(camera.username, OptionalText(QStringLiteral("admin")));
    QCOMPARE(credentials.get(QStringLiteral("porch")), OptionalText(QStringLiteral("new")));
}

QTEST_GUILESS_MAIN(TestRTSPURLBuilder)
#include "tst_rtspurlbuilder.moc"
