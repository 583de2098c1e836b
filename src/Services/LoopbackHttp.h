#pragma once

#include <functional>

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QUrl>

#include "Services/HttpAnswerReader.h"

class QTcpSocket;

// A small HTTP/1.1 GET client for the local go2rtc server: plain HTTP on a local address, no
// proxy, no cookies, no cache, no redirects. Each thread that talks to the server has one
// (`forThisThread()`), which keeps its connections alive between requests, so the many small
// frame requests of the grid, the motion monitor and the health monitor reuse a few sockets and
// are read on the asking thread itself, without a network thread in between.
//
// Every exchange is bounded twice: its whole duration (not only its silences) and the size of the
// answer's body. A body announced or grown past its limit, an answer that takes longer than its
// time, a broken connection or a malformed answer all end the exchange as a failure, and the
// connection is closed.
class LoopbackHttp final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(LoopbackHttp)

public:
    struct Limits
    {
        // The most bytes the body may have.
        qint64 maxBodyBytes = 0;
        // The most time the whole exchange may take, from the request to the body's last byte.
        int totalMs = 0;
    };

    struct Answer
    {
        // A complete HTTP answer within the limits; status and body are only meaningful then.
        bool complete = false;
        int status = 0;
        QByteArray body;
    };

    // The longest header block accepted.
    static constexpr qsizetype MaxHeaderBytes = HttpAnswerReader::MaxHeadBytes;
    // An idle kept-alive connection is closed after this long.
    static constexpr int IdleCloseMs = 30000;
    // Idle connections kept per server.
    static constexpr int MaxIdlePerServer = 8;

    // The client of the calling thread, made on first use and deleted when the thread ends.
    static LoopbackHttp& forThisThread();

    // GET `url`; `done` runs once on this object's thread, never inside this call.
    void get(const QUrl& url, Limits limits, std::function<void(Answer)> done);

    // Connections open now (in use or idle), for tests.
    int openConnections() const { return m_open; }

private:
    class Exchange;
    friend class Exchange;

    explicit LoopbackHttp(QObject* parent = nullptr);

    // An idle connection to the server, or a new one; `reused` tells which.
    QTcpSocket* connection(const QString& host, quint16 port, bool* reused);
    void giveBack(const QString& host, quint16 port, QTcpSocket* socket);
    void discard(QTcpSocket* socket);
    static void endIdleTimer(QTcpSocket* socket);

    QHash<QString, QList<QTcpSocket*>> m_idle;
    int m_open = 0;
};
