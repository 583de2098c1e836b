/*
 * Posts notifications over a live session bus and compares what a fake server recorded, field by
 * field, with what the caller asked for. Server, center and AppNotification are locals of the test
 * that uses them, so ids and remembered user info start afresh. Traffic also runs the other way:
 * the server emits clicks and closings, and a test watches which of them reach actionInvoked. Both
 * directions need the event loop, so results are polled with the QTRY macros instead of being read
 * straight after the call.
 */
#include <QDBusConnection>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>
#include <QUrl>

#include "Platform/DBusUserNotificationCenter.h"
#include "Services/AppNotification.h"
#include "support/FakeNotificationServer.h"
#include "support/TestHome.h"

// AppNotification through the real D-Bus layer against the fake notification server on the
// test's private session bus: exactly what reaches the server, and the user's clicks coming back.
class TestNotificationsBus final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void plainNotification();
    void motionNotification_data();
    void motionNotification();
    void motionBodyIsPlainTextOnEveryServer_data();
    void motionBodyIsPlainTextOnEveryServer();
    void clicksComeBackWithTheUserInfo();
    void authorizationFollowsTheServer();

private:
    // Gives an empty object when nothing was recorded, because last() must not be called on an
    // empty list. A caller then fails on a compared value instead of crashing.
    static QJsonObject lastNotify(const FakeNotificationServer& server)
    {
        const auto calls = server.calls(QStringLiteral("Notify"));
        return calls.isEmpty() ? QJsonObject() : calls.last();
    }

    TestHome m_home;
};

void TestNotificationsBus::initTestCase()
{
    // A failure here makes Qt Test skip the test functions, so a missing bus shows up as one clear
    // message and not as a row of timeouts.
    QVERIFY2(QDBusConnection::sessionBus().isConnected(), "run with the SESSION_BUS option");
}

void TestNotificationsBus::plainNotification()
{
    FakeNotificationServer server;
    QVERIFY2(server.start(), qPrintable(server.errorString()));
    DBusUserNotificationCenter center(QDBusConnection::sessionBus());
    AppNotification notifications(&center);
    notifications.post(QStringLiteral("Snapshot salvo"), QStringLiteral("Garagem às 10:00"));
    QTRY_COMPARE(server.calls(QStringLiteral("Notify")).size(), 1);

    const QJsonObject call = lastNotify(server);
    QCOMPARE(call.value(QStringLiteral("app_name")).toString(), QStringLiteral("Ostrel"));
    // Zero asks the server for a new notification instead of replacing one already on screen.
    QCOMPARE(call.value(QStringLiteral("replaces_id")).toInt(), 0);
    QCOMPARE(call.value(QStringLiteral("app_icon")).toString(), QString());
    QCOMPARE(call.value(QStringLiteral("summary")).toString(), QStringLiteral("Snapshot salvo"));
    QCOMPARE(call.value(QStringLiteral("body")).toString(), QStringLiteral("Garagem às 10:00"));
    QCOMPARE(call.value(QStringLiteral("actions")).toArray(), QJsonArray());
    QCOMPARE(call.value(QStringLiteral("hints")).toObject(),
        QJsonObject({ { QStringLiteral("sound-name"), QStringLiteral("message-new-instant") },
            { QStringLiteral("desktop-entry"), QStringLiteral("ostrel") } }));
    // Minus one leaves the display time to the server.
    QCOMPARE(call.value(QStringLiteral("expire_timeout")).toInt(), -1);
    // Polled separately: the server having recorded the call does not mean its reply, which
    // carries the id, is back yet. The id is 1 because this is the first notification of a fresh
    // server.
    QTRY_COMPARE(notifications.userInfo(1),
        std::optional<QVariantMap>(QVariantMap { { QStringLiteral("type"), QStringLiteral("generic") } }));
}

void TestNotificationsBus::motionNotification_data()
{
    QTest::addColumn<bool>("withFrame");
    QTest::newRow("with frame") << true;
    QTest::newRow("without frame") << false;
}

