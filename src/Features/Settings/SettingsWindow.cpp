#include "SettingsWindow.h"

#include <functional>

#include <QGuiApplication>
#include <QIcon>
#include <QLabel>
#include <QMenuBar>
#include <QPointer>
#include <QScreen>
#include <QTabWidget>
#include <QVBoxLayout>

#include "Features/Gallery/GalleryView.h"
#include "Features/Settings/AppCommands.h"
#include "Features/Settings/CamerasSettingsView.h"
#include "Runtime/LocalRuntime.h"
#include "Services/Onvif/OnvifDiscoveryService.h"
#include "Services/Onvif/OnvifPTZService.h"
#include "Features/Timeline/TimelineView.h"
#include "UI/SymbolIcons.h"

namespace {

QPointer<SettingsWindow> openWindow;
std::optional<SettingsWindow::Environment> tabEnvironment;

struct Tab
{
    QString label;
    QString symbol;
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

QWidget* camerasTab()
{
    if (!tabEnvironment || !LocalRuntime::shared())
        return titleOnly(QStringLiteral("Câmeras"));
    return new CamerasSettingsView(
        { LocalRuntime::shared(), OnvifDiscoveryService::shared(), OnvifPTZService::shared() });
}

QList<Tab> tabTable()
{
    return {
        { QStringLiteral("Câmeras"), QStringLiteral("video"), [] { return camerasTab(); } },
        { QStringLiteral("Galeria"), QStringLiteral("photo.on.rectangle"),
            []() -> QWidget* {
                if (!tabEnvironment)
                    return titleOnly(QStringLiteral("Galeria"));
                return new GalleryView(GalleryView::Dependencies {
                    tabEnvironment->cameras, tabEnvironment->openDatabase, tabEnvironment->applicationSupport });
            } },
        { QStringLiteral("Timeline"), QStringLiteral("timeline.selection"),
            []() -> QWidget* {
                if (!tabEnvironment)
                    return titleOnly(QStringLiteral("Timeline"));
                return new TimelineView(
                    TimelineView::Dependencies { tabEnvironment->cameras, tabEnvironment->openDatabase, {} });
            } },
        { QStringLiteral("Geral"), QStringLiteral("gearshape"), [] { return titleOnly(QStringLiteral("Geral")); } },
        { QStringLiteral("Privacidade"), QStringLiteral("moon.zzz"),
            [] { return titleOnly(QStringLiteral("Privacidade")); } },
        { QStringLiteral("Sobre"), QStringLiteral("info.circle"), [] { return titleOnly(QStringLiteral("Sobre")); } },
    };
}

}

void SettingsWindow::setEnvironment(std::optional<Environment> environment)
{
    tabEnvironment = std::move(environment);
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
        m_tabs->addTab(tab.make(), SymbolIcons::icon(tab.symbol, palette().color(QPalette::WindowText)), tab.label);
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
