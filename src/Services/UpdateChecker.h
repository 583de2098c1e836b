#pragma once

#include <functional>

#include <QList>
#include <QObject>
#include <QSslCertificate>
#include <QString>
#include <QUrl>

#include "Common/Result.h"

class QNetworkAccessManager;

// Ostrel's own update check: it reads a small JSON feed over HTTPS and says whether a newer
// version exists and where its download page is. It never downloads or runs anything else.
//
// The feed is one JSON object:
//     { "version": "0.2.0", "url": "https://example.org/ostrel/0.2.0" }
// "version" is dotted decimal numbers (compared number by number, missing parts count as 0);
// "url" is the https page the user is sent to. Any other key is ignored.
//
// Only https feeds are fetched, redirects may not leave https, the answer is limited to 64 KiB
// and the request to 15 seconds. Certificates are checked against the system's authorities
// (or, for tests, the ones given).
class UpdateChecker final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(UpdateChecker)

public:
    struct Outcome
    {
        bool isNewer = false;
        QString latestVersion;
        QUrl pageURL;
    };

    static constexpr qint64 MaxFeedBytes = 64 * 1024;
    static constexpr int TimeoutMs = 15000;

    static inline const QString NotHttpsText
        = QStringLiteral("O endereço de atualizações precisa começar com https://.");
    static inline const QString MalformedText = QStringLiteral("A resposta do servidor de atualizações é inválida.");
    static inline const QString TlsText
        = QStringLiteral("Não foi possível confirmar a identidade do servidor de atualizações (certificado recusado).");
    static inline const QString HttpStatusText = QStringLiteral("O servidor de atualizações respondeu HTTP %1.");
    static inline const QString NetworkText = QStringLiteral("Não foi possível verificar atualizações: %1");
    static inline const QString TooLargeText
        = QStringLiteral("A resposta do servidor de atualizações é grande demais.");

    explicit UpdateChecker(QObject* parent = nullptr);

    // Trust exactly these authorities instead of the system's (tests).
    void setCaCertificates(const QList<QSslCertificate>& certificates) { m_caCertificates = certificates; }

    // Fetches `feed` and compares its version with `currentVersion`. `done` runs once on the
    // context's thread, not at all when the context was destroyed first.
    void check(const QUrl& feed, const QString& currentVersion, QObject* context,
        std::function<void(Result<Outcome> outcome)> done);

    // Reads a feed document; the failure text is MalformedText.
    static Result<Outcome> parseFeed(const QByteArray& body, const QString& currentVersion);
    // -1, 0 or 1; nothing when either is not a dotted decimal version.
    static std::optional<int> compareVersions(const QString& a, const QString& b);

private:
    QNetworkAccessManager* m_network = nullptr;
    QList<QSslCertificate> m_caCertificates;
};
