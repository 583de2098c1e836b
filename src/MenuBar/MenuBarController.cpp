#include "MenuBarController.h"

#include <QAction>
#include <QFontMetrics>
#include <QIcon>
#include <QMenu>
#include <QSystemTrayIcon>

#include "Common/AppSettings.h"
#include "Common/EventBus.h"
#include "Common/SettingsKeys.h"
#include "Runtime/Go2rtcProcessManager.h"
#include "Runtime/HealthMonitor.h"
#include "Runtime/LocalRuntime.h"
#include "Services/CameraService.h"
#include "UI/SymbolIcons.h"

namespace {

// A camera's name as a menu item: on one line, cut to a width a menu can show, and plain text
// (an '&' in a name is shown, not taken for a mnemonic).
QString menuTitle(const QString& name, const QFontMetrics& metrics)
{
    QString line = name;
    for (QChar& c : line) {
        if (c.category() == QChar::Other_Control || c == QChar::LineSeparator || c == QChar::ParagraphSeparator)
            c = QLatin1Char(' ');
    }
    QString title = metrics.elidedText(line, Qt::ElideRight, MenuBarController::MaxCameraTitleWidth);
    title.replace(u'&', QStringLiteral("&&"));
    return title;
}

QIcon trayIcon()
{
    // The camera symbol in the panel's text colour, readable on light and dark tray bars alike.
    return SymbolIcons::icon(QStringLiteral("video.fill"), QColor(0x9a, 0x9a, 0x9a));
}

}

MenuBarController::MenuBarController(LocalRuntime* runtime, Actions actions, QObject* parent)
    : QObject(parent)
    , m_runtime(runtime)
    , m_actions(std::move(actions))
{
    if (m_runtime) {
        connect(m_runtime->healthMonitor(), &HealthMonitor::cameraStatusesChanged, this,
            &MenuBarController::updateStreamingLine);
        // Until the first check, the supervisor's readiness decides.
        if (m_runtime->go2rtcManager())
            connect(m_runtime->go2rtcManager(), &Go2rtcProcessManager::isApiReadyChanged, this,
                &MenuBarController::updateStreamingLine);
    }
}

MenuBarController::~MenuBarController()
{
    delete m_statusItem;
    delete m_menu;
}

bool MenuBarController::isMenuBarEnabled()
{
    const AppSettings::Store& settings = AppSettings::shared();
    if (!settings.contains(SettingsKeys::ShowMenuBarIcon))
        return SettingsKeys::ShowMenuBarIconDefault;
    return settings.value(SettingsKeys::ShowMenuBarIcon).toBool();
}

void MenuBarController::setMenuBarEnabled(bool enabled, EventBus& bus)
{
    AppSettings::shared().setValue(SettingsKeys::ShowMenuBarIcon, enabled);
    bus.post(EventNames::MenuBarPreferenceDidChange);
}

void MenuBarController::applyVisibilityPreference()
{
    if (isMenuBarEnabled()) {
        ensureStatusItem();
        if (m_menu)
            populate(m_menu);
        return;
    }
    if (m_statusItem) {
        m_statusItem->hide();
        delete m_statusItem;
        m_statusItem = nullptr;
        delete m_menu;
        m_menu = nullptr;
    }
}

void MenuBarController::ensureStatusItem()
{
    if (m_statusItem)
        return;
    if (!QSystemTrayIcon::isSystemTrayAvailable() && !m_reportedMissingTray) {
        m_reportedMissingTray = true;
        qInfo("%s", qPrintable(NoTrayLogText));
    }
    // Neither has a parent: a tray icon and a menu outlive no window of ours, and the controller
    // deletes them itself.
    m_statusItem = new QSystemTrayIcon(trayIcon());
    m_statusItem->setToolTip(QStringLiteral("Ostrel"));
    m_menu = new QMenu();
    m_menu->setTitle(QStringLiteral("Ostrel"));
    connect(m_menu, &QMenu::aboutToShow, this, [this] { populate(m_menu); });
    m_statusItem->setContextMenu(m_menu);
    m_statusItem->show();
}

void MenuBarController::populate(QMenu* menu)
{
    if (m_isRebuildingMenu || !menu)
        return;
    m_isRebuildingMenu = true;
    // clear() deletes the actions but not the submenus behind them: those are children of the
    // menu and would pile up, one per camera and one more, at every opening.
    const QList<QMenu*> submenus = menu->findChildren<QMenu*>(QString(), Qt::FindDirectChildrenOnly);
    menu->clear();
    qDeleteAll(submenus);

    QAction* grid = menu->addAction(QStringLiteral("Abrir grid"));
    connect(grid, &QAction::triggered, this, &MenuBarController::openGrid);
    menu->addSeparator();

    const QList<CameraConfig> cameras = m_runtime && m_runtime->cameraService()
        ? m_runtime->cameraService()->document().cameras
        : QList<CameraConfig>();
    if (cameras.isEmpty()) {
        menu->addAction(QStringLiteral("Nenhuma câmera"))->setEnabled(false);
    } else {
        QMenu* list = menu->addMenu(QStringLiteral("Câmeras"));
        for (const CameraConfig& camera : cameras) {
            QString title = menuTitle(camera.name, list->fontMetrics());
            QMenu* cameraMenu = list->addMenu(title);
            QAction* pip = cameraMenu->addAction(QStringLiteral("Fixar (PiP)"));
            pip->setData(camera.id);
            connect(pip, &QAction::triggered, this, [this, id = camera.id] { openPiP(id); });
        }
    }
    menu->addSeparator();

    m_streamingLine = menu->addAction(streamingText());
    m_streamingLine->setEnabled(false);
    menu->addSeparator();

    // The shortcuts are shown as hints; the keys themselves belong to the application's commands.
    QAction* preferences = menu->addAction(QStringLiteral("Preferências…"));
    preferences->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma));
    preferences->setShortcutContext(Qt::WidgetShortcut);
    connect(preferences, &QAction::triggered, this, &MenuBarController::openPreferences);
    QAction* quit = menu->addAction(QStringLiteral("Encerrar Ostrel"));
    quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    quit->setShortcutContext(Qt::WidgetShortcut);
    connect(quit, &QAction::triggered, this, &MenuBarController::quitApp);

    m_isRebuildingMenu = false;
}

void MenuBarController::openGrid()
{
    if (m_actions.openGrid)
        m_actions.openGrid();
}

void MenuBarController::openPiP(const QString& cameraId)
{
    if (!m_runtime || !m_runtime->cameraService() || !m_actions.presentPiP)
        return;
    const QList<CameraConfig>& cameras = m_runtime->cameraService()->document().cameras;
    for (const CameraConfig& camera : cameras) {
        if (camera.id == cameraId) {
            m_actions.presentPiP(camera);
            return;
        }
    }
}

void MenuBarController::openPreferences()
{
    if (m_actions.openPreferences)
        m_actions.openPreferences();
}

void MenuBarController::quitApp()
{
    if (m_actions.quit)
        m_actions.quit();
}

QString MenuBarController::streamingText() const
{
    const bool online = m_runtime && m_runtime->streamingOnline();
    return online ? QStringLiteral("Streaming: Online") : QStringLiteral("Streaming: Offline");
}

void MenuBarController::updateStreamingLine()
{
    if (m_streamingLine)
        m_streamingLine->setText(streamingText());
}
