#include "AppDelegate.h"

#include <QApplication>
#include <QDBusConnection>
#include <QSettings>
#include <QTimer>
#include <QWindow>

#include "App/AppRouting.h"
#include "App/ApplicationBusObject.h"
#include "Common/EventBus.h"
#include "Config/OstrelPaths.h"
#include "Data/AppDatabase.h"
#include "Common/UnixSignalWatcher.h"
#include "Config/RTSPCredentialStore.h"
#include "Core/CameraActions.h"
#include "Core/NotchController.h"
#include "Core/NotchPanel.h"
#include "Core/NotchViewModel.h"
#include "Features/Onboarding/OnboardingPresenter.h"
#include "Features/Settings/AppCommands.h"
#include "Common/AppSettings.h"
#include "Features/Live/LiveGridViewModel.h"
#include "Features/PiP/PiPManager.h"
#include "Features/Settings/SettingsWindow.h"
#include "Intents/FocusFilter.h"
#include "Intents/OstrelBusAdaptor.h"
#include "Intents/RuntimeReadiness.h"
#include "MenuBar/HotkeyManager.h"
#include "MenuBar/MenuBarController.h"
#include "MenuBar/UpdaterManager.h"
#include "Platform/X11KeyGrabber.h"
#include "Runtime/ContinuousRecorder.h"
#include "Runtime/Go2rtcProcessManager.h"
#include "Runtime/HealthMonitor.h"
#include "Modules/ModuleRegistry.h"
#include "Platform/DBusUserNotificationCenter.h"
#include "Platform/LinuxSecretStore.h"
#include "Runtime/LocalRuntime.h"
#include "Services/CameraService.h"
#include "Services/AppNotification.h"
#include "Services/FrameFetchCoordinator.h"
#include "Services/Onvif/OnvifDiscoveryService.h"
#include "Services/Onvif/OnvifPTZService.h"
#include "Services/PowerAwareStreamingPolicy.h"
#include "Services/WidgetPublisher.h"
#include "UI/NotchHeaderView.h"

AppDelegate::AppDelegate(QObject* parent)
    : QObject(parent)
{ }

AppDelegate::~AppDelegate()
{
    if (HotkeyManager::shared() == m_hotkeys)
        HotkeyManager::setShared(nullptr);
    if (AppCommands::shared() == m_appCommands)
        AppCommands::setShared(nullptr);
    delete m_menuBarController.data();
    delete m_busAdaptor.data();
    // The panel and the actions reach the runtime: they go first.
    if (m_cameraActions && CameraActions::shared() == m_cameraActions)
        CameraActions::setShared(nullptr);
    delete m_notchController.data();
    delete m_viewModel.data();
    delete m_cameraActions.data();
    NotchHeaderView::setOpenSettingsHandler({});
    ModuleRegistry::setDefaultContext({});
    if (m_ptz)
        OnvifPTZService::setShared(nullptr);
    if (m_runtime)
        LocalRuntime::setShared(nullptr);
}

NotchController* AppDelegate::notchController() const
{
    return m_notchController;
}

NotchViewModel* AppDelegate::notchViewModel() const
{
    return m_viewModel;
}

MenuBarController* AppDelegate::menuBarController() const
{
    return m_menuBarController;
}

CameraActions* AppDelegate::cameraActions() const
{
    return m_cameraActions;
}

std::optional<int> AppDelegate::claimSingleInstance(const QStringList& urls)
{
    m_busObject = std::make_unique<ApplicationBusObject>(QDBusConnection::sessionBus());
    createBusAdaptors();
    switch (m_busObject->registerOnBus()) {
    case ApplicationBusObject::Claim::Primary:
        connect(m_busObject.get(), &ApplicationBusObject::openRequested, this, &AppDelegate::open);
        connect(m_busObject.get(), &ApplicationBusObject::activateRequested, this, &AppDelegate::activate);
        return std::nullopt;
    case ApplicationBusObject::Claim::NoBus:
        qWarning("Ostrel: no session bus; a second start will not reach this one");
        return std::nullopt;
    case ApplicationBusObject::Claim::Secondary:
        break;
    }
    m_busObject.reset();
    QString error;
    if (ApplicationBusObject::handOff(urls, QDBusConnection::sessionBus(), &error))
        return 0;
    qWarning("Ostrel is already running but did not answer: %s", qPrintable(error));
    return 1;
}

