#pragma once

#include <QDBusConnection>

#include "Platform/PowerSources.h"

// Lock events from two places, since desktops differ in which they announce: the screen saver's
// ActiveChanged (org.freedesktop.ScreenSaver on the session bus) and the LockedHint of our logind
// session (org.freedesktop.login1 on the system bus). Every announcement is passed on; the last
// one wins. The current state is not read at start: the lock counts as off until an event says
// otherwise.
class DBusScreenLockSource final : public ScreenLockSource
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(DBusScreenLockSource)

public:
    explicit DBusScreenLockSource(const QDBusConnection& sessionBus = QDBusConnection::sessionBus(),
        const QDBusConnection& systemBus = QDBusConnection::systemBus(), QObject* parent = nullptr);

private slots:
    void onScreenSaverActiveChanged(bool active);
    void onSessionPropertiesChanged(
        const QString& interface, const QVariantMap& changed, const QStringList& invalidated);

private:
    void watchSession(const QString& sessionPath);

    QDBusConnection m_systemBus;
};
