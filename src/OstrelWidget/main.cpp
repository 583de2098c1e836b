#include <sys/stat.h>

#include <QApplication>
#include <QCommandLineParser>
#include <QSettings>

#include "CameraStatusProvider.h"
#include "CameraStatusWidgetWindow.h"
#include "Common/ProgramLanguage.h"
#include "Common/UnixSignalWatcher.h"

int main(int argc, char* argv[])
{
    // The widget's files (its settings) are for the user only, like the application's.
    ::umask(077);

    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "xcb");

    QApplication app(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("Ostrel"));
    QApplication::setApplicationName(QStringLiteral("OstrelWidget"));
    QApplication::setApplicationDisplayName(CameraStatusProvider::DisplayName);
    QApplication::setApplicationVersion(QStringLiteral(OSTREL_VERSION));
    ProgramLanguage::install(&app);

    QCommandLineParser parser;
    parser.setApplicationDescription(CameraStatusProvider::Description);
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption sizeOption(QStringList { QStringLiteral("s"), QStringLiteral("size") },
        QStringLiteral("Tamanho do widget: small ou medium."), QStringLiteral("size"));
    parser.addOption(sizeOption);
    parser.process(app);

    // The widget's own place and size; the application's data is only read.
    QSettings settings;
    CameraStatusWidgetWindow window(&settings);
    if (parser.isSet(sizeOption)) {
        const auto family = CameraStatusWidgetWindow::familyFromName(parser.value(sizeOption));
        if (!family) {
            qCritical("ostrel-widget: --size takes \"small\" or \"medium\"");
            return 2;
        }
        window.setFamily(*family);
    }
    window.show();

    UnixSignalWatcher signalWatcher(&app);
    QObject::connect(&signalWatcher, &UnixSignalWatcher::terminationRequested, &app, [] { QApplication::quit(); });

    return QApplication::exec();
}
