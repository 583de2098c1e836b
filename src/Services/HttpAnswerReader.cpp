#include "HttpAnswerReader.h"

#include <algorithm>
#include <cstring>

#include <QList>

namespace {

// A character of a token (RFC 9110), of which a field's name is made.
bool isTokenChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
        || (c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

// Whether `line` (without its line end) is a field line: a name of token characters, right away a
// colon, then the value. Refused: a line that starts with a space or a tab (a value folded onto a
// line of its own, which another reader would join to the line before), a line without a colon,
// and blanks before the colon; each lets two readers of the same answer see different headers.
bool isFieldLine(QByteArrayView line)
{
    const qsizetype colon = line.indexOf(':');
    if (colon <= 0)
        return false;
    return std::all_of(line.begin(), line.begin() + colon, isTokenChar);
}

// Whether `line` holds a control character other than a tab, which no field value may hold
// (RFC 9110): a NUL, or a bare CR that another reader may take for the line's end.
bool hasControlCharacter(QByteArrayView line)
{
    return std::any_of(line.begin(), line.end(), [](char c) { return (uchar(c) < 0x20 && c != '\t') || c == 0x7f; });
}

// A status code: three digits alone (no sign, no blanks).
bool isStatusCode(const QByteArray& text)
{
    return text.size() == 3 && std::all_of(text.cbegin(), text.cend(), [](char c) { return c >= '0' && c <= '9'; });
}

// A line of the head without its line end (CRLF, or a bare LF).
QByteArrayView withoutLineEnd(const QByteArray& line)
{
    return line.endsWith('\r') ? QByteArrayView(line).chopped(1) : QByteArrayView(line);
}

// The size on a chunk's size line: hex digits alone (no sign, no "0x"), then nothing, or
// extensions that start with ';' (blanks allowed before it). -1 when the line is not that; a value
// above `limit` is given as limit + 1.
qint64 chunkSize(QByteArrayView line, qint64 limit)
{
    qsizetype digits = 0;
    qsizetype significant = 0;
    qint64 value = 0;
    for (; digits < line.size(); ++digits) {
        const char c = line[digits];
        const int digit = c >= '0' && c <= '9' ? c - '0'
            : c >= 'a' && c <= 'f'              ? c - 'a' + 10
            : c >= 'A' && c <= 'F'              ? c - 'A' + 10
                                                : -1;
        if (digit < 0)
            break;
        if (significant > 0 || digit > 0)
            ++significant;
        // 15 hex digits stay below 2^60: no overflow before the comparison with the limit.
        if (significant <= 15)
            value = value * 16 + digit;
    }
    if (digits == 0)
        return -1;
    qsizetype rest = digits;
    while (rest < line.size() && (line[rest] == ' ' || line[rest] == '\t'))
        ++rest;
    if (rest < line.size() && line[rest] != ';')
        return -1;
    if (rest == line.size() && rest != digits)
        return -1;
    return significant > 15 || value > limit ? limit + 1 : value;
}

// Every value of a header (repeated headers and comma-separated lists alike), trimmed and in
// lower case, in the order given.
QList<QByteArray> headerValues(const QList<QByteArray>& lines, const QByteArray& name)
{
    QList<QByteArray> values;
    for (const QByteArray& line : lines) {
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0 || line.left(colon).trimmed().toLower() != name)
            continue;
        for (const QByteArray& item : line.mid(colon + 1).split(','))
            values.append(item.trimmed().toLower());
    }
    return values;
}

// The first value of a header as sent; empty when absent.
QByteArray headerValue(const QList<QByteArray>& lines, const QByteArray& name)
{
    for (const QByteArray& line : lines) {
        const qsizetype colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).trimmed().toLower() == name)
            return line.mid(colon + 1).trimmed();
    }
    return {};
}

// The body's length from every Content-Length header (each may list values, "10, 10"): -1 when
// there is none, -2 when one is not a number or two differ (a body could then be read as two
// different answers).
qint64 contentLength(const QList<QByteArray>& lines)
{
    qint64 found = -1;
    for (const QByteArray& item : headerValues(lines, "content-length")) {
        // Digits alone: no sign, no blanks inside.
        bool ok = !item.isEmpty() && std::all_of(item.cbegin(), item.cend(), [](char c) { return c >= '0' && c <= '9'; });
        const qint64 value = ok ? item.toLongLong(&ok) : -1;
        if (!ok || value < 0 || (found >= 0 && value != found))
            return -2;
        found = value;
    }
    return found;
}

} // namespace

HttpAnswerReader::HttpAnswerReader(qint64 maxBodyBytes)
    : m_maxBodyBytes(maxBodyBytes)
{ }

void HttpAnswerReader::feed(QByteArrayView bytes)
{
    if (m_state == State::Refused)
        return;
    m_buffer.append(bytes);
    parse();
}

void HttpAnswerReader::closed()
{
    if (m_state == State::Complete || m_state == State::Refused)
        return;
    if (m_state == State::Body && m_framing == Framing::UntilClose) {
        m_keepAlive = false;
        m_state = State::Complete;
        return;
    }
    refuse(m_state == State::Head ? "the server closed before its answer" : "the answer ended early");
}

void HttpAnswerReader::parse()
{
    if (m_state == State::Head && !parseHead())
        return;
    if (m_state != State::Body)
        return;
    switch (m_framing) {
    case Framing::None:
        m_state = State::Complete;
        return;
    case Framing::Length:
        if (takeRemaining())
            m_state = State::Complete;
        return;
    case Framing::UntilClose:
        addBody(m_buffer);
        m_buffer.clear();
        return;
    case Framing::Chunked:
        parseChunks();
        return;
    }
}

