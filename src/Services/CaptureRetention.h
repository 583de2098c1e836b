#pragma once

#include <QString>

class MediaRepository;

// The trim that follows every snapshot and every clip: snapshots and clips older than
// PurgeDays go, files and rows.
namespace CaptureRetention {

inline constexpr int PurgeDays = 30;
inline const QString PurgeFailedEvent = QStringLiteral("purge_failed");

// Runs the purge. A capture is complete (file, row, event) before it runs, so a failing purge
// does not fail the capture: it is logged as a "purge_failed" event with the error text (and as a
// warning, should the event not be stored either). Blocks: call it off the UI thread.
void purgeAfterCapture(const MediaRepository& media);

}
