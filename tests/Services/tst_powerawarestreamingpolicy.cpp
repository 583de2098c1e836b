/*
 * Drives a streaming policy through fake battery, power profile, lock and sleep sources, and
 * checks the two decisions it yields: a factor for the streaming period and whether to pause for a
 * locked screen. A test builds the fakes, hands them to a policy and then changes them. The policy
 * takes such changes up on a later turn of the event loop, so a test must run the pending events
 * before it reads the new state. The user's switches travel another way: they are written to the
 * settings, which are cleared before each test.
 */
#include <QSignalSpy>
#include <QTest>

#include "Common/AppSettings.h"
#include "Common/SettingsKeys.h"
#include "Platform/FakePowerSources.h"
#include "Services/PowerAwareStreamingPolicy.h"
#include "support/TestHome.h"

namespace {

// Keeps the fakes' pointers so that a test can still drive them after sources() has handed the
// same ones to the policy. It deletes nothing itself, and each fixture here serves a single
// policy.
struct Fixture
{
    FakeBatteryStateSource* battery = new FakeBatteryStateSource;
    FakePowerProfileSource* profile = new FakePowerProfileSource;
    FakeScreenLockSource* lock = new FakeScreenLockSource;
    FakeSleepSource* sleep = new FakeSleepSource;

    // The braces fill Sources by position, so this order has to match its fields.
    PowerAwareStreamingPolicy::Sources sources() const { return { battery, profile, lock, sleep }; }
};

// Writes to the settings without telling the policy, which must therefore find the new value by
// reading it.
void store(const QString& key, const QVariant& value)
{
    AppSettings::create()->setValue(key, value);
}

}

class TestPowerAwareStreamingPolicy final : public QObject
{
    Q_OBJECT

private slots:
    // Back to unset keys, which both switches read as on.
    void init() { AppSettings::create()->clear(); }
    void periodMultiplier_data();
    void periodMultiplier();
    void startsFromTheSources();
    void followsTheSourcesOnALaterTurn();
    void batteryRefreshIsAlwaysAnnounced();
    void lastLockEventWins_data();
    void lastLockEventWins();
    void switchesReadTheSettingsEveryTime();
    void startObservingTwiceRegistersNothingNew();

private:
    // First, so the settings file lives in the private home for the whole run.
    TestHome m_home;
};

void TestPowerAwareStreamingPolicy::periodMultiplier_data()
{
    QTest::addColumn<bool>("saver");
    QTest::addColumn<bool>("battery");
    QTest::addColumn<bool>("lowPower");
    QTest::addColumn<int>("factor");

    // Battery counts 2 and low power 3, and they multiply: both together give 2 * 3 = 6. With the
    // saver off the factor is 1 whatever the sources say.
    QTest::newRow("plugged in") << true << false << false << 1;
    QTest::newRow("on battery") << true << true << false << 2;
    QTest::newRow("low power") << true << false << true << 3;
    QTest::newRow("both") << true << true << true << 6;
    QTest::newRow("saver off, both") << false << true << true << 1;
    QTest::newRow("saver off, battery") << false << true << false << 1;
}

void TestPowerAwareStreamingPolicy::periodMultiplier()
{
    QFETCH(bool, saver);
    QFETCH(bool, battery);
    QFETCH(bool, lowPower);
    QFETCH(int, factor);

    // The static overload takes all its inputs as arguments, so the table is checked first without
    // sources or settings.
    QCOMPARE(PowerAwareStreamingPolicy::periodMultiplier(saver, battery, lowPower), factor);

    // The same through the policy, its fake sources and the stored switch.
    Fixture fakes;
    PowerAwareStreamingPolicy policy(fakes.sources());
    // Stored after the policy was built, yet periodMultiplier() below has to reflect it.
    store(SettingsKeys::BatterySaverEnabled, saver);
    fakes.battery->setOnBattery(battery);
    fakes.profile->setPowerSaver(lowPower);
    // Delivers the queued updates. Without this the "both" row would still see the starting state
    // and give 1 instead of 6.
    QCoreApplication::sendPostedEvents();
    QCOMPARE(policy.periodMultiplier(), factor);
}

