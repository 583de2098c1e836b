#pragma once

#include <QDateTime>
#include <QList>

#include "OstrelShared/WidgetSnapshotStore.h"

// One drawing of the widget: the moment it was made and every camera of the payload, in order.
struct CameraStatusEntry
{
    QDateTime date;
    QList<WidgetSnapshotStore::CameraSnapshot> cameras;
};

// A timeline of one entry and the moment after which a new one is wanted.
struct CameraStatusTimeline
{
    CameraStatusEntry entry;
    QDateTime nextRefresh;
};

// Makes the widget's entries from the payload the application publishes. Keeps nothing between
// calls: every snapshot and timeline reads the payload anew, and reading never fails (a missing or
// broken payload gives an entry without cameras).
namespace CameraStatusProvider {

inline const QString Kind = QStringLiteral("CameraStatusWidget");
inline const QString DisplayName = QStringLiteral("Câmeras Ostrel");
inline const QString Description = QStringLiteral("Status e último snapshot das câmeras.");

// The demo camera "Garagem", online, at "Entrada", without a thumbnail; the payload is not read.
CameraStatusEntry placeholder(const QDateTime& now = QDateTime::currentDateTime());
CameraStatusEntry snapshot(const QDateTime& now = QDateTime::currentDateTime());
CameraStatusTimeline timeline(const QDateTime& now = QDateTime::currentDateTime());
// 15 minutes after `now` (the hour and the day carry over).
QDateTime nextRefresh(const QDateTime& now);

}
