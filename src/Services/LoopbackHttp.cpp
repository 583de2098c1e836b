/*
 * Sends GET requests over kept-alive TCP connections and hands each caller one Answer. get() makes
 * an Exchange, which borrows a socket from connection(), writes the request and feeds what arrives
 * to an HttpAnswerReader until that is complete or refuses. finish() then returns the socket
 * through giveBack() for the next request, or ends it with discard(). A failure of any kind
 * becomes a default Answer.
 */
#include "LoopbackHttp.h"

#include <QNetworkProxy>
#include <QPointer>
#include <QTcpSocket>
#include <QThreadStorage>
#include <QTimer>

#include "Services/HttpAnswerReader.h"

namespace {

constexpr const char* IdleTimerProperty = "ostrelIdleTimer";

QString serverKey(const QString& host, quint16 port)
{
    return host + QLatin1Char(':') + QString::number(port);
}

}

// One GET: a connection of the owner, the request, and the answer read as it arrives.
class LoopbackHttp::Exchange final : public QObject
{
public:
    Exchange(LoopbackHttp* owner, const QUrl& url, Limits limits, std::function<void(Answer)> done)
        : QObject(owner)
        , m_owner(owner)
        , m_host(url.host())
        , m_port(quint16(url.port(80)))
        , m_limits(limits)
        , m_done(std::move(done))
        , m_reader(limits.maxBodyBytes)
    {
        // Fully encoded, so a space or line break in the URL stays a percent escape and cannot
        // split the request line.
        QByteArray target = url.path(QUrl::FullyEncoded).toLatin1();
        if (target.isEmpty())
            target = "/";
        if (url.hasQuery())
            target += '?' + url.query(QUrl::FullyEncoded).toLatin1();
        // The host as the URL names it: an IPv6 address in brackets, the port when the URL has one.
        QByteArray host = url.host(QUrl::FullyEncoded).toLatin1();
        if (host.contains(':'))
            host = '[' + host + ']';
        if (url.port() != -1)
            host += ':' + QByteArray::number(url.port());
        m_request = "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\nAccept: */*\r\n\r\n";
        m_deadline.setSingleShot(true);
        connect(&m_deadline, &QTimer::timeout, this, [this] { fail(); });
    }

    void begin()
    {
        // Started once and not restarted by a retry in closed(), so connecting, sending and
        // reading share totalMs. A limit of 0 or less becomes 1 ms.
        m_deadline.start(std::max(1, m_limits.totalMs));
        open();
    }

private:
    void open()
    {
        m_socket = m_owner->connection(m_host, m_port, &m_reused);
        connect(m_socket, &QTcpSocket::readyRead, this, [this] { read(); });
        connect(m_socket, &QTcpSocket::disconnected, this, [this] { closed(); });
        // A failed connection attempt is reported by errorOccurred without disconnected, while a
        // close by the server raises both. The first call to closed() detaches the socket from
        // this object, so the second has no effect.
        connect(m_socket, &QTcpSocket::errorOccurred, this, [this] { closed(); });
        // A reused socket is already connected and will not emit connected again, so its request
        // is written at once.
        if (m_socket->state() == QAbstractSocket::ConnectedState)
            m_socket->write(m_request);
        else
            connect(m_socket, &QTcpSocket::connected, this, [this] { m_socket->write(m_request); });
    }

    void read()
    {
        if (m_finished || !m_socket)
            return;
        const QByteArray bytes = m_socket->readAll();
        if (!bytes.isEmpty())
            m_anyByte = true;
        m_reader.feed(bytes);
        settle();
    }

    void closed()
    {
        if (m_finished || !m_socket)
            return;
        // A kept-alive connection the server closed while it was idle: once more on a new one.
        if (m_reused && !m_anyByte) {
            // open() may pick another idle connection that is stale too. Each try uses one up, and
            // a fresh socket clears m_reused, so the retries come to an end.
            QTcpSocket* stale = std::exchange(m_socket, nullptr);
            stale->disconnect(this);
            m_owner->discard(stale);
            open();
            return;
        }
        // Whatever came before the close still counts.
        m_reader.feed(m_socket->readAll());
        m_reader.closed();
        settle();
    }

    // Ends the exchange once the reader has the whole answer or refused it.
    void settle()
    {
        // Gathered before the state is checked, because succeed() hands over m_body; after a
        // refusal it is dropped with the exchange.
        m_body += m_reader.takeBody();
        if (m_reader.state() == HttpAnswerReader::State::Complete)
            succeed();
        else if (m_reader.state() == HttpAnswerReader::State::Refused)
            fail();
    }

    void succeed()
    {
        Answer answer;
        answer.complete = true;
        answer.status = m_reader.status();
        answer.body = std::move(m_body);
        // Bytes beyond the answer: the connection is out of step and is not reused.
        finish(std::move(answer), m_reader.keepAlive() && !m_reader.hasBytesBeyond());
    }

    void fail() { finish(Answer(), false); }