void TestPowerAwareStreamingPolicy::startsFromTheSources()
{
    Fixture fakes;
    // Set before the policy exists, so its constructor must pick the values up: no event is
    // processed between here and the checks.
    fakes.battery->setOnBattery(true);
    fakes.profile->setPowerSaver(true);
    PowerAwareStreamingPolicy policy(fakes.sources());
    QVERIFY(policy.isOnBattery());
    QVERIFY(policy.isLowPowerMode());
    QVERIFY(!policy.isScreenLocked());
    // The saver switch is unset and so counts as on, which gives 2 * 3.
    QCOMPARE(policy.periodMultiplier(), 6);
}

void TestPowerAwareStreamingPolicy::followsTheSourcesOnALaterTurn()
{
    Fixture fakes;
    PowerAwareStreamingPolicy policy(fakes.sources());
    QSignalSpy battery(&policy, &PowerAwareStreamingPolicy::isOnBatteryChanged);
    QSignalSpy lowPower(&policy, &PowerAwareStreamingPolicy::isLowPowerModeChanged);
    QSignalSpy locked(&policy, &PowerAwareStreamingPolicy::isScreenLockedChanged);

    fakes.battery->setOnBattery(true);
    fakes.profile->setPowerSaver(true);
    fakes.lock->announce(true);
    // Not inside the source's callback...
    QVERIFY(!policy.isOnBattery());
    QVERIFY(!policy.isLowPowerMode());
    QVERIFY(!policy.isScreenLocked());
    // ...but on the next turn of the event loop.
    QTRY_VERIFY(policy.isOnBattery());
    // No polling needed for these two: the three updates were queued together, so the turn that
    // delivered the battery change delivered them as well.
    QVERIFY(policy.isLowPowerMode());
    QVERIFY(policy.isScreenLocked());
    QCOMPARE(battery.size(), 1);
    QCOMPARE(battery.at(0).at(0).toBool(), true);
    QCOMPARE(lowPower.size(), 1);
    QCOMPARE(locked.size(), 1);

    // Charger plugged back in, power saver off.
    fakes.battery->setOnBattery(false);
    fakes.profile->setPowerSaver(false);
    QTRY_VERIFY(!policy.isOnBattery());
    QVERIFY(!policy.isLowPowerMode());
}

void TestPowerAwareStreamingPolicy::batteryRefreshIsAlwaysAnnounced()
{
    Fixture fakes;
    PowerAwareStreamingPolicy policy(fakes.sources());
    QSignalSpy battery(&policy, &PowerAwareStreamingPolicy::isOnBatteryChanged);
    // Both calls repeat the value the policy already holds, and each one still has to produce a
    // signal. Dropping unchanged values would leave the count at 0.
    fakes.battery->setOnBattery(false);
    fakes.battery->setOnBattery(false);
    QTRY_COMPARE(battery.size(), 2);
    QVERIFY(!policy.isOnBattery());
}

void TestPowerAwareStreamingPolicy::lastLockEventWins_data()
{
    // Each event: 'L'/'U' = screen locked/unlocked, 'S'/'W' = sleep/wake.
    QTest::addColumn<QString>("events");
    QTest::addColumn<bool>("locked");

    // Lock and sleep set one shared state to true, unlock and wake set it to false. "LSW" goes
    // true, true, false and ends unlocked.
    QTest::newRow("lock") << QStringLiteral("L") << true;
    QTest::newRow("lock, unlock") << QStringLiteral("LU") << false;
    QTest::newRow("sleep") << QStringLiteral("S") << true;
    // The screens wake with the lock screen still up: the last event (wake) says unlocked.
    QTest::newRow("lock, sleep, wake") << QStringLiteral("LSW") << false;
    QTest::newRow("lock, sleep, wake, unlock") << QStringLiteral("LSWU") << false;
    QTest::newRow("sleep, wake, lock") << QStringLiteral("SWL") << true;
    QTest::newRow("unlock while never locked") << QStringLiteral("U") << false;
    QTest::newRow("sleep, unlock") << QStringLiteral("SU") << false;
    QTest::newRow("wake, lock, lock") << QStringLiteral("WLL") << true;
}

