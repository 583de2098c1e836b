#pragma once

#include <memory>
#include <optional>

#include <QObject>
#include <QPointer>
#include <QStringList>

class AppCommands;
class AppNotification;
class ApplicationBusObject;
class FocusFilter;
class GlobalKeyGrabber;
class HotkeyManager;
class MenuBarController;
class OstrelBusAdaptor;
class CameraActions;
class DBusUserNotificationCenter;
class EventBus;
class LinuxSecretStore;
class LocalRuntime;
class NotchController;
class NotchViewModel;
class OnvifPTZService;
class PiPManager;
class QSettings;
class UnixSignalWatcher;

// The application entry: makes the application's long-lived objects and starts them in order,
// stops them on quit, SIGTERM/SIGINT or the end of the session, answers "ostrel://" links (also
// handed over by a second start through the session bus) and routes clicks on notifications.
// Everything a user can trigger here ends in the shared camera actions or the panel controller, so
// a link, a notification, a shortcut and a session-bus call behave the same way.
//
// Lives on the main thread for the whole process; start-up runs once, shutdown once.
class AppDelegate final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(AppDelegate)

public:
    explicit AppDelegate(QObject* parent = nullptr);
    ~AppDelegate() override;

    // Before anything else: puts the application object on the session bus and takes the name
    // "app.ostrel.Ostrel". When another instance holds it, `urls` (the command line's arguments, as
    // raw text) are handed to it and the exit status for this process comes back.
    std::optional<int> claimSingleInstance(const QStringList& urls);

    // The start-up sequence; `urls` from the command line are handled once it has run.
    void applicationDidFinishLaunching(const QStringList& urls = {});
    // The shutdown sequence (once): observers removed, picture-in-picture windows closed, runtime
    // stopped. With `quitWhenStopped`, the event loop ends once go2rtc has exited.
    void applicationWillTerminate(bool quitWhenStopped = false);

    // URLs handed over by a second start or given on the command line, in order.
    void open(const QStringList& urls);
    // A second start without a link: the panel opens (or the first-run window comes to the front).
    void activate();

    // The object at "/app/ostrel/Ostrel": the application's own bus adaptors attach to it.
    ApplicationBusObject* busObject() const { return m_busObject.get(); }
    NotchController* notchController() const;
    MenuBarController* menuBarController() const;
    NotchViewModel* notchViewModel() const;
    CameraActions* cameraActions() const;
    LocalRuntime* runtime() const { return m_runtime.get(); }
    EventBus* eventBus() const { return m_bus.get(); }
    AppNotification* notifications() const { return m_notifications.get(); }

private:
    // The places the system-integration parts plug into; each is called once at its step.
    void createUpdateController();
    void createMenuBarController();
    void applyMenuBarVisibility();
    void configureHotkeys();
    void createBusAdaptors();
    void attachBusAdaptors();
    void openSettingsWindow();
    void presentOnboardingIfNeeded();
    void closePictureInPictureWindows();

    // Brings the application forward: the panel above other windows.
    void activateApplication();

    std::unique_ptr<EventBus> m_bus;
    std::unique_ptr<LinuxSecretStore> m_secrets;
    std::unique_ptr<DBusUserNotificationCenter> m_notificationCenter;
    std::unique_ptr<AppNotification> m_notifications;
    std::unique_ptr<LocalRuntime> m_runtime;
    std::unique_ptr<OnvifPTZService> m_ptz;
    std::unique_ptr<ApplicationBusObject> m_busObject;
    QPointer<CameraActions> m_cameraActions;
    QPointer<NotchViewModel> m_viewModel;
    QPointer<NotchController> m_notchController;
    UnixSignalWatcher* m_signalWatcher = nullptr;
    QMetaObject::Connection m_menuBarPreferenceObserver;
    QPointer<AppCommands> m_appCommands;
    QPointer<MenuBarController> m_menuBarController;
    QPointer<GlobalKeyGrabber> m_keyGrabber;
    QPointer<HotkeyManager> m_hotkeys;
    std::unique_ptr<QSettings> m_pipFrames;
    QPointer<PiPManager> m_pip;
    QPointer<FocusFilter> m_focusFilter;
    QPointer<OstrelBusAdaptor> m_busAdaptor;
    bool m_launched = false;
    bool m_terminating = false;
};
