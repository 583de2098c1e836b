#include "PlayerWarnings.h"

#include <atomic>
#include <cstring>

#include <QString>
#include <QtGlobal>

namespace {

std::atomic<bool> sayNext = true;
QtMessageHandler previousHandler = nullptr;

bool isDroppedBuffersWarning(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    return type == QtWarningMsg && context.category && std::strcmp(context.category, "qt.multimedia.player") == 0
        && message.contains(QLatin1String("A lot of buffers are being dropped"));
}

void filter(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (isDroppedBuffersWarning(type, context, message) && !sayNext.exchange(false))
        return;
    previousHandler(type, context, message);
}

}

namespace PlayerWarnings {

void playerMade()
{
    static const bool installed = [] {
        previousHandler = qInstallMessageHandler(filter);
        return true;
    }();
    Q_UNUSED(installed);
    sayNext = true;
}

}
