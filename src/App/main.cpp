#include <QApplication>

#include "Common/UnixSignalWatcher.h"

int main(int argc, char *argv[])
{
    // The panel needs a global pointer position, window placement and stay-on-top, which only
    // X11 gives; on a Wayland session the program runs through XWayland.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "xcb");

    QApplication app(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("Ostrel"));
    QApplication::setApplicationName(QStringLiteral("Ostrel"));
    QApplication::setApplicationVersion(QStringLiteral(OSTREL_VERSION));
    QApplication::setQuitOnLastWindowClosed(false);

    UnixSignalWatcher signalWatcher(&app);
    QObject::connect(&signalWatcher, &UnixSignalWatcher::terminationRequested, &app, [] { QApplication::quit(); });

    return QApplication::exec();
}
