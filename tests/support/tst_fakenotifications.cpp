/*
 * Runs the fake notification server over the real session bus and checks both directions of its
 * traffic. Calls go out through a QDBusInterface and are then read back as JSON objects from the
 * server's log. In the other direction, the test asks the server to act as the user, and the
 * resulting bus signals reach a small receiver object that signal spies watch. The image struct
 * must be registered with Qt's D-Bus type system before a hint can carry it, so that happens once
 * ahead of the tests.
 */
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusMetaType>
#include <QDBusReply>
#include <QJsonArray>
#include <QSignalSpy>
#include <QTest>

#include "support/FakeNotificationServer.h"

namespace {

// The "image-data" hint: width, height, rowstride, has alpha, bits per sample, channels, pixels.
struct ImageData
{
    int width = 0;
    int height = 0;
    int rowstride = 0;
    bool hasAlpha = false;
    // The test image keeps these two defaults, so a pixel takes 3 channels of 8 bits, or 3 bytes.
    int bitsPerSample = 8;
    int channels = 3;
    QByteArray pixels;
};

// The order of the fields is the wire format, signature (iiibiiay); the reading operator must
// follow the same order.
QDBusArgument& operator<<(QDBusArgument& argument, const ImageData& image)
{
    argument.beginStructure();
    argument << image.width << image.height << image.rowstride << image.hasAlpha << image.bitsPerSample
             << image.channels << image.pixels;
    argument.endStructure();
    return argument;
}

// qDBusRegisterMetaType needs this operator as well, although the test only sends images.
const QDBusArgument& operator>>(const QDBusArgument& argument, ImageData& image)
{
    argument.beginStructure();
    argument >> image.width >> image.height >> image.rowstride >> image.hasAlpha >> image.bitsPerSample
        >> image.channels >> image.pixels;
    argument.endStructure();
    return argument;
}

} // namespace

// Has to stand outside the unnamed namespace, because the macro specializes a Qt template at
// global scope.
Q_DECLARE_METATYPE(ImageData)

// Receives the server's signals the way a client does, by D-Bus match rule.
class SignalReceiver final : public QObject
{
    Q_OBJECT

signals:
    void actionInvoked(uint id, const QString& key);
    void notificationClosed(uint id, uint reason);

public slots:
    // QDBusConnection::connect delivers to a slot, while QSignalSpy watches a signal, so each slot
    // passes its arguments on as a signal.
    void onActionInvoked(uint id, const QString& key) { emit actionInvoked(id, key); }
    void onNotificationClosed(uint id, uint reason) { emit notificationClosed(id, reason); }
};

// The fake notification server records what a client sends and plays the user on demand.
class TestFakeNotifications final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void recordsCallsAndEmitsSignals();
    void refusesASecondServer();
};

// Runs before the test functions; if the bus check fails, Qt Test skips them all.
void TestFakeNotifications::initTestCase()
{
    QVERIFY2(QDBusConnection::sessionBus().isConnected(), "run with the SESSION_BUS option");
    qDBusRegisterMetaType<ImageData>();
}

