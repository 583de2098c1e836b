#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QSignalSpy>
#include <QTest>

#include "Platform/DBusScreenLockSource.h"
#include "Platform/LogindSleepSource.h"
#include "Platform/PowerProfilesDaemonSource.h"
#include "Platform/UPowerBatterySource.h"

// Stand-ins for UPower, power-profiles-daemon, the screen saver and logind, served from a second
// connection to the test's private session bus, as the real services would be from their own.
namespace {

const QString SessionPath = QStringLiteral("/org/freedesktop/login1/session/_31");

QDBusConnection servicesBus()
{
    return QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("fake-services"));
}

// A round trip to the bus daemon: the match rules this connection asked for before are in place
// once it returns.
void settle(QDBusConnection bus = QDBusConnection::sessionBus())
{
    bus.interface()->isServiceRegistered(QStringLiteral("org.example.Nobody"));
}

void announceProperty(
    QDBusConnection bus, const QString& path, const QString& interface, const QString& name, const QVariant& value)
{
    QDBusMessage signal = QDBusMessage::createSignal(
        path, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("PropertiesChanged"));
    signal << interface << QVariantMap { { name, value } } << QStringList();
    QVERIFY(bus.send(signal));
}

}

class FakeUPower final : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.UPower")
    Q_PROPERTY(bool OnBattery READ onBattery)

public:
    bool onBattery() const { return m_onBattery; }
    bool m_onBattery = false;
};

class FakePowerProfiles final : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "net.hadess.PowerProfiles")
    Q_PROPERTY(QString ActiveProfile READ activeProfile)

public:
    QString activeProfile() const { return m_profile; }
    QString m_profile = QStringLiteral("balanced");
};

class FakeLogindManager final : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")

public slots:
    QDBusObjectPath GetSession(const QString& id)
    {
        lastAskedFor = id;
        return QDBusObjectPath(SessionPath);
    }

signals:
    void PrepareForSleep(bool start);

public:
    QString lastAskedFor;
};

class FakeScreenSaver final : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.ScreenSaver")

signals:
    void ActiveChanged(bool active);
};

class TestDBusPowerSources final : public QObject
{
    Q_OBJECT

private slots:
    void batteryFollowsUPower();
    void missingServicesMeanNotOnBatteryAndNoLock();
    void powerProfile();
    void lockEventsFromScreenSaverAndLogind();
    void lockSignalsFromAnotherPeerAreIgnored();
    void sleepFromLogind();
};

void TestDBusPowerSources::batteryFollowsUPower()
{
    QDBusConnection services = servicesBus();
    FakeUPower upower;
    upower.m_onBattery = true;
    QVERIFY(services.registerObject(
        QStringLiteral("/org/freedesktop/UPower"), &upower, QDBusConnection::ExportAllProperties));

    // The service appears after the source started: it is read then.
    UPowerBatterySource source(QDBusConnection::sessionBus());
    QSignalSpy changed(&source, &BatteryStateSource::onBatteryChanged);
    QVERIFY(changed.wait());
    QVERIFY(!source.isOnBattery());
    QVERIFY(services.registerService(QStringLiteral("org.freedesktop.UPower")));
    QTRY_VERIFY(source.isOnBattery());

    // Charger plugged in.
    upower.m_onBattery = false;
    announceProperty(services, QStringLiteral("/org/freedesktop/UPower"), QStringLiteral("org.freedesktop.UPower"),
        QStringLiteral("OnBattery"), false);
    QTRY_VERIFY(!source.isOnBattery());
    upower.m_onBattery = true;
    announceProperty(services, QStringLiteral("/org/freedesktop/UPower"), QStringLiteral("org.freedesktop.UPower"),
        QStringLiteral("OnBattery"), true);
    QTRY_VERIFY(source.isOnBattery());

    // Another interface's OnBattery is not ours.
    const int before = changed.size();
    announceProperty(services, QStringLiteral("/org/freedesktop/UPower"), QStringLiteral("org.example.Other"),
        QStringLiteral("OnBattery"), false);
    // The service leaves: not on battery.
    QVERIFY(services.unregisterService(QStringLiteral("org.freedesktop.UPower")));
    QTRY_VERIFY(!source.isOnBattery());
    QCOMPARE(changed.size(), before + 1);
    services.unregisterObject(QStringLiteral("/org/freedesktop/UPower"));
}

