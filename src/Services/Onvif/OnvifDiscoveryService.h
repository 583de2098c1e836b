#pragma once

#include <functional>
#include <optional>

#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <QUrl>

#include "Common/Result.h"
#include "OnvifDiscoveredDevice.h"
#include "OnvifDiscoveryError.h"
#include "OnvifSoapClient.h"
#include "OnvifSubnetScan.h"
#include "WsDiscovery.h"

// Finds the ONVIF cameras of the local network and resolves a found camera's RTSP address.
//
// discover() runs the WS-Discovery probe and the private-subnet scan side by side, merges what
// they found by host (probe answers first), asks every new device anonymously for its
// manufacturer and model, and answers with the devices sorted by host. resolveStreamURI() asks
// a device for its media service, its first profile and that profile's stream URI (media ver10,
// then ver20).
//
// All work runs on this object's thread as asynchronous requests; calls may overlap and share
// no state. Every answer arrives once on the thread of the `context` given, and not at all when
// that object was destroyed first.
class OnvifDiscoveryService final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(OnvifDiscoveryService)

public:
    using ProbeMatch = WsDiscovery::ProbeMatch;
    using LocalPrefix = OnvifSubnetScan::LocalPrefix;
    using ScanHit = OnvifSubnetScan::ScanHit;
    using StreamURIResult = Result<QString, OnvifDiscoveryError>;

    // What the service reaches of the outside world; tests replace parts of it.
    struct Environment
    {
        std::function<QList<OnvifSubnetScan::NetworkInterface>()> interfaces; // default: the system's
        WsDiscovery::ProbeOptions probe;
        OnvifSubnetScan::ScanOptions scan;
        OnvifSoapClient::Options soap;
    };

    // The process-wide instance, made on first use.
    static OnvifDiscoveryService* shared();

    explicit OnvifDiscoveryService(QObject* parent = nullptr);
    explicit OnvifDiscoveryService(Environment environment, QObject* parent = nullptr);
    ~OnvifDiscoveryService() override;

    // `timeout`: how long the WS-Discovery probe listens, in seconds. Never fails: a probe that
    // cannot open its socket contributes nothing, devices that refuse the anonymous request are
    // listed with `requiresAuth`.
    void discover(double timeout, QObject* context, std::function<void(QList<OnvifDiscoveredDevice>)> done);

    // The device's RTSP address without credentials. The credentials go into every request
    // (WS-Security digest, and the answer to an HTTP challenge).
    void resolveStreamURI(const OnvifDiscoveredDevice& device, const std::optional<QString>& username,
        const std::optional<QString>& password, QObject* context, std::function<void(StreamURIResult)> done);

    // A device found by either half, before it is asked for its details.
    struct Candidate
    {
        ProbeMatch match;
        QUrl url;
        QString host;
    };

    // Each host once, probe answers first (only their first XAddr counts), then scan hits. Every
    // candidate gets its own identity: one already taken is replaced by the device-service address.
    static QList<Candidate> mergeFindings(const QList<ProbeMatch>& probed, const QList<ScanHit>& scanned);
    // The device as listed before its details are known.
    static OnvifDiscoveredDevice deviceFor(const Candidate& candidate);
    // Stores manufacturer and model; a non-empty model names the device.
    static void applyDeviceInformation(
        OnvifDiscoveredDevice& device, const QString& manufacturer, const QString& model);
    // File-browser order: letter case ignored, runs of digits compared by value (10.0.0.2 before
    // 10.0.0.10), the same in every locale.
    static int compareHosts(const QString& a, const QString& b);
    static void sortByHost(QList<OnvifDiscoveredDevice>& devices);

private:
    struct DiscoveryRun;
    template <typename T> using Step = std::function<void(Result<T, OnvifDiscoveryError>)>;

    void continueDiscovery(const std::shared_ptr<DiscoveryRun>& run);
    void enrichNext(const std::shared_ptr<DiscoveryRun>& run);

    void getDeviceInformation(const QUrl& deviceServiceURL, const std::optional<QString>& username,
        const std::optional<QString>& password, Step<QPair<QString, QString>> done);
    void mediaServiceURL(const QUrl& deviceServiceURL, const std::optional<QString>& username,
        const std::optional<QString>& password, Step<QUrl> done);
    void firstProfileToken(const QUrl& mediaURL, const std::optional<QString>& username,
        const std::optional<QString>& password, Step<QString> done);
    static QString credentialFree(const QString& address);

    Environment m_environment;
    OnvifSoapClient m_soap;
};
