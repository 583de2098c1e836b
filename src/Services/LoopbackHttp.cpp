#include "LoopbackHttp.h"

#include <optional>

#include <QNetworkProxy>
#include <QPointer>
#include <QTcpSocket>
#include <QThreadStorage>
#include <QTimer>

namespace {

constexpr qsizetype MaxChunkLineBytes = 1024;
// Interim answers (1xx) read past before the final one; a server sending more is out of step.
constexpr int MaxInterimAnswers = 4;
constexpr const char* IdleTimerProperty = "ostrelIdleTimer";

QString serverKey(const QString& host, quint16 port)
{
    return host + QLatin1Char(':') + QString::number(port);
}

// The value of a header in a header block whose lines end in CRLF; empty when absent.
QByteArray headerValue(const QList<QByteArray>& lines, const QByteArray& name)
{
    for (const QByteArray& line : lines) {
        const qsizetype colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).trimmed().toLower() == name)
            return line.mid(colon + 1).trimmed();
    }
    return {};
}

// The body's length from every Content-Length header (each may list values, "10, 10"): -1 when
// there is none, -2 when one is not a number or two differ (a body could then be read as two
// different answers).
qint64 contentLength(const QList<QByteArray>& lines)
{
    qint64 found = -1;
    for (const QByteArray& line : lines) {
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0 || line.left(colon).trimmed().toLower() != "content-length")
            continue;
        for (const QByteArray& item : line.mid(colon + 1).split(',')) {
            bool ok = false;
            const qint64 value = item.trimmed().toLongLong(&ok);
            if (!ok || value < 0 || (found >= 0 && value != found))
                return -2;
            found = value;
        }
    }
    return found;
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
    {
        QByteArray target = url.path(QUrl::FullyEncoded).toLatin1();
        if (target.isEmpty())
            target = "/";
        if (url.hasQuery())
            target += '?' + url.query(QUrl::FullyEncoded).toLatin1();
        m_request = "GET " + target + " HTTP/1.1\r\nHost: " + serverKey(m_host, m_port).toLatin1()
            + "\r\nAccept: */*\r\n\r\n";
        m_deadline.setSingleShot(true);
        connect(&m_deadline, &QTimer::timeout, this, [this] { fail(); });
    }

    void begin()
    {
        m_deadline.start(std::max(1, m_limits.totalMs));
        open();
    }

