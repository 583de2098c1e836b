#include <algorithm>

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QMenu>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTest>

#include "Common/AppSettings.h"
#include "Common/EventBus.h"
#include "Common/SettingsKeys.h"
#include "MenuBar/MenuBarController.h"
#include "Platform/FakeSecretStore.h"
#include "Runtime/Go2rtcProcessManager.h"
#include "Runtime/HealthMonitor.h"
#include "Runtime/LocalRuntime.h"
#include "Services/CameraService.h"
#include "Services/FixedHttpServer.h"
#include "Services/Go2rtcServerTrust.h"
#include "Services/FrameFetchCoordinator.h"
#include "support/Screenshots.h"
#include "support/TestHome.h"

namespace {

CameraConfig camera(const QString& id, const QString& name)
{
    CameraConfig config;
    config.id = id;
    config.name = name;
    config.enabled = true;
    return config;
}

// The menu as text: one line per item, "-" for a separator, "(off)" for a disabled item, nested
// menus indented.
QStringList describe(const QMenu* menu, const QString& indent = QString())
{
    QStringList lines;
    const QList<QAction*> actions = menu->actions();
    for (const QAction* action : actions) {
        if (action->isSeparator()) {
            lines.append(indent + QStringLiteral("-"));
            continue;
        }
        QString line = indent + action->text();
        if (!action->shortcut().isEmpty())
            line += QStringLiteral(" [") + action->shortcut().toString(QKeySequence::PortableText) + u']';
        if (!action->isEnabled())
            line += QStringLiteral(" (off)");
        lines.append(line);
        if (action->menu())
            lines += describe(action->menu(), indent + QStringLiteral("  "));
    }
    return lines;
}

QAction* findAction(const QMenu* menu, const QString& text)
{
    const QList<QAction*> actions = menu->actions();
    for (QAction* action : actions) {
        if (action->text() == text)
            return action;
        if (action->menu())
            if (QAction* inner = findAction(action->menu(), text))
                return inner;
    }
    return nullptr;
}

}

// The tray menu's model and commands over a real runtime hub (not started) with a document set by
// the test; offscreen, where there is no tray.
class TestMenuBarController final : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void freshInstallShowsTheItemAndLogsTheMissingTrayOnce();
    void menuWithNoCameras();
    void menuWithTwoCamerasAndItsScreenshot();
    void camerasChangedWhileRunningAppearAtTheNextOpening();
    void pipForACameraDeletedSinceTheMenuOpenedDoesNothing();
    void commandsReachTheirActions();
    void preferenceOffAndOnKeepsOneItem();
    void streamingLineFollowsTheVerdict_data();
    void streamingLineFollowsTheVerdict();
    void openingsLeaveNoMenusBehindAndLongNamesAreCut();

private:
    MenuBarController* makeController();

    std::optional<TestHome> m_home;
    FakeSecretStore m_secrets;
    EventBus m_bus;
    FrameFetchCoordinator m_coordinator;
    std::unique_ptr<LocalRuntime> m_runtime;
    std::unique_ptr<MenuBarController> m_controller;
    QStringList m_calls;
};

void TestMenuBarController::init()
{
    m_home.emplace();
    m_runtime = std::make_unique<LocalRuntime>(
        LocalRuntime::Dependencies { &m_secrets, &m_bus, nullptr, nullptr, &m_coordinator });
    m_calls.clear();
}

void TestMenuBarController::cleanup()
{
    m_controller.reset();
    m_runtime.reset();
    m_home.reset();
}

MenuBarController* TestMenuBarController::makeController()
{
    m_controller = std::make_unique<MenuBarController>(m_runtime.get(),
        MenuBarController::Actions {
            [this] { m_calls.append(QStringLiteral("openGrid")); },
            [this](const CameraConfig& c) { m_calls.append(QStringLiteral("pip:") + c.id + u':' + c.name); },
            [this] { m_calls.append(QStringLiteral("preferences")); },
            [this] { m_calls.append(QStringLiteral("quit")); },
        });
    return m_controller.get();
}

