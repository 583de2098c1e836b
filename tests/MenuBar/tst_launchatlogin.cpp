#include <QFile>
#include <QTest>

#include "MenuBar/LaunchAtLoginService.h"
#include "MenuBar/UpdaterManager.h"
#include "Platform/FakeLoginItemService.h"
#include "Platform/XdgAutostartLoginItem.h"
#include "support/TestHome.h"

using Status = LoginItemService::Status;

// The login-item switch over a fake record (what is called when) and over the real autostart
// entry in a temporary XDG_CONFIG_HOME; the update controller's two flags.
class TestLaunchAtLogin final : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void setEnabledCallsOnlyWhatIsNeeded_data();
    void setEnabledCallsOnlyWhatIsNeeded();
    void failuresReachTheCaller();
    void autostartEntryCreatedAndRemoved();
    void updateFlagsAreIndependent();
    void checkNowWithoutAFeedSaysSo();

private:
    std::optional<TestHome> m_home;
};

void TestLaunchAtLogin::init()
{
    m_home.emplace();
}

void TestLaunchAtLogin::cleanup()
{
    m_home.reset();
}

void TestLaunchAtLogin::setEnabledCallsOnlyWhatIsNeeded_data()
{
    QTest::addColumn<int>("before");
    QTest::addColumn<bool>("enable");
    QTest::addColumn<int>("afterRegister");
    QTest::addColumn<bool>("answer");
    QTest::addColumn<int>("registerCalls");
    QTest::addColumn<int>("unregisterCalls");
    QTest::newRow("enable when enabled") << int(Status::Enabled) << true << int(Status::Enabled) << true << 0 << 0;
    QTest::newRow("enable when not registered")
        << int(Status::NotRegistered) << true << int(Status::Enabled) << true << 1 << 0;
    QTest::newRow("enable needing approval")
        << int(Status::NotRegistered) << true << int(Status::RequiresApproval) << false << 1 << 0;
    QTest::newRow("disable when never registered")
        << int(Status::NotRegistered) << false << int(Status::Enabled) << false << 0 << 0;
    QTest::newRow("disable when enabled") << int(Status::Enabled) << false << int(Status::Enabled) << false << 0 << 1;
    QTest::newRow("disable when awaiting approval")
        << int(Status::RequiresApproval) << false << int(Status::Enabled) << false << 0 << 1;
    QTest::newRow("disable when not found")
        << int(Status::NotFound) << false << int(Status::Enabled) << false << 0 << 1;
}

void TestLaunchAtLogin::setEnabledCallsOnlyWhatIsNeeded()
{
    QFETCH(int, before);
    QFETCH(bool, enable);
    QFETCH(int, afterRegister);
    QFETCH(bool, answer);
    QFETCH(int, registerCalls);
    QFETCH(int, unregisterCalls);
    FakeLoginItemService item;
    item.setStatus(Status(before));
    item.statusAfterRegister = Status(afterRegister);
    const Result<bool> outcome = LaunchAtLoginService::setEnabled(enable, &item);
    QVERIFY(outcome.ok());
    QCOMPARE(outcome.value(), answer);
    QCOMPARE(item.registerCalls, registerCalls);
    QCOMPARE(item.unregisterCalls, unregisterCalls);
}

void TestLaunchAtLogin::failuresReachTheCaller()
{
    FakeLoginItemService item;
    item.failure = QStringLiteral("recusado");
    QCOMPARE(LaunchAtLoginService::setEnabled(true, &item).errorText(), QStringLiteral("recusado"));
    item.setStatus(Status::Enabled);
    QCOMPARE(LaunchAtLoginService::setEnabled(false, &item).errorText(), QStringLiteral("recusado"));
}

void TestLaunchAtLogin::autostartEntryCreatedAndRemoved()
{
    XdgAutostartLoginItem item(QStringLiteral("/usr/bin/ostrel"));
    const QString path = m_home->home() + QStringLiteral("/.config/autostart/ostrel.desktop");
    QVERIFY(!LaunchAtLoginService::isEnabled(&item));
    Result<bool> on = LaunchAtLoginService::setEnabled(true, &item);
    QVERIFY(on.ok() && on.value());
    QVERIFY(QFile::exists(path));
    on = LaunchAtLoginService::setEnabled(true, &item);
    QVERIFY(on.ok() && on.value());
    Result<bool> off = LaunchAtLoginService::setEnabled(false, &item);
    QVERIFY(off.ok() && !off.value());
    QVERIFY(!QFile::exists(path));
    // The application's own entry, for the running program.
    QVERIFY(LaunchAtLoginService::setEnabled(true).value());
    QVERIFY(LaunchAtLoginService::isEnabled());
    QVERIFY(!LaunchAtLoginService::setEnabled(false).value());
}

void TestLaunchAtLogin::updateFlagsAreIndependent()
{
    UpdaterManager manager(QStringLiteral("1.0"));
    manager.controller()->setShowsDialogs(false);
    const bool checks = manager.automaticallyChecksForUpdates();
    QVERIFY(checks); // on by default: harmless while no feed is set
    QVERIFY(!manager.automaticallyDownloadsUpdates());
    manager.setAutomaticallyDownloadsUpdates(true);
    QCOMPARE(manager.automaticallyChecksForUpdates(), checks);
    QVERIFY(manager.controller()->automaticallyDownloadsUpdates());
    manager.setAutomaticallyChecksForUpdates(false);
    QVERIFY(manager.automaticallyDownloadsUpdates());
    QVERIFY(!manager.controller()->automaticallyChecksForUpdates());
    // A new manager starts from the stored values.
    UpdaterManager again(QStringLiteral("1.0"));
    QVERIFY(!again.automaticallyChecksForUpdates());
    QVERIFY(again.automaticallyDownloadsUpdates());
}

void TestLaunchAtLogin::checkNowWithoutAFeedSaysSo()
{
    UpdaterManager manager(QStringLiteral("1.0"));
    manager.controller()->setShowsDialogs(false);
    QVERIFY(manager.controller()->feedURL().isEmpty());
    std::optional<UpdaterController::Report> report;
    connect(manager.controller(), &UpdaterController::checkFinished, this,
        [&](const UpdaterController::Report& r) { report = r; });
    manager.controller()->checkForUpdates();
    QVERIFY(report.has_value());
    QVERIFY(report->userInitiated);
    QCOMPARE(report->message, UpdaterController::NoFeedText);
}

QTEST_MAIN(TestLaunchAtLogin)
#include "tst_launchatlogin.moc"
