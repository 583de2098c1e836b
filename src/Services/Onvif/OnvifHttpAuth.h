#pragma once

#include <optional>

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QUrl>

// Answering an HTTP authentication challenge (RFC 7235) of an ONVIF device. Passwords never go
// out in clear over plain HTTP: Digest (RFC 7616: SHA-256 or MD5, with or without "-sess",
// qop "auth" or "auth-int", or the RFC 2069 form without qop) is answered on any scheme, Basic
// only over https. Any other scheme is not answered.
namespace OnvifHttpAuth {

struct Challenge
{
    QByteArray scheme; // lower case: "digest", "basic", ...
    QHash<QByteArray, QByteArray> params; // names in lower case, values unquoted
};

// Every challenge of one or more WWW-Authenticate values (Qt joins repeated headers with ", ").
QList<Challenge> parseChallenges(const QByteArray& headerValue);

struct Request
{
    QByteArray method;
    QUrl url;
    QByteArray body;
};

// The Authorization header value answering the best challenge Ostrel accepts for this request,
// or nothing when none is acceptable. `cnonce` is the client nonce for Digest (random bytes,
// sent in hex).
std::optional<QByteArray> authorization(const QList<Challenge>& challenges, const Request& request,
    const QString& username, const QString& password, const QByteArray& cnonce);

// 16 random bytes from the system's secure generator, for `cnonce`.
QByteArray randomClientNonce();

}
