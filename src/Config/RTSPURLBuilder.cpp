#include "RTSPURLBuilder.h"

#include <QStringDecoder>

#include "Config/CameraConfig.h"
#include "Config/RTSPCredentialStore.h"

namespace RTSPURLBuilder {

namespace {

// A URL split into its RFC 3986 parts, each as written apart from the lower-cased scheme.
struct SplitURL
{
    QString scheme;
    bool hasAuthority = false;
    std::optional<QString> userinfo;
    QString host;
    std::optional<int> port;
    QString path;
    QString query;
    QString fragment;
};

bool isControl(QChar c)
{
    return c.unicode() < 0x20 || c.unicode() == 0x7f;
}

bool isSchemeStart(QChar c)
{
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
}

bool isSchemeChar(QChar c)
{
    return isSchemeStart(c) || (c >= u'0' && c <= u'9') || c == u'+' || c == u'-' || c == u'.';
}

// Characters that can never be part of a host name, even when typed carelessly.
bool isBadHostChar(QChar c)
{
    return c.isSpace() || QStringView(u"\"<>\\^`{|}").contains(c);
}

std::optional<int> parsePort(QStringView text)
{
    if (text.isEmpty())
        return std::nullopt;
    int port = 0;
    for (const QChar c : text) {
        if (c < u'0' || c > u'9')
            return -1;
        port = port * 10 + (c.unicode() - u'0');
        if (port > 65535)
            return -1;
    }
    return port;
}

// The generic RFC 3986 split, tolerant of characters that people type into URLs (spaces,
// unencoded marks) but not of control characters. None when the text is not a URL.
std::optional<SplitURL> splitURL(const QString &text)
{
    for (const QChar c : text) {
        if (isControl(c))
            return std::nullopt;
    }
    const qsizetype colon = text.indexOf(QLatin1Char(':'));
    if (colon <= 0 || !isSchemeStart(text.at(0)))
        return std::nullopt;
    for (qsizetype i = 1; i < colon; ++i) {
        if (!isSchemeChar(text.at(i)))
            return std::nullopt;
    }

    SplitURL url;
    url.scheme = text.left(colon).toLower();
    QString rest = text.mid(colon + 1);

    const qsizetype hash = rest.indexOf(QLatin1Char('#'));
    if (hash >= 0) {
        url.fragment = rest.mid(hash + 1);
        rest.truncate(hash);
    }
    const qsizetype question = rest.indexOf(QLatin1Char('?'));
    if (question >= 0) {
        url.query = rest.mid(question + 1);
        rest.truncate(question);
    }

    if (!rest.startsWith(QLatin1String("//"))) {
        url.path = rest;
        return url;
    }

    url.hasAuthority = true;
    const qsizetype slash = rest.indexOf(QLatin1Char('/'), 2);
    QString authority = slash < 0 ? rest.mid(2) : rest.mid(2, slash - 2);
    url.path = slash < 0 ? QString() : rest.mid(slash);

    const qsizetype at = authority.lastIndexOf(QLatin1Char('@'));
    if (at >= 0) {
        url.userinfo = authority.left(at);
        authority = authority.mid(at + 1);
    }

    QStringView portText;
    if (authority.startsWith(QLatin1Char('['))) {
        const qsizetype close = authority.indexOf(QLatin1Char(']'));
        if (close < 0)
            return std::nullopt;
        url.host = authority.left(close + 1);
        const QStringView after = QStringView(authority).mid(close + 1);
        if (!after.isEmpty()) {
            if (!after.startsWith(QLatin1Char(':')))
                return std::nullopt;
            portText = after.mid(1);
        }
    } else {
        const qsizetype portColon = authority.indexOf(QLatin1Char(':'));
        url.host = portColon < 0 ? authority : authority.left(portColon);
        if (portColon >= 0)
            portText = QStringView(authority).mid(portColon + 1);
        for (const QChar c : std::as_const(url.host)) {
            if (isBadHostChar(c))
                return std::nullopt;
        }
    }
    url.port = parsePort(portText);
    if (url.port == -1)
        return std::nullopt;
    return url;
}

bool isHex(QChar c)
{
    return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
}

// Percent-decodes `text`, leaving the escapes of `keepEncoded` bytes alone. None when an
// escape is malformed or the result is not UTF-8.
std::optional<QString> percentDecode(const QString &text, bool (*keepEncoded)(uchar) = nullptr)
{
    if (!text.contains(QLatin1Char('%')))
        return text;
    const QByteArray utf8 = text.toUtf8();
    QByteArray decoded;
    decoded.reserve(utf8.size());
    for (qsizetype i = 0; i < utf8.size(); ++i) {
        const char c = utf8.at(i);
        if (c != '%') {
            decoded.append(c);
            continue;
        }
        if (i + 2 >= utf8.size() || !isHex(QLatin1Char(utf8.at(i + 1))) || !isHex(QLatin1Char(utf8.at(i + 2))))
            return std::nullopt;
        const uchar byte = uchar(QByteArray::fromHex(utf8.mid(i + 1, 2)).at(0));
        if (keepEncoded && keepEncoded(byte))
            decoded.append(utf8.mid(i, 3));
        else
            decoded.append(char(byte));
        i += 2;
    }
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString result = decoder.decode(decoded);
    if (decoder.hasError())
        return std::nullopt;
    return result;
}

// Escapes whose decoding would change what the URL means when it is read again: '%' (a new
// escape), '?' and '#' (a query or fragment), control characters (not allowed in URLs).
bool keepEncodedInPath(uchar byte)
{
    return byte == '%' || byte == '?' || byte == '#' || byte < 0x20 || byte == 0x7f;
}

// User name and password are percent-decoded; a part that does not decode is used as written.
std::optional<QString> decodeCredential(const std::optional<QString> &part)
{
    if (!part)
        return std::nullopt;
    return percentDecode(*part).value_or(*part);
}

// The path decoded, without trailing slashes unless it is "/" alone. Removing every trailing
// slash (not just one) keeps the base stable when it is parsed again.
QString canonicalPath(const QString &path)
{
    QString decoded = percentDecode(path, keepEncodedInPath).value_or(path);
    while (decoded.size() > 1 && decoded.endsWith(QLatin1Char('/')))
        decoded.chop(1);
    return decoded;
}

QString rebuildBase(const SplitURL &url)
{
    QString base = url.scheme + QLatin1String("://");
    if (!url.host.isEmpty()) {
        base += url.host;
        if (url.port)
            base += QLatin1Char(':') + QString::number(*url.port);
    }
    base += canonicalPath(url.path);
    if (!url.query.isEmpty())
        base += QLatin1Char('?') + url.query;
    if (!url.fragment.isEmpty())
        base += QLatin1Char('#') + url.fragment;
    return base;
}

void splitUserinfo(const QString &userinfo, std::optional<QString> &username, std::optional<QString> &password)
{
    const qsizetype colon = userinfo.indexOf(QLatin1Char(':'));
    if (colon < 0) {
        username = decodeCredential(userinfo);
        password.reset();
    } else {
        username = decodeCredential(userinfo.left(colon));
        password = decodeCredential(userinfo.mid(colon + 1));
    }
}

bool isRTSPScheme(const QString &scheme)
{
    return scheme == QLatin1String("rtsp") || scheme == QLatin1String("rtsps");
}

// Letters, digits and the marks "-._~!$&'()*+,;=" stay; every other character is written as
// its UTF-8 bytes in upper-case "%XX" escapes.
QString percentEncodeUserinfo(const QString &text)
{
    static const QByteArray marks = QByteArrayLiteral("-._~!$&'()*+,;=");
    QString encoded;
    const QByteArray utf8 = text.toUtf8();
    encoded.reserve(utf8.size());
    for (const char c : utf8) {
        const uchar byte = uchar(c);
        const bool keep = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9')
            || marks.contains(c);
        if (keep)
            encoded += QLatin1Char(c);
        else
            encoded += QStringLiteral("%%1").arg(uint(byte), 2, 16, QLatin1Char('0')).toUpper();
    }
    return encoded;
}

}

Components parse(const QString &text)
{
    const QString trimmed = text.trimmed();
    const std::optional<SplitURL> url = splitURL(trimmed);
    if (!url || !isRTSPScheme(url->scheme))
        return Components{trimmed, std::nullopt, std::nullopt};

    Components parts;
    if (url->userinfo)
        splitUserinfo(*url->userinfo, parts.username, parts.password);
    parts.baseURL = rebuildBase(*url);
    if (url->hasAuthority)
        return parts;

    // No authority: credentials can only be found by splitting the text after its first "://".
    const qsizetype separator = trimmed.indexOf(QLatin1String("://"));
    if (separator < 0)
        return parts;
    const qsizetype afterSeparator = separator + 3;
    const qsizetype at = trimmed.indexOf(QLatin1Char('@'), afterSeparator);
    if (at < 0)
        return parts;
    splitUserinfo(trimmed.mid(afterSeparator, at - afterSeparator), parts.username, parts.password);
    parts.baseURL = url->scheme + QLatin1String("://") + trimmed.mid(at + 1);
    return parts;
}

QString compose(const QString &baseURL, const std::optional<QString> &username, const std::optional<QString> &password)
{
    const QString base = parse(baseURL).baseURL;
    const QString user = username.value_or(QString()).trimmed();
    const QString pass = password.value_or(QString());
    if (user.isEmpty() && pass.isEmpty())
        return base;
    const qsizetype separator = base.indexOf(QLatin1String("://"));
    if (separator < 0)
        return base;

    QString userinfo = percentEncodeUserinfo(user);
    if (!pass.isEmpty())
        userinfo += QLatin1Char(':') + percentEncodeUserinfo(pass);
    return base.left(separator) + QLatin1String("://") + userinfo + QLatin1Char('@') + base.mid(separator + 3);
}

bool migrateCredentials(CameraConfig &camera, const RTSPCredentialStore &credentials)
{
    const Components parts = parse(camera.rtspURL);
    bool changed = false;

    if (parts.password && !parts.password->isEmpty()) {
        // A refused password stays in the URL: dropping it would break the camera until the
        // user types it again.
        if (!credentials.set(*parts.password, camera.id).ok())
            return false;
        changed = true;
    }
    if (parts.username && !parts.username->isEmpty() && camera.username != parts.username) {
        camera.username = parts.username;
        changed = true;
    }
    if (parts.baseURL != camera.rtspURL) {
        camera.rtspURL = parts.baseURL;
        changed = true;
    }
    return changed;
}

}
