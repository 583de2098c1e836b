#include "OnvifDiscoveryService.h"

#include <algorithm>
#include <memory>

#include <QCoreApplication>
#include <QPointer>
#include <QSet>

#include "Config/RTSPURLBuilder.h"
#include "OnvifAsync.h"
#include "OnvifRequests.h"
#include "OnvifXml.h"

struct OnvifDiscoveryService::DiscoveryRun
{
    QPointer<QObject> context;
    std::function<void(QList<OnvifDiscoveredDevice>)> done;
    std::optional<QList<ProbeMatch>> probed;
    std::optional<QList<ScanHit>> scanned;
    QList<Candidate> candidates;
    qsizetype next = 0;
    QList<OnvifDiscoveredDevice> devices;
};

namespace {

OnvifDiscoveryService::Environment withDefaults(OnvifDiscoveryService::Environment environment)
{
    if (!environment.interfaces)
        environment.interfaces = &OnvifSubnetScan::systemInterfaces;
    return environment;
}

}

OnvifDiscoveryService* OnvifDiscoveryService::shared()
{
    static QPointer<OnvifDiscoveryService> instance;
    if (!instance)
        instance = new OnvifDiscoveryService(QCoreApplication::instance());
    return instance;
}

OnvifDiscoveryService::OnvifDiscoveryService(QObject* parent)
    : OnvifDiscoveryService(Environment {}, parent)
{ }

OnvifDiscoveryService::OnvifDiscoveryService(Environment environment, QObject* parent)
    : QObject(parent)
    , m_environment(withDefaults(std::move(environment)))
    , m_soap(m_environment.soap)
{ }

OnvifDiscoveryService::~OnvifDiscoveryService() = default;

void OnvifDiscoveryService::discover(
    double timeout, QObject* context, std::function<void(QList<OnvifDiscoveredDevice>)> done)
{
    auto run = std::make_shared<DiscoveryRun>();
    run->context = context;
    run->done = std::move(done);

    WsDiscovery::probe(timeout, m_environment.probe, this, [this, run](WsDiscovery::ProbeResult result) {
        // A socket that cannot be opened or bound only means no multicast answers.
        run->probed = result.ok() ? result.value() : QList<ProbeMatch>();
        continueDiscovery(run);
    });

    const QStringList hosts
        = OnvifSubnetScan::hostsToScan(OnvifSubnetScan::localIPv4Prefixes(m_environment.interfaces()));
    OnvifSubnetScan::scanHosts(hosts, m_environment.scan, this, [this, run](QList<ScanHit> hits) {
        run->scanned = std::move(hits);
        continueDiscovery(run);
    });
}

void OnvifDiscoveryService::continueDiscovery(const std::shared_ptr<DiscoveryRun>& run)
{
    if (!run->probed || !run->scanned)
        return;
    run->candidates = mergeFindings(*run->probed, *run->scanned);
    enrichNext(run);
}

// Devices are asked one after another, each without credentials.
void OnvifDiscoveryService::enrichNext(const std::shared_ptr<DiscoveryRun>& run)
{
    if (!run->context)
        return;
    if (run->next >= run->candidates.size()) {
        sortByHost(run->devices);
        onvifDeliver(run->context, [done = run->done, devices = run->devices] { done(devices); });
        return;
    }
    const Candidate candidate = run->candidates.at(run->next++);
    getDeviceInformation(candidate.url, std::nullopt, std::nullopt,
        [this, run, device = deviceFor(candidate)](Result<QPair<QString, QString>, OnvifDiscoveryError> info) mutable {
            if (info.ok())
                applyDeviceInformation(device, info.value().first, info.value().second);
            else
                device.requiresAuth = true;
            run->devices.append(device);
            enrichNext(run);
        });
}

