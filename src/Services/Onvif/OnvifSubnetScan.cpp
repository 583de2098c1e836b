#include "OnvifSubnetScan.h"

#include <QNetworkAccessManager>
#include <QNetworkInterface>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QRegularExpression>
#include <QSet>
#include <QStringDecoder>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>

#include "OnvifAsync.h"
#include "OnvifNamespaces.h"

namespace OnvifSubnetScan {

namespace {

constexpr qint64 MaxAnswerBytes = 1024 * 1024;

quint32 maskFor(int prefixLength)
{
    if (prefixLength <= 0)
        return 0;
    if (prefixLength >= 32)
        return 0xffffffffu;
    return ~((quint32(1) << (32 - prefixLength)) - 1);
}

bool containsInsensitive(const QString& haystack, const char* needle)
{
    return haystack.contains(QLatin1String(needle), Qt::CaseInsensitive);
}

// The body as text; one that is not UTF-8 counts as empty.
QString decodedBody(const QByteArray& body)
{
    QStringDecoder decoder(QStringDecoder::Utf8);
    const QString text = decoder.decode(body);
    return decoder.hasError() ? QString() : text;
}

class ScanRun;

// One host: TCP checks and HTTP checks one after another until the first confirmed URL.
class HostProbe final : public QObject
{
public:
    HostProbe(const QString& host, const ScanOptions& options, QNetworkAccessManager* manager, QObject* parent,
        std::function<void(std::optional<ScanHit>)> done)
        : QObject(parent)
        , m_host(host)
        , m_options(options)
        , m_manager(manager)
        , m_done(std::move(done))
    { }

    void start() { nextPort(); }

private:
    void nextPort()
    {
        if (m_portIndex >= m_options.ports.size()) {
            finish(std::nullopt);
            return;
        }
        const quint16 port = m_options.ports.at(m_portIndex++);
        auto* socket = new QTcpSocket(this);
        auto* timer = new QTimer(socket);
        timer->setSingleShot(true);
        // Exactly one of connected, error or time-out decides; the socket goes with it.
        auto decide = [this, socket, port](bool open) {
            if (socket->property("decided").toBool())
                return;
            socket->setProperty("decided", true);
            socket->abort();
            socket->deleteLater();
            if (open) {
                m_port = port;
                m_pathIndex = 0;
                nextPath();
            } else {
                nextPort();
            }
        };
        connect(socket, &QTcpSocket::connected, this, [decide] { decide(true); });
        connect(socket, &QTcpSocket::errorOccurred, this, [decide] { decide(false); });
        connect(timer, &QTimer::timeout, this, [decide] { decide(false); });
        timer->start(m_options.tcpTimeoutMs);
        socket->connectToHost(QHostAddress(m_host), port);
    }

    void nextPath()
    {
        if (m_pathIndex >= m_options.paths.size()) {
            nextPort();
            return;
        }
        const QUrl url = deviceURL(m_host, m_port, m_options.paths.at(m_pathIndex++));
        if (!url.isValid()) {
            nextPath();
            return;
        }
        check(url);
    }

    void check(const QUrl& url)
    {
        QNetworkRequest request(url);
        request.setRawHeader("Content-Type", "application/soap+xml; charset=utf-8");
        request.setTransferTimeout(m_options.httpTimeoutMs);
        // The scan stays on the host it asks: a redirect elsewhere is not followed.
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
        request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
        request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);

        QNetworkReply* reply = m_manager->post(request, checkRequestBody());
        reply->setParent(this);
        auto* body = new QByteArray;
        auto* deadline = new QTimer(reply);
        deadline->setSingleShot(true);
        connect(deadline, &QTimer::timeout, reply, [reply] { reply->abort(); });
        deadline->start(m_options.httpTimeoutMs);
        connect(reply, &QNetworkReply::readyRead, this, [reply, body] {
            body->append(reply->readAll());
            if (body->size() > MaxAnswerBytes)
                reply->abort();
        });
        connect(reply, &QNetworkReply::finished, this, [this, reply, body, url] {
            if (reply->isOpen())
                body->append(reply->readAll());
            CheckOutcome outcome;
            const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
            const int error = reply->error();
            const bool transport = error != QNetworkReply::NoError && status.isNull();
            const bool tooLarge = body->size() > MaxAnswerBytes;
            if (!transport && !tooLarge && status.isValid() && error != QNetworkReply::OperationCanceledError) {
                outcome.answered = true;
                outcome.status = status.toInt();
                outcome.wwwAuthenticate = reply->rawHeader("WWW-Authenticate");
                outcome.body = *body;
            }
            delete body;
            reply->deleteLater();
            if (looksLikeOnvif(outcome))
                finish(ScanHit { m_host, url });
            else
                nextPath();
        });
    }

