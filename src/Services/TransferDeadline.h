#pragma once

#include <QNetworkReply>
#include <QTimer>

// A whole transfer bounded in time, not only its silences: QNetworkRequest::setTransferTimeout
// restarts with every byte, so an answer that trickles in would never end. The reply is aborted
// (OperationCanceledError, as a transfer time-out reports) when it has not finished within `ms`.
namespace TransferDeadline {

inline void apply(QNetworkReply* reply, int ms)
{
    QTimer::singleShot(ms > 0 ? ms : 1, reply, [reply] {
        if (!reply->isFinished())
            reply->abort();
    });
}

}
