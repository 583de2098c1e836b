#include "SettingsWindow.h"

#include <functional>

#include <QAction>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QIcon>
#include <QLabel>
#include <QMenuBar>
#include <QPointer>
#include <QScreen>
#include <QStyle>
#include <QTabBar>
#include <QTabWidget>
#include <QVBoxLayout>

#include "Common/AppSettings.h"
#include "Common/SettingsKeys.h"
#include "Config/OstrelPaths.h"
#include "Data/AppDatabase.h"
#include "Features/Gallery/GalleryView.h"
#include "Features/Settings/AboutSettingsView.h"
#include "Features/Settings/AppCommands.h"
#include "Features/Settings/CamerasSettingsView.h"
#include "Features/Settings/GeneralSettingsView.h"
#include "Features/Settings/PrivacySettingsView.h"
#include "Features/Timeline/TimelineView.h"
#include "Runtime/LocalRuntime.h"
#include "Services/CameraService.h"
#include "Services/Onvif/OnvifDiscoveryService.h"
#include "Services/Onvif/OnvifPTZService.h"
#include "UI/Components/SettingsForm.h"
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

// The screens, built from what the application entry handed in; without it a tab shows its title.
QWidget* makeGallery()
{
    if (!tabEnvironment)
        return titleOnly(QStringLiteral("Galeria"));
    return new GalleryView(
        { tabEnvironment->cameras, tabEnvironment->openDatabase, tabEnvironment->applicationSupport });
}

QWidget* makeTimeline()
{
    if (!tabEnvironment)
        return titleOnly(QStringLiteral("Timeline"));
    return new TimelineView({ tabEnvironment->cameras, tabEnvironment->openDatabase, {} });
}

QWidget* makeGeneral()
{
    if (!tabEnvironment)
        return titleOnly(QStringLiteral("Geral"));
    GeneralSettingsView::Dependencies deps;
    deps.cameraService = tabEnvironment->cameraService;
    deps.bus = tabEnvironment->bus;
    deps.powerPolicy = tabEnvironment->powerPolicy;
    deps.hotkeys = tabEnvironment->hotkeys;
    return new GeneralSettingsView(deps);
}

QWidget* makePrivacy()
{
    if (!tabEnvironment)
        return titleOnly(QStringLiteral("Privacidade"));
    return new PrivacySettingsView(tabEnvironment->cameraService);
}

QWidget* makeAbout()
{
    return new AboutSettingsView(tabEnvironment ? tabEnvironment->updater : nullptr);
}

QList<Tab> tabTable()
{
    return {
        { QStringLiteral("Câmeras"), QStringLiteral("video"), [] { return camerasTab(); } },
        { QStringLiteral("Galeria"), QStringLiteral("photo.on.rectangle"), makeGallery },
        { QStringLiteral("Timeline"), QStringLiteral("timeline.selection"), makeTimeline },
        { QStringLiteral("Geral"), QStringLiteral("gearshape"), makeGeneral },
        { QStringLiteral("Privacidade"), QStringLiteral("moon.zzz"), makePrivacy },
        { QStringLiteral("Sobre"), QStringLiteral("info.circle"), makeAbout },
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
    // "Encerrar Ostrel" in the "Sobre" tab is the application's quit command, as Ctrl+Q is.
    if (commands) {
        if (auto* about = m_tabs->findChild<AboutSettingsView*>())
            connect(about, &AboutSettingsView::quitRequested, commands->quitAction(), &QAction::trigger);
    }
}

QSize SettingsWindow::openingSize() const
{
    const QSize screenSize = screen() ? screen()->availableGeometry().size() : QSize(1280, 800);
    const QSize available = screenSize * 0.9;
    const QSize stored = AppSettings::create()->value(SettingsKeys::SettingsWindowSize).toSize();
    if (stored.isValid() && stored.width() >= minimumSizeHint().width()
        && stored.height() >= minimumSizeHint().height())
        return stored.boundedTo(screenSize);
    // The tallest and widest page, plus the tab bar, the menu bar and the tab frame around it.
    QSize page(MinimumTabWidth, 0);
    for (int i = 0; i < m_tabs->count(); ++i)
        page = page.expandedTo(SettingsForm::naturalSize(m_tabs->widget(i)));
    int chrome = m_tabs->tabBar()->sizeHint().height() + 2 * m_tabs->style()->pixelMetric(QStyle::PM_DefaultFrameWidth);
    if (const QWidget* menuBar = layout()->menuBar())
        chrome += menuBar->sizeHint().height();
    return (page + QSize(0, chrome)).expandedTo(minimumSizeHint()).boundedTo(available);
}

void SettingsWindow::closeEvent(QCloseEvent* event)
{
    AppSettings::create()->setValue(SettingsKeys::SettingsWindowSize, size());
    QWidget::closeEvent(event);
}

SettingsWindow* SettingsWindow::current()
{
    return openWindow;
}

SettingsWindow* SettingsWindow::showSettingsWindow(AppCommands* commands)
{
    if (!openWindow) {
        openWindow = new SettingsWindow(commands);
        openWindow->resize(openWindow->openingSize());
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