void TestPowerAwareStreamingPolicy::lastLockEventWins()
{
    QFETCH(QString, events);
    QFETCH(bool, locked);

    Fixture fakes;
    PowerAwareStreamingPolicy policy(fakes.sources());
    for (const QChar event : events) {
        // A switch needs an integral value, which QChar is not.
        switch (event.toLatin1()) {
        case 'L':
            fakes.lock->announce(true);
            break;
        case 'U':
            fakes.lock->announce(false);
            break;
        case 'S':
            fakes.sleep->announce(true);
            break;
        case 'W':
            fakes.sleep->announce(false);
            break;
        }
    }
    // Posted events are delivered in the order they were queued, so the last letter decides even
    // though all of them are handled in one go.
    QCoreApplication::sendPostedEvents();
    QCOMPARE(policy.isScreenLocked(), locked);
    // Equal to the lock state only because the pause switch is unset and so on. Turning it off
    // below must stop the pause while the screen state itself stays as it is.
    QCOMPARE(policy.shouldPauseForLock(), locked);

    store(SettingsKeys::PauseOnLockEnabled, false);
    QVERIFY(!policy.shouldPauseForLock());
}

void TestPowerAwareStreamingPolicy::switchesReadTheSettingsEveryTime()
{
    // The switches are static reads of the settings and need no policy object. Missing keys count
    // as on.
    QVERIFY(PowerAwareStreamingPolicy::batterySaverEnabled());
    QVERIFY(PowerAwareStreamingPolicy::pauseOnLockEnabled());

    store(SettingsKeys::BatterySaverEnabled, false);
    store(SettingsKeys::PauseOnLockEnabled, false);
    QVERIFY(!PowerAwareStreamingPolicy::batterySaverEnabled());
    QVERIFY(!PowerAwareStreamingPolicy::pauseOnLockEnabled());

    store(SettingsKeys::BatterySaverEnabled, true);
    QVERIFY(PowerAwareStreamingPolicy::batterySaverEnabled());

    Fixture fakes;
    PowerAwareStreamingPolicy policy(fakes.sources());
    QSignalSpy switches(&policy, &PowerAwareStreamingPolicy::switchesChanged);
    policy.announceSwitchesChanged();
    // Counted without running any events, so the signal has to be emitted inside the call.
    QCOMPARE(switches.size(), 1);
}

void TestPowerAwareStreamingPolicy::startObservingTwiceRegistersNothingNew()
{
    Fixture fakes;
    PowerAwareStreamingPolicy policy(fakes.sources());
    // The other tests receive updates without calling this, so the policy already observes once it
    // is built and both calls are repeats.
    policy.startObserving();
    policy.startObserving();
    QSignalSpy battery(&policy, &PowerAwareStreamingPolicy::isOnBatteryChanged);
    QSignalSpy locked(&policy, &PowerAwareStreamingPolicy::isScreenLockedChanged);
    fakes.battery->setOnBattery(true);
    fakes.lock->announce(true);
    fakes.lock->announce(false);
    QCoreApplication::sendPostedEvents();
    // One battery change and two lock changes. A source registered twice would push these counts
    // up.
    QCOMPARE(battery.size(), 1);
    QCOMPARE(locked.size(), 2);
}

QTEST_GUILESS_MAIN(TestPowerAwareStreamingPolicy)
#include "tst_powerawarestreamingpolicy.moc"