    void finish(std::optional<ScanHit> hit)
    {
        auto done = std::move(m_done);
        deleteLater();
        done(std::move(hit));
    }

    QString m_host;
    ScanOptions m_options;
    QNetworkAccessManager* m_manager;
    std::function<void(std::optional<ScanHit>)> m_done;
    qsizetype m_portIndex = 0;
    qsizetype m_pathIndex = 0;
    quint16 m_port = 0;
};

// The whole scan: keeps up to maxInFlight host probes running until every host is done.
class ScanRun final : public QObject
{
public:
    ScanRun(const QStringList& hosts, const ScanOptions& options, QObject* context,
        std::function<void(QList<ScanHit>)> done)
        : m_hosts(hosts)
        , m_options(options)
        , m_context(context)
        , m_done(std::move(done))
        , m_manager(new QNetworkAccessManager(this))
    {
        connect(context, &QObject::destroyed, this, [this] {
            m_done = nullptr;
            deleteLater();
        });
    }

    void start()
    {
        startMore();
        if (m_inFlight == 0)
            finish();
    }

private:
    void startMore()
    {
        while (m_inFlight < qMax(1, m_options.maxInFlight) && m_next < m_hosts.size()) {
            const QString host = m_hosts.at(m_next++);
            ++m_inFlight;
            auto* probe = new HostProbe(host, m_options, m_manager, this, [this](std::optional<ScanHit> hit) {
                --m_inFlight;
                if (hit && !m_seen.contains(hit->host)) {
                    m_seen.insert(hit->host);
                    m_hits.append(*hit);
                }
                // Started from the event loop, never from inside the probe that just ended.
                QMetaObject::invokeMethod(
                    this,
                    [this] {
                        startMore();
                        if (m_inFlight == 0)
                            finish();
                    },
                    Qt::QueuedConnection);
            });
            probe->start();
        }
    }

    void finish()
    {
        if (m_finished)
            return;
        m_finished = true;
        if (m_done) {
            onvifDeliver(m_context, [done = std::move(m_done), hits = m_hits]() mutable { done(std::move(hits)); });
        }
        deleteLater();
    }

    QStringList m_hosts;
    ScanOptions m_options;
    QPointer<QObject> m_context;
    std::function<void(QList<ScanHit>)> m_done;
    QNetworkAccessManager* m_manager;
    qsizetype m_next = 0;
    int m_inFlight = 0;
    QList<ScanHit> m_hits;
    QSet<QString> m_seen;
    bool m_finished = false;
};

}

QList<NetworkInterface> systemInterfaces()
{
    QList<NetworkInterface> interfaces;
    const auto all = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface& system : all) {
        NetworkInterface entry;
        entry.name = system.name();
        const auto flags = system.flags();
        entry.up = flags.testFlag(QNetworkInterface::IsUp);
        entry.loopback = flags.testFlag(QNetworkInterface::IsLoopBack);
        entry.pointToPoint = flags.testFlag(QNetworkInterface::IsPointToPoint);
        // Qt reports tun devices, WireGuard, GRE and SIT links as virtual; PPP is a tunnel too.
        entry.tunnel = system.type() == QNetworkInterface::Virtual || system.type() == QNetworkInterface::Ppp;
        const auto entries = system.addressEntries();
        for (const QNetworkAddressEntry& address : entries)
            entry.addresses.append({ address.ip(), address.prefixLength() });
        interfaces.append(entry);
    }
    return interfaces;
}

bool isPrivateIPv4(const QString& ip)
{
    static const QRegularExpression range172(QStringLiteral("^172\\.(1[6-9]|2[0-9]|3[0-1])\\."));
    return ip.startsWith(QLatin1String("192.168.")) || ip.startsWith(QLatin1String("10."))
        || range172.match(ip).hasMatch();
}

