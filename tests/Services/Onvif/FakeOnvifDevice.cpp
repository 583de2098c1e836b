#include "FakeOnvifDevice.h"

#include <QCryptographicHash>
#include <QPointer>
#include <QRegularExpression>
#include <QSslConfiguration>
#include <QSslServer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

namespace {

const QByteArray kRealm = "Fake ONVIF";
const QByteArray kNonce = "4f6e766966466e6f6e6365";

QByteArray reason(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 500:
        return "Internal Server Error";
    default:
        return "Status";
    }
}

QString soapEnvelope(const QString& content)
{
    return QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                          "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://www.w3.org/2003/05/soap-envelope\" "
                          "xmlns:tt=\"http://www.onvif.org/ver10/schema\" "
                          "xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\" "
                          "xmlns:trt=\"http://www.onvif.org/ver10/media/wsdl\" "
                          "xmlns:tr2=\"http://www.onvif.org/ver20/media/wsdl\" "
                          "xmlns:tptz=\"http://www.onvif.org/ver20/ptz/wsdl\">\n"
                          "<SOAP-ENV:Body>")
        + content + QStringLiteral("</SOAP-ENV:Body>\n</SOAP-ENV:Envelope>\n");
}

QHash<QByteArray, QByteArray> authParams(const QByteArray& header)
{
    QHash<QByteArray, QByteArray> params;
    static const QRegularExpression pair(QStringLiteral("(\\w+)=(?:\"([^\"]*)\"|([^,\\s]*))"));
    auto matches = pair.globalMatch(QString::fromLatin1(header));
    while (matches.hasNext()) {
        const auto match = matches.next();
        params.insert(match.captured(1).toLatin1().toLower(),
            (match.capturedLength(2) ? match.captured(2) : match.captured(3)).toLatin1());
    }
    return params;
}

std::optional<QString> firstElement(const QByteArray& body, const QString& name)
{
    const QRegularExpression expression(
        QStringLiteral("<") + name + QStringLiteral("[^>]*>([^<]*)</") + name + QLatin1Char('>'));
    const auto match = expression.match(QString::fromUtf8(body));
    if (!match.hasMatch())
        return std::nullopt;
    return match.captured(1);
}

}

FakeOnvifDevice::FakeOnvifDevice(QObject* parent)
    : QObject(parent)
    , m_server(new QTcpServer(this))
{
    m_clock.start();
    connect(m_server, &QTcpServer::newConnection, this, &FakeOnvifDevice::onNewConnection);
}

FakeOnvifDevice::~FakeOnvifDevice() = default;

bool FakeOnvifDevice::listen(const QHostAddress& address, quint16 port)
{
    return m_server->listen(address, port);
}

bool FakeOnvifDevice::listenTls(
    const QSslCertificate& certificate, const QSslKey& key, const QHostAddress& address, quint16 port)
{
    auto* server = new QSslServer(this);
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setLocalCertificate(certificate);
    configuration.setPrivateKey(key);
    configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
    server->setSslConfiguration(configuration);
    delete m_server;
    m_server = server;
    m_tls = true;
    // A connection is handed over once its handshake is done.
    connect(server, &QTcpServer::pendingConnectionAvailable, this, &FakeOnvifDevice::onNewConnection);
    return m_server->listen(address, port);
}

quint16 FakeOnvifDevice::port() const
{
    return m_server->serverPort();
}

QHostAddress FakeOnvifDevice::address() const
{
    return m_server->serverAddress();
}

QUrl FakeOnvifDevice::url(const QString& path) const
{
    QUrl url;
    url.setScheme(m_tls ? QStringLiteral("https") : QStringLiteral("http"));
    url.setHost(m_server->serverAddress().toString());
    if (port() != (m_tls ? 443 : 80))
        url.setPort(port());
    url.setPath(path);
    return url;
}

void FakeOnvifDevice::setAnswer(const QString& action, const Response& response)
{
    m_answers.insert(action, response);
}

void FakeOnvifDevice::setHandler(std::function<std::optional<Response>(const Request&)> handler)
{
    m_handler = std::move(handler);
}

void FakeOnvifDevice::requireHttpAuth(
    HttpAuth mode, const QString& username, const QString& password, const QByteArray& digestAlgorithm)
{
    m_httpAuth = mode;
    m_username = username;
    m_password = password;
    m_digestAlgorithm = digestAlgorithm;
}

