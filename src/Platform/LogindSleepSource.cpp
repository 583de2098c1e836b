#include "LogindSleepSource.h"

LogindSleepSource::LogindSleepSource(const QDBusConnection& bus, QObject* parent)
    : SleepSource(parent)
{
    QDBusConnection connection = bus;
    connection.connect(QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
        QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForSleep"), this,
        SLOT(onPrepareForSleep(bool)));
}

void LogindSleepSource::onPrepareForSleep(bool start)
{
    emit sleepChanged(start);
}
