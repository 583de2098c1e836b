#include "OnvifHttpAuth.h"

#include <QCryptographicHash>
#include <QRandomGenerator>

namespace OnvifHttpAuth {

namespace {

bool isTokenChar(char c)
{
    // RFC 7230 tchar
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
        || QByteArrayView("!#$%&'*+-.^_`|~").contains(c);
}

class Parser
{
public:
    explicit Parser(const QByteArray& text)
        : m_text(text)
    { }

    bool atEnd() const { return m_pos >= m_text.size(); }
    char peek() const { return atEnd() ? '\0' : m_text.at(m_pos); }
    void skip() { ++m_pos; }
    qsizetype position() const { return m_pos; }
    void rewind(qsizetype pos) { m_pos = pos; }

    void skipSpace()
    {
        while (!atEnd() && (peek() == ' ' || peek() == '\t'))
            ++m_pos;
    }

    void skipSpaceAndCommas()
    {
        while (!atEnd() && (peek() == ' ' || peek() == '\t' || peek() == ','))
            ++m_pos;
    }

    QByteArray token()
    {
        const qsizetype start = m_pos;
        while (!atEnd() && isTokenChar(peek()))
            ++m_pos;
        return m_text.mid(start, m_pos - start);
    }

    QByteArray quotedString()
    {
        QByteArray value;
        skip(); // opening quote
        while (!atEnd()) {
            const char c = peek();
            skip();
            if (c == '"')
                return value;
            if (c == '\\' && !atEnd()) {
                value += peek();
                skip();
                continue;
            }
            value += c;
        }
        return value;
    }

