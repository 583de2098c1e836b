#include <sys/stat.h>

#include <QApplication>
#include <QDBusConnection>

#include "Common/EventBus.h"
#include "Common/UnixSignalWatcher.h"
#include "Platform/DBusUserNotificationCenter.h"
#include "Platform/LinuxSecretStore.h"
#include "Runtime/LocalRuntime.h"
#include "Services/AppNotification.h"
#include "Services/FrameFetchCoordinator.h"
#include "Services/Onvif/OnvifPTZService.h"
#include "Services/PowerAwareStreamingPolicy.h"

int main(int argc, char* argv[])
{
    // Whatever this process and its children (ffmpeg, go2rtc) create is for the user only: the
    // files hold camera addresses, user names and recordings.
    ::umask(077);

    // The panel needs a global pointer position, window placement and stay-on-top, which only
    // X11 gives; on a Wayland session the program runs through XWayland.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "xcb");

    QApplication app(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("Ostrel"));
    QApplication::setApplicationName(QStringLiteral("Ostrel"));
    QApplication::setApplicationVersion(QStringLiteral(OSTREL_VERSION));
    QApplication::setQuitOnLastWindowClosed(false);

    // The application's objects, made here and nowhere else; services get them through their
    // constructors. Declared in the order they may be destroyed in reverse.
    EventBus bus;
    LinuxSecretStore secrets;
    DBusUserNotificationCenter notificationCenter(QDBusConnection::sessionBus());
    AppNotification notifications(&notificationCenter);
    LocalRuntime runtime(LocalRuntime::Dependencies {
        &secrets, &bus, &notifications, PowerAwareStreamingPolicy::shared(), &FrameFetchCoordinator::shared() });
    LocalRuntime::setShared(&runtime);
    // PTZ reads camera passwords through the same secret store.
    OnvifPTZService ptz { RTSPCredentialStore(secrets) };
    OnvifPTZService::setShared(&ptz);

    // SIGTERM and SIGINT stop the runtime in order and quit once go2rtc has exited.
    bool stopping = false;
    UnixSignalWatcher signalWatcher;
    QObject::connect(&signalWatcher, &UnixSignalWatcher::terminationRequested, &app, [&] {
        if (std::exchange(stopping, true))
            return;
        runtime.stop(&app, [] { QApplication::quit(); });
    });
    // Any other way out stops it too; go2rtc is then ended as the runtime is destroyed.
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &app, [&] {
        if (!std::exchange(stopping, true))
            runtime.stop();
    });

    runtime.start();
    const int status = QApplication::exec();
    OnvifPTZService::setShared(nullptr);
    LocalRuntime::setShared(nullptr);
    return status;
}
