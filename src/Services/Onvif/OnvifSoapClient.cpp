#include "OnvifSoapClient.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QStringDecoder>

#include "OnvifAsync.h"
#include "OnvifHttpAuth.h"
#include "OnvifNamespaces.h"
#include "OnvifRequests.h"
#include "OnvifSoapEnvelope.h"
#include "Services/TransferDeadline.h"

namespace {

// The document posted, with the creation time shifted by `offsetSeconds` (the device's clock
// ahead of ours).
QString envelopeAt(const OnvifSoapClient::Options& options, const QString& body, const std::optional<QString>& username,
    const std::optional<QString>& password, qint64 offsetSeconds)
{
    QString header;
    if (OnvifSoapEnvelope::wantsSecurityHeader(username, password)) {
        header = OnvifSoapEnvelope::wsSecurityHeader(
            *username, *password, options.nonce(), options.clock().addSecs(offsetSeconds));
    }
    return OnvifSoapEnvelope::envelope(header, body);
}

QNetworkRequest soapRequest(const QUrl& url, const QString& action, int timeoutMs)
{
    // Credentials written into the address are not the ones this request was given; Qt would
    // answer a challenge with them on its own, Basic over plain HTTP included.
    QNetworkRequest request(url.adjusted(QUrl::RemoveUserInfo));
    const QByteArray quotedAction = '"' + action.toUtf8() + '"';
    request.setRawHeader("Content-Type", "application/soap+xml; charset=utf-8; action=" + quotedAction);
    request.setRawHeader("SOAPAction", quotedAction);
    request.setTransferTimeout(timeoutMs);
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    return request;
}

// One request from send to answer. Lives on the caller's thread and deletes itself at the end.
class SoapExchange final : public QObject
{
public:
    struct Call
    {
        QUrl url;
        QString action;
        QString body;
        std::optional<QString> username;
        std::optional<QString> password;
    };

    SoapExchange(QObject* context, std::function<void(OnvifSoapResult)> done, OnvifSoapClient::Options options,
        std::shared_ptr<OnvifSoapClient::ClockOffsets> clockOffsets)
        : m_context(context)
        , m_done(std::move(done))
        , m_options(std::move(options))
        , m_clockOffsets(std::move(clockOffsets))
        , m_manager(new QNetworkAccessManager(this))
    {
        // A caller that goes away abandons its request.
        connect(context, &QObject::destroyed, this, [this] { finish(std::nullopt); });
    }

    void start(Call call)
    {
        m_call = std::move(call);
        m_secured = OnvifSoapEnvelope::wantsSecurityHeader(m_call.username, m_call.password);
        m_deviceKey = OnvifSoapClient::deviceKey(m_call.url);
        if (m_secured && m_clockOffsets)
            m_offsetSeconds = m_clockOffsets->value(m_deviceKey, 0);
        m_request = soapRequest(m_call.url, m_call.action, m_options.timeoutMs);
        m_body = envelopeAt(m_options, m_call.body, m_call.username, m_call.password, m_offsetSeconds).toUtf8();
        send(m_request);
    }

private:
    void send(const QNetworkRequest& request)
    {
        m_received.clear();
        m_tooLarge = false;
        QNetworkReply* reply = m_manager->post(request, m_body);
        TransferDeadline::apply(reply, m_options.timeoutMs);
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
            finish(OnvifSoapFailure { OnvifSoapFailure::Kind::InvalidResponse, 0, {}, {} });
            return;
        }
        if (reply->isOpen())
            m_received += reply->readAll();
        if (m_received.size() > OnvifSoapClient::MaxResponseBytes) {
            finish(OnvifSoapFailure { OnvifSoapFailure::Kind::InvalidResponse, 0, {}, {} });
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
            finish(OnvifSoapFailure { OnvifSoapFailure::Kind::Transport, 0, reply->errorString(), {} });
            return;
        }

        QStringDecoder decoder(QStringDecoder::Utf8);
        QString text = decoder.decode(m_received);
        const bool decoded = !decoder.hasError();

        const QVariant statusAttribute = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        const int status = statusAttribute.isValid() ? statusAttribute.toInt() : 0;
        if (status == 401 && !m_challengeAnswered && answerChallenge(reply))
            return;

        OnvifSoapResult outcome = [&]() -> OnvifSoapResult {
            if (statusAttribute.isValid() && (status < 200 || status > 299))
                return OnvifSoapFailure { OnvifSoapFailure::Kind::HttpStatus, status, {}, decoded ? text : QString() };
            if (!decoded)
                return OnvifSoapFailure { OnvifSoapFailure::Kind::InvalidResponse, 0, {}, {} };
            return text;
        }();

        if (m_secured && !m_clockAsked && refusesCredentials(status, decoded ? text : QString())) {
            askDeviceClock(std::move(outcome));
            return;
        }
        finish(std::move(outcome));
    }

