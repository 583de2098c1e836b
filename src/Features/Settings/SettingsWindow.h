#pragma once

#include <QStringList>
#include <QWidget>

class AppCommands;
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

    // The labels and symbols of the tabs, in order.
    static QStringList tabLabels();
    static QStringList tabSymbols();

    // Opens the window, or brings the open one to the front, and gives it focus. `commands` (may
    // be none) fill its menu bar.
    static SettingsWindow* showSettingsWindow(AppCommands* commands = nullptr);
    // The open window, if any.
    static SettingsWindow* current();

    QTabWidget* tabs() const { return m_tabs; }

private:
    explicit SettingsWindow(AppCommands* commands);

    QTabWidget* m_tabs;
};
