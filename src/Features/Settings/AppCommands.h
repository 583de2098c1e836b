#pragma once

#include <functional>

#include <QObject>

class QAction;
class QMenu;
class QWidget;

// The application's commands, where a macOS application has them in its application menu:
// "Preferências…" (Ctrl+,), "Verificar atualizações…" and "Encerrar Ostrel" (Ctrl+Q). There is no
// About item; the version is in the "Sobre" tab.
//
// The keys work in every window of Ostrel that they are attached to (application-wide
// shortcuts need a visible widget to hang on): the settings window has them in its menu bar, and
// the application entry attaches them to its always-visible panel window.
class AppCommands final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(AppCommands)

public:
    struct Handlers
    {
        std::function<void()> showSettings;
        std::function<void()> checkForUpdates;
        std::function<void()> quit;
    };

    explicit AppCommands(Handlers handlers, QObject* parent = nullptr);

    // The application's instance; set once by the entry.
    static AppCommands* shared();
    static void setShared(AppCommands* commands);

    QAction* preferencesAction() const { return m_preferences; }
    QAction* checkForUpdatesAction() const { return m_checkForUpdates; }
    QAction* quitAction() const { return m_quit; }

    // Makes the keys work while `window` is shown.
    void attachTo(QWidget* window);
    // "Preferências…", a separator, "Verificar atualizações…", "Encerrar Ostrel".
    void fillApplicationMenu(QMenu* menu);

private:
    QAction* m_preferences;
    QAction* m_checkForUpdates;
    QAction* m_quit;
};
