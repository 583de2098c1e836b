#pragma once

#include <optional>

#include <QByteArray>
#include <QDateTime>
#include <QString>

// The SOAP 1.2 envelope every ONVIF request is posted in, and its WS-Security UsernameToken
// header (UsernameToken Profile 1.0, PasswordDigest). Pure functions: the nonce and the clock
// are arguments, so the exact bytes can be checked.
namespace OnvifSoapEnvelope {

// 16 fresh bytes from the system's cryptographically secure generator.
QByteArray randomNonce();

// "yyyy-MM-ddTHH:mm:ssZ" in UTC, whole seconds.
QString createdText(const QDateTime& moment);

// Base64(SHA-1(nonce bytes + UTF-8 created + UTF-8 password)).
QString passwordDigest(const QByteArray& nonce, const QString& created, const QString& password);

// The <Security> header with the escaped user name, the digest, the Base64 nonce and the
// creation time. The password itself never appears in it.
QString wsSecurityHeader(
    const QString& username, const QString& password, const QByteArray& nonce, const QDateTime& created);

// Whether a request carries the security header: a non-empty user name and a password
// (an empty password counts).
bool wantsSecurityHeader(const std::optional<QString>& username, const std::optional<QString>& password);

// The document posted: declaration, envelope, header (possibly empty) and body, unchanged.
QString envelope(const QString& securityHeader, const QString& body);

}
