#include "DBusScreenLockSource.h"

#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

namespace {
const QString Login1Service = QStringLiteral("org.freedesktop.login1");
const QString SessionInterface = QStringLiteral("org.freedesktop.login1.Session");
const QString LockedHint = QStringLiteral("LockedHint");
}

DBusScreenLockSource::DBusScreenLockSource(
    const QDBusConnection& sessionBus, const QDBusConnection& systemBus, QObject* parent)
    : ScreenLockSource(parent)
    , m_systemBus(systemBus)
{
    QDBusConnection screenSaverBus = sessionBus;
    screenSaverBus.connect(QStringLiteral("org.freedesktop.ScreenSaver"),
        QStringLiteral("/org/freedesktop/ScreenSaver"), QStringLiteral("org.freedesktop.ScreenSaver"),
        QStringLiteral("ActiveChanged"), this, SLOT(onScreenSaverActiveChanged(bool)));

    // "auto" is logind's name for the caller's session, or the user's display session when the
    // program runs outside one (started by the user's service manager, for instance).
    QDBusMessage call = QDBusMessage::createMethodCall(Login1Service, QStringLiteral("/org/freedesktop/login1"),
        QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("GetSession"));
    call << QStringLiteral("auto");
    auto* watcher = new QDBusPendingCallWatcher(m_systemBus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* finished) {
        finished->deleteLater();
        const QDBusPendingReply<QDBusObjectPath> reply = *finished;
        // No logind, or no session: only the screen saver's events count.
        if (!reply.isError())
            watchSession(reply.value().path());
    });
}

void DBusScreenLockSource::watchSession(const QString& sessionPath)
{
    m_systemBus.connect(Login1Service, sessionPath, QStringLiteral("org.freedesktop.DBus.Properties"),
        QStringLiteral("PropertiesChanged"), this, SLOT(onSessionPropertiesChanged(QString, QVariantMap, QStringList)));
}

void DBusScreenLockSource::onScreenSaverActiveChanged(bool active)
{
    emit lockChanged(active);
}

void DBusScreenLockSource::onSessionPropertiesChanged(
    const QString& interface, const QVariantMap& changed, const QStringList&)
{
    if (interface != SessionInterface)
        return;
    const auto it = changed.constFind(LockedHint);
    if (it != changed.cend() && it.value().typeId() == QMetaType::Bool)
        emit lockChanged(it.value().toBool());
}