void FakeOnvifDevice::setWssePassword(const QString& password)
{
    m_wssePassword = password;
}

void FakeOnvifDevice::requireWsse(const Response& refusal, qint64 windowSeconds)
{
    m_wsseRefusal = refusal;
    m_wsseWindowSeconds = windowSeconds;
}

void FakeOnvifDevice::setClockOffset(qint64 seconds)
{
    m_clockOffsetSeconds = seconds;
}

QDateTime FakeOnvifDevice::deviceClock() const
{
    return QDateTime::currentDateTimeUtc().addSecs(m_clockOffsetSeconds);
}

QStringList FakeOnvifDevice::actions() const
{
    QStringList list;
    for (const Request& request : m_requests)
        list.append(request.action);
    return list;
}

void FakeOnvifDevice::onNewConnection()
{
    while (QTcpSocket* socket = m_server->nextPendingConnection()) {
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            m_buffers.remove(socket);
            socket->deleteLater();
        });
    }
}

void FakeOnvifDevice::onReadyRead(QTcpSocket* socket)
{
    QByteArray& buffer = m_buffers[socket];
    buffer += socket->readAll();
    const qsizetype headerEnd = buffer.indexOf("\r\n\r\n");
    if (headerEnd < 0)
        return;

    Request request;
    const QList<QByteArray> lines = buffer.left(headerEnd).split('\n');
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    request.method = requestLine.value(0);
    request.path = requestLine.value(1);
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        if (colon > 0)
            request.headers.insert(lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
    }
    const qsizetype length = request.headers.value("content-length").toLongLong();
    if (buffer.size() < headerEnd + 4 + length)
        return;
    request.body = buffer.mid(headerEnd + 4, length);
    buffer.remove(0, headerEnd + 4 + length);

    QByteArray action = request.headers.value("soapaction");
    if (action.isEmpty()) {
        static const QRegularExpression inContentType(QStringLiteral("action=\"([^\"]*)\""));
        const auto match = inContentType.match(QString::fromLatin1(request.headers.value("content-type")));
        if (match.hasMatch())
            action = match.captured(1).toLatin1();
    }
    if (action.startsWith('"') && action.endsWith('"') && action.size() >= 2)
        action = action.mid(1, action.size() - 2);
    request.action = QString::fromUtf8(action);
    request.receivedMs = m_clock.elapsed();
    handle(socket, std::move(request));
}

bool FakeOnvifDevice::checkHttpAuth(const Request& request) const
{
    const QByteArray header = request.headers.value("authorization");
    if (m_httpAuth == HttpAuth::Basic) {
        return header == "Basic " + QByteArray(m_username.toUtf8() + ':' + m_password.toUtf8()).toBase64();
    }
    if (m_httpAuth == HttpAuth::Digest) {
        if (!header.startsWith("Digest "))
            return false;
        const auto params = authParams(header.mid(7));
        const auto algorithm
            = m_digestAlgorithm.toUpper() == "SHA-256" ? QCryptographicHash::Sha256 : QCryptographicHash::Md5;
        auto h = [algorithm](const QByteArray& data) { return QCryptographicHash::hash(data, algorithm).toHex(); };
        if (params.value("username") != m_username.toUtf8() || params.value("realm") != kRealm
            || params.value("nonce") != kNonce || params.value("uri") != request.path)
            return false;
        const QByteArray ha1 = h(m_username.toUtf8() + ':' + kRealm + ':' + m_password.toUtf8());
        const QByteArray ha2 = h(request.method + ':' + request.path);
        const QByteArray expected = h(ha1 + ':' + kNonce + ':' + params.value("nc") + ':' + params.value("cnonce") + ':'
            + params.value("qop") + ':' + ha2);
        return params.value("qop") == "auth" && params.value("response") == expected;
    }
    return true;
}

void FakeOnvifDevice::checkWsse(Request& request) const
{
    const auto username = firstElement(request.body, QStringLiteral("Username"));
    if (!username)
        return;
    request.wsseUsername = *username;
    const auto digest = firstElement(request.body, QStringLiteral("Password"));
    const auto nonce = firstElement(request.body, QStringLiteral("Nonce"));
    const auto created = firstElement(request.body, QStringLiteral("Created"));
    if (!digest || !nonce || !created) {
        request.wsseValid = false;
        return;
    }
    const QDateTime createdAt = QDateTime::fromString(*created, Qt::ISODate);
    if (createdAt.isValid())
        request.wsseSkewSeconds = deviceClock().secsTo(createdAt);
    QCryptographicHash hash(QCryptographicHash::Sha1);
    hash.addData(QByteArray::fromBase64(nonce->toLatin1()));
    hash.addData(created->toUtf8());
    hash.addData(m_wssePassword.toUtf8());
    request.wsseValid = hash.result().toBase64() == digest->toLatin1();
}

