#pragma once

#include <functional>
#include <memory>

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
    // Holds each answer back this long (milliseconds).
    // Answers held back `ms`; with `onlyFor`, only requests whose target contains it.
    void setDelay(int ms, QByteArray onlyFor = {})
    {
        m_delayMs = ms;
        m_delayOnlyFor = std::move(onlyFor);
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
                QTimer::singleShot(held ? m_delayMs : 0, socket, [socket, answer = m_answer] {
                    socket->write(answer);
                    socket->disconnectFromHost();
                });
            });
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        }
    }

    QTcpServer m_server;
    QByteArray m_answer;
    int m_delayMs = 0;
    QByteArray m_delayOnlyFor;
    QList<QByteArray> m_targets;
};
