#pragma once

#include <functional>
#include <memory>
#include <utility>

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

// A tiny HTTP server on 127.0.0.1 that answers every request with bytes the test chose (or never
// answers), and records the request targets it saw. Enough for the client's edge cases, which
// the go2rtc stand-in is not meant to produce.
class FixedHttpServer final : public QObject
{
public:
    explicit FixedHttpServer(QObject* parent = nullptr)
        : QObject(parent)
    {
        connect(&m_server, &QTcpServer::newConnection, this, &FixedHttpServer::accept);
    }

    bool listen(quint16 port = 0) { return m_server.listen(QHostAddress::LocalHost, port); }
    void close() { m_server.close(); }
    quint16 port() const { return m_server.serverPort(); }
    QUrl baseURL() const { return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port())); }

    // The raw answer to every request; an empty answer means the server never replies.
    void setAnswer(QByteArray raw) { m_answer = std::move(raw); }
    // Answers held back `ms` (a negative `ms`: until releaseHeld()); with `onlyFor`, only requests
    // whose target contains it.
    void setDelay(int ms, QByteArray onlyFor = {})
    {
        m_delayMs = ms;
        m_delayOnlyFor = std::move(onlyFor);
    }

    // Sends the answers held until now, and answers the requests that follow at once.
    void releaseHeld()
    {
        m_delayMs = 0;
        for (const auto& [socket, answer] : std::exchange(m_held, {}))
            if (socket)
                send(socket, answer);
    }

    const QList<QByteArray>& targets() const { return m_targets; }
    int requestCount() const { return int(m_targets.size()); }

    static QByteArray response(int status, const QByteArray& body, const QByteArray& contentType = "image/jpeg")
    {
        QByteArray raw = "HTTP/1.1 " + QByteArray::number(status) + " Status\r\n";
        if (status != 204 && status != 304)
            raw += "Content-Type: " + contentType + "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n";
        raw += "Connection: close\r\n\r\n";
        if (status != 204 && status != 304)
            raw += body;
        return raw;
    }

private:
    static void send(QTcpSocket* socket, const QByteArray& answer)
    {
        socket->write(answer);
        socket->disconnectFromHost();
    }

    void accept()
    {
        while (QTcpSocket* socket = m_server.nextPendingConnection()) {
            socket->setParent(this);
            auto buffer = std::make_shared<QByteArray>();
            connect(socket, &QTcpSocket::readyRead, this, [this, socket, buffer] {
                buffer->append(socket->readAll());
                const qsizetype end = buffer->indexOf("\r\n\r\n");
                if (end < 0)
                    return;
                const QList<QByteArray> requestLine = buffer->left(buffer->indexOf("\r\n")).split(' ');
                m_targets.append(requestLine.value(1));
                buffer->remove(0, end + 4);
                if (m_answer.isEmpty())
                    return;
                const bool held = m_delayOnlyFor.isEmpty() || requestLine.value(1).contains(m_delayOnlyFor);
                if (held && m_delayMs < 0) {
                    m_held.append({ socket, m_answer });
                    return;
                }
                QTimer::singleShot(held ? m_delayMs : 0, socket, [socket, answer = m_answer] { send(socket, answer); });
            });
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        }
    }

    QTcpServer m_server;
    QByteArray m_answer;
    int m_delayMs = 0;
    QByteArray m_delayOnlyFor;
    QList<QByteArray> m_targets;
    QList<std::pair<QPointer<QTcpSocket>, QByteArray>> m_held;
};
