#include <sys/stat.h>

#include <QApplication>

#include "Common/UnixSignalWatcher.h"

int main(int argc, char *argv[])
{
    // The widget's files (its settings) are for the user only, like the application's.
    ::umask(077);

    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "xcb");

    QApplication app(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("Ostrel"));
    QApplication::setApplicationName(QStringLiteral("OstrelWidget"));

    UnixSignalWatcher signalWatcher(&app);
    QObject::connect(&signalWatcher, &UnixSignalWatcher::terminationRequested, &app, [] { QApplication::quit(); });

    return QApplication::exec();
}
