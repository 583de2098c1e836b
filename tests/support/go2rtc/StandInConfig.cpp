/*
 * Reads a small subset of YAML line by line into a StandInConfig, and turns listen addresses into
 * a host and port. The scalar helpers build on one another: splitKeyValue() finds a key and hands
 * the rest to readValue(), which falls back to readScalar() and through it to readQuoted(). An
 * empty optional from them means "does not read cleanly", which differs from an empty string, a
 * valid value. StandInConfig::parse() runs them over the lines, remembering the current section
 * and the indentation of the stream ids.
 */
#include "StandInConfig.h"

#include <QHostAddress>
#include <QStringList>

namespace {

// Counts spaces alone, so a line indented with a tab has indent 0 and is taken for a top-level
// one.
int indentOf(const QString& line)
{
    int i = 0;
    while (i < line.size() && line.at(i) == QLatin1Char(' '))
        ++i;
    return i;
}

// Reads a quoted scalar starting at `text[0]`; `end` receives the index after the closing quote.
std::optional<QString> readQuoted(const QString& text, qsizetype* end)
{
    const QChar quote = text.at(0);
    QString value;
    for (qsizetype i = 1; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (quote == QLatin1Char('\'')) {
            if (c == QLatin1Char('\'')) {
                // Inside single quotes a doubled quote stands for one: 'it''s' gives it's.
                // Backslashes have no meaning there.
                if (i + 1 < text.size() && text.at(i + 1) == QLatin1Char('\'')) {
                    value += c;
                    ++i;
                    continue;
                }
                *end = i + 1;
                return value;
            }
            value += c;
            continue;
        }
        if (c == QLatin1Char('"')) {
            *end = i + 1;
            return value;
        }
        if (c != QLatin1Char('\\')) {
            value += c;
            continue;
        }
        // A backslash as the last character has nothing to escape, and the closing quote is
        // missing as well.
        if (++i >= text.size())
            return std::nullopt;
        switch (text.at(i).unicode()) {
        case 'n':
            value += QLatin1Char('\n');
            break;
        case 't':
            value += QLatin1Char('\t');
            break;
        case '0':
            value += QChar(0);
            break;
        default: // \\, \", \/ and anything else stand for themselves
            value += text.at(i);
            break;
        }
    }
    return std::nullopt;
}

// A comment starts at a '#' that begins the text or follows white space.
QString withoutComment(const QString& text)
{
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text.at(i) == QLatin1Char('#') && (i == 0 || text.at(i - 1).isSpace()))
            return text.left(i);
    }
    return text;
}

// One scalar value: the whole remaining text must be consumed (apart from a comment).
std::optional<QString> readScalar(const QString& raw)
{
    const QString text = raw.trimmed();
    // Nothing after the colon is a valid empty value: section headers and streams followed by a
    // list depend on it.
    if (text.isEmpty())
        return QString();
    if (text.startsWith(QLatin1Char('"')) || text.startsWith(QLatin1Char('\''))) {
        qsizetype end = 0;
        const std::optional<QString> value = readQuoted(text, &end);
        // Text after the closing quote makes the value unreadable, unless it is a comment.
        if (!value || !withoutComment(text.mid(end)).trimmed().isEmpty())
            return std::nullopt;
        return value;
    }
    const QString plain = withoutComment(text).trimmed();
    // A plain scalar never holds ": " nor ends in ':' (that would be a mapping).
    if (plain.contains(QLatin1String(": ")) || plain.endsWith(QLatin1Char(':')))
        return std::nullopt;
    return plain;
}

// A value that may be a flow list ("[a, b]"): its first item then.
std::optional<QString> readValue(const QString& raw)
{
    const QString text = withoutComment(raw).trimmed();
    if (text.startsWith(QLatin1Char('[')) && text.endsWith(QLatin1Char(']'))) {
        const QString inner = text.mid(1, text.size() - 2).trimmed();
        if (inner.startsWith(QLatin1Char('"')) || inner.startsWith(QLatin1Char('\''))) {
            qsizetype end = 0;
            // Items after the first are not looked at; "[]" gives an empty string.
            return readQuoted(inner, &end);
        }
        return inner.section(QLatin1Char(','), 0, 0).trimmed();
    }
    // Passes on `raw`, not `text`: a '#' after a space inside quotes is part of the value, and the
    // comment removal above would have cut there.
    return readScalar(raw);
}

