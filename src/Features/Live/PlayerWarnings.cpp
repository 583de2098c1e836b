#include "PlayerWarnings.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <QObject>
#include <QSet>
#include <QString>
#include <QtGlobal>

namespace {

// The handler the filter passes messages on to: set before the filter can run (see install()).
std::atomic<QtMessageHandler> previousHandler = nullptr;
std::once_flag installed;

std::mutex playersLock;
// A turn for each live player that has not said the warning yet.
QSet<const QObject*> untold;

// A player's turn, kept by a child of the player: QMediaPlayer's destructor disconnects
// everything, its own destroyed() signal included, while its children are still deleted after it.
class Turn final : public QObject
{
public:
    explicit Turn(QObject* player)
        : QObject(player)
    {
        const std::lock_guard<std::mutex> lock(playersLock);
        untold.insert(this);
    }
    ~Turn() override
    {
        const std::lock_guard<std::mutex> lock(playersLock);
        untold.remove(this);
    }
};

bool isDroppedBuffersWarning(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    return type == QtWarningMsg && context.category && std::strcmp(context.category, "qt.multimedia.player") == 0
        && message.contains(QLatin1String("A lot of buffers are being dropped"));
}

bool takeTurn()
{
    const std::lock_guard<std::mutex> lock(playersLock);
    if (untold.isEmpty())
        return false;
    untold.erase(untold.begin());
    return true;
}

void filter(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (isDroppedBuffersWarning(type, context, message) && !takeTurn())
        return;
    const QtMessageHandler next = previousHandler.load();
    if (next) {
        next(type, context, message);
        return;
    }
    // Only a message that came while the filter went in gets here.
    std::fprintf(stderr, "%s\n", qUtf8Printable(qFormatLogMessage(type, context, message)));
}

}

namespace PlayerWarnings {

void install()
{
    std::call_once(installed, [] {
        // Messages may pass the filter before this store (another thread, when install() comes
        // late): they are printed as Qt prints them.
        previousHandler = qInstallMessageHandler(filter);
    });
}

void playerMade(QObject* player)
{
    install();
    if (player)
        new Turn(player);
}

}
