#pragma once

#include <functional>
#include <optional>

#include <QByteArray>
#include <QDateTime>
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
        std::optional<qint64> wsseSkewSeconds; // its Created minus the device's clock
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
    // Refuses, with `refusal`, every request but GetSystemDateAndTime whose UsernameToken is
    // missing, wrong, or created more than `windowSeconds` away from the device's clock.
    void requireWsse(const Response& refusal, qint64 windowSeconds = 5);
    // The device's clock runs this far ahead of the machine's (negative: behind). It answers
    // GetSystemDateAndTime with it unless that action is scripted.
    void setClockOffset(qint64 seconds);
    QDateTime deviceClock() const;

    QList<Request> requests() const { return m_requests; }
    QStringList actions() const;
    void clearRequests() { m_requests.clear(); }

    static Response soap(const QString& bodyContent, int status = 200);
    static Response fault(int status = 500);
    // A SOAP 1.2 Fault with a subcode ("ter:NotAuthorized") and a reason.
    static Response fault(int status, const QString& subcode, const QString& reason);
    // The same as SOAP 1.1 writes it: faultcode and faultstring.
    static Response fault11(int status, const QString& faultcode, const QString& faultstring);
    static QString systemDateAndTimeAnswer(const QDateTime& utc);

    // How one maker writes its answers: the prefix it gives the elements of each namespace
    // (empty: none, the namespace declared as the default) and the letter case of the names.
    struct Dialect
    {
        QString name;
        QString envelope = QStringLiteral("SOAP-ENV");
        QString device = QStringLiteral("tds");
        QString schema = QStringLiteral("tt");
        QString media = QStringLiteral("trt");
        QString media2 = QStringLiteral("tr2");
        QString ptz = QStringLiteral("tptz");
        bool upperCase = false;
    };
    // Prefixed as most makers do, prefixless, other prefixes (env, dev, sch, med, trt2) and
    // upper-case names.
    static QList<Dialect> dialects();
    static Dialect dialect(const QString& name);
    // The envelope in that dialect: it declares every namespace (including the PTZ one, whatever
    // the content) and wraps `content`, which is written with qname() below.
    static Response soap(const Dialect& dialect, const QString& content, int status = 200);
    // The qualified name "prefix:Name" as the dialect writes it (`prefix` is one of its fields).
    static QString qname(const Dialect& dialect, const QString& prefix, const QString& name);
    static QString deviceInformationAnswer(const Dialect& dialect, const QString& manufacturer, const QString& model);
    // A full capabilities answer: Device (with its own XAddr) first, then Media, then PTZ.
    static QString capabilitiesAnswer(
        const Dialect& dialect, const QUrl& device, const QUrl& media, const std::optional<QUrl>& ptz = std::nullopt);
    static QString profilesAnswer(const Dialect& dialect, const QStringList& tokens);
    // `uri` is written as given (entities and all); ver20 answers put Uri right in the response.
    static QString streamUriAnswer(const Dialect& dialect, const QString& uri, bool ver20);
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
    std::optional<Response> m_wsseRefusal;
    qint64 m_wsseWindowSeconds = 5;
    qint64 m_clockOffsetSeconds = 0;
    QList<Request> m_requests;
    QHash<QTcpSocket*, QByteArray> m_buffers;
};

Q_DECLARE_METATYPE(FakeOnvifDevice::Response)
Q_DECLARE_METATYPE(FakeOnvifDevice::Dialect)
