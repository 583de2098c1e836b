#pragma once

#include <functional>

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>

class QObject;

// The unicast half of ONVIF discovery: cameras that multicast does not reach are found by
// asking every host of the machine's private IPv4 networks, within the /24 around each of its
// addresses, whether it is an ONVIF device. A host is asked only after a TCP connection to
// port 80 or 8000 succeeded, with an anonymous GetSystemDateAndTime at the two usual
// device-service paths.
namespace OnvifSubnetScan {

struct InterfaceAddress
{
    QHostAddress ip;
    int prefixLength = -1; // -1 when the system does not know the netmask
};

// What the scan needs to know of one network interface.
struct NetworkInterface
{
    QString name;
    bool up = false;
    bool loopback = false;
    bool pointToPoint = false; // PPP links, VPN tunnels and the like
    bool tunnel = false; // tun, WireGuard, GRE, SIT, ...
    QList<InterfaceAddress> addresses;
};

// One of this machine's private IPv4 addresses and the length of its network prefix.
struct LocalPrefix
{
    QString ip;
    int prefixLength = 24;

    bool operator==(const LocalPrefix& other) const = default;
};

// A host that passed the ONVIF check and the device-service URL that passed.
struct ScanHit
{
    QString host;
    QUrl url;

    bool operator==(const ScanHit& other) const = default;
};

// The outcome of one check request, as the verdict sees it.
struct CheckOutcome
{
    bool answered = false; // false: transport error, time-out or no HTTP answer
    int status = 0;
    QByteArray wwwAuthenticate;
    QByteArray body;
};

struct ScanOptions
{
    QList<quint16> ports { 80, 8000 };
    QStringList paths { QStringLiteral("/onvif/device_service"), QStringLiteral("/onvif/services") };
    int maxInFlight = 64;
    int tcpTimeoutMs = 350;
    int httpTimeoutMs = 800;
};

// The machine's interfaces, from the system.
QList<NetworkInterface> systemInterfaces();

// Whether an address lies in one of the private ranges of RFC 1918.
bool isPrivateIPv4(const QString& ip);

// The private IPv4 addresses of interfaces that are up and are not loopback, point-to-point or
// tunnel interfaces (a VPN's far side is not this machine's local network).
QList<LocalPrefix> localIPv4Prefixes(const QList<NetworkInterface>& interfaces);

// The hosts to ask, sorted in plain character order without duplicates: for each prefix the
// hosts 1 to 254 of the /24 around its address that also lie in its real network (its
// netmask; neither the network nor the broadcast address of a narrower one), never one of the
// machine's own addresses.
QStringList hostsToScan(const QList<LocalPrefix>& prefixes);

// The check request's body: an anonymous SOAP 1.2 GetSystemDateAndTime.
QByteArray checkRequestBody();

// Whether the answer to the check request looks like an ONVIF device.
bool looksLikeOnvif(const CheckOutcome& outcome);

// http://host[:port]path, the port left out when it is 80.
QUrl deviceURL(const QString& host, quint16 port, const QString& path);

// Probes the hosts, at most `options.maxInFlight` at once, and answers with the hits in the
// order the probes finished, each host at most once. Runs on the event loop; `done` runs once
// on `context`'s thread, not at all when `context` is destroyed first.
void scanHosts(
    const QStringList& hosts, const ScanOptions& options, QObject* context, std::function<void(QList<ScanHit>)> done);

}