    void finish(Answer answer, bool reusable)
    {
        // The deadline, a read and a close can each end the exchange; the first wins and done runs
        // once.
        if (std::exchange(m_finished, true))
            return;
        m_deadline.stop();
        if (QTcpSocket* socket = std::exchange(m_socket, nullptr)) {
            socket->disconnect(this);
            if (reusable && socket->state() == QAbstractSocket::ConnectedState)
                m_owner->giveBack(m_host, m_port, socket);
            else
                m_owner->discard(socket);
        }
        // Deletion waits for the event loop, since this can run inside a signal handler of the
        // exchange. The callback comes last, when the socket is already back in the idle list, so
        // a get() made from it can reuse that connection.
        deleteLater();
        if (auto done = std::exchange(m_done, {}))
            done(std::move(answer));
    }

    LoopbackHttp* m_owner;
    QString m_host;
    quint16 m_port;
    Limits m_limits;
    std::function<void(Answer)> m_done;
    QByteArray m_request;
    QTimer m_deadline;

    QTcpSocket* m_socket = nullptr;
    bool m_reused = false;
    bool m_anyByte = false;
    bool m_finished = false;
    HttpAnswerReader m_reader;
    QByteArray m_body;
};

LoopbackHttp::LoopbackHttp(QObject* parent)
    : QObject(parent)
{ }

LoopbackHttp& LoopbackHttp::forThisThread()
{
    // QThreadStorage deletes the main thread's client together with the application object and
    // a worker's when that thread ends, with their sockets.
    static QThreadStorage<LoopbackHttp*> clients;
    // Sockets and timers work only in the thread they live in, hence one client per thread, made
    // on first use.
    if (!clients.hasLocalData())
        clients.setLocalData(new LoopbackHttp);
    return *clients.localData();
}

void LoopbackHttp::get(const QUrl& url, Limits limits, std::function<void(Answer)> done)
{
    if (!url.isValid() || url.scheme() != QLatin1String("http") || url.host().isEmpty()) {
        // Queued, so that done does not run before get() has returned.
        QMetaObject::invokeMethod(
            this, [done = std::move(done)] { done(Answer()); }, Qt::QueuedConnection);
        return;
    }
    auto* exchange = new Exchange(this, url, limits, std::move(done));
    exchange->begin();
}

QTcpSocket* LoopbackHttp::connection(const QString& host, quint16 port, bool* reused)
{
    QList<QTcpSocket*>& idle = m_idle[serverKey(host, port)];
    while (!idle.isEmpty()) {
        QTcpSocket* socket = idle.takeLast();
        // Removes the handlers set by giveBack(); left in place, they would react to the next
        // answer's first bytes.
        socket->disconnect(this);
        endIdleTimer(socket);
        // Unread bytes would be taken for the start of the next answer.
        if (socket->state() == QAbstractSocket::ConnectedState && socket->bytesAvailable() == 0) {
            *reused = true;
            return socket;
        }
        discard(socket);
    }
    *reused = false;
    auto* socket = new QTcpSocket(this);
    // Keeps an application-wide proxy from taking over the connection.
    socket->setProxy(QNetworkProxy::NoProxy);
    // Balanced by the decrement in discard(); moves into and out of the idle list leave the count
    // alone.
    ++m_open;
    socket->connectToHost(host, port);
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    return socket;
}

void LoopbackHttp::giveBack(const QString& host, quint16 port, QTcpSocket* socket)
{
    QList<QTcpSocket*>& idle = m_idle[serverKey(host, port)];
    if (idle.size() >= MaxIdlePerServer) {
        discard(socket);
        return;
    }
    idle.append(socket);
    const QPointer<QTcpSocket> guarded(socket);
    auto drop = [this, guarded, key = serverKey(host, port)] {
        if (!guarded)
            return;
        QList<QTcpSocket*>& list = m_idle[key];
        // Several signals may report the same end. Only the call that still finds the socket in
        // the list discards it, so m_open drops once.
        if (list.removeOne(guarded.data()))
            discard(guarded.data());
    };
    // Closed by the server, or sending what nobody asked for: no longer usable.
    connect(socket, &QTcpSocket::disconnected, this, drop);
    connect(socket, &QTcpSocket::readyRead, this, drop);
    connect(socket, &QTcpSocket::errorOccurred, this, drop);
    // Each stay in the idle list has a timer of its own, ended when the socket is taken again.
    auto* idleTimer = new QTimer(socket);
    idleTimer->setSingleShot(true);
    connect(idleTimer, &QTimer::timeout, this, drop);
    idleTimer->start(IdleCloseMs);
    socket->setProperty(IdleTimerProperty, QVariant::fromValue<QObject*>(idleTimer));
}

void LoopbackHttp::endIdleTimer(QTcpSocket* socket)
{
    // Null for a socket that has not been idle since it was made or last taken.
    if (auto* timer = qobject_cast<QTimer*>(socket->property(IdleTimerProperty).value<QObject*>())) {
        timer->stop();
        timer->disconnect();
        // Not deleted directly, because discard() may be running from this timer's own timeout.
        timer->deleteLater();
    }
    socket->setProperty(IdleTimerProperty, QVariant());
}

void LoopbackHttp::discard(QTcpSocket* socket)
{
    // The handlers go first, since abort() can emit disconnected and would call back into the idle
    // list's drop handler.
    socket->disconnect(this);
    endIdleTimer(socket);
    socket->abort();
    socket->deleteLater();
    --m_open;
}
