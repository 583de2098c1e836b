#pragma once

#include <QDBusConnection>

#include "Platform/PowerSources.h"

// logind's PrepareForSleep(start) on the system bus: true before the machine suspends, false after
// it resumes.
class LogindSleepSource final : public SleepSource
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(LogindSleepSource)

public:
    explicit LogindSleepSource(const QDBusConnection& bus = QDBusConnection::systemBus(), QObject* parent = nullptr);

private slots:
    void onPrepareForSleep(bool start);
};
