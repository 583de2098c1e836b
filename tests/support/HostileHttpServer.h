#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QPointer>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QTimer>
#include <QUrl>

// An HTTP server on 127.0.0.1 whose answers never end well: a 200 whose body never ends, one that
// trickles in at one byte a second, or one larger than any client should read. Every request
// (its header block; a request body is ignored) gets the same kind of answer. With a certificate
// and key it speaks TLS.
//
//     HostileHttpServer server(HostileHttpServer::Body::Endless);
//     QVERIFY(server.listen());
//     ... the client asks server.baseURL() ...
//     QTRY_VERIFY(server.clientsGone());        // the client hung up
//     QVERIFY(server.bytesSent() < limit + slack);
class HostileHttpServer final : public QTcpServer
{
public:
    enum class Body {
        Endless, // 200, no length, bytes as fast as the client takes them
        Trickle, // 200 with a small announced length, one byte a second
        Oversized, // 200 announcing (and sending) `size` bytes
    };

    explicit HostileHttpServer(Body body, qint64 size = 0, QObject* parent = nullptr)
        : QTcpServer(parent)
        , m_body(body)
        , m_size(size)
    { }

    // TLS with this certificate and key; call before listen().
    void useTls(const QSslCertificate& certificate, const QSslKey& key)
    {
        m_certificate = certificate;
        m_key = key;
    }

    bool listen() { return QTcpServer::listen(QHostAddress::LocalHost, 0); }
    QUrl baseURL(const QString& scheme = QStringLiteral("http")) const
    {
        return QUrl(QStringLiteral("%1://127.0.0.1:%2").arg(scheme).arg(serverPort()));
    }

    // The Content-Type of the answers.
    void setContentType(const QByteArray& type) { m_contentType = type; }

    int requests() const { return m_requests; }
    int connections() const { return m_connections; }
    qint64 bytesSent() const { return m_sent; }
    // Every connection that got a request has been closed by the client (or failed).
    bool clientsGone() const { return m_requests > 0 && m_open == 0; }

protected:
    void incomingConnection(qintptr descriptor) override
    {
        QTcpSocket* socket = nullptr;
        if (!m_certificate.isNull()) {
            auto* tls = new QSslSocket(this);
            tls->setSocketDescriptor(descriptor);
            tls->setLocalCertificate(m_certificate);
            tls->setPrivateKey(m_key);
            tls->setPeerVerifyMode(QSslSocket::VerifyNone);
            tls->startServerEncryption();
            socket = tls;
        } else {
            socket = new QTcpSocket(this);
            socket->setSocketDescriptor(descriptor);
        }
        ++m_connections;
        ++m_open;
        auto* buffer = new QByteArray;
        auto* pump = new QTimer(socket);
        connect(socket, &QObject::destroyed, this, [buffer] { delete buffer; });
        connect(socket, &QTcpSocket::readyRead, this, [this, socket, buffer, pump] {
            buffer->append(socket->readAll());
            if (pump->isActive() || !buffer->contains("\r\n\r\n"))
                return;
            ++m_requests;
            answer(socket, pump);
        });
        auto gone = [this, socket, pump] {
            pump->stop();
            if (socket->property("counted").toBool())
                return;
            socket->setProperty("counted", true);
            --m_open;
            socket->deleteLater();
        };
        connect(socket, &QTcpSocket::disconnected, this, gone);
        connect(socket, &QTcpSocket::errorOccurred, this, gone);
    }

private:
    void answer(QTcpSocket* socket, QTimer* pump)
    {
        QByteArray head = "HTTP/1.1 200 OK\r\nContent-Type: " + m_contentType + "\r\n";
        qint64 left = -1;
        int intervalMs = 5;
        qint64 step = 64 * 1024;
        switch (m_body) {
        case Body::Endless:
            break;
        case Body::Trickle:
            head += "Content-Length: 4096\r\n";
            left = 4096;
            intervalMs = 1000;
            step = 1;
            break;
        case Body::Oversized:
            head += "Content-Length: " + QByteArray::number(m_size) + "\r\n";
            left = m_size;
            break;
        }
        socket->write(head + "\r\n");
        // A JPEG's start-of-image marker first, so the body looks like what was asked for.
        QByteArray start("\xFF\xD8\xFF\xE0", 4);
        if (left >= 0)
            start = start.left(int(std::min<qint64>(left, 4)));
        socket->write(start);
        m_sent += start.size();
        if (left >= 0)
            left -= start.size();
        const QPointer<QTcpSocket> guarded(socket);
        connect(pump, &QTimer::timeout, socket, [this, guarded, pump, left, step]() mutable {
            if (!guarded)
                return;
            // Never more queued than the client is taking.
            if (guarded->bytesToWrite() > 1024 * 1024)
                return;
            const qint64 n = left < 0 ? step : std::min(step, left);
            if (n <= 0) {
                pump->stop();
                return;
            }
            guarded->write(QByteArray(int(n), 'x'));
            m_sent += n;
            if (left >= 0)
                left -= n;
        });
        pump->start(intervalMs);
    }

    Body m_body;
    qint64 m_size;
    QByteArray m_contentType = "image/jpeg";
    QSslCertificate m_certificate;
    QSslKey m_key;
    int m_requests = 0;
    int m_connections = 0;
    int m_open = 0;
    qint64 m_sent = 0;
};

Q_DECLARE_METATYPE(HostileHttpServer::Body)