void TestDBusPowerSources::missingServicesMeanNotOnBatteryAndNoLock()
{
    UPowerBatterySource battery(QDBusConnection::sessionBus());
    PowerProfilesDaemonSource profile(QDBusConnection::sessionBus());
    DBusScreenLockSource lock(QDBusConnection::sessionBus(), QDBusConnection::sessionBus());
    LogindSleepSource sleep(QDBusConnection::sessionBus());
    QSignalSpy batteryRead(&battery, &BatteryStateSource::onBatteryChanged);
    QSignalSpy profileRead(&profile, &PowerProfileSource::powerSaverChanged);
    QSignalSpy locked(&lock, &ScreenLockSource::lockChanged);
    QTRY_COMPARE(batteryRead.size(), 1);
    QTRY_COMPARE(profileRead.size(), 1);
    QVERIFY(!battery.isOnBattery());
    QVERIFY(!profile.isPowerSaver());
    QCOMPARE(locked.size(), 0);

    // A bus that is not there at all (no such address) is the same.
    const QDBusConnection nowhere
        = QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/bus"), QStringLiteral("nowhere"));
    QVERIFY(!nowhere.isConnected());
    UPowerBatterySource offline(nowhere);
    DBusScreenLockSource offlineLock(nowhere, nowhere);
    QVERIFY(!offline.isOnBattery());
}

void TestDBusPowerSources::powerProfile()
{
    QDBusConnection services = servicesBus();
    FakePowerProfiles profiles;
    profiles.m_profile = QStringLiteral("power-saver");
    QVERIFY(services.registerObject(
        QStringLiteral("/net/hadess/PowerProfiles"), &profiles, QDBusConnection::ExportAllProperties));
    QVERIFY(services.registerService(QStringLiteral("net.hadess.PowerProfiles")));

    PowerProfilesDaemonSource source(QDBusConnection::sessionBus());
    QTRY_VERIFY(source.isPowerSaver());
    announceProperty(services, QStringLiteral("/net/hadess/PowerProfiles"), QStringLiteral("net.hadess.PowerProfiles"),
        QStringLiteral("ActiveProfile"), QStringLiteral("performance"));
    QTRY_VERIFY(!source.isPowerSaver());
    announceProperty(services, QStringLiteral("/net/hadess/PowerProfiles"), QStringLiteral("net.hadess.PowerProfiles"),
        QStringLiteral("ActiveProfile"), QStringLiteral("power-saver"));
    QTRY_VERIFY(source.isPowerSaver());

    QVERIFY(services.unregisterService(QStringLiteral("net.hadess.PowerProfiles")));
    QTRY_VERIFY(!source.isPowerSaver());
    services.unregisterObject(QStringLiteral("/net/hadess/PowerProfiles"));
}