void TestNotificationsBus::motionNotification()
{
    QFETCH(bool, withFrame);
    FakeNotificationServer server;
    QVERIFY2(server.start(), qPrintable(server.errorString()));
    DBusUserNotificationCenter center(QDBusConnection::sessionBus());
    AppNotification notifications(&center);
    // Only the bytes matter here, as they are compared and not decoded. Keep the space after \xd8:
    // it ends the hex escape, which would otherwise swallow the "f" of "frame".
    const QByteArray jpeg("\xff\xd8 frame \xff\xd9");
    notifications.postMotion(QStringLiteral("garagem"), QStringLiteral("Garagem"),
        withFrame ? std::optional<QByteArray>(jpeg) : std::nullopt);
    QTRY_COMPARE(server.calls(QStringLiteral("Notify")).size(), 1);

    const QJsonObject call = lastNotify(server);
    QCOMPARE(call.value(QStringLiteral("summary")).toString(), QStringLiteral("Movimento detectado"));
    QCOMPARE(call.value(QStringLiteral("body")).toString(), QStringLiteral("Garagem registrou movimento."));
    QCOMPARE(call.value(QStringLiteral("replaces_id")).toInt(), 0);
    // A flat list of pairs, each an action id followed by its label. "default" and OPEN_CAMERA
    // share a label but stay separate ids.
    QCOMPARE(call.value(QStringLiteral("actions")).toArray(),
        QJsonArray({ QStringLiteral("default"), QStringLiteral("Abrir câmera"), QStringLiteral("OPEN_CAMERA"),
            QStringLiteral("Abrir câmera"), QStringLiteral("OPEN_GRID"), QStringLiteral("Abrir grid") }));
    QJsonObject hints = call.value(QStringLiteral("hints")).toObject();
    // take() removes the path, which is not known beforehand, so the remaining hints can be
    // compared exactly in both rows.
    const QString image = hints.take(QStringLiteral("image-path")).toString();
    QCOMPARE(hints,
        QJsonObject({ { QStringLiteral("sound-name"), QStringLiteral("message-new-instant") },
            { QStringLiteral("desktop-entry"), QStringLiteral("ostrel") } }));
    if (withFrame) {
        const QUrl url(image);
        // The hint has to be a file: URL; a bare path would fail this check.
        QVERIFY(url.isLocalFile());
        QVERIFY(
            url.toLocalFile().startsWith(AppNotification::motionFramesFolder() + QStringLiteral("/ostrel-motion-")));
        QFile file(url.toLocalFile());
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), jpeg);
    } else {
        // With no frame the key is missing, and take() then yields a value that reads as an empty
        // string.
        QVERIFY(image.isEmpty());
    }
}

void TestNotificationsBus::motionBodyIsPlainTextOnEveryServer_data()
{
    // A camera name is outside text: a server that reads markup must show it as written.
    QTest::addColumn<QStringList>("capabilities");
    QTest::addColumn<QString>("body");
    const QStringList markup = FakeNotificationServer::defaultCapabilities();
    // Both rows rest on this: if the defaults lacked body-markup, removing it would change nothing
    // and the two servers would be alike.
    QVERIFY(markup.contains(QStringLiteral("body-markup")));
    QStringList plain = markup;
    plain.removeAll(QStringLiteral("body-markup"));
    // Only the name's own characters need escaping: "<b>" becomes "&lt;b&gt;" and "&" becomes
    // "&amp;". The plain text row expects the same name untouched, since escapes would be shown
    // literally there.
    QTest::newRow("server reads markup")
        << markup
        << QStringLiteral("&lt;b&gt;Garagem&lt;/b&gt; &amp; &lt;img src=/usr/share/pixmaps/debian-logo.png&gt; "
                          "registrou movimento.");
    QTest::newRow("server reads plain text")
        << plain << QStringLiteral("<b>Garagem</b> & <img src=/usr/share/pixmaps/debian-logo.png> registrou movimento.");
}