private:
    enum class BodyMode { None, Length, Chunked, UntilClose };
    enum class ChunkStep { Size, Data, DataEnd, Trailer };

    void open()
    {
        m_socket = m_owner->connection(m_host, m_port, &m_reused);
        connect(m_socket, &QTcpSocket::readyRead, this, [this] { read(); });
        connect(m_socket, &QTcpSocket::disconnected, this, [this] { closed(); });
        connect(m_socket, &QTcpSocket::errorOccurred, this, [this] { closed(); });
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
        m_buffer += bytes;
        parse();
    }

    void closed()
    {
        if (m_finished || !m_socket)
            return;
        // A kept-alive connection the server closed while it was idle: once more on a new one.
        if (m_reused && !m_anyByte) {
            QTcpSocket* stale = std::exchange(m_socket, nullptr);
            stale->disconnect(this);
            m_owner->discard(stale);
            open();
            return;
        }
        // Whatever came before the close still counts.
        m_buffer += m_socket->readAll();
        parse();
        if (m_finished)
            return;
        if (m_headDone && m_bodyMode == BodyMode::UntilClose) {
            m_keepAlive = false;
            succeed();
            return;
        }
        fail();
    }

    void parse()
    {
        if (!m_headDone && !parseHead())
            return;
        if (m_finished)
            return;
        switch (m_bodyMode) {
        case BodyMode::None:
            succeed();
            return;
        case BodyMode::Length:
            if (takeRemaining())
                succeed();
            return;
        case BodyMode::UntilClose:
            m_body += m_buffer;
            m_buffer.clear();
            if (m_body.size() > m_limits.maxBodyBytes)
                fail();
            return;
        case BodyMode::Chunked:
            parseChunks();
            return;
        }
    }

    // False while the final answer's header block is incomplete (or the exchange failed).
    bool parseHead()
    {
        for (;;) {
            const std::optional<bool> head = parseOneHead();
            if (!head)
                continue; // an interim answer: the final one follows
            return *head;
        }
    }

    // The header block at the front of the buffer: false while it is incomplete (or the exchange
    // failed), true for the final answer, nothing for an interim one (removed from the buffer).
    std::optional<bool> parseOneHead()
    {
        const qsizetype end = m_buffer.indexOf("\r\n\r\n");
        if (end < 0) {
            if (m_buffer.size() > MaxHeaderBytes)
                fail();
            return false;
        }
        if (end > MaxHeaderBytes) {
            fail();
            return false;
        }
        const QList<QByteArray> lines = m_buffer.left(end).split('\n');
        m_buffer.remove(0, end + 4);
        const QList<QByteArray> statusLine = lines.first().trimmed().split(' ');
        bool numeric = false;
        m_status = statusLine.value(1).toInt(&numeric);
        if (statusLine.size() < 2 || !statusLine.first().startsWith("HTTP/1.") || !numeric || m_status < 100
            || m_status > 599) {
            fail();
            return false;
        }
        // "100 Continue", "103 Early Hints": not the answer. A switch of protocols was never asked for.
        if (m_status < 200) {
            if (m_status == 101 || ++m_interimAnswers > MaxInterimAnswers) {
                fail();
                return false;
            }
            return std::nullopt;
        }
        const bool http11 = statusLine.first() == "HTTP/1.1";
        const QByteArray connection = headerValue(lines, "connection").toLower();
        m_keepAlive = http11 ? !connection.contains("close") : connection.contains("keep-alive");
        m_headDone = true;

        const QByteArray encoding = headerValue(lines, "transfer-encoding").toLower();
        const qint64 length = contentLength(lines);
        if (m_status == 204 || m_status == 304) {
            m_bodyMode = BodyMode::None;
        } else if (!encoding.isEmpty() && encoding != "identity") {
            if (encoding != "chunked") {
                fail();
                return false;
            }
            m_bodyMode = BodyMode::Chunked;
        } else if (length != -1) {
            m_remaining = length;
            if (m_remaining < 0 || m_remaining > m_limits.maxBodyBytes) {
                fail();
                return false;
            }
            m_bodyMode = m_remaining == 0 ? BodyMode::None : BodyMode::Length;
        } else {
            m_bodyMode = BodyMode::UntilClose;
        }
        return true;
    }

    void parseChunks()
    {
        for (;;) {
            switch (m_chunkStep) {
            case ChunkStep::Size:
            case ChunkStep::Trailer: {
                const qsizetype lineEnd = m_buffer.indexOf("\r\n");
                if (lineEnd < 0) {
                    if (m_buffer.size() > MaxChunkLineBytes)
                        fail();
                    return;
                }
                const QByteArray line = m_buffer.left(lineEnd);
                m_buffer.remove(0, lineEnd + 2);
                if (m_chunkStep == ChunkStep::Trailer) {
                    if (line.isEmpty()) {
                        succeed();
                        return;
                    }
                    continue;
                }
                bool ok = false;
                const qint64 size = line.split(';').first().trimmed().toLongLong(&ok, 16);
                if (!ok || size < 0 || size > m_limits.maxBodyBytes - m_body.size()) {
                    fail();
                    return;
                }
                if (size == 0) {
                    m_chunkStep = ChunkStep::Trailer;
                } else {
                    m_remaining = size;
                    m_chunkStep = ChunkStep::Data;
                }
                continue;
            }
            case ChunkStep::Data:
                if (!takeRemaining())
                    return;
                m_chunkStep = ChunkStep::DataEnd;
                continue;
            case ChunkStep::DataEnd:
                if (m_buffer.size() < 2)
                    return;
                if (!m_buffer.startsWith("\r\n")) {
                    fail();
                    return;
                }
                m_buffer.remove(0, 2);
                m_chunkStep = ChunkStep::Size;
                continue;
            }
        }
    }

    // Moves what has arrived of the `m_remaining` body bytes still due; true once none are due.
    bool takeRemaining()
    {
        const qsizetype take = qsizetype(std::min<qint64>(m_remaining, m_buffer.size()));
        m_body += m_buffer.left(take);
        m_buffer.remove(0, take);
        m_remaining -= take;
        return m_remaining == 0;
    }

    void succeed()
    {
        Answer answer;
        answer.complete = true;
        answer.status = m_status;
        answer.body = std::move(m_body);
        // Bytes beyond the answer: the connection is out of step and is not reused.
        finish(std::move(answer), m_keepAlive && m_buffer.isEmpty());
    }

    void fail() { finish(Answer(), false); }

    void finish(Answer answer, bool reusable)
    {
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
    QByteArray m_buffer;

    bool m_headDone = false;
    int m_status = 0;
    int m_interimAnswers = 0;
    bool m_keepAlive = false;
    BodyMode m_bodyMode = BodyMode::None;
    ChunkStep m_chunkStep = ChunkStep::Size;
    qint64 m_remaining = 0;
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
    if (!clients.hasLocalData())
        clients.setLocalData(new LoopbackHttp);
    return *clients.localData();
}

void LoopbackHttp::get(const QUrl& url, Limits limits, std::function<void(Answer)> done)
{
    if (!url.isValid() || url.scheme() != QLatin1String("http") || url.host().isEmpty()) {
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
        socket->disconnect(this);
        endIdleTimer(socket);
        if (socket->state() == QAbstractSocket::ConnectedState && socket->bytesAvailable() == 0) {
            *reused = true;
            return socket;
        }
        discard(socket);
    }
    *reused = false;
    auto* socket = new QTcpSocket(this);
    socket->setProxy(QNetworkProxy::NoProxy);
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
    if (auto* timer = qobject_cast<QTimer*>(socket->property(IdleTimerProperty).value<QObject*>())) {
        timer->stop();
        timer->disconnect();
        timer->deleteLater();
    }
    socket->setProperty(IdleTimerProperty, QVariant());
}

void LoopbackHttp::discard(QTcpSocket* socket)
{
    socket->disconnect(this);
    endIdleTimer(socket);
    socket->abort();
    socket->deleteLater();
    --m_open;
}