QList<LocalPrefix> localIPv4Prefixes(const QList<NetworkInterface>& interfaces)
{
    QList<LocalPrefix> prefixes;
    for (const NetworkInterface& entry : interfaces) {
        if (!entry.up || entry.loopback || entry.pointToPoint || entry.tunnel)
            continue;
        for (const InterfaceAddress& address : entry.addresses) {
            if (address.ip.protocol() != QAbstractSocket::IPv4Protocol)
                continue;
            const QString text = address.ip.toString();
            if (!isPrivateIPv4(text))
                continue;
            // Without a known netmask the /24 itself is the only bound there is.
            const int length = address.prefixLength >= 0 && address.prefixLength <= 32 ? address.prefixLength : 24;
            prefixes.append({ text, length });
        }
    }
    return prefixes;
}

QStringList hostsToScan(const QList<LocalPrefix>& prefixes)
{
    QSet<QString> own;
    for (const LocalPrefix& prefix : prefixes)
        own.insert(prefix.ip);

    QSet<QString> hosts;
    for (const LocalPrefix& prefix : prefixes) {
        const QStringList parts = prefix.ip.split(QLatin1Char('.'), Qt::SkipEmptyParts);
        if (parts.size() != 4)
            continue;
        bool ok = false;
        const quint32 address = QHostAddress(prefix.ip).toIPv4Address(&ok);
        if (!ok)
            continue;
        const quint32 mask = maskFor(prefix.prefixLength);
        const quint32 network = address & mask;
        const quint32 broadcast = network | ~mask;
        const bool hasNetworkAndBroadcast = prefix.prefixLength <= 30;
        const QString base = parts.mid(0, 3).join(QLatin1Char('.'));
        for (int n = 1; n <= 254; ++n) {
            const QString candidate = base + QLatin1Char('.') + QString::number(n);
            if (own.contains(candidate))
                continue;
            const quint32 value = (address & 0xffffff00u) | quint32(n);
            if ((value & mask) != network)
                continue;
            if (hasNetworkAndBroadcast && (value == network || value == broadcast))
                continue;
            hosts.insert(candidate);
        }
    }
    QStringList sorted(hosts.begin(), hosts.end());
    std::sort(sorted.begin(), sorted.end());
    return sorted;
}

// clang-format off
QByteArray checkRequestBody()
{
    return (QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n")
            + QStringLiteral("<s:Envelope xmlns:s=\"") + OnvifNamespaces::Soap12Envelope + QStringLiteral("\">\n")
            + QStringLiteral("  <s:Body>\n")
            + QStringLiteral("    <tds:GetSystemDateAndTime xmlns:tds=\"") + OnvifNamespaces::DeviceVer10 + QStringLiteral("\"/>\n")
            + QStringLiteral("  </s:Body>\n")
            + QStringLiteral("</s:Envelope>"))
        .toUtf8();
}
// clang-format on

bool looksLikeOnvif(const CheckOutcome& outcome)
{
    if (!outcome.answered)
        return false;
    const int status = outcome.status;
    const QString body = decodedBody(outcome.body);
    if (status == 401) {
        const QString challenge = QString::fromLatin1(outcome.wwwAuthenticate);
        if (containsInsensitive(challenge, "digest") || containsInsensitive(challenge, "basic"))
            return true;
        return !body.isEmpty();
    }
    if (status >= 200 && status <= 299) {
        return containsInsensitive(body, "Envelope") || containsInsensitive(body, "UTCDateTime")
            || containsInsensitive(body, "GetSystemDateAndTime");
    }
    if (status == 400 || status == 500)
        return containsInsensitive(body, "Envelope") || containsInsensitive(body, "Fault");
    return false;
}

QUrl deviceURL(const QString& host, quint16 port, const QString& path)
{
    QUrl url;
    url.setScheme(QStringLiteral("http"));
    url.setHost(host);
    if (port != 80)
        url.setPort(port);
    url.setPath(path);
    return url;
}

void scanHosts(
    const QStringList& hosts, const ScanOptions& options, QObject* context, std::function<void(QList<ScanHit>)> done)
{
    auto* run = new ScanRun(hosts, options, context, std::move(done));
    run->start();
}

}