    // A refusal that a drifting device clock explains: 400 or 401, or an authentication fault
    // under any status.
    static bool refusesCredentials(int status, const QString& answer)
    {
        if (status == 400 || status == 401)
            return true;
        const auto fault = OnvifRequests::soapFault(answer);
        return fault && OnvifRequests::isAuthenticationFault(*fault);
    }

    // Asks the device's clock once, anonymously. When it is far enough from the time this
    // request used, the request goes out again with the creation time on the device's clock;
    // otherwise (or when the device does not tell its time) the refusal stands.
    void askDeviceClock(OnvifSoapResult refusal)
    {
        m_clockAsked = true;
        m_refusal = std::move(refusal);
        // The device service answers GetSystemDateAndTime; ONVIF fixes its path.
        QUrl clockURL = m_call.url;
        if (!m_call.action.startsWith(OnvifNamespaces::DeviceVer10 + QLatin1Char('/')))
            clockURL.setPath(QStringLiteral("/onvif/device_service"));

        auto* query = new SoapExchange(
            this,
            [this](OnvifSoapResult answer) {
                const auto deviceTime
                    = answer.ok() ? OnvifRequests::systemDateAndTimeUtc(answer.value()) : std::nullopt;
                if (!deviceTime) {
                    finish(std::move(*m_refusal));
                    return;
                }
                // The device tells whole seconds: it is half a second further on, on average.
                const qint64 offset = qRound64((m_options.clock().msecsTo(*deviceTime) + 500) / 1000.0);
                if (m_clockOffsets)
                    m_clockOffsets->insert(m_deviceKey, offset);
                if (qAbs(offset - m_offsetSeconds) < OnvifSoapClient::MinimumClockShiftSeconds) {
                    finish(std::move(*m_refusal));
                    return;
                }
                m_offsetSeconds = offset;
                m_body = envelopeAt(m_options, m_call.body, m_call.username, m_call.password, m_offsetSeconds).toUtf8();
                m_challengeAnswered = false;
                send(m_request);
            },
            m_options, nullptr);
        query->start({ clockURL, OnvifRequests::getSystemDateAndTimeAction(), OnvifRequests::getSystemDateAndTimeBody(),
            std::nullopt, std::nullopt });
    }

    // Sends the request once more with an Authorization header, when the user name is usable
    // and the challenge is one Ostrel answers. Returns whether it did.
    bool answerChallenge(QNetworkReply* reply)
    {
        if (!m_call.username || m_call.username->isEmpty())
            return false;
        const QList<OnvifHttpAuth::Challenge> challenges
            = OnvifHttpAuth::parseChallenges(reply->rawHeader("WWW-Authenticate"));
        const auto header = OnvifHttpAuth::authorization(challenges, { "POST", m_request.url(), m_body },
            *m_call.username, m_call.password.value_or(QString()), m_options.clientNonce());
        if (!header)
            return false;
        m_challengeAnswered = true;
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
    OnvifSoapClient::Options m_options;
    std::shared_ptr<OnvifSoapClient::ClockOffsets> m_clockOffsets; // none for the clock query itself
    QNetworkAccessManager* m_manager;
    Call m_call;
    QNetworkRequest m_request;
    QByteArray m_body;
    QString m_deviceKey;
    bool m_secured = false;
    qint64 m_offsetSeconds = 0;
    std::optional<OnvifSoapResult> m_refusal;
    QByteArray m_received;
    bool m_tooLarge = false;
    bool m_challengeAnswered = false;
    bool m_clockAsked = false;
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
    , m_clockOffsets(std::make_shared<ClockOffsets>())
{ }

QString OnvifSoapClient::buildEnvelope(
    const QString& body, const std::optional<QString>& username, const std::optional<QString>& password) const
{
    return envelopeAt(m_options, body, username, password, 0);
}

void OnvifSoapClient::post(const QUrl& url, const QString& action, const QString& body,
    const std::optional<QString>& username, const std::optional<QString>& password, QObject* context,
    std::function<void(OnvifSoapResult)> done) const
{
    auto* exchange = new SoapExchange(context, std::move(done), m_options, m_clockOffsets);
    exchange->start({ url, action, body, username, password });
}

std::optional<qint64> OnvifSoapClient::clockOffset(const QUrl& url) const
{
    const auto found = m_clockOffsets->constFind(deviceKey(url));
    if (found == m_clockOffsets->constEnd())
        return std::nullopt;
    return *found;
}

QString OnvifSoapClient::deviceKey(const QUrl& url)
{
    const int defaultPort = url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0 ? 443 : 80;
    return url.host().toLower() + QLatin1Char(':') + QString::number(url.port(defaultPort));
}
