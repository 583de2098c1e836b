#include "SettingsWindow.h"

#include <functional>

#include <QFile>
#include <QGuiApplication>
#include <QIcon>
#include <QLabel>
#include <QMenuBar>
#include <QPointer>
#include <QScreen>
#include <QTabWidget>
#include <QVBoxLayout>

#include "Features/Settings/AppCommands.h"

namespace {

QPointer<SettingsWindow> openWindow;

struct Tab
{
    QString label;
    QString symbol;
    // The freedesktop icon standing for the symbol: <context>/<name> in the icon theme.
    QString themeIcon;
    std::function<QWidget*()> make;
};

// Until a settings screen exists, its tab shows its title.
QWidget* titleOnly(const QString& title)
{
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    auto* label = new QLabel(title, page);
    QFont font = label->font();
    font.setPointSize(16);
    font.setBold(true);
    label->setFont(font);
    label->setAlignment(Qt::AlignCenter);
    layout->addWidget(label);
    return page;
}

// The desktop's icon theme first; Adwaita's file (installed with the desktop) where no theme is
// set, as on a bare X server.
QIcon symbolIcon(const QString& themeIcon)
{
    const QString name = themeIcon.section(u'/', -1);
    if (QIcon::hasThemeIcon(name))
        return QIcon::fromTheme(name);
    const QString file = QStringLiteral("/usr/share/icons/Adwaita/scalable/%1.svg").arg(themeIcon);
    return QFile::exists(file) ? QIcon(file) : QIcon();
}

QList<Tab> tabTable()
{
    return {
        { QStringLiteral("Câmeras"), QStringLiteral("video"), QStringLiteral("devices/camera-video-symbolic"),
            [] { return titleOnly(QStringLiteral("Câmeras")); } },
        { QStringLiteral("Galeria"), QStringLiteral("photo.on.rectangle"), QStringLiteral("places/folder-pictures-symbolic"),
            [] { return titleOnly(QStringLiteral("Galeria")); } },
        { QStringLiteral("Timeline"), QStringLiteral("timeline.selection"),
            QStringLiteral("actions/document-open-recent-symbolic"), [] { return titleOnly(QStringLiteral("Timeline")); } },
        { QStringLiteral("Geral"), QStringLiteral("gearshape"), QStringLiteral("emblems/emblem-system-symbolic"),
            [] { return titleOnly(QStringLiteral("Geral")); } },
        { QStringLiteral("Privacidade"), QStringLiteral("moon.zzz"), QStringLiteral("status/weather-clear-night-symbolic"),
            [] { return titleOnly(QStringLiteral("Privacidade")); } },
        { QStringLiteral("Sobre"), QStringLiteral("info.circle"), QStringLiteral("status/dialog-information-symbolic"),
            [] { return titleOnly(QStringLiteral("Sobre")); } },
    };
}

}

QStringList SettingsWindow::tabLabels()
{
    QStringList labels;
    for (const Tab& tab : tabTable())
        labels.append(tab.label);
    return labels;
}

QStringList SettingsWindow::tabSymbols()
{
    QStringList symbols;
    for (const Tab& tab : tabTable())
        symbols.append(tab.symbol);
    return symbols;
}

SettingsWindow::SettingsWindow(AppCommands* commands)
    : QWidget(nullptr, Qt::Window)
    , m_tabs(new QTabWidget(this))
{
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QStringLiteral("Ostrel"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    if (commands) {
        auto* menuBar = new QMenuBar(this);
        commands->fillApplicationMenu(menuBar->addMenu(QStringLiteral("Ostrel")));
        layout->setMenuBar(menuBar);
        commands->attachTo(this);
    }
    m_tabs->setDocumentMode(true);
    m_tabs->setMinimumSize(MinimumTabWidth, MinimumTabHeight);
    const QList<Tab> tabs = tabTable();
    for (const Tab& tab : tabs)
        m_tabs->addTab(tab.make(), symbolIcon(tab.themeIcon), tab.label);
    layout->addWidget(m_tabs);
}

SettingsWindow* SettingsWindow::current()
{
    return openWindow;
}

SettingsWindow* SettingsWindow::showSettingsWindow(AppCommands* commands)
{
    if (!openWindow) {
        openWindow = new SettingsWindow(commands);
        openWindow->adjustSize();
        if (QScreen* screen = QGuiApplication::primaryScreen()) {
            QRect frame = openWindow->frameGeometry();
            frame.moveCenter(screen->availableGeometry().center());
            openWindow->move(frame.topLeft());
        }
    }
    SettingsWindow* window = openWindow;
    window->show();
    window->setWindowState((window->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    window->raise();
    window->activateWindow();
    return window;
}
