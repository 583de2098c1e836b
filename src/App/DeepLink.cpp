#include "DeepLink.h"

#include <QByteArray>
#include <QRegularExpression>
#include <QStringList>

#include "Config/CameraIdValidator.h"

std::optional<DeepLink> DeepLink::parse(const QString& rawUrl)
{
    // Longer than any link we make by far; not worth reading.
    constexpr int MaxLength = 4096;
    if (rawUrl.size() > MaxLength)
        return std::nullopt;
    const QString url = rawUrl.trimmed();
    const int colon = url.indexOf(QLatin1Char(':'));
    if (colon <= 0 || url.left(colon) != QStringLiteral("ostrel"))
        return std::nullopt;
    QString rest = url.mid(colon + 1);
    // Query and fragment play no part.
    const int end = rest.indexOf(QRegularExpression(QStringLiteral("[?#]")));
    if (end >= 0)
        rest.truncate(end);

    QString host;
    QString path;
    if (rest.startsWith(QStringLiteral("//"))) {
        rest = rest.mid(2);
        const int slash = rest.indexOf(QLatin1Char('/'));
        QString authority = slash >= 0 ? rest.left(slash) : rest;
        path = slash >= 0 ? rest.mid(slash) : QString();
        // user@host:port: the host alone.
        const int at = authority.lastIndexOf(QLatin1Char('@'));
        if (at >= 0)
            authority = authority.mid(at + 1);
        const int port = authority.indexOf(QLatin1Char(':'));
        host = port >= 0 ? authority.left(port) : authority;
    } else {
        path = rest;
    }

    if (host == QStringLiteral("grid"))
        return DeepLink { Kind::Grid, {} };
    if (host != QStringLiteral("camera"))
        return std::nullopt;

    // The first path component that is not the root; "/a/b" gives "a".
    const QStringList components = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (components.isEmpty())
        return std::nullopt;
    const QString id = QString::fromUtf8(QByteArray::fromPercentEncoding(components.first().toUtf8()));
    if (!CameraIdValidator::isValid(id))
        return std::nullopt;
    return DeepLink { Kind::Camera, id };
}
