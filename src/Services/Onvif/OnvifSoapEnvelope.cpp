#include "OnvifSoapEnvelope.h"

#include <QCryptographicHash>
#include <QRandomGenerator>
#include <QTimeZone>

#include "OnvifNamespaces.h"
#include "OnvifXml.h"

namespace OnvifSoapEnvelope {

namespace {
QString quoted(const QString& text)
{
    return QLatin1Char('"') + text + QLatin1Char('"');
}
}

QByteArray randomNonce()
{
    QByteArray nonce(16, Qt::Uninitialized);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(nonce.data()), nonce.size() / sizeof(quint32));
    return nonce;
}

QString createdText(const QDateTime& moment)
{
    return moment.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")) + QLatin1Char('Z');
}

QString passwordDigest(const QByteArray& nonce, const QString& created, const QString& password)
{
    QCryptographicHash hash(QCryptographicHash::Sha1);
    hash.addData(nonce);
    hash.addData(created.toUtf8());
    hash.addData(password.toUtf8());
    return QString::fromLatin1(hash.result().toBase64());
}

// clang-format off
QString wsSecurityHeader(const QString& username, const QString& password, const QByteArray& nonce,
                         const QDateTime& created)
{
    const QString createdAt = createdText(created);
    return QStringLiteral("<Security s:mustUnderstand=\"1\" xmlns=") + quoted(OnvifNamespaces::WsseSecext) + QLatin1Char('\n')
        + QStringLiteral("  xmlns:s=") + quoted(OnvifNamespaces::Soap12Envelope) + QStringLiteral(">\n")
        + QStringLiteral("  <UsernameToken>\n")
        + QStringLiteral("    <Username>") + OnvifXml::escape(username) + QStringLiteral("</Username>\n")
        + QStringLiteral("    <Password Type=") + quoted(OnvifNamespaces::WssePasswordDigest) + QLatin1Char('>')
        + passwordDigest(nonce, createdAt, password) + QStringLiteral("</Password>\n")
        + QStringLiteral("    <Nonce EncodingType=") + quoted(OnvifNamespaces::WsseBase64Binary) + QLatin1Char('>')
        + QString::fromLatin1(nonce.toBase64()) + QStringLiteral("</Nonce>\n")
        + QStringLiteral("    <Created xmlns=") + quoted(OnvifNamespaces::WsseUtility) + QLatin1Char('>') + createdAt
        + QStringLiteral("</Created>\n")
        + QStringLiteral("  </UsernameToken>\n")
        + QStringLiteral("</Security>");
}
// clang-format on

bool wantsSecurityHeader(const std::optional<QString>& username, const std::optional<QString>& password)
{
    return username && !username->isEmpty() && password.has_value();
}

// clang-format off
QString envelope(const QString& securityHeader, const QString& body)
{
    return QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n")
        + QStringLiteral("<s:Envelope xmlns:s=") + quoted(OnvifNamespaces::Soap12Envelope) + QStringLiteral(">\n")
        + QStringLiteral("  <s:Header>") + securityHeader + QStringLiteral("</s:Header>\n")
        + QStringLiteral("  <s:Body>") + body + QStringLiteral("</s:Body>\n")
        + QStringLiteral("</s:Envelope>");
}
// clang-format on

}