void AppDelegate::applicationDidFinishLaunching(const QStringList& urls)
{
    if (std::exchange(m_launched, true))
        return;

    // 1. An accessory application: no main window, closing a window never ends the process; the
    // panel and floating windows are tool windows without a taskbar entry.
    QApplication::setQuitOnLastWindowClosed(false);

    // The application's services, made here and nowhere else; services get them through their
    // constructors.
    m_bus = std::make_unique<EventBus>();
    m_secrets = std::make_unique<LinuxSecretStore>();
    m_notificationCenter = std::make_unique<DBusUserNotificationCenter>(QDBusConnection::sessionBus());
    m_notifications = std::make_unique<AppNotification>(m_notificationCenter.get());

    // 2. The update controller, then the power policy (it starts watching power and lock state).
    createUpdateController();
    PowerAwareStreamingPolicy* power = PowerAwareStreamingPolicy::shared();

    m_runtime = std::make_unique<LocalRuntime>(LocalRuntime::Dependencies {
        m_secrets.get(), m_bus.get(), m_notifications.get(), power, &FrameFetchCoordinator::shared() });
    LocalRuntime::setShared(m_runtime.get());
    // PTZ reads camera passwords through the same secret store.
    m_ptz = std::make_unique<OnvifPTZService>(RTSPCredentialStore(*m_secrets));
    OnvifPTZService::setShared(m_ptz.get());

    CameraActions::Dependencies actions
        = CameraActions::runtimeDependencies(m_runtime.get(), m_bus.get(), m_notifications.get());
    actions.activateApplication = [this] { activateApplication(); };
    m_cameraActions = new CameraActions(std::move(actions), this);
    CameraActions::setShared(m_cameraActions);

    // 3. The panel: modules, view model, controller; the window above every other.
    // The picture-in-picture windows' owner, before anything that can ask for one.
    m_pipFrames = AppSettings::create();
    m_pip = new PiPManager(power, m_pipFrames.get(), {}, this);
    PiPManager::setShared(m_pip);
    ModuleRegistry::setDefaultContext({ m_runtime.get(), m_bus.get(), power });
    m_viewModel = new NotchViewModel(
        ModuleRegistry::makeDefaultModules(), m_bus.get(), NotchScheduler::systemScheduler(), m_cameraActions, this);
    m_notchController = new NotchController(m_viewModel, m_bus.get(), NotchEnvironment::system(), this);
    NotchHeaderView::setOpenSettingsHandler([this] { openSettingsWindow(); });
    // The panel floats above ordinary windows: one of ours that takes the keyboard (the settings
    // window, a sheet, the welcome window, a message) must not stay under it. Popups, tooltips
    // and the tool windows (the panel, picture-in-picture) are none of these. The same window
    // getting the keyboard back is not new: a global shortcut's key grab takes the focus from it
    // while the key is held, and the shortcut may just have opened the panel.
    connect(qApp, &QGuiApplication::focusWindowChanged, m_notchController,
        [notch = m_notchController, last = QPointer<QWindow>()](QWindow* window) mutable {
            if (!window || window == last)
                return;
            last = window;
            if (window->type() == Qt::Window || window->type() == Qt::Dialog)
                notch->collapseForWindow();
        });
    // 4. The strip along the top edge of the main screen (the controller placed it; without a screen
    // it keeps the frame it was made with).
    m_notchController->screenParametersChanged();
    m_notchController->panel()->show();
    m_notchController->panel()->raise();

    // 6. The tray menu, shown or hidden as the user chose.
    createMenuBarController();
    applyMenuBarVisibility();

    // 7. The camera actions reach the panel (weakly).
    m_cameraActions->setNotchController(m_notchController);
    // The strip's dot is green only while the streaming server counts as online: the verdict the
    // tray, the grid's header and the widget show.
    const auto followStreaming = [this] { m_viewModel->setStreamingOnline(m_runtime->streamingOnline()); };
    followStreaming();
    connect(m_runtime->go2rtcManager(), &Go2rtcProcessManager::isApiReadyChanged, m_viewModel, followStreaming);
    connect(m_runtime->healthMonitor(), &HealthMonitor::cameraStatusesChanged, m_viewModel, followStreaming);

    // 8. The global shortcuts, once per process.
    configureHotkeys();
    // The session-bus actions and the Focus filter now reach the runtime and the camera actions.
    attachBusAdaptors();

    // 9. Clicks on our notifications.
    connect(m_notifications.get(), &AppNotification::actionInvoked, this,
        [this](const QString& actionKey, const QVariantMap& userInfo) {
            AppRouting::handleNotificationResponse(m_cameraActions, actionKey, userInfo);
        });

    // 10. The tray icon's preference, applied on a later turn.
    m_menuBarPreferenceObserver = connect(m_bus.get(), &EventBus::posted, this, [this](const QString& name) {
        if (name != EventNames::MenuBarPreferenceDidChange)
            return;
        QTimer::singleShot(0, this, [this] { applyMenuBarVisibility(); });
    });

    // SIGTERM and SIGINT stop the runtime in order and quit once go2rtc has exited; any other way
    // out (the tray's quit, the end of the session) stops it too.
    m_signalWatcher = new UnixSignalWatcher(this);
    connect(
        m_signalWatcher, &UnixSignalWatcher::terminationRequested, this, [this] { applicationWillTerminate(true); });
    connect(qApp, &QCoreApplication::aboutToQuit, this, [this] { applicationWillTerminate(false); });

    // 14. The first-run window, once the bootstrap found it needed.
    m_runtime->setOnboardingPresenter([self = QPointer<AppDelegate>(this)] {
        QTimer::singleShot(0, self, [self] {
            if (self)
                self->presentOnboardingIfNeeded();
        });
    });

    // 11. The runtime hub's bootstrap, on a later turn.
    m_runtime->start();

    // 12. The motion notification's actions ("Abrir câmera", "Abrir grid") travel with each
    // notification on this desktop; nothing to register. 13. Whether notifications can be shown:
    // the answer changes nothing here.
    m_notifications->requestAuthorization(this, [](bool) {});

    if (!urls.isEmpty())
        open(urls);
}