void FakeOnvifDevice::handle(QTcpSocket* socket, Request request)
{
    request.httpAuthorized = m_httpAuth != HttpAuth::None && checkHttpAuth(request);
    request.authorization = request.headers.value("authorization");
    checkWsse(request);
    m_requests.append(request);
    const int index = m_requests.size() - 1;

    if (m_httpAuth != HttpAuth::None && !request.httpAuthorized) {
        Response challenge;
        challenge.status = 401;
        challenge.body = "<html><body>401 Unauthorized</body></html>";
        if (m_httpAuth == HttpAuth::Digest) {
            challenge.headers.append({ "WWW-Authenticate",
                "Digest realm=\"" + kRealm + "\", qop=\"auth\", nonce=\"" + kNonce
                    + "\", algorithm=" + m_digestAlgorithm + ", opaque=\"5ccc069c\"" });
        } else {
            challenge.headers.append({ "WWW-Authenticate", "Basic realm=\"" + kRealm + "\"" });
        }
        answer(socket, index, challenge);
        return;
    }

    static const QString clockAction = QStringLiteral("http://www.onvif.org/ver10/device/wsdl/GetSystemDateAndTime");
    const bool asksClock = request.action == clockAction;
    // Devices answer GetSystemDateAndTime without authentication, so that clients can learn
    // their clock before they sign anything.
    if (m_wsseRefusal && !asksClock) {
        const bool fresh = request.wsseSkewSeconds && qAbs(*request.wsseSkewSeconds) <= m_wsseWindowSeconds;
        if (request.wsseValid != std::optional<bool>(true) || !fresh) {
            answer(socket, index, *m_wsseRefusal);
            return;
        }
    }

    std::optional<Response> response;
    if (m_handler)
        response = m_handler(request);
    if (!response && m_answers.contains(request.action))
        response = m_answers.value(request.action);
    if (!response && asksClock)
        response = soap(systemDateAndTimeAnswer(deviceClock()));
    if (!response)
        response = fault(400);
    if (response->delayMs > 0) {
        QPointer<QTcpSocket> guard(socket);
        QTimer::singleShot(response->delayMs, this, [this, guard, index, response = *response] {
            if (guard)
                answer(guard, index, response);
        });
        return;
    }
    answer(socket, index, *response);
}

void FakeOnvifDevice::answer(QTcpSocket* socket, int index, const Response& response)
{
    QByteArray head = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + reason(response.status) + "\r\n";
    bool hasContentType = false;
    for (const auto& [name, value] : response.headers) {
        head += name + ": " + value + "\r\n";
        hasContentType = hasContentType || name.compare("content-type", Qt::CaseInsensitive) == 0;
    }
    if (!hasContentType)
        head += "Content-Type: application/soap+xml; charset=utf-8\r\n";
    if (!response.closeWithoutLength)
        head += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n";
    head += "Connection: close\r\n\r\n";
    socket->write(head);
    socket->write(response.body);
    socket->disconnectFromHost();
    if (index >= 0 && index < m_requests.size())
        m_requests[index].answeredMs = m_clock.elapsed();
}

FakeOnvifDevice::Response FakeOnvifDevice::soap(const QString& bodyContent, int status)
{
    Response response;
    response.status = status;
    response.body = soapEnvelope(bodyContent).toUtf8();
    return response;
}

FakeOnvifDevice::Response FakeOnvifDevice::fault(int status)
{
    return soap(QStringLiteral("<SOAP-ENV:Fault><SOAP-ENV:Code><SOAP-ENV:Value>SOAP-ENV:Sender</SOAP-ENV:Value>"
                               "</SOAP-ENV:Code><SOAP-ENV:Reason><SOAP-ENV:Text xml:lang=\"en\">Action not supported"
                               "</SOAP-ENV:Text></SOAP-ENV:Reason></SOAP-ENV:Fault>"),
        status);
}