QList<OnvifDiscoveryService::Candidate> OnvifDiscoveryService::mergeFindings(
    const QList<ProbeMatch>& probed, const QList<ScanHit>& scanned)
{
    QList<Candidate> candidates;
    QSet<QString> seen;
    // Lists are keyed by identity, so no two devices may share one. Cameras with cloned
    // firmware can answer with the same endpoint reference: a later one is keyed by its
    // device-service address instead.
    QSet<QString> identities;
    auto claim = [&identities](ProbeMatch& match, const QString& address) {
        QString identity = match.endpointReference;
        if (identities.contains(identity))
            identity = address;
        // An endpoint reference may be any text, even another device's address.
        for (int n = 2; identities.contains(identity); ++n)
            identity = address + QLatin1Char('#') + QString::number(n);
        match.endpointReference = identity;
        identities.insert(identity);
    };
    for (ProbeMatch match : probed) {
        if (match.xaddrs.isEmpty())
            continue;
        const QUrl url(match.xaddrs.first(), QUrl::StrictMode);
        if (!url.isValid() || url.host().isEmpty())
            continue;
        const QString host = url.host();
        if (seen.contains(host))
            continue;
        seen.insert(host);
        claim(match, match.xaddrs.first());
        candidates.append({ match, url, host });
    }
    for (const ScanHit& hit : scanned) {
        if (seen.contains(hit.host))
            continue;
        seen.insert(hit.host);
        const QString text = hit.url.toString(QUrl::FullyEncoded);
        ProbeMatch match { text, { text }, hit.host };
        claim(match, text);
        candidates.append({ match, hit.url, hit.host });
    }
    return candidates;
}

OnvifDiscoveredDevice OnvifDiscoveryService::deviceFor(const Candidate& candidate)
{
    OnvifDiscoveredDevice device;
    device.endpointReference = candidate.match.endpointReference;
    device.host = candidate.host;
    device.deviceServiceURL = candidate.url;
    device.name = candidate.match.name.value_or(candidate.host);
    return device;
}

void OnvifDiscoveryService::applyDeviceInformation(
    OnvifDiscoveredDevice& device, const QString& manufacturer, const QString& model)
{
    device.manufacturer = manufacturer;
    device.model = model;
    if (model.isEmpty())
        return;
    device.name = manufacturer.isEmpty() ? model : manufacturer + QLatin1Char(' ') + model;
}

int OnvifDiscoveryService::compareHosts(const QString& a, const QString& b)
{
    qsizetype i = 0;
    qsizetype j = 0;
    while (i < a.size() && j < b.size()) {
        if (a.at(i).isDigit() && b.at(j).isDigit()) {
            // Compare the digit runs by value: skip leading zeros, then the longer run is larger,
            // else the first differing digit decides.
            qsizetype endA = i;
            qsizetype endB = j;
            while (endA < a.size() && a.at(endA).isDigit())
                ++endA;
            while (endB < b.size() && b.at(endB).isDigit())
                ++endB;
            qsizetype startA = i;
            qsizetype startB = j;
            while (startA < endA - 1 && a.at(startA) == QLatin1Char('0'))
                ++startA;
            while (startB < endB - 1 && b.at(startB) == QLatin1Char('0'))
                ++startB;
            const qsizetype lengthA = endA - startA;
            const qsizetype lengthB = endB - startB;
            if (lengthA != lengthB)
                return lengthA < lengthB ? -1 : 1;
            const int digits = QStringView(a).mid(startA, lengthA).compare(QStringView(b).mid(startB, lengthB));
            if (digits != 0)
                return digits < 0 ? -1 : 1;
            i = endA;
            j = endB;
            continue;
        }
        const QChar ca = a.at(i).toCaseFolded();
        const QChar cb = b.at(j).toCaseFolded();
        if (ca != cb)
            return ca < cb ? -1 : 1;
        ++i;
        ++j;
    }
    if (i < a.size() || j < b.size())
        return i < a.size() ? 1 : -1;
    const int exact = a.compare(b);
    return exact < 0 ? -1 : (exact > 0 ? 1 : 0);
}

void OnvifDiscoveryService::sortByHost(QList<OnvifDiscoveredDevice>& devices)
{
    std::stable_sort(
        devices.begin(), devices.end(), [](const OnvifDiscoveredDevice& a, const OnvifDiscoveredDevice& b) {
            return compareHosts(a.host, b.host) < 0;
        });
}

void OnvifDiscoveryService::getDeviceInformation(const QUrl& deviceServiceURL, const std::optional<QString>& username,
    const std::optional<QString>& password, Step<QPair<QString, QString>> done)
{
    m_soap.post(deviceServiceURL, OnvifRequests::getDeviceInformationAction(),
        OnvifRequests::getDeviceInformationBody(), username, password, this,
        [done = std::move(done)](OnvifSoapResult answer) {
            if (!answer.ok()) {
                done(OnvifDiscoveryError::fromSoap(answer.error()));
                return;
            }
            const QString manufacturer
                = OnvifXml::extractFirst(answer.value(), QStringLiteral("Manufacturer")).value_or(QString());
            const QString model = OnvifXml::extractFirst(answer.value(), QStringLiteral("Model")).value_or(QString());
            done(QPair<QString, QString>(manufacturer, model));
        });
}