    // Skips to the next comma, for input this parser cannot read.
    void skipJunk()
    {
        while (!atEnd() && peek() != ',')
            ++m_pos;
    }

private:
    QByteArray m_text;
    qsizetype m_pos = 0;
};

QByteArray quote(const QByteArray& value)
{
    QByteArray quoted = "\"";
    for (const char c : value) {
        if (c == '"' || c == '\\')
            quoted += '\\';
        quoted += c;
    }
    return quoted + '"';
}

struct DigestAlgorithm
{
    QCryptographicHash::Algorithm hash;
    bool session;
    QByteArray name; // as sent back
    int preference;
};

std::optional<DigestAlgorithm> digestAlgorithm(const QByteArray& name)
{
    const QByteArray lower = name.toLower();
    if (lower.isEmpty() || lower == "md5")
        return DigestAlgorithm { QCryptographicHash::Md5, false, name.isEmpty() ? QByteArray() : name, 1 };
    if (lower == "md5-sess")
        return DigestAlgorithm { QCryptographicHash::Md5, true, name, 1 };
    if (lower == "sha-256")
        return DigestAlgorithm { QCryptographicHash::Sha256, false, name, 2 };
    if (lower == "sha-256-sess")
        return DigestAlgorithm { QCryptographicHash::Sha256, true, name, 2 };
    return std::nullopt;
}

QByteArray hex(QCryptographicHash::Algorithm algorithm, const QByteArray& data)
{
    return QCryptographicHash::hash(data, algorithm).toHex();
}

QByteArray requestTarget(const QUrl& url)
{
    QByteArray target = url.path(QUrl::FullyEncoded).toLatin1();
    if (target.isEmpty())
        target = "/";
    if (url.hasQuery())
        target += '?' + url.query(QUrl::FullyEncoded).toLatin1();
    return target;
}

std::optional<QByteArray> digestAuthorization(const Challenge& challenge, const DigestAlgorithm& algorithm,
    const Request& request, const QString& username, const QString& password, const QByteArray& cnonceBytes)
{
    const QByteArray realm = challenge.params.value("realm");
    const QByteArray nonce = challenge.params.value("nonce");
    if (nonce.isEmpty())
        return std::nullopt;

    QByteArray qop;
    if (challenge.params.contains("qop")) {
        const QList<QByteArray> offered = challenge.params.value("qop").split(',');
        QList<QByteArray> options;
        for (const QByteArray& option : offered)
            options.append(option.trimmed().toLower());
        if (options.contains("auth"))
            qop = "auth";
        else if (options.contains("auth-int"))
            qop = "auth-int";
        else
            return std::nullopt;
    }

    const QByteArray user = username.toUtf8();
    const QByteArray cnonce = cnonceBytes.toHex();
    const QByteArray nc = "00000001";
    const QByteArray uri = requestTarget(request.url);

    QByteArray ha1 = hex(algorithm.hash, user + ':' + realm + ':' + password.toUtf8());
    if (algorithm.session)
        ha1 = hex(algorithm.hash, ha1 + ':' + nonce + ':' + cnonce);
    QByteArray a2 = request.method + ':' + uri;
    if (qop == "auth-int")
        a2 += ':' + hex(algorithm.hash, request.body);
    const QByteArray ha2 = hex(algorithm.hash, a2);
    const QByteArray response = qop.isEmpty()
        ? hex(algorithm.hash, ha1 + ':' + nonce + ':' + ha2)
        : hex(algorithm.hash, ha1 + ':' + nonce + ':' + nc + ':' + cnonce + ':' + qop + ':' + ha2);

    QByteArray header = "Digest username=" + quote(user) + ", realm=" + quote(realm) + ", nonce=" + quote(nonce)
        + ", uri=" + quote(uri);
    if (!algorithm.name.isEmpty())
        header += ", algorithm=" + algorithm.name;
    header += ", response=" + quote(response);
    if (!qop.isEmpty())
        header += ", qop=" + qop + ", nc=" + nc + ", cnonce=" + quote(cnonce);
    if (challenge.params.contains("opaque"))
        header += ", opaque=" + quote(challenge.params.value("opaque"));
    return header;
}

}

QList<Challenge> parseChallenges(const QByteArray& headerValue)
{
    QList<Challenge> challenges;
    Parser parser(headerValue);
    while (true) {
        parser.skipSpaceAndCommas();
        if (parser.atEnd())
            break;
        const QByteArray scheme = parser.token();
        if (scheme.isEmpty()) {
            parser.skip();
            parser.skipJunk();
            continue;
        }
        Challenge challenge { scheme.toLower(), {} };
        // Parameters follow until a token that is not a "name=" starts the next challenge.
        while (true) {
            parser.skipSpaceAndCommas();
            const qsizetype before = parser.position();
            const QByteArray name = parser.token();
            parser.skipSpace();
            if (name.isEmpty() || parser.peek() != '=') {
                if (name.isEmpty() && !parser.atEnd() && parser.peek() != ',') {
                    parser.skipJunk(); // e.g. a token68 this parser does not need
                    continue;
                }
                parser.rewind(before);
                break;
            }
            parser.skip(); // '='
            parser.skipSpace();
            QByteArray value;
            if (parser.peek() == '"') {
                value = parser.quotedString();
            } else {
                value = parser.token();
                if (value.isEmpty()) {
                    // token68 padding ("abc==") or junk: not a parameter Ostrel reads.
                    parser.skipJunk();
                    continue;
                }
            }
            challenge.params.insert(name.toLower(), value);
        }
        challenges.append(challenge);
    }
    return challenges;
}

std::optional<QByteArray> authorization(const QList<Challenge>& challenges, const Request& request,
    const QString& username, const QString& password, const QByteArray& cnonce)
{
    const Challenge* bestDigest = nullptr;
    std::optional<DigestAlgorithm> bestAlgorithm;
    bool basicOffered = false;
    for (const Challenge& challenge : challenges) {
        if (challenge.scheme == "digest") {
            const auto algorithm = digestAlgorithm(challenge.params.value("algorithm"));
            if (algorithm && (!bestAlgorithm || algorithm->preference > bestAlgorithm->preference)) {
                bestDigest = &challenge;
                bestAlgorithm = algorithm;
            }
        } else if (challenge.scheme == "basic") {
            basicOffered = true;
        }
    }
    if (bestDigest) {
        if (auto header = digestAuthorization(*bestDigest, *bestAlgorithm, request, username, password, cnonce))
            return header;
    }
    // Basic sends the password itself, readable by anyone on the path: only inside TLS.
    if (basicOffered && request.url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0) {
        const QByteArray pair = username.toUtf8() + ':' + password.toUtf8();
        return QByteArray("Basic " + pair.toBase64());
    }
    return std::nullopt;
}

QByteArray randomClientNonce()
{
    QByteArray bytes(16, Qt::Uninitialized);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(bytes.data()), bytes.size() / sizeof(quint32));
    return bytes;
}

}