QString FakeOnvifDevice::capabilitiesAnswer(const QUrl& media, const std::optional<QUrl>& ptz)
{
    QString content = QStringLiteral("<tds:GetCapabilitiesResponse><tds:Capabilities>");
    content += QStringLiteral("<tt:Media><tt:XAddr>") + media.toString()
        + QStringLiteral("</tt:XAddr>"
                         "<tt:StreamingCapabilities><tt:RTPMulticast>false</tt:RTPMulticast>"
                         "</tt:StreamingCapabilities></tt:Media>");
    if (ptz)
        content += QStringLiteral("<tt:PTZ><tt:XAddr>") + ptz->toString() + QStringLiteral("</tt:XAddr></tt:PTZ>");
    content += QStringLiteral("</tds:Capabilities></tds:GetCapabilitiesResponse>");
    return content;
}

QString FakeOnvifDevice::profilesAnswer(const QStringList& tokens)
{
    QString content = QStringLiteral("<trt:GetProfilesResponse>");
    for (const QString& token : tokens) {
        content += QStringLiteral("<trt:Profiles fixed=\"true\" token=\"") + token + QStringLiteral("\"><tt:Name>")
            + token + QStringLiteral("</tt:Name></trt:Profiles>");
    }
    content += QStringLiteral("</trt:GetProfilesResponse>");
    return content;
}

QString FakeOnvifDevice::streamUriAnswer(const QString& uri, const QString& element)
{
    return QStringLiteral("<trt:GetStreamUriResponse><trt:MediaUri><") + element + QLatin1Char('>') + uri
        + QStringLiteral("</") + element
        + QStringLiteral("><tt:InvalidAfterConnect>false</tt:InvalidAfterConnect></trt:MediaUri>"
                         "</trt:GetStreamUriResponse>");
}

QString FakeOnvifDevice::deviceInformationAnswer(
    const QString& manufacturer, const QString& model, const QString& prefix)
{
    return QStringLiteral("<tds:GetDeviceInformationResponse><") + prefix + QStringLiteral("Manufacturer>")
        + manufacturer + QStringLiteral("</") + prefix + QStringLiteral("Manufacturer><") + prefix
        + QStringLiteral("Model>") + model + QStringLiteral("</") + prefix
        + QStringLiteral("Model><tds:FirmwareVersion>1.0</tds:FirmwareVersion></tds:GetDeviceInformationResponse>");
}

FakeOnvifDevice::Response FakeOnvifDevice::fault(int status, const QString& subcode, const QString& reason)
{
    return soap(QStringLiteral("<SOAP-ENV:Fault xmlns:ter=\"http://www.onvif.org/ver10/error\" "
                               "xmlns:wsse=\"http://docs.oasis-open.org/wss/2004/01/"
                               "oasis-200401-wss-wssecurity-secext-1.0.xsd\">"
                               "<SOAP-ENV:Code><SOAP-ENV:Value>SOAP-ENV:Sender</SOAP-ENV:Value>"
                               "<SOAP-ENV:Subcode><SOAP-ENV:Value>")
            + subcode
            + QStringLiteral("</SOAP-ENV:Value></SOAP-ENV:Subcode></SOAP-ENV:Code>"
                             "<SOAP-ENV:Reason><SOAP-ENV:Text xml:lang=\"en\">")
            + reason + QStringLiteral("</SOAP-ENV:Text></SOAP-ENV:Reason></SOAP-ENV:Fault>"),
        status);
}

FakeOnvifDevice::Response FakeOnvifDevice::fault11(int status, const QString& faultcode, const QString& faultstring)
{
    Response response;
    response.status = status;
    response.body = QStringLiteral("<?xml version=\"1.0\"?>\n"
                                   "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\">"
                                   "<soap:Body><soap:Fault><faultcode>")
                        .append(faultcode)
                        .append(QStringLiteral("</faultcode><faultstring>"))
                        .append(faultstring)
                        .append(QStringLiteral("</faultstring></soap:Fault></soap:Body></soap:Envelope>"))
                        .toUtf8();
    return response;
}

