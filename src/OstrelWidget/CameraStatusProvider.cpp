#include "CameraStatusProvider.h"

namespace CameraStatusProvider {

CameraStatusEntry placeholder(const QDateTime& now)
{
    const WidgetSnapshotStore::CameraSnapshot demo { QStringLiteral("demo"), QStringLiteral("Garagem"),
        QStringLiteral("Entrada"), true, now, std::nullopt };
    return CameraStatusEntry { now, { demo } };
}

CameraStatusEntry snapshot(const QDateTime& now)
{
    return CameraStatusEntry { now, WidgetSnapshotStore::load().cameras };
}

CameraStatusTimeline timeline(const QDateTime& now)
{
    return CameraStatusTimeline { snapshot(now), nextRefresh(now) };
}

QDateTime nextRefresh(const QDateTime& now)
{
    const QDateTime next = now.addSecs(15 * 60);
    return next.isValid() ? next : now.addMSecs(900 * 1000);
}

}
