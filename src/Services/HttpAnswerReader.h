#pragma once

#include <utility>

#include <QByteArray>
#include <QByteArrayView>

// Reads one HTTP/1.x answer as its bytes arrive: the head (after any interim "1xx" answers), then
// the body, whose framing (a stated length, chunks, or the connection's close) is taken off. The
// one reading of answers for both clients of the local server, LoopbackHttp (go2rtc's API) and the
// HLS source (LoopbackHttpSource), so both accept and refuse the same answers.
//
// Refused: a head over MaxHeadBytes; a status line that is not HTTP/1.x with a status of three
// digits, 100–599; a control character other than a tab (a NUL, a bare CR, ...) in a line of the
// head; a head or trailer line that is not "name: value" (no colon, blanks before the colon, or
// a value folded onto a line that starts with a space or tab); a switch of protocols (101) or more
// than MaxInterimAnswers interim answers; a Content-Length that is not digits alone or that differs
// from another one; a transfer coding other than chunked; malformed chunks (a size that is not hex
// digits alone, a size or trailer line over MaxChunkLineBytes); a body over the reader's limit; an
// answer cut short by the close of the connection. Nothing here reads a socket or keeps time: the caller feeds the bytes
// and bounds the whole exchange.
class HttpAnswerReader
{
public:
    static constexpr qsizetype MaxHeadBytes = 16 * 1024;
    static constexpr int MaxInterimAnswers = 4;
    static constexpr qsizetype MaxChunkLineBytes = 1024;

    enum class State { Head, Body, Complete, Refused };

    explicit HttpAnswerReader(qint64 maxBodyBytes);

    // Bytes that arrived on the connection. Body bytes wait in takeBody().
    void feed(QByteArrayView bytes);
    // The server closed the connection: an answer whose body runs to the close is complete, any
    // other answer not yet complete is refused.
    void closed();

    State state() const { return m_state; }
    // The reason for a refusal, in English for logs.
    const char* refusal() const { return m_refusal; }

    // Of the final answer, once its head is read.
    int status() const { return m_status; }
    // Whether the connection may carry another request after this answer.
    bool keepAlive() const { return m_keepAlive; }
    // The Location header's value, empty when absent.
    QByteArray location() const { return m_location; }

    // The body bytes read since the last call, framing removed.
    QByteArray takeBody() { return std::exchange(m_body, {}); }
    // Whether body bytes wait to be taken.
    bool hasBody() const { return !m_body.isEmpty(); }
    // Bytes that came after the end of the complete answer (a server out of step).
    bool hasBytesBeyond() const { return !m_buffer.isEmpty(); }

private:
    enum class Framing { None, Length, Chunked, UntilClose };
    enum class ChunkStep { Size, Data, DataEnd, Trailer };

    void parse();
    // The head at the front of the buffer: false while incomplete or refused.
    bool parseHead();
    void parseChunks();
    // Moves what has arrived of the m_remaining bytes still due; true once none are due.
    bool takeRemaining();
    void addBody(QByteArrayView bytes);
    void refuse(const char* reason);

    qint64 m_maxBodyBytes;
    State m_state = State::Head;
    const char* m_refusal = "";
    QByteArray m_buffer;
    QByteArray m_body;
    qint64 m_bodyTotal = 0;

    int m_status = 0;
    int m_interimAnswers = 0;
    bool m_keepAlive = false;
    QByteArray m_location;
    Framing m_framing = Framing::None;
    ChunkStep m_chunkStep = ChunkStep::Size;
    qint64 m_remaining = 0;
};