QString FakeOnvifDevice::systemDateAndTimeAnswer(const QDateTime& utc)
{
    const QDateTime t = utc.toUTC();
    return QStringLiteral("<tds:GetSystemDateAndTimeResponse><tds:SystemDateAndTime>"
                          "<tt:DateTimeType>Manual</tt:DateTimeType><tt:DaylightSavings>false</tt:DaylightSavings>"
                          "<tt:TimeZone><tt:TZ>GMT0</tt:TZ></tt:TimeZone><tt:UTCDateTime><tt:Time><tt:Hour>%1"
                          "</tt:Hour><tt:Minute>%2</tt:Minute><tt:Second>%3</tt:Second></tt:Time><tt:Date>"
                          "<tt:Year>%4</tt:Year><tt:Month>%5</tt:Month><tt:Day>%6</tt:Day></tt:Date>"
                          "</tt:UTCDateTime></tds:SystemDateAndTime></tds:GetSystemDateAndTimeResponse>")
        .arg(t.time().hour())
        .arg(t.time().minute())
        .arg(t.time().second())
        .arg(t.date().year())
        .arg(t.date().month())
        .arg(t.date().day());
}

QList<FakeOnvifDevice::Dialect> FakeOnvifDevice::dialects()
{
    Dialect prefixed;
    prefixed.name = QStringLiteral("prefixed");
    Dialect bare;
    bare.name = QStringLiteral("no prefixes");
    bare.envelope = bare.device = bare.schema = bare.media = bare.media2 = bare.ptz = QString();
    Dialect other;
    other.name = QStringLiteral("other prefixes");
    other.envelope = QStringLiteral("env");
    other.device = QStringLiteral("dev");
    other.schema = QStringLiteral("sch");
    other.media = QStringLiteral("med");
    other.media2 = QStringLiteral("trt2");
    other.ptz = QStringLiteral("ptz");
    Dialect upper;
    upper.name = QStringLiteral("upper case");
    upper.upperCase = true;
    return { prefixed, bare, other, upper };
}

FakeOnvifDevice::Dialect FakeOnvifDevice::dialect(const QString& name)
{
    for (const Dialect& dialect : dialects()) {
        if (dialect.name == name)
            return dialect;
    }
    return {};
}

QString FakeOnvifDevice::qname(const Dialect& dialect, const QString& prefix, const QString& name)
{
    const QString qualified = prefix.isEmpty() ? name : prefix + QLatin1Char(':') + name;
    return dialect.upperCase ? qualified.toUpper() : qualified;
}

namespace {

// "<q" / "</q" for a qualified name, with the default-namespace declaration a prefixless
// element needs when it opens a namespace.
QString open(const QString& qualified, const QString& defaultNamespace = QString())
{
    if (!defaultNamespace.isEmpty() && !qualified.contains(QLatin1Char(':')))
        return QLatin1Char('<') + qualified + QStringLiteral(" xmlns=\"") + defaultNamespace + QStringLiteral("\">");
    return QLatin1Char('<') + qualified + QLatin1Char('>');
}

QString close(const QString& qualified)
{
    return QStringLiteral("</") + qualified + QLatin1Char('>');
}

QString wrap(const QString& qualified, const QString& text)
{
    return open(qualified) + text + close(qualified);
}

const QString kDeviceNs = QStringLiteral("http://www.onvif.org/ver10/device/wsdl");
const QString kSchemaNs = QStringLiteral("http://www.onvif.org/ver10/schema");
const QString kMediaNs = QStringLiteral("http://www.onvif.org/ver10/media/wsdl");
const QString kMedia2Ns = QStringLiteral("http://www.onvif.org/ver20/media/wsdl");

}

FakeOnvifDevice::Response FakeOnvifDevice::soap(const Dialect& dialect, const QString& content, int status)
{
    auto declare = [](const QString& prefix, const QString& ns) -> QString {
        return prefix.isEmpty() ? QString()
                                : QStringLiteral(" xmlns:") + prefix + QStringLiteral("=\"") + ns + QLatin1Char('"');
    };
    const QString envelope = qname(dialect, dialect.envelope, QStringLiteral("Envelope"));
    const QString body = qname(dialect, dialect.envelope, QStringLiteral("Body"));
    QString text = QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<") + envelope
        + (dialect.envelope.isEmpty()
                ? QStringLiteral(" xmlns=\"http://www.w3.org/2003/05/soap-envelope\"")
                : declare(dialect.envelope, QStringLiteral("http://www.w3.org/2003/05/soap-envelope")))
        + declare(dialect.device, kDeviceNs) + declare(dialect.schema, kSchemaNs) + declare(dialect.media, kMediaNs)
        + declare(dialect.media2, kMedia2Ns)
        // Every maker declares the PTZ namespace, PTZ or not.
        + QStringLiteral(" xmlns:tptz=\"http://www.onvif.org/ver20/ptz/wsdl\"") + QStringLiteral(">\n  ") + open(body)
        + QStringLiteral("\n    ") + content + QStringLiteral("\n  ") + close(body) + QStringLiteral("\n")
        + close(envelope) + QStringLiteral("\n");
    Response response;
    response.status = status;
    response.body = text.toUtf8();
    return response;
}

