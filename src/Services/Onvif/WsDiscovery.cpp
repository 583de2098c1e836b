#include "WsDiscovery.h"

#include <QNetworkDatagram>
#include <QPointer>
#include <QRegularExpression>
#include <QSet>
#include <QStringDecoder>
#include <QTimer>
#include <QUdpSocket>
#include <QUrl>

#include "OnvifAsync.h"
#include "OnvifNamespaces.h"
#include "OnvifXml.h"

namespace WsDiscovery {

namespace {

constexpr qint64 ReceiveBufferBytes = 65536;

// XAddrs and Scopes are lists separated by white space: spaces, but also the tabs and line
// breaks some devices write between entries.
QStringList splitAtWhiteSpace(const QString& text)
{
    static const QRegularExpression whiteSpace(QStringLiteral("\\s+"));
    return text.split(whiteSpace, Qt::SkipEmptyParts);
}

bool hostIsSender(const QString& xaddr, const QHostAddress& sender)
{
    const QUrl url(xaddr);
    if (!url.isValid())
        return false;
    const QHostAddress host(url.host());
    return !host.isNull() && host.isEqual(sender, QHostAddress::ConvertV4MappedToIPv4);
}

// One probe from send to deadline. Deletes itself when it has answered.
class ProbeRun final : public QObject
{
public:
    ProbeRun(QObject* context, std::function<void(ProbeResult)> done)
        : m_context(context)
        , m_done(std::move(done))
        , m_socket(new QUdpSocket(this))
        , m_deadline(new QTimer(this))
    {
        connect(context, &QObject::destroyed, this, [this] { end(std::nullopt); });
    }

    void start(double timeoutSeconds, const ProbeOptions& options)
    {
        if (!m_socket->bind(options.bindAddress, 0, QUdpSocket::ShareAddress | QUdpSocket::ReuseAddressHint)) {
            const auto error = m_socket->error();
            const bool couldNotOpen = error == QAbstractSocket::UnsupportedSocketOperationError
                || error == QAbstractSocket::SocketResourceError;
            m_socket->close();
            end(OnvifDiscoveryError::socketFailed(couldNotOpen
                    ? QStringLiteral("Falha ao abrir socket UDP para WS-Discovery.")
                    : QStringLiteral("Falha ao bind do socket WS-Discovery.")));
            return;
        }
        connect(m_socket, &QUdpSocket::readyRead, this, &ProbeRun::receive);

        // All three go out at once; a failed send is not reported, the others still count.
        for (const QString& types : probeTypes()) {
            const QUuid id = options.messageId ? options.messageId() : QUuid::createUuid();
            m_socket->writeDatagram(probePayload(types, id), options.destination, options.port);
        }

        if (!(timeoutSeconds > 0)) {
            end(QList<ProbeMatch>());
            return;
        }
        m_deadline->setSingleShot(true);
        connect(m_deadline, &QTimer::timeout, this, [this] { end(dedupe(m_matches)); });
        m_deadline->start(qRound64(timeoutSeconds * 1000));
    }

private:
    void receive()
    {
        while (!m_ended && m_socket->hasPendingDatagrams()) {
            const QNetworkDatagram datagram = m_socket->receiveDatagram(ReceiveBufferBytes);
            if (!datagram.isValid())
                continue;
            QStringDecoder decoder(QStringDecoder::Utf8);
            QString text = decoder.decode(datagram.data());
            if (decoder.hasError())
                text.clear();
            if (auto match = parseProbeMatch(text, datagram.senderAddress()))
                m_matches.append(*match);
        }
    }

    void end(std::optional<ProbeResult> result)
    {
        if (m_ended)
            return;
        m_ended = true;
        m_deadline->stop();
        m_socket->close();
        if (result) {
            onvifDeliver(m_context,
                [done = std::move(m_done), result = std::move(*result)]() mutable { done(std::move(result)); });
        }
        deleteLater();
    }