void TestMenuBarController::freshInstallShowsTheItemAndLogsTheMissingTrayOnce()
{
    QVERIFY(!AppSettings::create()->contains(SettingsKeys::ShowMenuBarIcon));
    QVERIFY(MenuBarController::isMenuBarEnabled());
    MenuBarController* controller = makeController();
    QVERIFY(!controller->statusItem()); // nothing before the preference is applied
    QVERIFY(!QSystemTrayIcon::isSystemTrayAvailable());
    QTest::ignoreMessage(QtInfoMsg, qPrintable(MenuBarController::NoTrayLogText));
    controller->applyVisibilityPreference();
    QVERIFY(controller->statusItem());
    QCOMPARE(controller->statusItem()->toolTip(), QStringLiteral("Ostrel"));
    QCOMPARE(controller->statusItem()->contextMenu(), controller->menu());
    // A second application neither logs again nor makes a second item.
    QSystemTrayIcon* item = controller->statusItem();
    controller->applyVisibilityPreference();
    QCOMPARE(controller->statusItem(), item);
    QVERIFY(controller->reportedMissingTray());
}

void TestMenuBarController::menuWithNoCameras()
{
    MenuBarController* controller = makeController();
    QMenu menu;
    controller->populate(&menu);
    const QStringList expected { QStringLiteral("Abrir grid"), QStringLiteral("-"),
        QStringLiteral("Nenhuma câmera (off)"), QStringLiteral("-"), QStringLiteral("Streaming: Offline (off)"),
        QStringLiteral("-"), QStringLiteral("Preferências… [Ctrl+,]"), QStringLiteral("Encerrar Ostrel [Ctrl+Q]") };
    QCOMPARE(describe(&menu), expected);
}

void TestMenuBarController::menuWithTwoCamerasAndItsScreenshot()
{
    CamerasDocument document;
    CameraConfig paused = camera(QStringLiteral("quintal"), QStringLiteral("Quintal & Piscina"));
    paused.enabled = false; // disabled cameras are listed too
    document.cameras = { camera(QStringLiteral("garagem"), QStringLiteral("Garagem")), paused };
    m_runtime->cameraService()->setDocument(document);
    MenuBarController* controller = makeController();
    controller->applyVisibilityPreference();
    QMenu* menu = controller->menu();
    QVERIFY(menu);
    emit menu->aboutToShow();
    const QStringList expected { QStringLiteral("Abrir grid"), QStringLiteral("-"), QStringLiteral("Câmeras"),
        QStringLiteral("  Garagem"), QStringLiteral("    Fixar (PiP)"), QStringLiteral("  Quintal && Piscina"),
        QStringLiteral("    Fixar (PiP)"), QStringLiteral("-"), QStringLiteral("Streaming: Offline (off)"),
        QStringLiteral("-"), QStringLiteral("Preferências… [Ctrl+,]"), QStringLiteral("Encerrar Ostrel [Ctrl+Q]") };
    QCOMPARE(describe(menu), expected);
    QAction* second = menu->actions().at(2)->menu()->actions().at(1)->menu()->actions().at(0);
    QCOMPARE(second->data().toString(), QStringLiteral("quintal"));
    second->trigger();
    QCOMPARE(m_calls, QStringList { QStringLiteral("pip:quintal:Quintal & Piscina") });

    // The menu as it would open (offscreen there is no tray to click).
    menu->adjustSize();
    const QString path = QDir::currentPath() + QStringLiteral("/tray-menu-two-cameras.png");
    QVERIFY(Screenshots::grabSettled(menu).save(path));
    QMenu* cameras = menu->actions().at(2)->menu();
    cameras->adjustSize();
    const QString camerasPath = QDir::currentPath() + QStringLiteral("/tray-menu-cameras.png");
    QVERIFY(Screenshots::grabSettled(cameras).save(camerasPath));
    qInfo("screenshots: %s %s", qPrintable(path), qPrintable(camerasPath));
}

