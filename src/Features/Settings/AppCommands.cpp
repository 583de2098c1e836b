#include "AppCommands.h"

#include <QAction>
#include <QMenu>
#include <QWidget>

namespace {
AppCommands* sharedCommands = nullptr;
}

AppCommands::AppCommands(Handlers handlers, QObject* parent)
    : QObject(parent)
    , m_preferences(new QAction(QStringLiteral("Preferências…"), this))
    , m_checkForUpdates(new QAction(QStringLiteral("Verificar atualizações…"), this))
    , m_quit(new QAction(QStringLiteral("Encerrar Ostrel"), this))
{
    m_preferences->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma));
    m_preferences->setShortcutContext(Qt::ApplicationShortcut);
    m_preferences->setMenuRole(QAction::NoRole);
    m_checkForUpdates->setMenuRole(QAction::NoRole);
    m_quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    m_quit->setShortcutContext(Qt::ApplicationShortcut);
    m_quit->setMenuRole(QAction::NoRole);

    auto bind = [this](QAction* action, std::function<void()> handler) {
        connect(action, &QAction::triggered, this, [handler = std::move(handler)] {
            if (handler)
                handler();
        });
    };
    bind(m_preferences, std::move(handlers.showSettings));
    bind(m_checkForUpdates, std::move(handlers.checkForUpdates));
    bind(m_quit, std::move(handlers.quit));
}

AppCommands* AppCommands::shared()
{
    return sharedCommands;
}

void AppCommands::setShared(AppCommands* commands)
{
    sharedCommands = commands;
}

void AppCommands::attachTo(QWidget* window)
{
    window->addAction(m_preferences);
    window->addAction(m_quit);
}

void AppCommands::fillApplicationMenu(QMenu* menu)
{
    menu->addAction(m_preferences);
    menu->addSeparator();
    menu->addAction(m_checkForUpdates);
    menu->addAction(m_quit);
}
