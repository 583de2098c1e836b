#include <csignal>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDir>
#include <QJsonObject>
#include <QProcess>
#include <QSettings>
#include <QTest>

#include "support/FakeNotificationServer.h"
#include "support/TestHome.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

// The running ostrel on a real X server: a snapshot shortcut recorded in the settings is taken at
// start-up, and releasing it with no camera configured tells the user so.
class TestOstrelShortcuts final : public QObject
{
    Q_OBJECT

private slots:
    void releasingTheSnapshotShortcutWithoutCamerasNotifies();

private:
    void key(Display* display, KeySym keysym, bool down);
};

void TestOstrelShortcuts::key(Display* display, KeySym keysym, bool down)
{
    XTestFakeKeyEvent(display, XKeysymToKeycode(display, keysym), down ? True : False, CurrentTime);
    XFlush(display);
}

void TestOstrelShortcuts::releasingTheSnapshotShortcutWithoutCamerasNotifies()
{
    TestHome home;
    FakeNotificationServer notifications;
    QVERIFY(notifications.start());
    {
        QSettings settings(
            QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Ostrel"), QStringLiteral("Ostrel"));
        settings.setValue(QStringLiteral("ostrel.snapshot"), QStringLiteral("Ctrl+Shift+F9"));
    }

    QProcess ostrel;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    ostrel.setProcessEnvironment(environment);
    ostrel.setProcessChannelMode(QProcess::ForwardedChannels);
    ostrel.start(QStringLiteral(OSTREL_EXECUTABLE), {});
    QVERIFY2(ostrel.waitForStarted(), qPrintable(ostrel.errorString()));
    // Its start takes a busy machine up to a minute.
    QTRY_VERIFY_WITH_TIMEOUT(
        QDBusConnection::sessionBus().interface()->isServiceRegistered(QStringLiteral("app.ostrel.Ostrel")).value(),
        60000);
    // The name is taken early in the start-up, the key grab later in it; the program answers a call
    // (its cameras, or that it is not ready for them) only once the start-up has given the bus its
    // methods, after the grab.
    const QDBusMessage answer = QDBusConnection::sessionBus().call(
        QDBusMessage::createMethodCall(QStringLiteral("app.ostrel.Ostrel"), QStringLiteral("/app/ostrel/Ostrel"),
            QStringLiteral("app.ostrel.Ostrel"), QStringLiteral("Cameras")),
        QDBus::Block, 30000);
    QVERIFY2(answer.type() == QDBusMessage::ReplyMessage
            || answer.errorName() == QStringLiteral("app.ostrel.Ostrel.Error.NotReady"),
        qPrintable(answer.errorName() + QLatin1Char(' ') + answer.errorMessage()));

    Display* display = XOpenDisplay(nullptr);
    QVERIFY(display);
    // (Not Ctrl+Alt+F-key: the X server keeps those for switching consoles.)
    key(display, XK_Control_L, true);
    key(display, XK_Shift_L, true);
    key(display, XK_F9, true);
    QTest::qWait(300);
    key(display, XK_F9, false);
    key(display, XK_Shift_L, false);
    key(display, XK_Control_L, false);
    XCloseDisplay(display);

    auto snapshotNotices = [&] {
        int count = 0;
        for (const QJsonObject& call : notifications.calls(QStringLiteral("Notify")))
            count += call.value(QStringLiteral("body")).toString()
                == QStringLiteral("Nenhuma câmera disponível para snapshot.");
        return count;
    };
    QTRY_COMPARE_WITH_TIMEOUT(snapshotNotices(), 1, 30000);
    const QJsonObject notice = notifications.calls(QStringLiteral("Notify")).last();
    QCOMPARE(notice.value(QStringLiteral("summary")).toString(), QStringLiteral("Ostrel"));

    ::kill(pid_t(ostrel.processId()), SIGTERM);
    if (!ostrel.waitForFinished(15000)) {
        ostrel.kill();
        ostrel.waitForFinished();
    }
    QCOMPARE(snapshotNotices(), 1);
}

QTEST_GUILESS_MAIN(TestOstrelShortcuts)
#include "tst_ostrelshortcuts.moc"
