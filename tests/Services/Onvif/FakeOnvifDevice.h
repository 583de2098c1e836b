#pragma once

#include <functional>
#include <optional>

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <QUrl>

class QSslCertificate;
class QSslKey;
class QTcpServer;
class QTcpSocket;

// A small HTTP/1.1 server that plays an ONVIF device for the tests. Answers are scripted by SOAP
// action (or by a handler that sees the whole request); it can demand HTTP Digest or Basic
// authentication and checks the WS-Security UsernameToken digest of every request that carries
// one, recomputing it from the password it was given. Every request is recorded in arrival
// order with the moments it arrived and was answered.
class FakeOnvifDevice final : public QObject
{
    Q_OBJECT

public:
    enum class HttpAuth { None, Digest, Basic };

    struct Response
    {
        int status = 200;
        QByteArray body;
        QList<QPair<QByteArray, QByteArray>> headers;
        int delayMs = 0;
        bool closeWithoutLength = false; // no Content-Length: the body ends when the connection does
    };

    struct Request
    {
        QByteArray method;
        QByteArray path; // with the query
        QHash<QByteArray, QByteArray> headers; // names in lower case
        QByteArray body;
        QString action; // from the SOAPAction header or the Content-Type's action parameter
        bool httpAuthorized = false; // a valid Authorization header came with it
        QByteArray authorization; // the Authorization header as sent
        std::optional<bool> wsseValid; // whether its WS-Security digest matched (absent: no header)
        QString wsseUsername;
        qint64 receivedMs = 0;
        qint64 answeredMs = -1;
    };

    explicit FakeOnvifDevice(QObject* parent = nullptr);
    ~FakeOnvifDevice() override;

    bool listen(const QHostAddress& address = QHostAddress::LocalHost, quint16 port = 0);
    // Serves https with this certificate instead (call instead of listen()).
    bool listenTls(const QSslCertificate& certificate, const QSslKey& key,
        const QHostAddress& address = QHostAddress::LocalHost, quint16 port = 0);
    quint16 port() const;
    QHostAddress address() const;
    QUrl url(const QString& path = QStringLiteral("/onvif/device_service")) const;

    void setAnswer(const QString& action, const Response& response);
    // Consulted first; returning nothing falls back to the answers by action.
    void setHandler(std::function<std::optional<Response>(const Request&)> handler);
    void requireHttpAuth(
        HttpAuth mode, const QString& username, const QString& password, const QByteArray& digestAlgorithm = "MD5");
    // The password the WS-Security digest is checked against.
    void setWssePassword(const QString& password);

    QList<Request> requests() const { return m_requests; }
    QStringList actions() const;
    void clearRequests() { m_requests.clear(); }

    static Response soap(const QString& bodyContent, int status = 200);
    static Response fault(int status = 500);
    static QString capabilitiesAnswer(const QUrl& media, const std::optional<QUrl>& ptz = std::nullopt);
    static QString profilesAnswer(const QStringList& tokens);
    static QString streamUriAnswer(const QString& uri, const QString& element = QStringLiteral("tt:Uri"));
    static QString deviceInformationAnswer(
        const QString& manufacturer, const QString& model, const QString& prefix = QString());

private:
    void onNewConnection();
    void onReadyRead(QTcpSocket* socket);
    void handle(QTcpSocket* socket, Request request);
    void answer(QTcpSocket* socket, int index, const Response& response);
    bool checkHttpAuth(const Request& request) const;
    void checkWsse(Request& request) const;

    QTcpServer* m_server;
    bool m_tls = false;
    QElapsedTimer m_clock;
    QHash<QString, Response> m_answers;
    std::function<std::optional<Response>(const Request&)> m_handler;
    HttpAuth m_httpAuth = HttpAuth::None;
    QString m_username;
    QString m_password;
    QByteArray m_digestAlgorithm;
    QString m_wssePassword;
    QList<Request> m_requests;
    QHash<QTcpSocket*, QByteArray> m_buffers;
};
