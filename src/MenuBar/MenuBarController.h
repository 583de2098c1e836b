#pragma once

#include <functional>

#include <QAction>
#include <QObject>
#include <QPointer>

#include "Config/CameraConfig.h"

class EventBus;
class LocalRuntime;
class QMenu;
class QSystemTrayIcon;

// The tray icon and its menu: besides the panel, the application's one permanent way in. The
// icon exists only while "ostrel.showMenuBarIcon" is on (absent counts as on); its menu is
// rebuilt every time it is about to open, from the camera document and the streaming state of
// that moment. Its streaming line also follows every health check while the menu stands, so a
// menu shown (or exported to the tray) without being rebuilt says what the panel says.
//
// Where the desktop has no tray (no StatusNotifier host and no XEmbed tray), the icon is still
// kept, so that Qt shows it if a tray appears later; the absence is logged once and everything
// else (the panel, the shortcuts) works as before.
//
// Main thread only. One instance for the life of the process, made by the application entry.
class MenuBarController final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(MenuBarController)

public:
    // What the menu's commands do; the application entry wires them to the panel, the
    // picture-in-picture windows, the settings window and the termination path. A missing one
    // makes its command do nothing.
    struct Actions
    {
        // Opens the panel: the notch controller's cancelPendingCollapse() then expand().
        std::function<void()> openGrid;
        // Floats the camera in its picture-in-picture window (or brings that window forward).
        std::function<void(const CameraConfig& camera)> presentPiP;
        // Opens or fronts the settings window and gives it focus.
        std::function<void()> openPreferences;
        std::function<void()> quit;
    };

    static inline const QString NoTrayLogText
        = QStringLiteral("Ostrel: this desktop has no system tray (no StatusNotifier host and no XEmbed tray); "
                         "the tray menu is not shown. The panel at the top edge and the global shortcuts still work.");

    // A camera's name in the menu is cut ("…") beyond this many pixels.
    static constexpr int MaxCameraTitleWidth = 320;

    MenuBarController(LocalRuntime* runtime, Actions actions, QObject* parent = nullptr);
    ~MenuBarController() override;

    // Makes the tray icon match the preference: creates it when on (a second call keeps the one
    // icon), removes it when off.
    void applyVisibilityPreference();

    static bool isMenuBarEnabled();
    // Stores the preference and posts "ostrel.menuBarPreferenceDidChange" on `bus`.
    static void setMenuBarEnabled(bool enabled, EventBus& bus);

    QSystemTrayIcon* statusItem() const { return m_statusItem; }
    QMenu* menu() const { return m_menu; }
    // Whether the one-time "no tray" line has been logged.
    bool reportedMissingTray() const { return m_reportedMissingTray; }

    // Fills `menu` afresh; what happens before the tray menu opens.
    void populate(QMenu* menu);

    void openGrid();
    // `cameraId` names the camera chosen; a camera deleted since the menu was built does nothing.
    void openPiP(const QString& cameraId);
    void openPreferences();
    void quitApp();

private:
    void ensureStatusItem();
    // "Streaming: Online" or "Streaming: Offline", as the health monitor's last check says.
    QString streamingText() const;
    void updateStreamingLine();

    QPointer<LocalRuntime> m_runtime;
    Actions m_actions;
    QSystemTrayIcon* m_statusItem = nullptr;
    QMenu* m_menu = nullptr;
    bool m_isRebuildingMenu = false;
    QPointer<QAction> m_streamingLine;
    bool m_reportedMissingTray = false;
};