void AppDelegate::applicationWillTerminate(bool quitWhenStopped)
{
    if (std::exchange(m_terminating, true) || !m_launched)
        return;
    disconnect(m_menuBarPreferenceObserver);
    // Quitting with the first-run window open is not the user leaving it.
    if (OnboardingPresenter* onboarding = OnboardingPresenter::shared())
        onboarding->applicationWillTerminate();
    closePictureInPictureWindows();
    // The widget must not go on showing "Online" once Ostrel is gone: every camera offline, and
    // nothing written after that (a grid pass still on its writer thread is waited for).
    LiveGridViewModel::waitForWidgetPublications();
    WidgetPublisher::publishClosed(m_runtime->cameraService()->document().cameras);
    if (quitWhenStopped)
        m_runtime->stop(this, [] { QCoreApplication::quit(); });
    else
        m_runtime->stop();
}

void AppDelegate::open(const QStringList& urls)
{
    AppRouting::open(m_cameraActions, urls);
}

void AppDelegate::activate()
{
    // A second start without a link: show what this Ostrel is for. The first-run window while it
    // is open (the panel stays closed under it), the panel otherwise.
    if (OnboardingPresenter* onboarding = OnboardingPresenter::shared(); onboarding && onboarding->window()) {
        onboarding->presentIfNeeded();
        return;
    }
    if (m_cameraActions)
        m_cameraActions->openPanel();
}

void AppDelegate::activateApplication()
{
    if (m_notchController)
        m_notchController->panel()->raise();
}

// ---- Where the system-integration parts plug in ----------------------------------------------

void AppDelegate::createUpdateController()
{
    // The checker starts with its schedule; it uses the network only once a feed is configured.
    UpdaterController* updates = UpdaterManager::shared().controller();
    m_appCommands = new AppCommands(AppCommands::Handlers {
                                        [this] { openSettingsWindow(); },
                                        [updates] { updates->checkForUpdates(); },
                                        [this] { applicationWillTerminate(true); },
                                    },
        this);
    AppCommands::setShared(m_appCommands);
}

void AppDelegate::createMenuBarController()
{
    // Ctrl+, and Ctrl+Q work in every window of ours that takes the keyboard while the panel strip
    // is shown (the panel itself never takes it).
    if (m_appCommands)
        m_appCommands->attachTo(m_notchController->panel());
    QPointer<NotchController> notch = m_notchController;
    m_menuBarController = new MenuBarController(m_runtime.get(),
        MenuBarController::Actions {
            [notch] {
                if (!notch)
                    return;
                notch->cancelPendingCollapse();
                notch->expand();
            },
            [](const CameraConfig& camera) {
                if (PiPManager* pip = PiPManager::shared())
                    pip->present(camera);
            },
            [this] { openSettingsWindow(); },
            [this] { applicationWillTerminate(true); },
        },
        this);
}

