#include "Go2rtcClient.h"

#include <algorithm>
#include <cmath>

#include <QDateTime>
#include <QElapsedTimer>
#include <QHash>
#include <QMutex>

#include "Common/WorkerThreads.h"
#include "Services/ContextCallback.h"
#include "Services/Go2rtcServerTrust.h"
#include "Services/LoopbackHttp.h"
#include "Services/TcpPortProbe.h"

namespace {

// The server check gives HTTP this long before it falls back to a plain TCP probe.
constexpr int ServerCheckTimeoutMs = 800;
// The fallback probe always asks go2rtc's fixed API port, whatever the client's base URL.
constexpr quint16 FallbackProbePort = 1984;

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

// When each base URL's API last answered an isUp, on one monotonic clock; shared by every thread.
struct ApiAnswers
{
    QMutex mutex;
    QElapsedTimer clock;
    QHash<QString, qint64> lastAnswerMs;
};

ApiAnswers& apiAnswers()
{
    static ApiAnswers answers;
    QMutexLocker lock(&answers.mutex);
    if (!answers.clock.isValid())
        answers.clock.start();
    return answers;
}

QString answerKey(const QUrl& baseURL)
{
    return baseURL.adjusted(QUrl::StripTrailingSlash).toString();
}

void noteApiAnswer(const QUrl& baseURL)
{
    ApiAnswers& answers = apiAnswers();
    QMutexLocker lock(&answers.mutex);
    answers.lastAnswerMs.insert(answerKey(baseURL), answers.clock.elapsed());
}

int toMilliseconds(double seconds)
{
    // A transfer time-out of 0 would mean "no limit" to Qt; the shortest real limit is 1 ms.
    if (!(seconds > 0.0))
        return 1;
    return static_cast<int>(std::min(std::ceil(seconds * 1000.0), 2147483647.0));
}

// Answered from the event loop, never from inside the call that asked.
template <typename T> void answerLater(const ContextCallback<T>& answer, T value)
{
    QMetaObject::invokeMethod(
        &LoopbackHttp::forThisThread(), [answer, value] { answer(value); }, Qt::QueuedConnection);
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
    const QUrl url = withPath(m_baseURL, QStringLiteral("api"));
    // A server the supervisor does not vouch for is not asked anything, not even by TCP.
    if (!Go2rtcServerTrust::allows(url)) {
        answerLater(answer, false);
        return;
    }
    LoopbackHttp::forThisThread().get(
        url, { MaxApiBodyBytes, ServerCheckTimeoutMs }, [answer, base = m_baseURL](LoopbackHttp::Answer reply) {
            // Any HTTP answer, 4xx and 5xx included, means the server is there.
            if (reply.complete) {
                noteApiAnswer(base);
                answer(true);
                return;
            }
            if (!Go2rtcServerTrust::allowsApiPort()) {
                answer(false);
                return;
            }
            WorkerThreads::probes().start([answer] { answer(TcpPortProbe::isListening(FallbackProbePort)); });
        });
}

std::optional<qint64> Go2rtcClient::lastApiAnswerAgeMs(const QUrl& baseURL)
{
    ApiAnswers& answers = apiAnswers();
    QMutexLocker lock(&answers.mutex);
    const auto it = answers.lastAnswerMs.constFind(answerKey(baseURL));
    if (it == answers.lastAnswerMs.constEnd())
        return std::nullopt;
    return answers.clock.elapsed() - *it;
}

void Go2rtcClient::fetchFrame(const QString& cameraId, std::optional<double> timeout, QObject* context,
    std::function<void(std::optional<QByteArray>)> done) const
{
    fetchFrame(cameraId, timeout, 0, context, std::move(done));
}

void Go2rtcClient::fetchFrame(const QString& cameraId, std::optional<double> timeout, int width, QObject* context,
    std::function<void(std::optional<QByteArray>)> done) const
{
    ContextCallback<std::optional<QByteArray>> answer(context, std::move(done));
    QUrl url = withPath(m_baseURL, QStringLiteral("api/frame.jpeg"));
    QList<std::pair<QString, QString>> query { { QStringLiteral("src"), cameraId } };
    if (width > 0)
        query.append({ QStringLiteral("width"), QString::number(width) });
    // The cache breaker is whole seconds, so two fetches within one second share a URL.
    query.append({ QStringLiteral("_"), QString::number(QDateTime::currentSecsSinceEpoch()) });
    url.setQuery(encodedQuery(query), QUrl::StrictMode);
    if (!url.isValid() || !Go2rtcServerTrust::allows(url)) {
        answerLater(answer, std::optional<QByteArray>());
        return;
    }
    // The time-out bounds the whole transfer, not only a silence: a frame that trickles in is
    // as lost as one that never comes.
    LoopbackHttp::forThisThread().get(
        url, { MaxFrameBytes, toMilliseconds(timeout.value_or(m_timeout)) }, [answer](LoopbackHttp::Answer reply) {
            // Only the JPEG start-of-image marker is checked; the consumers decode the image.
            if (!reply.complete || reply.status < 200 || reply.status > 299 || !looksLikeJpeg(reply.body)) {
                answer(std::nullopt);
                return;
            }
            answer(std::move(reply.body));
        });
}

QUrl Go2rtcClient::streamHlsURL(const QString& cameraId) const
{
    QUrl url = withPath(m_baseURL, QStringLiteral("api/stream.m3u8"));
    url.setQuery(
        encodedQuery({ { QStringLiteral("src"), cameraId }, { QStringLiteral("mp4"), QString() } }), QUrl::StrictMode);
    return url;
}