void TestDBusPowerSources::lockEventsFromScreenSaverAndLogind()
{
    QDBusConnection services = servicesBus();
    FakeLogindManager logind;
    FakeScreenSaver screenSaver;
    QVERIFY(services.registerObject(QStringLiteral("/org/freedesktop/login1"), &logind,
        QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals));
    QVERIFY(services.registerObject(
        QStringLiteral("/org/freedesktop/ScreenSaver"), &screenSaver, QDBusConnection::ExportAllSignals));
    QVERIFY(services.registerService(QStringLiteral("org.freedesktop.login1")));
    QVERIFY(services.registerService(QStringLiteral("org.freedesktop.ScreenSaver")));
    const QString sessionInterface = QStringLiteral("org.freedesktop.login1.Session");
    const QString lockedHint = QStringLiteral("LockedHint");

    DBusScreenLockSource source(QDBusConnection::sessionBus(), QDBusConnection::sessionBus());
    QSignalSpy locked(&source, &ScreenLockSource::lockChanged);
    QTRY_COMPARE(logind.lastAskedFor, QStringLiteral("auto"));
    settle();

    emit screenSaver.ActiveChanged(true);
    QTRY_COMPARE(locked.size(), 1);
    QCOMPARE(locked.at(0).at(0).toBool(), true);
    emit screenSaver.ActiveChanged(false);
    QTRY_COMPARE(locked.size(), 2);
    QCOMPARE(locked.at(1).at(0).toBool(), false);

    // The session is watched once logind's answer is back: announce until the hint is heard.
    QTRY_VERIFY((announceProperty(services, SessionPath, sessionInterface, lockedHint, true), locked.size() >= 3));

    // Signals from one connection arrive in order: when the last (false) one is heard, the earlier
    // ones were seen, and only the true hints of our own session may have counted.
    announceProperty(services, SessionPath, sessionInterface, QStringLiteral("Active"), false);
    announceProperty(
        services, QStringLiteral("/org/freedesktop/login1/session/_32"), sessionInterface, lockedHint, false);
    announceProperty(services, SessionPath, QStringLiteral("org.example.Other"), lockedHint, false);
    announceProperty(services, SessionPath, sessionInterface, lockedHint, false);
    QTRY_COMPARE(locked.last().at(0).toBool(), false);
    int falses = 0;
    for (const auto& event : std::as_const(locked))
        falses += event.at(0).toBool() ? 0 : 1;
    QCOMPARE(falses, 2); // the screen saver's and the session's own

    services.unregisterService(QStringLiteral("org.freedesktop.login1"));
    services.unregisterService(QStringLiteral("org.freedesktop.ScreenSaver"));
    services.unregisterObject(QStringLiteral("/org/freedesktop/login1"));
    services.unregisterObject(QStringLiteral("/org/freedesktop/ScreenSaver"));
}

void TestDBusPowerSources::lockSignalsFromAnotherPeerAreIgnored()
{
    // The screen saver's name is owned by one connection; another peer sends the same signal.
    QDBusConnection services = servicesBus();
    QVERIFY(services.registerService(QStringLiteral("org.freedesktop.ScreenSaver")));
    QDBusConnection intruder = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("intruder"));

    DBusScreenLockSource source(QDBusConnection::sessionBus(), QDBusConnection::sessionBus());
    QSignalSpy locked(&source, &ScreenLockSource::lockChanged);
    settle();

    QDBusMessage forged = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/ScreenSaver"),
        QStringLiteral("org.freedesktop.ScreenSaver"), QStringLiteral("ActiveChanged"));
    forged << true;
    QVERIFY(intruder.send(forged));
    // Once the daemon answers the intruder, it has passed the forged signal on.
    settle(intruder);
    QDBusMessage genuine = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/ScreenSaver"),
        QStringLiteral("org.freedesktop.ScreenSaver"), QStringLiteral("ActiveChanged"));
    genuine << false;
    QVERIFY(services.send(genuine));

    // Only the owner's signal arrives.
    QTRY_VERIFY(!locked.isEmpty());
    QCOMPARE(locked.size(), 1);
    QCOMPARE(locked.at(0).at(0).toBool(), false);
    services.unregisterService(QStringLiteral("org.freedesktop.ScreenSaver"));
    QDBusConnection::disconnectFromBus(QStringLiteral("intruder"));
}

void TestDBusPowerSources::sleepFromLogind()
{
    QDBusConnection services = servicesBus();
    FakeLogindManager logind;
    QVERIFY(services.registerObject(QStringLiteral("/org/freedesktop/login1"), &logind,
        QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals));
    QVERIFY(services.registerService(QStringLiteral("org.freedesktop.login1")));

    LogindSleepSource source(QDBusConnection::sessionBus());
    QSignalSpy sleeping(&source, &SleepSource::sleepChanged);
    settle();
    emit logind.PrepareForSleep(true);
    emit logind.PrepareForSleep(false);
    QTRY_COMPARE(sleeping.size(), 2);
    QCOMPARE(sleeping.at(0).at(0).toBool(), true);
    QCOMPARE(sleeping.at(1).at(0).toBool(), false);

    services.unregisterService(QStringLiteral("org.freedesktop.login1"));
    services.unregisterObject(QStringLiteral("/org/freedesktop/login1"));
}

QTEST_GUILESS_MAIN(TestDBusPowerSources)
#include "tst_dbuspowersources.moc"
