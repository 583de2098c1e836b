/*
 * Runs the age-based purge on the caller's repository and returns nothing, so a failure shows only
 * in the log and the stored event.
 */
#include "CaptureRetention.h"

#include <QLoggingCategory>

#include "Data/MediaRepository.h"

namespace CaptureRetention {

void purgeAfterCapture(const MediaRepository& media)
{
    const auto purged = media.purgeOlderThan(PurgeDays);
    if (purged)
        return;
    qWarning("Purging snapshots and clips older than %d days failed: %s", PurgeDays, qPrintable(purged.errorText()));
    // The event carries no camera id because the purge is given only an age.
    const auto logged
        = media.logEvent(PurgeFailedEvent, std::nullopt, { { QStringLiteral("error"), purged.errorText() } });
    if (!logged)
        qWarning("Logging the failed purge failed too: %s", qPrintable(logged.errorText()));
}

}