void TestMenuBarController::camerasChangedWhileRunningAppearAtTheNextOpening()
{
    MenuBarController* controller = makeController();
    controller->applyVisibilityPreference();
    QMenu* menu = controller->menu();
    emit menu->aboutToShow();
    QVERIFY(findAction(menu, QStringLiteral("Nenhuma câmera")));
    CamerasDocument document;
    document.cameras = { camera(QStringLiteral("sala"), QStringLiteral("Sala")) };
    m_runtime->cameraService()->setDocument(document);
    emit menu->aboutToShow();
    QVERIFY(findAction(menu, QStringLiteral("Sala")));
    document.cameras[0].name = QStringLiteral("Sala de estar");
    m_runtime->cameraService()->setDocument(document);
    emit menu->aboutToShow();
    QVERIFY(!findAction(menu, QStringLiteral("Sala")));
    QVERIFY(findAction(menu, QStringLiteral("Sala de estar")));
}

void TestMenuBarController::pipForACameraDeletedSinceTheMenuOpenedDoesNothing()
{
    CamerasDocument document;
    document.cameras = { camera(QStringLiteral("sala"), QStringLiteral("Sala")) };
    m_runtime->cameraService()->setDocument(document);
    MenuBarController* controller = makeController();
    QMenu menu;
    controller->populate(&menu);
    QAction* pip = findAction(&menu, QStringLiteral("Fixar (PiP)"));
    QVERIFY(pip);
    m_runtime->cameraService()->setDocument(CamerasDocument::empty());
    pip->trigger();
    QVERIFY(m_calls.isEmpty());
}

void TestMenuBarController::commandsReachTheirActions()
{
    MenuBarController* controller = makeController();
    QMenu menu;
    controller->populate(&menu);
    findAction(&menu, QStringLiteral("Abrir grid"))->trigger();
    findAction(&menu, QStringLiteral("Preferências…"))->trigger();
    findAction(&menu, QStringLiteral("Encerrar Ostrel"))->trigger();
    QCOMPARE(
        m_calls, (QStringList { QStringLiteral("openGrid"), QStringLiteral("preferences"), QStringLiteral("quit") }));
}

void TestMenuBarController::preferenceOffAndOnKeepsOneItem()
{
    MenuBarController* controller = makeController();
    QSignalSpy posted(&m_bus, &EventBus::posted);
    controller->applyVisibilityPreference();
    QVERIFY(controller->statusItem());

    MenuBarController::setMenuBarEnabled(false, m_bus);
    QCOMPARE(posted.count(), 1);
    QCOMPARE(posted.at(0).at(0).toString(), EventNames::MenuBarPreferenceDidChange);
    QVERIFY(!MenuBarController::isMenuBarEnabled());
    controller->applyVisibilityPreference();
    QVERIFY(!controller->statusItem());
    QVERIFY(!controller->menu());

    MenuBarController::setMenuBarEnabled(true, m_bus);
    controller->applyVisibilityPreference();
    QSystemTrayIcon* item = controller->statusItem();
    QVERIFY(item);
    controller->applyVisibilityPreference();
    QCOMPARE(controller->statusItem(), item);
}

void TestMenuBarController::streamingLineFollowsTheVerdict_data()
{
    QTest::addColumn<bool>("healthChecks");
    // Once the health monitor checks, its verdict decides.
    QTest::newRow("health checks") << true;
    // Until its first check, the line shows what the grid's header shows: whether the supervisor's
    // server has answered.
    QTest::newRow("server's readiness before the first check") << false;
}

