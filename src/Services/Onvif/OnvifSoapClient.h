#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QString>
#include <QUrl>

#include "Common/Result.h"

// Why a SOAP request failed, before a service turns it into its own error type.
struct OnvifSoapFailure
{
    enum class Kind {
        HttpStatus, // the device answered with a status outside 200-299
        InvalidResponse, // the answer is not UTF-8 or is larger than the limit
        Transport, // no answer: refused, unreachable, timed out, TLS failure, cancelled
    };
    Kind kind = Kind::Transport;
    int status = 0;
    QString text; // the network layer's own description, for Transport
    QString body; // what the device answered with an error status (usually a SOAP Fault), if UTF-8

    QString message() const { return text; }
};

using OnvifSoapResult = Result<QString, OnvifSoapFailure>;

// Posts one ONVIF request: wraps the body in a SOAP 1.2 envelope with a WS-Security
// UsernameToken digest when credentials are given, answers the device's first HTTP
// authentication challenge with the same credentials, checks the status and the encoding and
// returns the answer as text. SOAP Faults that come with a 2xx status are returned like any
// other answer.
//
// Camera clocks drift, and a device refuses a UsernameToken whose creation time is far from its
// own clock. When a request with the security header is refused (HTTP 400 or 401, or a
// NotAuthorized / FailedAuthentication fault), the client asks the device's clock once with an
// anonymous GetSystemDateAndTime and, if it differs from the time it used, sends the request
// once more with the creation time shifted by the difference. The difference is remembered per
// device (host and port) for the life of the client and applied to every later request.
//
// Every request has a network manager of its own that is dropped when the request ends: no
// cookie, cache, credential or connection outlives it.
class OnvifSoapClient
{
public:
    struct Options
    {
        std::function<QByteArray()> nonce; // 16 bytes; default: system random generator
        std::function<QDateTime()> clock; // default: the machine's clock
        std::function<QByteArray()> clientNonce; // HTTP Digest cnonce; default: system random generator
        int timeoutMs = 8000; // longest time one exchange may take, silences or not
    };

    // Answers are refused beyond this size: an ONVIF answer is a few kilobytes.
    static constexpr qint64 MaxResponseBytes = 1024 * 1024;

    // A device clock closer than this to the time already used does not explain a refusal:
    // the request is not sent again.
    static constexpr qint64 MinimumClockShiftSeconds = 2;

    OnvifSoapClient();
    explicit OnvifSoapClient(Options options);

    // The document that post() sends for these arguments, with a fresh nonce and the clock's time.
    QString buildEnvelope(
        const QString& body, const std::optional<QString>& username, const std::optional<QString>& password) const;

    // `done` runs once on `context`'s thread, not at all when `context` is destroyed first
    // (which also abandons the request).
    void post(const QUrl& url, const QString& action, const QString& body, const std::optional<QString>& username,
        const std::optional<QString>& password, QObject* context, std::function<void(OnvifSoapResult)> done) const;

    // How far the device at `url` (its host and port) is known to be ahead of this machine, in
    // seconds; nothing until a refused request made the client ask.
    std::optional<qint64> clockOffset(const QUrl& url) const;

    // The key under which a device's clock offset is kept.
    static QString deviceKey(const QUrl& url);

    using ClockOffsets = QHash<QString, qint64>;

private:
    Options m_options;
    // Shared by the copies of this client; used on its owner's thread only.
    std::shared_ptr<ClockOffsets> m_clockOffsets;
};