    QPointer<QObject> m_context;
    std::function<void(ProbeResult)> m_done;
    QUdpSocket* m_socket;
    QTimer* m_deadline;
    QList<ProbeMatch> m_matches;
    bool m_ended = false;
};

}

QStringList probeTypes()
{
    return { QStringLiteral("<d:Types>dn:NetworkVideoTransmitter</d:Types>"),
        QStringLiteral("<d:Types>tds:Device</d:Types>"), QString() };
}

// clang-format off
QByteArray probePayload(const QString& typesXML, const QUuid& messageId)
{
    auto quoted = [](const QString& text) -> QString { return QLatin1Char('"') + text + QLatin1Char('"'); };
    const QString text = QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n")
        + QStringLiteral("<e:Envelope xmlns:e=") + quoted(OnvifNamespaces::Soap12Envelope) + QLatin1Char('\n')
        + QStringLiteral("    xmlns:w=") + quoted(OnvifNamespaces::WsAddressing200408) + QLatin1Char('\n')
        + QStringLiteral("    xmlns:d=") + quoted(OnvifNamespaces::WsDiscovery200504) + QLatin1Char('\n')
        + QStringLiteral("    xmlns:dn=") + quoted(OnvifNamespaces::NetworkVer10) + QLatin1Char('\n')
        + QStringLiteral("    xmlns:tds=") + quoted(OnvifNamespaces::DeviceVer10) + QStringLiteral(">\n")
        + QStringLiteral("  <e:Header>\n")
        + QStringLiteral("    <w:MessageID>uuid:") + messageId.toString(QUuid::WithoutBraces).toUpper()
        + QStringLiteral("</w:MessageID>\n")
        + QStringLiteral("    <w:To e:mustUnderstand=\"true\">") + OnvifNamespaces::WsDiscoveryTo + QStringLiteral("</w:To>\n")
        + QStringLiteral("    <w:Action e:mustUnderstand=\"true\">") + OnvifNamespaces::WsDiscoveryProbeAction
        + QStringLiteral("</w:Action>\n")
        + QStringLiteral("  </e:Header>\n")
        + QStringLiteral("  <e:Body>\n")
        + QStringLiteral("    <d:Probe>\n")
        + QStringLiteral("      ") + typesXML + QLatin1Char('\n')
        + QStringLiteral("    </d:Probe>\n")
        + QStringLiteral("  </e:Body>\n")
        + QStringLiteral("</e:Envelope>");
    return text.toUtf8();
}
// clang-format on

std::optional<ProbeMatch> parseProbeMatch(const QString& text, const QHostAddress& sender)
{
    QStringList xaddrs;
    for (const QString& list : OnvifXml::extractAll(text, QStringLiteral("XAddrs"))) {
        for (const QString& xaddr : splitAtWhiteSpace(list)) {
            if (hostIsSender(xaddr, sender))
                xaddrs.append(xaddr);
        }
    }
    if (xaddrs.isEmpty())
        return std::nullopt;

    ProbeMatch match;
    match.xaddrs = xaddrs;
    // The device's identity is the Address of its EndpointReference. The header carries other
    // Address elements (ReplyTo, From) that are the same for every device and never count.
    const std::optional<QString> endpoint
        = OnvifXml::extractFirstWithin(text, QStringLiteral("EndpointReference"), QStringLiteral("Address"));
    match.endpointReference = endpoint && !endpoint->isEmpty() ? *endpoint : xaddrs.first();
    const QString scopes = OnvifXml::extractFirst(text, QStringLiteral("Scopes")).value_or(QString());
    std::optional<QString> name = scopeValue(scopes, QStringLiteral("name"));
    if (!name)
        name = scopeValue(scopes, QStringLiteral("hardware"));
    if (name) {
        // A malformed escape leaves the value as the device wrote it.
        static const QRegularExpression malformed(QStringLiteral("%(?![0-9A-Fa-f]{2})"));
        const QByteArray bytes = name->toUtf8();
        if (!name->contains(malformed)) {
            QStringDecoder decoder(QStringDecoder::Utf8);
            const QString decoded = decoder.decode(QByteArray::fromPercentEncoding(bytes));
            if (!decoder.hasError())
                name = decoded;
        }
    }
    match.name = name;
    return match;
}

std::optional<QString> scopeValue(const QString& scopes, const QString& key)
{
    const QString prefix = OnvifNamespaces::OnvifScopePrefix + key + QLatin1Char('/');
    for (const QString& scope : splitAtWhiteSpace(scopes)) {
        if (scope.startsWith(prefix, Qt::CaseSensitive))
            return scope.mid(prefix.size());
    }
    return std::nullopt;
}

QList<ProbeMatch> dedupe(const QList<ProbeMatch>& matches)
{
    QList<ProbeMatch> kept;
    QSet<QString> seen;
    for (const ProbeMatch& match : matches) {
        const QString key = match.xaddrs.join(QLatin1Char('|'));
        if (seen.contains(key))
            continue;
        seen.insert(key);
        kept.append(match);
    }
    return kept;
}

void probe(double timeoutSeconds, const ProbeOptions& options, QObject* context, std::function<void(ProbeResult)> done)
{
    auto* run = new ProbeRun(context, std::move(done));
    run->start(timeoutSeconds, options);
}

}
