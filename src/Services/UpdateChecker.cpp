#include "UpdateChecker.h"

#include "Services/TransferDeadline.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QRegularExpression>
#include <QSslConfiguration>

namespace {

std::optional<QList<quint64>> versionParts(const QString& text)
{
    static const QRegularExpression pattern(QStringLiteral("^[0-9]{1,9}(\\.[0-9]{1,9}){0,5}$"));
    if (!pattern.match(text).hasMatch())
        return std::nullopt;
    QList<quint64> parts;
    const QStringList pieces = text.split(u'.');
    for (const QString& piece : pieces)
        parts.append(piece.toULongLong());
    return parts;
}

}

UpdateChecker::UpdateChecker(QObject* parent)
    : QObject(parent)
    , m_network(new QNetworkAccessManager(this))
{ }

std::optional<int> UpdateChecker::compareVersions(const QString& a, const QString& b)
{
    const auto left = versionParts(a);
    const auto right = versionParts(b);
    if (!left || !right)
        return std::nullopt;
    const qsizetype count = std::max(left->size(), right->size());
    for (qsizetype i = 0; i < count; ++i) {
        const quint64 l = i < left->size() ? left->at(i) : 0;
        const quint64 r = i < right->size() ? right->at(i) : 0;
        if (l != r)
            return l < r ? -1 : 1;
    }
    return 0;
}

Result<UpdateChecker::Outcome> UpdateChecker::parseFeed(const QByteArray& body, const QString& currentVersion)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(body, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        return Error(MalformedText);
    const QJsonObject object = document.object();
    const QJsonValue version = object.value(QStringLiteral("version"));
    const QJsonValue url = object.value(QStringLiteral("url"));
    if (!version.isString() || !url.isString())
        return Error(MalformedText);
    const QUrl page(url.toString(), QUrl::StrictMode);
    if (!page.isValid() || page.scheme() != QStringLiteral("https") || page.host().isEmpty())
        return Error(MalformedText);
    const std::optional<int> order = compareVersions(version.toString().trimmed(), currentVersion);
    if (!order)
        return Error(MalformedText);
    return Outcome { *order > 0, version.toString().trimmed(), page };
}

void UpdateChecker::check(
    const QUrl& feed, const QString& currentVersion, QObject* context, std::function<void(Result<Outcome>)> done)
{
    auto deliver = [context = QPointer<QObject>(context), done](Result<Outcome> outcome) {
        if (context)
            done(std::move(outcome));
    };
    if (!feed.isValid() || feed.scheme() != QStringLiteral("https") || feed.host().isEmpty()) {
        QMetaObject::invokeMethod(
            this, [deliver] { deliver(Error(NotHttpsText)); }, Qt::QueuedConnection);
        return;
    }

    QNetworkRequest request(feed);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setHeader(QNetworkRequest::UserAgentHeader, QStringLiteral("Ostrel/%1").arg(currentVersion));
    request.setTransferTimeout(TimeoutMs);
    if (!m_caCertificates.isEmpty()) {
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setCaCertificates(m_caCertificates);
        request.setSslConfiguration(tls);
    }

    QNetworkReply* reply = m_network->get(request);
    TransferDeadline::apply(reply, TimeoutMs);
    auto body = std::make_shared<QByteArray>();
    auto tooLarge = std::make_shared<bool>(false);
    auto refuse = [reply, body, tooLarge] {
        if (*tooLarge)
            return;
        *tooLarge = true;
        body->clear();
        reply->abort();
    };
    // A feed announced larger than the limit is not read at all.
    connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, refuse] {
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid() && length.toLongLong() > MaxFeedBytes)
            refuse();
    });
    connect(reply, &QNetworkReply::readyRead, reply, [reply, body, tooLarge, refuse] {
        if (*tooLarge)
            return;
        body->append(reply->readAll());
        if (body->size() > MaxFeedBytes)
            refuse();
    });
    connect(reply, &QNetworkReply::finished, this, [reply, body, tooLarge, currentVersion, deliver] {
        reply->deleteLater();
        if (*tooLarge) {
            deliver(Error(TooLargeText));
            return;
        }
        if (reply->isOpen())
            body->append(reply->readAll());
        if (body->size() > MaxFeedBytes) {
            deliver(Error(TooLargeText));
            return;
        }
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        // Qt reports 4xx/5xx as errors too; the status says more to the user.
        if (status != 0 && status != 200) {
            deliver(Error(HttpStatusText.arg(status)));
            return;
        }
        if (reply->error() == QNetworkReply::SslHandshakeFailedError) {
            deliver(Error(TlsText));
            return;
        }
        if (reply->error() != QNetworkReply::NoError) {
            deliver(Error(NetworkText.arg(reply->errorString())));
            return;
        }
        // A redirect that would leave https is not followed: it ends here with its 3xx.
        if (reply->url().scheme() != QStringLiteral("https")) {
            deliver(Error(NotHttpsText));
            return;
        }
        deliver(parseFeed(*body, currentVersion));
    });
}