void OnvifDiscoveryService::mediaServiceURL(const QUrl& deviceServiceURL, const std::optional<QString>& username,
    const std::optional<QString>& password, Step<QUrl> done)
{
    m_soap.post(deviceServiceURL, OnvifRequests::getCapabilitiesAction(),
        OnvifRequests::getCapabilitiesBody(QStringLiteral("Media")), username, password, this,
        [deviceServiceURL, done = std::move(done)](OnvifSoapResult answer) {
            if (!answer.ok()) {
                done(OnvifDiscoveryError::fromSoap(answer.error()));
                return;
            }
            if (auto media = OnvifRequests::mediaAddress(answer.value())) {
                done(*media);
                return;
            }
            if (auto fallback = OnvifRequests::fallbackMediaURL(deviceServiceURL)) {
                done(*fallback);
                return;
            }
            done(OnvifDiscoveryError::invalidResponse());
        });
}

void OnvifDiscoveryService::firstProfileToken(const QUrl& mediaURL, const std::optional<QString>& username,
    const std::optional<QString>& password, Step<QString> done)
{
    m_soap.post(mediaURL, OnvifRequests::getProfilesAction(), OnvifRequests::getProfilesBody(), username, password,
        this, [done = std::move(done)](OnvifSoapResult answer) {
            if (!answer.ok()) {
                done(OnvifDiscoveryError::fromSoap(answer.error()));
                return;
            }
            if (auto token = OnvifRequests::firstProfileToken(answer.value()))
                done(*token);
            else
                done(OnvifDiscoveryError::noProfiles());
        });
}

// The caller supplies credentials separately; a user and password the device wrote into the
// address are dropped.
QString OnvifDiscoveryService::credentialFree(const QString& address)
{
    return RTSPURLBuilder::parse(address.trimmed()).baseURL;
}

void OnvifDiscoveryService::resolveStreamURI(const OnvifDiscoveredDevice& device,
    const std::optional<QString>& username, const std::optional<QString>& password, QObject* context,
    std::function<void(StreamURIResult)> done)
{
    const QPointer<QObject> caller(context);
    auto finish = [caller, done = std::move(done)](
                      StreamURIResult result) { onvifDeliver(caller, [done, result] { done(result); }); };

    mediaServiceURL(device.deviceServiceURL, username, password, [=, this](Result<QUrl, OnvifDiscoveryError> media) {
        if (!caller)
            return;
        if (!media.ok()) {
            finish(media.error());
            return;
        }
        const QUrl mediaURL = media.value();
        firstProfileToken(mediaURL, username, password, [=, this](Result<QString, OnvifDiscoveryError> token) {
            if (!caller)
                return;
            if (!token.ok()) {
                finish(token.error());
                return;
            }
            const QString profile = token.value();
            m_soap.post(mediaURL, OnvifRequests::getStreamUriVer10Action(),
                OnvifRequests::getStreamUriVer10Body(profile), username, password, this,
                [=, this](OnvifSoapResult answer) {
                    if (!caller)
                        return;
                    if (answer.ok()) {
                        if (auto uri = OnvifRequests::streamUri(answer.value())) {
                            finish(credentialFree(*uri));
                            return;
                        }
                    }
                    // Whatever went wrong with media ver10, media ver20 gets a try.
                    const auto ver20 = OnvifRequests::mediaVer20URL(mediaURL);
                    if (!ver20) {
                        finish(OnvifDiscoveryError::noStreamURI());
                        return;
                    }
                    m_soap.post(*ver20, OnvifRequests::getStreamUriVer20Action(),
                        OnvifRequests::getStreamUriVer20Body(profile), username, password, this,
                        [=, this](OnvifSoapResult second) {
                            const auto uri = second.ok() ? OnvifRequests::streamUri(second.value()) : std::nullopt;
                            if (uri)
                                finish(credentialFree(*uri));
                            else
                                finish(OnvifDiscoveryError::noStreamURI());
                        });
                });
        });
    });
}
