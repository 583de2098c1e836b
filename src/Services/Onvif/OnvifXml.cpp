#include "OnvifXml.h"

#include <QRegularExpression>

namespace OnvifXml {

namespace {

// "<", an optional prefix, the name, then white space, "/" or ">"; the rest of the start tag.
QRegularExpression startTagExpression(const QString& name)
{
    return QRegularExpression(QStringLiteral("<([A-Za-z_][\\w.\\-]*:)?") + QRegularExpression::escape(localName(name))
            + QStringLiteral("(?=[\\s/>])[^>]*>"),
        QRegularExpression::CaseInsensitiveOption);
}

// The raw (untrimmed, undecoded) contents of the elements `name`, in document order; at most
// `limit` of them when `limit` is positive.
QStringList rawContents(const QString& document, const QString& name, qsizetype limit = 0)
{
    QStringList contents;
    const QRegularExpression startTag = startTagExpression(name);
    if (!startTag.isValid())
        return contents;
    qsizetype from = 0;
    while (limit <= 0 || contents.size() < limit) {
        const QRegularExpressionMatch start = startTag.match(document, from);
        if (!start.hasMatch())
            break;
        const qsizetype contentStart = start.capturedEnd(0);
        if (start.capturedView(0).endsWith(QStringLiteral("/>"))) {
            contents.append(QString());
            from = contentStart;
            continue;
        }
        // The end tag repeats the start tag's prefix.
        const QRegularExpression endTag(QStringLiteral("</") + QRegularExpression::escape(start.captured(1))
                + QRegularExpression::escape(localName(name)) + QStringLiteral("\\s*>"),
            QRegularExpression::CaseInsensitiveOption);
        const QRegularExpressionMatch end = endTag.match(document, contentStart);
        if (!end.hasMatch()) {
            from = contentStart;
            continue;
        }
        contents.append(document.mid(contentStart, end.capturedStart(0) - contentStart));
        from = end.capturedEnd(0);
    }
    return contents;
}

QString cleaned(const QString& raw)
{
    return decodeEntities(raw.trimmed());
}

}

QString localName(const QString& name)
{
    const qsizetype colon = name.lastIndexOf(QLatin1Char(':'));
    return colon < 0 ? name : name.mid(colon + 1);
}

QStringList extractAll(const QString& document, const QString& name)
{
    QStringList contents = rawContents(document, name);
    for (QString& content : contents)
        content = cleaned(content);
    return contents;
}

std::optional<QString> extractFirst(const QString& document, const QString& name)
{
    const QStringList contents = rawContents(document, name, 1);
    if (contents.isEmpty())
        return std::nullopt;
    return cleaned(contents.first());
}

std::optional<QString> extractFirstWithin(const QString& document, const QString& parent, const QString& name)
{
    for (const QString& section : rawContents(document, parent)) {
        const QStringList contents = rawContents(section, name, 1);
        if (!contents.isEmpty())
            return cleaned(contents.first());
    }
    return std::nullopt;
}

std::optional<QString> section(const QString& document, const QString& name)
{
    const QStringList contents = rawContents(document, name, 1);
    if (contents.isEmpty())
        return std::nullopt;
    return contents.first();
}

std::optional<QString> extractAttribute(const QString& document, const QString& element, const QString& attribute)
{
    const QRegularExpression expression(QStringLiteral("<(?:[A-Za-z_][\\w.\\-]*:)?")
            + QRegularExpression::escape(localName(element)) + QStringLiteral("(?=[\\s/>])[^>]*\\s")
            + QRegularExpression::escape(attribute) + QStringLiteral("=\"([^\"]+)\""),
        QRegularExpression::CaseInsensitiveOption);
    if (!expression.isValid())
        return std::nullopt;
    const QRegularExpressionMatch match = expression.match(document);
    if (!match.hasMatch())
        return std::nullopt;
    return decodeEntities(match.captured(1));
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