void TestNotificationsBus::motionBodyIsPlainTextOnEveryServer()
{
    QFETCH(QStringList, capabilities);
    QFETCH(QString, body);
    FakeNotificationServer server;
    QVERIFY2(server.start(capabilities), qPrintable(server.errorString()));
    DBusUserNotificationCenter center(QDBusConnection::sessionBus());
    AppNotification notifications(&center);
    notifications.postMotion(QStringLiteral("garagem"),
        QStringLiteral("<b>Garagem</b> & <img src=/usr/share/pixmaps/debian-logo.png>"), std::nullopt);
    QTRY_COMPARE(server.calls(QStringLiteral("Notify")).size(), 1);
    QCOMPARE(lastNotify(server).value(QStringLiteral("body")).toString(), body);
    // The title is ours and the user info unchanged.
    QCOMPARE(lastNotify(server).value(QStringLiteral("summary")).toString(), QStringLiteral("Movimento detectado"));
    QTRY_VERIFY(notifications.userInfo(1).has_value());
}

void TestNotificationsBus::clicksComeBackWithTheUserInfo()
{
    FakeNotificationServer server;
    QVERIFY2(server.start(), qPrintable(server.errorString()));
    DBusUserNotificationCenter center(QDBusConnection::sessionBus());
    AppNotification notifications(&center);
    QSignalSpy actions(&notifications, &AppNotification::actionInvoked);
    notifications.postMotion(QStringLiteral("garagem"), QStringLiteral("Garagem"), std::nullopt);
    // The click must wait until id 1 is known here; sent earlier, it could arrive before there is
    // any user info to match it with.
    QTRY_VERIFY(notifications.userInfo(1).has_value());

    QVERIFY(server.invokeAction(1, QStringLiteral("OPEN_CAMERA")));
    QTRY_COMPARE(actions.size(), 1);
    QCOMPARE(actions.at(0).at(0).toString(), QStringLiteral("OPEN_CAMERA"));
    QCOMPARE(actions.at(0).at(1).toMap(),
        QVariantMap({ { QStringLiteral("type"), QStringLiteral("motion") },
            { QStringLiteral("cameraId"), QStringLiteral("garagem") } }));

    // Dismissed: forgotten, and a later click on that id (another application's) is not ours.
    QVERIFY(server.closeNotification(1));
    // The closing is a signal too, so the entry disappears only once the event loop has handled
    // it.
    QTRY_VERIFY(!notifications.userInfo(1).has_value());
    QVERIFY(server.invokeAction(1, QStringLiteral("default")));
    QVERIFY(server.invokeAction(7, QStringLiteral("default")));
    // A round trip after the two signals: had they counted, they would be here by now.
    notifications.post(QStringLiteral("a"), QStringLiteral("b"));
    // The second post gets id 2. Seeing its user info shows that the reply was handled, and only
    // then is the click count read: still 1, from OPEN_CAMERA.
    QTRY_VERIFY(notifications.userInfo(2).has_value());
    QCOMPARE(actions.size(), 1);
}

void TestNotificationsBus::authorizationFollowsTheServer()
{
    DBusUserNotificationCenter center(QDBusConnection::sessionBus());
    AppNotification notifications(&center);
    // Optional, so that "no answer yet" differs from a refusal. The callbacks write to this local
    // by reference, hence each request is waited for before the test moves on.
    std::optional<bool> granted;
    notifications.requestAuthorization(this, [&granted](bool answer) { granted = answer; });
    QTRY_VERIFY(granted.has_value());
    QCOMPARE(*granted, false);

    FakeNotificationServer server;
    QVERIFY2(server.start(), qPrintable(server.errorString()));
    // Without the reset the next wait would end at once on the previous answer.
    granted.reset();
    notifications.requestAuthorization(this, [&granted](bool answer) { granted = answer; });
    QTRY_VERIFY(granted.has_value());
    QCOMPARE(*granted, true);

    // Without a server, posting is silent and remembers nothing.
    server.stop();
    notifications.post(QStringLiteral("a"), QStringLiteral("b"));
    granted.reset();
    // This request goes out after the post, so waiting for its answer gives the post time to fail
    // before userInfo is read.
    notifications.requestAuthorization(this, [&granted](bool answer) { granted = answer; });
    QTRY_VERIFY(granted.has_value());
    QCOMPARE(*granted, false);
    QVERIFY(!notifications.userInfo(1).has_value());
}

QTEST_GUILESS_MAIN(TestNotificationsBus)
#include "tst_notificationsbus.moc"
