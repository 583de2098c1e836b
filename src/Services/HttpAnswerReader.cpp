#include "HttpAnswerReader.h"

#include <algorithm>

#include <QList>

namespace {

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
        bool ok = false;
        const qint64 value = item.toLongLong(&ok);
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
        const QList<QByteArray> statusLine = lines.first().trimmed().split(' ');
        bool numeric = false;
        m_status = statusLine.value(1).toInt(&numeric);
        if (statusLine.size() < 2 || !statusLine.first().startsWith("HTTP/1.") || !numeric || m_status < 100
            || m_status > 599) {
            refuse("the answer is not HTTP");
            return false;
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
            if (lineEnd < 0) {
                if (m_buffer.size() > MaxChunkLineBytes)
                    refuse("a chunk line is too long");
                return;
            }
            const QByteArray line = m_buffer.left(lineEnd);
            m_buffer.remove(0, lineEnd + 2);
            if (m_chunkStep == ChunkStep::Trailer) {
                if (line.isEmpty())
                    m_state = State::Complete;
                continue;
            }
            bool ok = false;
            const qint64 size = line.split(';').first().trimmed().toLongLong(&ok, 16);
            if (!ok || size < 0) {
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
