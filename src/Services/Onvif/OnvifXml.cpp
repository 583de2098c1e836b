#include "OnvifXml.h"

#include <QRegularExpression>

namespace OnvifXml {

namespace {

QRegularExpression elementExpression(const QString& tag)
{
    return QRegularExpression(QStringLiteral("<") + QRegularExpression::escape(tag) + QStringLiteral("[^>]*>(.*?)</")
            + QRegularExpression::escape(tag) + QStringLiteral(">"),
        QRegularExpression::CaseInsensitiveOption | QRegularExpression::DotMatchesEverythingOption);
}

QString fromMarker(const QString& document, const QString& marker)
{
    const qsizetype at = document.indexOf(marker, 0, Qt::CaseInsensitive);
    return at < 0 ? QString() : document.mid(at);
}

}

QStringList extractAll(const QString& document, const QString& tag)
{
    QStringList contents;
    const QRegularExpression expression = elementExpression(tag);
    if (!expression.isValid())
        return contents;
    auto matches = expression.globalMatch(document);
    while (matches.hasNext())
        contents.append(matches.next().captured(1).trimmed());
    return contents;
}

std::optional<QString> extractFirst(const QString& document, const QString& tag)
{
    const QRegularExpression expression = elementExpression(tag);
    if (!expression.isValid())
        return std::nullopt;
    const QRegularExpressionMatch match = expression.match(document);
    if (!match.hasMatch())
        return std::nullopt;
    return match.captured(1).trimmed();
}

std::optional<QString> extractFirst(const QString& document, const QString& tag, const QString& marker)
{
    if (document.indexOf(marker, 0, Qt::CaseInsensitive) < 0)
        return std::nullopt;
    return extractFirst(fromMarker(document, marker), tag);
}

std::optional<QString> extractNestedXAddr(const QString& document, const QString& parent)
{
    const QString marker = QLatin1Char('<') + parent;
    if (document.indexOf(marker, 0, Qt::CaseInsensitive) < 0)
        return std::nullopt;
    const QString rest = fromMarker(document, marker);
    if (auto address = extractFirst(rest, QStringLiteral("XAddr")))
        return address;
    return extractFirst(rest, QStringLiteral("tt:XAddr"));
}

std::optional<QString> extractAttribute(const QString& document, const QString& element, const QString& attribute)
{
    const QRegularExpression expression(QStringLiteral("<") + QRegularExpression::escape(element)
            + QStringLiteral("[^>]*\\s") + QRegularExpression::escape(attribute) + QStringLiteral("=\"([^\"]+)\""),
        QRegularExpression::CaseInsensitiveOption);
    if (!expression.isValid())
        return std::nullopt;
    const QRegularExpressionMatch match = expression.match(document);
    if (!match.hasMatch())
        return std::nullopt;
    return match.captured(1);
}

QString escape(const QString& text)
{
    QString escaped = text;
    escaped.replace(QLatin1Char('&'), QStringLiteral("&amp;"));
    escaped.replace(QLatin1Char('<'), QStringLiteral("&lt;"));
    escaped.replace(QLatin1Char('>'), QStringLiteral("&gt;"));
    escaped.replace(QLatin1Char('"'), QStringLiteral("&quot;"));
    escaped.replace(QLatin1Char('\''), QStringLiteral("&apos;"));
    return escaped;
}

QString decodeEntities(const QString& text)
{
    static const QRegularExpression reference(
        QStringLiteral("&(amp|lt|gt|quot|apos|#[0-9]{1,7}|#[xX][0-9a-fA-F]{1,6});"));
    QString decoded;
    decoded.reserve(text.size());
    qsizetype last = 0;
    auto matches = reference.globalMatch(text);
    while (matches.hasNext()) {
        const QRegularExpressionMatch match = matches.next();
        const QString name = match.captured(1);
        QString replacement;
        if (name == QLatin1String("amp"))
            replacement = QStringLiteral("&");
        else if (name == QLatin1String("lt"))
            replacement = QStringLiteral("<");
        else if (name == QLatin1String("gt"))
            replacement = QStringLiteral(">");
        else if (name == QLatin1String("quot"))
            replacement = QStringLiteral("\"");
        else if (name == QLatin1String("apos"))
            replacement = QStringLiteral("'");
        else {
            bool ok = false;
            const bool hex = name.size() > 1 && (name.at(1) == QLatin1Char('x') || name.at(1) == QLatin1Char('X'));
            const uint code = hex ? name.mid(2).toUInt(&ok, 16) : name.mid(1).toUInt(&ok, 10);
            // Only characters XML allows; anything else stays as the device wrote it.
            const bool allowed = code == 0x9 || code == 0xA || code == 0xD || (code >= 0x20 && code <= 0xD7FF)
                || (code >= 0xE000 && code <= 0xFFFD) || (code >= 0x10000 && code <= 0x10FFFF);
            if (!ok || !allowed)
                continue;
            const char32_t character = code;
            replacement = QString::fromUcs4(&character, 1);
        }
        decoded += QStringView(text).mid(last, match.capturedStart(0) - last);
        decoded += replacement;
        last = match.capturedEnd(0);
    }
    decoded += QStringView(text).mid(last);
    return decoded;
}

}