void TestMenuBarController::streamingLineFollowsTheVerdict()
{
    // A server answers on go2rtc's port that the supervisor vouches for (as after adopting one), but
    // it never started a process of its own: the menu follows the verdict, not the process.
    QFETCH(bool, healthChecks);
    FixedHttpServer api;
    if (!api.listen(1984))
        QSKIP("port 1984 is taken (this test runs in a network namespace of its own in CTest)");
    api.setAnswer(FixedHttpServer::response(200, "{}", "application/json"));
    Go2rtcServerTrust::setTrusted(true);
    const auto distrust = qScopeGuard([] { Go2rtcServerTrust::setTrusted(false); });
    HealthMonitor* health = m_runtime->healthMonitor();
    Go2rtcProcessManager* supervisor = m_runtime->go2rtcManager();
    // The menu stands (shown, or exported to the tray) while the verdicts come: its line follows
    // each one without being rebuilt.
    MenuBarController* controller = makeController();
    QMenu menu;
    controller->populate(&menu);
    QVERIFY(findAction(&menu, QStringLiteral("Streaming: Offline")));
    const auto judge = [&](bool up) {
        bool judged = false;
        if (healthChecks)
            health->check(false, [&] { judged = true; });
        else
            supervisor->waitUntilReady(up ? 10.0 : 0.5, Go2rtcClient(), this, [&](bool) { judged = true; });
        QTRY_VERIFY_WITH_TIMEOUT(judged, 30000);
        QCOMPARE(health->hasChecked(), healthChecks);
        QCOMPARE(health->go2rtcOnline(), healthChecks && up);
        QCOMPARE(supervisor->isApiReady(), !healthChecks && up);
        QVERIFY(!supervisor->isRunning());
    };
    judge(true);
    QVERIFY(findAction(&menu, QStringLiteral("Streaming: Online")));
    QMenu rebuilt;
    controller->populate(&rebuilt);
    QVERIFY(findAction(&rebuilt, QStringLiteral("Streaming: Online")));

    api.close();
    judge(false);
    QVERIFY(findAction(&rebuilt, QStringLiteral("Streaming: Offline")));
}

void TestMenuBarController::openingsLeaveNoMenusBehindAndLongNamesAreCut()
{
    CamerasDocument document;
    document.cameras = { camera(QStringLiteral("garagem"), QStringLiteral("Garagem")),
        camera(QStringLiteral("longo"), QString(10000, u'W')), camera(QStringLiteral("sala"), QStringLiteral("Sala")) };
    m_runtime->cameraService()->setDocument(document);
    MenuBarController* controller = makeController();
    controller->applyVisibilityPreference();
    QMenu* menu = controller->menu();
    auto menus = [] {
        const QWidgetList widgets = QApplication::allWidgets();
        return std::count_if(widgets.begin(), widgets.end(), [](QWidget* w) { return qobject_cast<QMenu*>(w); });
    };
    emit menu->aboutToShow();
    const auto afterFirst = menus();
    QCOMPARE(afterFirst, 1 + 1 + 3); // the tray menu, "Câmeras", one per camera
    for (int opening = 0; opening < 1000; ++opening)
        emit menu->aboutToShow();
    QCOMPARE(menus(), afterFirst);
    QCOMPARE(describe(menu).size(), 14);

    // 10,000 characters: cut with "…", and the list stays far narrower than a screen.
    QMenu* cameras = menu->actions().at(2)->menu();
    const QString title = cameras->actions().at(1)->text();
    QVERIFY(title.endsWith(QChar(0x2026)));
    QVERIFY(title.size() < 200);
    QVERIFY(cameras->fontMetrics().horizontalAdvance(title) <= MenuBarController::MaxCameraTitleWidth);
    cameras->adjustSize();
    QVERIFY2(cameras->width() < 500, qPrintable(QString::number(cameras->width())));
    const QString path = QDir::currentPath() + QStringLiteral("/tray-menu-long-name.png");
    QVERIFY(cameras->grab().save(path));
    qInfo("screenshot: %s", qPrintable(path));
    // Chosen, it still floats the camera with its whole name.
    cameras->actions().at(1)->menu()->actions().at(0)->trigger();
    QCOMPARE(m_calls, QStringList { QStringLiteral("pip:longo:") + QString(10000, u'W') });
}

QTEST_MAIN(TestMenuBarController)
#include "tst_menubarcontroller.moc"
