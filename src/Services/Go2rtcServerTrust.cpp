/*
 * Two process-wide atomic flags decide whether a URL may be requested: until arm() every URL
 * passes, afterwards one on the API port passes only while the last setTrusted() call gave true.
 */
#include "Go2rtcServerTrust.h"

#include <atomic>

namespace {

constexpr int ApiPort = 1984;

std::atomic<bool> armed = false;
std::atomic<bool> trusted = false;

bool isApiPort(const QUrl& url)
{
    // A URL that names no port counts as 443 or 80.
    return Go2rtcServerTrust::isServerHost(url.host())
        && url.port(url.scheme() == QLatin1String("https") ? 443 : 80) == ApiPort;
}

}

namespace Go2rtcServerTrust {

bool isServerHost(const QString& host)
{
    return host == QLatin1String("127.0.0.1") || host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0
        || host == QLatin1String("::1");
}

void arm()
{
    armed = true;
}

void setTrusted(bool value)
{
    trusted = value;
}

bool allowsApiPort()
{
    return !armed || trusted;
}

bool allows(const QUrl& url)
{
    return allowsApiPort() || !isApiPort(url);
}

}