bool HttpAnswerReader::parseHead()
{
    for (;;) {
        const qsizetype end = m_buffer.indexOf("\r\n\r\n");
        if (end < 0 ? m_buffer.size() > MaxHeadBytes : end > MaxHeadBytes) {
            refuse("the answer's head is over 16 KiB");
            return false;
        }
        if (end < 0)
            return false;
        const QList<QByteArray> lines = m_buffer.left(end).split('\n');
        m_buffer.remove(0, end + 4);
        if (std::any_of(lines.cbegin(), lines.cend(),
                [](const QByteArray& line) { return hasControlCharacter(withoutLineEnd(line)); })) {
            refuse("a line of the answer's head holds a control character");
            return false;
        }
        const QList<QByteArray> statusLine = lines.first().trimmed().split(' ');
        m_status = isStatusCode(statusLine.value(1)) ? statusLine.value(1).toInt() : 0;
        if (statusLine.size() < 2 || !statusLine.first().startsWith("HTTP/1.") || m_status < 100 || m_status > 599) {
            refuse("the answer is not HTTP");
            return false;
        }
        for (qsizetype i = 1; i < lines.size(); ++i) {
            if (!isFieldLine(withoutLineEnd(lines[i]))) {
                refuse("a line of the answer's head is not a header");
                return false;
            }
        }
        // "100 Continue", "103 Early Hints": not the answer. A switch of protocols was never asked for.
        if (m_status < 200) {
            if (m_status == 101) {
                refuse("the server switched protocols");
                return false;
            }
            if (++m_interimAnswers > MaxInterimAnswers) {
                refuse("too many interim answers");
                return false;
            }
            continue;
        }

        const bool http11 = statusLine.first() == "HTTP/1.1";
        const QList<QByteArray> connection = headerValues(lines, "connection");
        m_keepAlive = http11 ? !connection.contains("close") : connection.contains("keep-alive");
        m_location = headerValue(lines, "location");

        QList<QByteArray> codings = headerValues(lines, "transfer-encoding");
        codings.removeAll("identity");
        const qint64 length = contentLength(lines);
        if (m_status == 204 || m_status == 304) {
            m_framing = Framing::None;
        } else if (!codings.isEmpty()) {
            if (codings != QList<QByteArray> { "chunked" }) {
                refuse("the answer's transfer coding is not chunked");
                return false;
            }
            m_framing = Framing::Chunked;
            // A length beside the chunks: read as chunks, and the connection is not used again.
            if (length != -1)
                m_keepAlive = false;
        } else if (length != -1) {
            if (length < 0) {
                refuse("the answer's Content-Length is not one number");
                return false;
            }
            if (length > m_maxBodyBytes) {
                refuse("the answer's body is over its limit");
                return false;
            }
            m_remaining = length;
            m_framing = length == 0 ? Framing::None : Framing::Length;
        } else {
            m_framing = Framing::UntilClose;
        }
        m_state = State::Body;
        return true;
    }
}

void HttpAnswerReader::parseChunks()
{
    while (m_state == State::Body) {
        switch (m_chunkStep) {
        case ChunkStep::Size:
        case ChunkStep::Trailer: {
            const qsizetype lineEnd = m_buffer.indexOf("\r\n");
            // The limit holds however the bytes arrive: a whole line in one read, or a part of one
            // (whose last byte may be the CR of its end).
            const qsizetype lineLength
                = lineEnd >= 0 ? lineEnd : m_buffer.size() - (m_buffer.endsWith('\r') ? 1 : 0);
            if (lineLength > MaxChunkLineBytes) {
                refuse("a chunk line is too long");
                return;
            }
            if (lineEnd < 0)
                return;
            const QByteArray line = m_buffer.left(lineEnd);
            m_buffer.remove(0, lineEnd + 2);
            if (m_chunkStep == ChunkStep::Trailer) {
                if (line.isEmpty()) {
                    m_state = State::Complete;
                } else if (!isFieldLine(line)) {
                    refuse("a line of the answer's trailer is not a header");
                    return;
                }
                continue;
            }
            const qint64 size = chunkSize(line, m_maxBodyBytes - m_bodyTotal);
            if (size < 0) {
                refuse("a chunk's size is not a number");
                return;
            }
            if (size > m_maxBodyBytes - m_bodyTotal) {
                refuse("the answer's body is over its limit");
                return;
            }
            if (size == 0) {
                m_chunkStep = ChunkStep::Trailer;
            } else {
                m_remaining = size;
                m_chunkStep = ChunkStep::Data;
            }
            continue;
        }
        case ChunkStep::Data:
            if (!takeRemaining())
                return;
            m_chunkStep = ChunkStep::DataEnd;
            continue;
        case ChunkStep::DataEnd:
            if (m_buffer.size() < 2)
                return;
            if (!m_buffer.startsWith("\r\n")) {
                refuse("a chunk does not end where its size says");
                return;
            }
            m_buffer.remove(0, 2);
            m_chunkStep = ChunkStep::Size;
            continue;
        }
    }
}

bool HttpAnswerReader::takeRemaining()
{
    const qsizetype take = qsizetype(std::min<qint64>(m_remaining, m_buffer.size()));
    addBody(QByteArrayView(m_buffer).first(take));
    m_buffer.remove(0, take);
    m_remaining -= take;
    return m_remaining == 0;
}

void HttpAnswerReader::addBody(QByteArrayView bytes)
{
    if (bytes.size() > m_maxBodyBytes - m_bodyTotal) {
        refuse("the answer's body is over its limit");
        return;
    }
    m_body.append(bytes);
    m_bodyTotal += bytes.size();
}

void HttpAnswerReader::refuse(const char* reason)
{
    if (m_state == State::Refused)
        return;
    m_state = State::Refused;
    m_refusal = reason;
    m_body.clear();
}