// Splits "key: value". Keys of streams are written unquoted and may themselves hold ": ", so the
// first split whose value reads cleanly wins.
std::optional<std::pair<QString, QString>> splitKeyValue(const QString& text)
{
    if (text.startsWith(QLatin1Char('"')) || text.startsWith(QLatin1Char('\''))) {
        qsizetype end = 0;
        const std::optional<QString> key = readQuoted(text, &end);
        // The colon must follow the closing quote directly.
        if (!key || end >= text.size() || text.at(end) != QLatin1Char(':'))
            return std::nullopt;
        const std::optional<QString> value = readValue(text.mid(end + 1));
        if (!value)
            return std::nullopt;
        return std::make_pair(*key, *value);
    }
    for (qsizetype colon = text.indexOf(QLatin1Char(':')); colon >= 0;
         colon = text.indexOf(QLatin1Char(':'), colon + 1)) {
        if (colon + 1 < text.size() && text.at(colon + 1) != QLatin1Char(' '))
            continue;
        const std::optional<QString> value = readValue(text.mid(colon + 1));
        if (value)
            return std::make_pair(text.left(colon).trimmed(), *value);
    }
    return std::nullopt;
}

} // namespace

QString StandInConfig::source(const QString& id) const
{
    // With duplicate ids the first in file order wins. A stream listed without a source gives an
    // empty string too, like an unknown id.
    for (const auto& [streamId, url] : streams) {
        if (streamId == id)
            return url;
    }
    return {};
}

std::optional<StandInConfig> StandInConfig::parse(const QByteArray& bytes, QString* error)
{
    StandInConfig config;
    QString section;
    // Below zero means the ids' indentation is not known yet; the first id line of the section
    // sets it.
    int streamIndent = -1;
    // True while the stream added last has an empty source that a list item may still fill.
    bool awaitingListItem = false;
    const QStringList lines = QString::fromUtf8(bytes).split(QLatin1Char('\n'));
    for (qsizetype number = 0; number < lines.size(); ++number) {
        QString line = lines.at(number);
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
        const QString trimmed = line.trimmed();
        if (trimmed.isEmpty() || trimmed.startsWith(QLatin1Char('#')))
            continue;
        // Line numbers in messages count from 1.
        const auto fail = [&](const QString& why) {
            if (error)
                *error = QStringLiteral("line %1: %2").arg(number + 1).arg(why);
            return std::nullopt;
        };

        const int indent = indentOf(line);
        if (indent == 0) {
            const auto keyValue = splitKeyValue(trimmed);
            if (!keyValue)
                return fail(QStringLiteral("expected a section"));
            // A value on the section line itself is dropped; just the key matters.
            section = keyValue->first;
            streamIndent = -1;
            awaitingListItem = false;
            continue;
        }

        if (section == QLatin1String("streams")) {
            if (trimmed.startsWith(QLatin1String("- ")) || trimmed == QLatin1String("-")) {
                // A list belongs to the stream above it, so its items must be indented deeper than
                // the ids.
                if (config.streams.isEmpty() || indent <= streamIndent)
                    return fail(QStringLiteral("list item outside a stream"));
                if (awaitingListItem) {
                    // Takes off the dash. Once one item is stored, later items of the list are
                    // skipped.
                    const std::optional<QString> item = readScalar(trimmed.mid(1));
                    if (!item)
                        return fail(QStringLiteral("unreadable list item"));
                    config.streams.last().second = *item;
                    awaitingListItem = false;
                }
                continue;
            }
            if (streamIndent < 0)
                streamIndent = indent;
            if (indent != streamIndent)
                continue; // details of a stream given as a map are not used here
            const auto keyValue = splitKeyValue(trimmed);
            if (!keyValue)
                return fail(QStringLiteral("expected \"id: source\""));
            config.streams.append(*keyValue);
            awaitingListItem = keyValue->second.isEmpty();
            continue;
        }

        const auto keyValue = splitKeyValue(trimmed);
        if (!keyValue)
            continue; // other sections may use YAML this reader does not know
        // A repeated key overwrites the earlier value, and an absent one leaves the default. An
        // empty `listen` replaces the default too, which ListenAddress::parse() then reads as
        // switched off.
        if (section == QLatin1String("api") && keyValue->first == QLatin1String("listen"))
            config.apiListen = keyValue->second;
        else if (section == QLatin1String("rtsp") && keyValue->first == QLatin1String("listen"))
            config.rtspListen = keyValue->second;
        else if (section == QLatin1String("ffmpeg") && keyValue->first == QLatin1String("bin"))
            config.ffmpegPath = keyValue->second;
    }
    return config;
}

std::optional<ListenAddress> ListenAddress::parse(const QString& text)
{
    ListenAddress address;
    if (text.isEmpty())
        return address; // an empty listen address switches the server off, as in go2rtc
    // The last colon separates the port, so "[::1]:8554" gives host "::1" and port 8554.
    const qsizetype colon = text.lastIndexOf(QLatin1Char(':'));
    if (colon < 0)
        return std::nullopt;
    bool ok = false;
    const uint port = text.mid(colon + 1).toUInt(&ok);
    if (!ok || port > 65535)
        return std::nullopt;
    QString host = text.left(colon);
    if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')))
        host = host.mid(1, host.size() - 2);
    const QHostAddress hostAddress(host);
    if (host.isEmpty() || !hostAddress.isLoopback())
        host = QStringLiteral("127.0.0.1");
    address.host = host;
    address.port = quint16(port);
    address.enabled = true;
    return address;
}
