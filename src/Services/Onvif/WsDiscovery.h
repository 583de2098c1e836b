#pragma once

#include <functional>
#include <optional>

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUuid>

#include "Common/Result.h"
#include "OnvifDiscoveryError.h"

class QObject;

// The multicast half of ONVIF discovery: WS-Discovery (April 2005) Probe messages to the
// well-known group, and the ProbeMatch answers devices send back by unicast.
namespace WsDiscovery {

// One device's answer: its endpoint reference, its service addresses (never empty) and the
// friendly name from its ONVIF scopes.
struct ProbeMatch
{
    QString endpointReference;
    QStringList xaddrs;
    std::optional<QString> name;

    bool operator==(const ProbeMatch& other) const = default;
};

// The three Types fragments probed, in order: video transmitters, devices, and an empty Probe
// that any target matches.
QStringList probeTypes();

// The Probe message for one Types fragment (copied in verbatim), with `messageId` as its
// WS-Addressing MessageID.
QByteArray probePayload(const QString& typesXML, const QUuid& messageId);

// One answer datagram as a record, or nothing when it names no usable address. Elements are
// read whatever their prefix; the endpoint reference is the Address inside EndpointReference
// (else the first XAddr). A datagram is
// believed only about its own sender: an XAddr whose host is not `sender` is dropped, so a
// spoofed or misconfigured answer cannot point discovery at a third machine.
std::optional<ProbeMatch> parseProbeMatch(const QString& text, const QHostAddress& sender);

// The value of the ONVIF scope "onvif://www.onvif.org/<key>/..." in a white-space separated list:
// everything after the prefix, undecoded, or nothing.
std::optional<QString> scopeValue(const QString& scopes, const QString& key);

// Keeps the first record of each XAddrs list.
QList<ProbeMatch> dedupe(const QList<ProbeMatch>& matches);

struct ProbeOptions
{
    QHostAddress destination = QHostAddress(QStringLiteral("239.255.255.250"));
    quint16 port = 3702;
    QHostAddress bindAddress = QHostAddress::AnyIPv4;
    std::function<QUuid()> messageId; // default: a new random UUID per message
};

using ProbeResult = Result<QList<ProbeMatch>, OnvifDiscoveryError>;

// Sends the three probes from one UDP socket on a system-chosen port and collects the answers
// that arrive within `timeoutSeconds` after the sends, de-duplicated, in arrival order. Fails
// with `socketFailed` when the socket cannot be opened or bound. Runs on the event loop;
// `done` runs once on `context`'s thread, not at all when `context` is destroyed first.
void probe(double timeoutSeconds, const ProbeOptions& options, QObject* context, std::function<void(ProbeResult)> done);

}
