#pragma once

#include <functional>
#include <optional>
#include <memory>

#include <QList>
#include <QStringList>
#include <QWidget>

#include "Common/Result.h"
#include "Config/CameraConfig.h"

class DatabaseQueue;

class AppCommands;
class CameraService;
class EventBus;
class HotkeyManager;
class PowerAwareStreamingPolicy;
class UpdaterManager;
class QTabWidget;

// The settings window: a tab view over the settings screens, "Câmeras", "Galeria", "Timeline",
// "Geral", "Privacidade" and "Sobre", in that order, each with its symbol. It is made when first
// opened and goes away when closed (the application keeps running); opening it again while it is
// shown brings the same window to the front with focus. The tab views are built with the window
// and do their own loading. The tab view is at least 560 × 460 and may be enlarged.
class SettingsWindow final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(SettingsWindow)

public:
    static constexpr int MinimumTabWidth = 560;
    static constexpr int MinimumTabHeight = 460;

    // What the tab views read, handed in once by the application entry. Without it (tests of the
    // window alone) every tab shows only its title.
    struct Environment
    {
        // The camera document's cameras, read each time a tab needs them.
        std::function<QList<CameraConfig>()> cameras;
        std::function<Result<std::shared_ptr<DatabaseQueue>>()> openDatabase;
        QString applicationSupport;
        // What the General, Privacy and About tabs read and change; any may be absent.
        CameraService* cameraService = nullptr;
        EventBus* bus = nullptr;
        PowerAwareStreamingPolicy* powerPolicy = nullptr;
        UpdaterManager* updater = nullptr;
        HotkeyManager* hotkeys = nullptr;
    };
    static void setEnvironment(std::optional<Environment> environment);

    // The labels and symbols of the tabs, in order.
    static QStringList tabLabels();
    static QStringList tabSymbols();

    // Opens the window, or brings the open one to the front, and gives it focus. `commands` (may
    // be none) fill its menu bar.
    static SettingsWindow* showSettingsWindow(AppCommands* commands = nullptr);
    // The open window, if any.
    static SettingsWindow* current();

    QTabWidget* tabs() const { return m_tabs; }
    // The size it opens at: the one the user left it at, else one that shows every tab's page
    // without a scroll bar; within the screen's available area either way.
    QSize openingSize() const;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    explicit SettingsWindow(AppCommands* commands);

    QTabWidget* m_tabs;
};
