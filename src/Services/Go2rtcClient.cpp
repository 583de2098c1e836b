#include "Go2rtcClient.h"

#include <algorithm>
#include <cmath>

#include <QDateTime>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QThreadPool>
#include <QThreadStorage>

#include "Services/ContextCallback.h"
#include "Services/TcpPortProbe.h"

namespace {

// The server check gives HTTP this long before it falls back to a plain TCP probe.
constexpr int ServerCheckTimeoutMs = 800;
// The fallback probe always asks go2rtc's fixed API port, whatever the client's base URL.
constexpr quint16 FallbackProbePort = 1984;

// A QNetworkAccessManager belongs to the thread that created it, so every thread that talks to
// go2rtc gets one of its own, kept for the thread's life so that HTTP keep-alive connections to
// the server are reused between the grid's, the motion monitor's and the health monitor's
// requests. QThreadStorage deletes the main thread's manager together with the application
// object, before Qt's own teardown, and a worker thread's manager when that thread ends.
QNetworkAccessManager* threadManager()
{
    static QThreadStorage<QNetworkAccessManager*> managers;
    if (!managers.hasLocalData()) {
        auto* manager = new QNetworkAccessManager;
        // The API lives on the loopback interface; a desktop proxy setting must never reroute it.
        manager->setProxy(QNetworkProxy::NoProxy);
        managers.setLocalData(manager);
    }
    return managers.localData();
}

QUrl withPath(const QUrl& base, const QString& relative)
{
    QUrl url = base;
    QString path = url.path();
    if (!path.endsWith(QLatin1Char('/')))
        path += QLatin1Char('/');
    url.setPath(path + relative);
    return url;
}

// "src=<id>&..." with every character outside the unreserved set percent-encoded. In particular
// "+" becomes %2B: go2rtc decodes a bare "+" in a query as a space, which would ask for another
// stream when a camera id contains one.
QString encodedQuery(const QList<std::pair<QString, QString>>& items)
{
    QString query;
    for (const auto& [name, value] : items) {
        if (!query.isEmpty())
            query += QLatin1Char('&');
        query += QString::fromLatin1(QUrl::toPercentEncoding(name)) + QLatin1Char('=')
            + QString::fromLatin1(QUrl::toPercentEncoding(value));
    }
    return query;
}

int toMilliseconds(double seconds)
{
    // A transfer time-out of 0 would mean "no limit" to Qt; the shortest real limit is 1 ms.
    if (!(seconds > 0.0))
        return 1;
    return static_cast<int>(std::min(std::ceil(seconds * 1000.0), 2147483647.0));
}

QNetworkReply* get(const QUrl& url, int timeoutMs)
{
    QNetworkRequest request(url);
    request.setTransferTimeout(timeoutMs);
    return threadManager()->get(request);
}

bool looksLikeJpeg(const QByteArray& body)
{
    return body.size() >= 3 && static_cast<unsigned char>(body.at(0)) == 0xFF
        && static_cast<unsigned char>(body.at(1)) == 0xD8;
}

}

Go2rtcClient::Go2rtcClient(QUrl baseURL, double timeout)
    : m_baseURL(std::move(baseURL))
    , m_timeout(timeout)
{ }

void Go2rtcClient::isUp(QObject* context, std::function<void(bool)> done) const
{
    ContextCallback<bool> answer(context, std::move(done));
    QNetworkReply* reply = get(withPath(m_baseURL, QStringLiteral("api")), ServerCheckTimeoutMs);
    QObject::connect(reply, &QNetworkReply::finished, reply, [reply, answer] {
        reply->deleteLater();
        // Qt reports 4xx and 5xx as errors, yet any HTTP answer means the server is there.
        if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid()) {
            answer(true);
            return;
        }
        if (reply->error() == QNetworkReply::NoError) {
            answer(false); // an answer, but not an HTTP one
            return;
        }
        QThreadPool::globalInstance()->start([answer] { answer(TcpPortProbe::isListening(FallbackProbePort)); });
    });
}

void Go2rtcClient::fetchFrame(const QString& cameraId, std::optional<double> timeout, QObject* context,
    std::function<void(std::optional<QByteArray>)> done) const
{
    ContextCallback<std::optional<QByteArray>> answer(context, std::move(done));
    QUrl url = withPath(m_baseURL, QStringLiteral("api/frame.jpeg"));
    // The cache breaker is whole seconds, so two fetches within one second share a URL.
    url.setQuery(encodedQuery({ { QStringLiteral("src"), cameraId },
                     { QStringLiteral("_"), QString::number(QDateTime::currentSecsSinceEpoch()) } }),
        QUrl::StrictMode);
    if (!url.isValid()) {
        // Still answered from the event loop, never from inside this call.
        QMetaObject::invokeMethod(
            threadManager(), [answer] { answer(std::nullopt); }, Qt::QueuedConnection);
        return;
    }

    QNetworkReply* reply = get(url, toMilliseconds(timeout.value_or(m_timeout)));
    QObject::connect(reply, &QNetworkReply::finished, reply, [reply, answer] {
        reply->deleteLater();
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (reply->error() != QNetworkReply::NoError || !status.isValid()) {
            answer(std::nullopt);
            return;
        }
        const int code = status.toInt();
        const QByteArray body = reply->readAll();
        // Only the JPEG start-of-image marker is checked; the grid decodes the image itself.
        if (code < 200 || code > 299 || !looksLikeJpeg(body)) {
            answer(std::nullopt);
            return;
        }
        answer(body);
    });
}

QUrl Go2rtcClient::streamHlsURL(const QString& cameraId) const
{
    QUrl url = withPath(m_baseURL, QStringLiteral("api/stream.m3u8"));
    url.setQuery(
        encodedQuery({ { QStringLiteral("src"), cameraId }, { QStringLiteral("mp4"), QString() } }), QUrl::StrictMode);
    return url;
}
