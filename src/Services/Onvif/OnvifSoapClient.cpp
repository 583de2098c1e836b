#include "OnvifSoapClient.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QStringDecoder>

#include "OnvifAsync.h"
#include "OnvifHttpAuth.h"
#include "OnvifSoapEnvelope.h"

namespace {

// One request from send to answer. Lives on the caller's thread and deletes itself at the end.
class SoapExchange final : public QObject
{
public:
    SoapExchange(QObject* context, std::function<void(OnvifSoapResult)> done)
        : m_context(context)
        , m_done(std::move(done))
        , m_manager(new QNetworkAccessManager(this))
    {
        // A caller that goes away abandons its request.
        connect(context, &QObject::destroyed, this, [this] { finish(std::nullopt); });
    }

    void start(const QNetworkRequest& request, const QByteArray& body, const std::optional<QString>& username,
        const std::optional<QString>& password, std::function<QByteArray()> clientNonce)
    {
        m_request = request;
        m_body = body;
        m_username = username;
        m_password = password;
        m_clientNonce = std::move(clientNonce);
        send(m_request);
    }

private:
    void send(const QNetworkRequest& request)
    {
        m_received.clear();
        m_tooLarge = false;
        QNetworkReply* reply = m_manager->post(request, m_body);
        connect(reply, &QNetworkReply::metaDataChanged, this, [this, reply] {
            const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
            if (length.isValid() && length.toLongLong() > OnvifSoapClient::MaxResponseBytes)
                refuseOversized(reply);
        });
        connect(reply, &QNetworkReply::readyRead, this, [this, reply] {
            if (m_tooLarge)
                return;
            m_received += reply->readAll();
            if (m_received.size() > OnvifSoapClient::MaxResponseBytes)
                refuseOversized(reply);
        });
        connect(reply, &QNetworkReply::finished, this, [this, reply] { handleFinished(reply); });
    }

    void refuseOversized(QNetworkReply* reply)
    {
        m_tooLarge = true;
        m_received.clear();
        reply->abort();
    }

    void handleFinished(QNetworkReply* reply)
    {
        reply->deleteLater();
        if (m_tooLarge) {
            finish(OnvifSoapFailure { OnvifSoapFailure::Kind::InvalidResponse, 0, {} });
            return;
        }
        if (reply->isOpen())
            m_received += reply->readAll();
        if (m_received.size() > OnvifSoapClient::MaxResponseBytes) {
            finish(OnvifSoapFailure { OnvifSoapFailure::Kind::InvalidResponse, 0, {} });
            return;
        }

        // Qt reports 4xx/5xx answers as errors too (the 2xx and 4xx ranges of its enum, and 302 for
        // a 400); every other error means there was no complete answer.
        const int error = reply->error();
        const bool answerError
            = (error >= QNetworkReply::ContentAccessDenied && error <= QNetworkReply::UnknownContentError)
            || error == QNetworkReply::ProtocolInvalidOperationError
            || (error >= QNetworkReply::InternalServerError && error <= QNetworkReply::UnknownServerError);
        if (error != QNetworkReply::NoError && !answerError) {
            finish(OnvifSoapFailure { OnvifSoapFailure::Kind::Transport, 0, reply->errorString() });
            return;
        }

        const QVariant statusAttribute = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (statusAttribute.isValid()) {
            const int status = statusAttribute.toInt();
            if (status == 401 && !m_retried && answerChallenge(reply))
                return;
            if (status < 200 || status > 299) {
                finish(OnvifSoapFailure { OnvifSoapFailure::Kind::HttpStatus, status, {} });
                return;
            }
        }

        QStringDecoder decoder(QStringDecoder::Utf8);
        QString text = decoder.decode(m_received);
        if (decoder.hasError()) {
            finish(OnvifSoapFailure { OnvifSoapFailure::Kind::InvalidResponse, 0, {} });
            return;
        }
        finish(std::move(text));
    }

    // Sends the request once more with an Authorization header, when the user name is usable
    // and the challenge is one Ostrel answers. Returns whether it did.
    bool answerChallenge(QNetworkReply* reply)
    {
        if (!m_username || m_username->isEmpty())
            return false;
        const QList<OnvifHttpAuth::Challenge> challenges
            = OnvifHttpAuth::parseChallenges(reply->rawHeader("WWW-Authenticate"));
        const auto header = OnvifHttpAuth::authorization(challenges, { "POST", m_request.url(), m_body }, *m_username,
            m_password.value_or(QString()), m_clientNonce());
        if (!header)
            return false;
        m_retried = true;
        QNetworkRequest retry = m_request;
        retry.setRawHeader("Authorization", *header);
        send(retry);
        return true;
    }

    void finish(std::optional<OnvifSoapResult> result)
    {
        if (m_finished)
            return;
        m_finished = true;
        if (result) {
            onvifDeliver(m_context,
                [done = std::move(m_done), result = std::move(*result)]() mutable { done(std::move(result)); });
        }
        // Ends every transfer and the manager with it; nothing of this request is kept.
        deleteLater();
    }

    QPointer<QObject> m_context;
    std::function<void(OnvifSoapResult)> m_done;
    QNetworkAccessManager* m_manager;
    QNetworkRequest m_request;
    QByteArray m_body;
    std::optional<QString> m_username;
    std::optional<QString> m_password;
    std::function<QByteArray()> m_clientNonce;
    QByteArray m_received;
    bool m_tooLarge = false;
    bool m_retried = false;
    bool m_finished = false;
};

OnvifSoapClient::Options withDefaults(OnvifSoapClient::Options options)
{
    if (!options.nonce)
        options.nonce = &OnvifSoapEnvelope::randomNonce;
    if (!options.clock)
        options.clock = [] { return QDateTime::currentDateTimeUtc(); };
    if (!options.clientNonce)
        options.clientNonce = &OnvifHttpAuth::randomClientNonce;
    return options;
}

}

OnvifSoapClient::OnvifSoapClient()
    : OnvifSoapClient(Options {})
{ }

OnvifSoapClient::OnvifSoapClient(Options options)
    : m_options(withDefaults(std::move(options)))
{ }

QString OnvifSoapClient::buildEnvelope(
    const QString& body, const std::optional<QString>& username, const std::optional<QString>& password) const
{
    QString header;
    if (OnvifSoapEnvelope::wantsSecurityHeader(username, password))
        header = OnvifSoapEnvelope::wsSecurityHeader(*username, *password, m_options.nonce(), m_options.clock());
    return OnvifSoapEnvelope::envelope(header, body);
}

void OnvifSoapClient::post(const QUrl& url, const QString& action, const QString& body,
    const std::optional<QString>& username, const std::optional<QString>& password, QObject* context,
    std::function<void(OnvifSoapResult)> done) const
{
    // Credentials written into the address are not the ones this request was given; Qt would
    // answer a challenge with them on its own, Basic over plain HTTP included.
    QNetworkRequest request(url.adjusted(QUrl::RemoveUserInfo));
    const QByteArray quotedAction = '"' + action.toUtf8() + '"';
    request.setRawHeader("Content-Type", "application/soap+xml; charset=utf-8; action=" + quotedAction);
    request.setRawHeader("SOAPAction", quotedAction);
    request.setTransferTimeout(m_options.timeoutMs);
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);

    auto* exchange = new SoapExchange(context, std::move(done));
    exchange->start(
        request, buildEnvelope(body, username, password).toUtf8(), username, password, m_options.clientNonce);
}
