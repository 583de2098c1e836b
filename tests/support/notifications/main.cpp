// ostrel-fake-notifications: a desktop notification server for tests.
//
//   ostrel-fake-notifications [--log <file>] [--capabilities actions,body,...]
//
// Owns org.freedesktop.Notifications on the session bus, appends every call to the log as one
// JSON line, and prints "READY" once the name is owned. app.ostrel.TestNotifications on the same
// object emits ActionInvoked / NotificationClosed on demand. SIGTERM ends it.

#include <cstdio>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>

#include "Common/UnixSignalWatcher.h"
#include "FakeNotifications.h"

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("ostrel-fake-notifications"));

    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption logOption(
        QStringLiteral("log"), QStringLiteral("append calls to this file"), QStringLiteral("file"));
    const QCommandLineOption capabilitiesOption(QStringLiteral("capabilities"),
        QStringLiteral("comma-separated capabilities to announce"), QStringLiteral("list"),
        QStringLiteral("actions,body,body-images,body-markup,icon-static"));
    parser.addOptions({ logOption, capabilitiesOption });
    parser.process(app);

    UnixSignalWatcher signalWatcher(&app);
    QObject::connect(&signalWatcher, &UnixSignalWatcher::terminationRequested, &app, [] { QCoreApplication::quit(); });

    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        std::fprintf(stderr, "ostrel-fake-notifications: no session bus: %s\n", qPrintable(bus.lastError().message()));
        return 1;
    }

    auto* server = new FakeNotifications(
        parser.value(logOption), parser.value(capabilitiesOption).split(QLatin1Char(','), Qt::SkipEmptyParts), &app);
    auto* notifications = new NotificationsAdaptor(server);
    new TestControlAdaptor(server, notifications);
    if (!bus.registerObject(QStringLiteral("/org/freedesktop/Notifications"), server)) {
        std::fprintf(stderr, "ostrel-fake-notifications: cannot register the object\n");
        return 1;
    }
    const QDBusReply<QDBusConnectionInterface::RegisterServiceReply> owned
        = bus.interface()->registerService(QStringLiteral("org.freedesktop.Notifications"),
            QDBusConnectionInterface::DontQueueService, QDBusConnectionInterface::DontAllowReplacement);
    if (!owned.isValid() || owned.value() != QDBusConnectionInterface::ServiceRegistered) {
        std::fprintf(stderr, "ostrel-fake-notifications: org.freedesktop.Notifications is taken\n");
        return 1;
    }

    std::printf("READY\n");
    std::fflush(stdout);
    return QCoreApplication::exec();
}