QString FakeOnvifDevice::deviceInformationAnswer(const Dialect& d, const QString& manufacturer, const QString& model)
{
    const QString response = qname(d, d.device, QStringLiteral("GetDeviceInformationResponse"));
    return open(response, kDeviceNs) + wrap(qname(d, d.device, QStringLiteral("Manufacturer")), manufacturer)
        + wrap(qname(d, d.device, QStringLiteral("Model")), model)
        + wrap(qname(d, d.device, QStringLiteral("FirmwareVersion")), QStringLiteral("V5.7.3 build 230512"))
        + wrap(qname(d, d.device, QStringLiteral("SerialNumber")), QStringLiteral("DS-2CD2143G2-I20230512AAWR"))
        + wrap(qname(d, d.device, QStringLiteral("HardwareId")), QStringLiteral("88")) + close(response);
}

QString FakeOnvifDevice::capabilitiesAnswer(
    const Dialect& d, const QUrl& device, const QUrl& media, const std::optional<QUrl>& ptz)
{
    const QString response = qname(d, d.device, QStringLiteral("GetCapabilitiesResponse"));
    const QString capabilities = qname(d, d.device, QStringLiteral("Capabilities"));
    const QString xaddr = qname(d, d.schema, QStringLiteral("XAddr"));
    auto section = [&](const QString& name, const QString& inner) -> QString {
        const QString q = qname(d, d.schema, name);
        return open(q, kSchemaNs) + inner + close(q);
    };
    QString text = open(response, kDeviceNs) + open(capabilities);
    text += section(QStringLiteral("Device"),
        wrap(xaddr, device.toString())
            + wrap(qname(d, d.schema, QStringLiteral("Network")),
                wrap(qname(d, d.schema, QStringLiteral("IPFilter")), QStringLiteral("false"))));
    text += section(QStringLiteral("Media"),
        wrap(xaddr, media.toString())
            + wrap(qname(d, d.schema, QStringLiteral("StreamingCapabilities")),
                wrap(qname(d, d.schema, QStringLiteral("RTP_RTSP_TCP")), QStringLiteral("true"))));
    if (ptz)
        text += section(QStringLiteral("PTZ"), wrap(xaddr, ptz->toString()));
    return text + close(capabilities) + close(response);
}

QString FakeOnvifDevice::profilesAnswer(const Dialect& d, const QStringList& tokens)
{
    const QString response = qname(d, d.media, QStringLiteral("GetProfilesResponse"));
    const QString profiles = qname(d, d.media, QStringLiteral("Profiles"));
    QString text = open(response, kMediaNs);
    for (const QString& token : tokens) {
        text += QLatin1Char('<') + profiles + QStringLiteral(" token=\"") + token + QStringLiteral("\" fixed=\"true\">")
            + wrap(qname(d, d.schema, QStringLiteral("Name")), token) + close(profiles);
    }
    return text + close(response);
}

QString FakeOnvifDevice::streamUriAnswer(const Dialect& d, const QString& uri, bool ver20)
{
    if (ver20) {
        const QString response = qname(d, d.media2, QStringLiteral("GetStreamUriResponse"));
        return open(response, kMedia2Ns) + wrap(qname(d, d.media2, QStringLiteral("Uri")), uri) + close(response);
    }
    const QString response = qname(d, d.media, QStringLiteral("GetStreamUriResponse"));
    const QString mediaUri = qname(d, d.media, QStringLiteral("MediaUri"));
    return open(response, kMediaNs) + open(mediaUri) + wrap(qname(d, d.schema, QStringLiteral("Uri")), uri)
        + wrap(qname(d, d.schema, QStringLiteral("InvalidAfterConnect")), QStringLiteral("false"))
        + wrap(qname(d, d.schema, QStringLiteral("Timeout")), QStringLiteral("PT60S")) + close(mediaUri)
        + close(response);
}