void AppDelegate::applyMenuBarVisibility()
{
    if (m_menuBarController)
        m_menuBarController->applyVisibilityPreference();
}

void AppDelegate::configureHotkeys()
{
    m_keyGrabber = new X11KeyGrabber(this);
    m_hotkeys = new HotkeyManager(m_keyGrabber, this);
    HotkeyManager::setShared(m_hotkeys);
    QPointer<CameraActions> actions = m_cameraActions;
    m_hotkeys->configure(HotkeyManager::Handlers {
        [actions] {
            if (actions)
                actions->toggleGrid();
        },
        [actions] {
            if (actions)
                actions->takeSnapshot(std::nullopt);
        },
        [actions] {
            if (actions)
                actions->takeClip(std::nullopt);
        },
    });
}

void AppDelegate::createBusAdaptors()
{
    // Calls are held until attachBusAdaptors() has given the adaptor the runtime and the actions.
    m_busAdaptor = new OstrelBusAdaptor(m_busObject.get(), QDBusConnection::sessionBus());
}

void AppDelegate::attachBusAdaptors()
{
    LocalRuntime* runtime = m_runtime.get();
    m_focusFilter = new FocusFilter([runtime] { runtime->continuousRecorder()->reconcile(); }, m_bus.get(), this);
    if (!m_busAdaptor)
        return;
    QPointer<CameraActions> actions = m_cameraActions;
    m_busAdaptor->attach(runtime, m_focusFilter,
        OstrelBusAdaptor::Actions {
            [actions] {
                if (actions)
                    actions->toggleGrid();
            },
            [actions](const QString& id) {
                if (actions)
                    actions->showCamera(id);
            },
            [actions](std::optional<QString> id, QObject* context, OstrelBusAdaptor::CaptureDone done) {
                if (!actions)
                    return done(RuntimeReadiness::NotReadyText);
                actions->takeSnapshot(id, context, [done](const CameraActions::Report& report) {
                    done(report.succeeded ? std::nullopt : std::optional<QString>(report.body));
                });
            },
            [actions](std::optional<QString> id, QObject* context, OstrelBusAdaptor::CaptureDone done) {
                if (!actions)
                    return done(RuntimeReadiness::NotReadyText);
                actions->takeClip(id, context, [done](const CameraActions::Report& report) {
                    done(report.succeeded ? std::nullopt : std::optional<QString>(report.body));
                });
            },
        });
}

void AppDelegate::openSettingsWindow()
{
    // The tabs reach the camera document and the media database through the entry's objects.
    QPointer<LocalRuntime> runtime = m_runtime.get();
    SettingsWindow::setEnvironment(SettingsWindow::Environment {
        [runtime] { return runtime ? runtime->cameraService()->document().cameras : QList<CameraConfig>(); },
        [] { return AppDatabase::shared(); }, OstrelPaths::applicationSupport(), m_runtime->cameraService(),
        m_bus.get(), PowerAwareStreamingPolicy::shared(), &UpdaterManager::shared(), m_hotkeys });
    // The panel floats above ordinary windows and would cover the settings window's tabs (after a
    // click on the gear the pointer still rests on it): it closes first.
    if (m_notchController)
        m_notchController->collapseForWindow();
    SettingsWindow::showSettingsWindow(m_appCommands);
}

void AppDelegate::presentOnboardingIfNeeded()
{
    if (!OnboardingPresenter::shared()) {
        auto* presenter = new OnboardingPresenter(
            { m_runtime.get(), OnvifDiscoveryService::shared(), OnvifPTZService::shared() }, this);
        OnboardingPresenter::setShared(presenter);
        // While the first-run window is shown the panel stays closed, so it never hides the form.
        QPointer<NotchController> notch = m_notchController;
        connect(presenter, &OnboardingPresenter::windowShownChanged, this, [notch](bool shown) {
            if (notch)
                notch->setHeldCollapsed(shown);
        });
    }
    OnboardingPresenter::shared()->presentIfNeeded();
}

void AppDelegate::closePictureInPictureWindows()
{
    // Every picture-in-picture window is closed here (each saves its frame as it closes).
    if (m_pip)
        m_pip->closeAll();
}