void TestFakeNotifications::recordsCallsAndEmitsSignals()
{
    FakeNotificationServer server;
    QVERIFY2(server.start(), qPrintable(server.errorString()));
    QDBusInterface notifications(QStringLiteral("org.freedesktop.Notifications"),
        QStringLiteral("/org/freedesktop/Notifications"), QStringLiteral("org.freedesktop.Notifications"),
        QDBusConnection::sessionBus());
    QVERIFY(notifications.isValid());

    const QDBusReply<QStringList> capabilities = notifications.call(QStringLiteral("GetCapabilities"));
    QVERIFY(capabilities.isValid());
    QVERIFY(capabilities.value().contains(QStringLiteral("actions")));
    QVERIFY(capabilities.value().contains(QStringLiteral("body-images")));
    const QDBusMessage information = notifications.call(QStringLiteral("GetServerInformation"));
    QCOMPARE(information.arguments().size(), 4);
    QCOMPARE(information.arguments().at(3).toString(), QStringLiteral("1.2"));

    ImageData image;
    image.width = 2;
    image.height = 1;
    // 2 pixels of 3 bytes make a row of 6 bytes, and with a single row that is also the size of
    // the pixel data.
    image.rowstride = 6;
    image.pixels = QByteArray(6, '\x7F');
    // The urgency is a uchar so that it travels as a D-Bus byte; a plain 1 would go out as an
    // int32.
    const QVariantMap hints { { QStringLiteral("urgency"), QVariant::fromValue(uchar(1)) },
        { QStringLiteral("image-path"), QStringLiteral("/tmp/snapshot.jpg") },
        { QStringLiteral("image-data"), QVariant::fromValue(image) },
        { QStringLiteral("category"), QStringLiteral("device") } };
    // Keys and labels alternate, so these two strings are one action, with key "default" and label
    // "Abrir".
    const QStringList actions { QStringLiteral("default"), QStringLiteral("Abrir") };
    const auto notify = [&](uint replacesId) {
        const QDBusReply<uint> reply = notifications.call(QStringLiteral("Notify"), QStringLiteral("Ostrel"),
            replacesId, QStringLiteral("camera-web"), QStringLiteral("Movimento"), QStringLiteral("Entrada"), actions,
            hints, int(-1));
        // A failed call gives 0, which matches none of the ids expected below.
        return reply.isValid() ? reply.value() : 0u;
    };
    QCOMPARE(notify(0), 1u);
    QCOMPARE(notify(0), 2u);
    QCOMPARE(notify(1), 1u); // replacing an open notification keeps its id

    const QList<QJsonObject> calls = server.calls(QStringLiteral("Notify"));
    QCOMPARE(calls.size(), 3);
    const QJsonObject first = calls.first();
    QCOMPARE(first.value(QStringLiteral("id")).toInt(), 1);
    QCOMPARE(first.value(QStringLiteral("app_name")).toString(), QStringLiteral("Ostrel"));
    QCOMPARE(first.value(QStringLiteral("summary")).toString(), QStringLiteral("Movimento"));
    QCOMPARE(first.value(QStringLiteral("body")).toString(), QStringLiteral("Entrada"));
    QCOMPARE(first.value(QStringLiteral("app_icon")).toString(), QStringLiteral("camera-web"));
    QCOMPARE(first.value(QStringLiteral("expire_timeout")).toInt(), -1);
    QCOMPARE(first.value(QStringLiteral("actions")).toArray().size(), 2);
    const QJsonObject loggedHints = first.value(QStringLiteral("hints")).toObject();
    QCOMPARE(loggedHints.value(QStringLiteral("urgency")).toInt(), 1);
    QCOMPARE(loggedHints.value(QStringLiteral("image-path")).toString(), QStringLiteral("/tmp/snapshot.jpg"));
    QCOMPARE(loggedHints.value(QStringLiteral("category")).toString(), QStringLiteral("device"));
    const QJsonArray imageData = loggedHints.value(QStringLiteral("image-data")).toArray();
    // The struct is logged as an array of its seven fields in wire order, with the pixels reduced
    // to an object holding their byte count.
    QCOMPARE(imageData.size(), 7);
    QCOMPARE(imageData.at(0).toInt(), 2);
    QCOMPARE(imageData.at(6).toObject().value(QStringLiteral("bytes")).toInt(), 6);
    QCOMPARE(calls.at(2).value(QStringLiteral("replaces_id")).toInt(), 1);
    QCOMPARE(server.calls(QStringLiteral("GetCapabilities")).size(), 1);

    SignalReceiver receiver;
    QDBusConnection bus = QDBusConnection::sessionBus();
    // The empty service name accepts the signal from any sender. Both subscriptions must exist
    // before the server is told to emit, or the signal would be missed.
    QVERIFY(bus.connect(QString(), QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("ActionInvoked"), &receiver,
        SLOT(onActionInvoked(uint, QString))));
    QVERIFY(bus.connect(QString(), QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("NotificationClosed"), &receiver,
        SLOT(onNotificationClosed(uint, uint))));
    QSignalSpy invoked(&receiver, &SignalReceiver::actionInvoked);
    QSignalSpy closed(&receiver, &SignalReceiver::notificationClosed);

    QVERIFY(server.invokeAction(2, QStringLiteral("default")));
    // The signal arrives through the event loop, which QTRY_COMPARE keeps running while it waits.
    QTRY_COMPARE(invoked.size(), 1);
    QCOMPARE(invoked.first().at(0).toUInt(), 2u);
    QCOMPARE(invoked.first().at(1).toString(), QStringLiteral("default"));

    QVERIFY(server.closeNotification(2));
    QTRY_COMPARE(closed.size(), 1);
    // Argument 1 is the reason, not the id: 2 means dismissed by the user, 3 further down means
    // closed by a CloseNotification call.
    QCOMPARE(closed.first().at(1).toUInt(), 2u);

    notifications.call(QStringLiteral("CloseNotification"), 1u);
    // The spy keeps the earlier signal, so the count goes from 1 to 2 and last() is the new one.
    QTRY_COMPARE(closed.size(), 2);
    QCOMPARE(closed.last().at(0).toUInt(), 1u);
    QCOMPARE(closed.last().at(1).toUInt(), 3u);
    // Only the client's own call counts here; the closing of notification 2 on demand is not
    // logged under this name.
    QCOMPARE(server.calls(QStringLiteral("CloseNotification")).size(), 1);
}

// The server asks for the bus name without queueing or replacement, so a second one exits while
// the first holds it. Once the first stops, the name is free and the same second object can start.
void TestFakeNotifications::refusesASecondServer()
{
    FakeNotificationServer first;
    QVERIFY(first.start());
    FakeNotificationServer second;
    QVERIFY(!second.start());
    first.stop();
    QVERIFY(second.start());
}

QTEST_GUILESS_MAIN(TestFakeNotifications)
#include "tst_fakenotifications.moc"
