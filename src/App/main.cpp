#include <sys/stat.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QLoggingCategory>

#include "App/AppDelegate.h"
#include "Common/HeapTrim.h"
#include "Common/ProgramLanguage.h"
#include "Common/QuitDeadline.h"
#include "Common/WorkerThreads.h"
#include "Data/DatabaseConnection.h"
#include "Features/Live/PlayerWarnings.h"
#include "Features/Live/WebEngineLoader.h"

int main(int argc, char* argv[])
{
    // Whatever this process and its children (ffmpeg, go2rtc) create is for the user only: the
    // files hold camera addresses, user names and recordings.
    ::umask(077);

    // A quit says when it is done, and what follows the event loop has a bound (Common/QuitDeadline).
    QuitDeadline::install();

    // Frames freed after a player closes go back to the system (Common/HeapTrim).
    HeapTrim::mapLargeBlocks();

    // The media players' repeated late-picture warning is filtered from the first message on, while
    // this is the only thread.
    PlayerWarnings::install();

    // The panel needs a global pointer position, window placement and stay-on-top, which only
    // X11 gives; on a Wayland session the program runs through XWayland.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "xcb");

    // The web engine reads its flags when the first live player loads it (WebEngineLoader).
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS",
        WebEngineLoader::chromiumFlags(
            qgetenv("QTWEBENGINE_CHROMIUM_FLAGS"), qEnvironmentVariableIsSet("QTWEBENGINE_DISABLE_SANDBOX")));

    // The web engine describes its set-up (the "Init Parameters" of its first page, some twenty
    // lines) as information: nothing for the person who started the program. Its warnings still
    // show, and QT_LOGGING_RULES brings the description back.
    QLoggingCategory::setFilterRules(QStringLiteral("qt.webenginecontext.info=false"));

    // No Qt::AA_ShareOpenGLContexts here: it makes the application load the OpenGL stack at once.
    // The live player sets up the context the web engine shares when it loads the web engine, at
    // the first WebRTC view (Features/Live/WebEngineLoader).
    QApplication app(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("Ostrel"));
    QApplication::setApplicationName(QStringLiteral("Ostrel"));
    QApplication::setApplicationVersion(QStringLiteral(OSTREL_VERSION));
    QApplication::setQuitOnLastWindowClosed(false);
    ProgramLanguage::install(&app);

    // Arguments are links ("ostrel://camera/porch", from the desktop's URL handler), kept as
    // their raw text.
    const QStringList urls = QApplication::arguments().mid(1);

    AppDelegate delegate;
    // A second start hands its links to the running one and leaves.
    if (const std::optional<int> status = delegate.claimSingleInstance(urls))
        return *status;
    delegate.applicationDidFinishLaunching(urls);
    const int status = QApplication::exec();
    QuitDeadline::arm(status);
    // Work still running on our threads (a start-up cut short by quitting, whose secret-store
    // waits were cancelled; rows waiting for a database another program holds locked) uses the
    // delegate's objects: it ends before they go. Waits for the database end soon from here on:
    // for another program's lock at once, for a task of ours once that task is done or the quit's
    // bound nears.
    DatabaseConnection::limitAllWaits(
        QDeadlineTimer(QuitDeadline::DatabaseWaitMs), QDeadlineTimer(QuitDeadline::OwnDatabaseTasksWaitMs));
    WorkerThreads::waitForDone();
    return status;
}
