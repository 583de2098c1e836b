#include "Mp4File.h"

#include <algorithm>

#include <QFile>
#include <QtEndian>

namespace Mp4File {

namespace {

// Our files (segments, clips) have a handful of top-level boxes and a movie header with a few
// children (header, tracks); a file with more is none of ours, and each box costs a seek.
constexpr int MaxBoxes = 256;
// No segment or clip lasts anywhere near this; a header saying more is damaged (and the length
// must fit the whole seconds the rows keep).
constexpr double MaxSeconds = 7 * 24 * 3600;
// The movie header counts its times in seconds from 1904-01-01 UTC.
constexpr qint64 SecondsFrom1904To1970 = 2082844800;

struct Box
{
    QByteArray type;
    qint64 start = 0; // where the box's header begins
    qint64 body = 0; // where its content begins
    qint64 end = 0; // one past its last byte
};

// Reads up to `count` bytes at `at`, all that the file holds there; nothing, with the system's
// words in `error`, when the file cannot be read (an I/O error, a stalled mount's failure).
std::optional<QByteArray> readAt(QFile& file, qint64 at, qint64 count, QString& error)
{
    const qint64 wanted = std::min(count, file.size() - at);
    QByteArray bytes;
    if (wanted > 0) {
        if (!file.seek(at)) {
            error = file.errorString();
            return std::nullopt;
        }
        bytes = file.read(wanted);
    }
    if (bytes.size() < wanted) {
        error = file.errorString();
        return std::nullopt;
    }
    return bytes;
}

// The box whose header begins at `at`, inside [at, limit); nothing when its header or its size
// does not fit there, or when the file could not be read (then `error` says why).
std::optional<Box> boxAt(QFile& file, qint64 at, qint64 limit, QString& error)
{
    if (limit - at < 8)
        return std::nullopt;
    const auto read = readAt(file, at, std::min<qint64>(16, limit - at), error);
    if (!read)
        return std::nullopt;
    const QByteArray& header = *read;
    Box box;
    box.type = header.mid(4, 4);
    box.start = at;
    quint64 size = qFromBigEndian<quint32>(header.constData());
    box.body = at + 8;
    if (size == 1) {
        if (header.size() < 16 || limit - at < 16)
            return std::nullopt;
        size = qFromBigEndian<quint64>(header.constData() + 8);
        box.body = at + 16;
    } else if (size == 0) {
        size = quint64(limit - at); // to the end of the file
    }
    if (size < quint64(box.body - at) || size > quint64(limit - at))
        return std::nullopt;
    box.end = at + qint64(size);
    return box;
}

// The movie header's length in seconds and creation time: "mvhd" inside "moov".
std::optional<Movie> movieHeader(QFile& file, const Box& moov, QString& error)
{
    int boxes = 0;
    for (qint64 at = moov.body; at < moov.end;) {
        const auto child = boxAt(file, at, moov.end, error);
        if (!child || ++boxes > MaxBoxes)
            return std::nullopt;
        if (child->type == "mvhd") {
            const auto read = readAt(file, child->body, std::min<qint64>(32, child->end - child->body), error);
            if (!read || read->isEmpty())
                return std::nullopt;
            const QByteArray& header = *read;
            const bool wide = header.at(0) == 1;
            if (header.size() < (wide ? 32 : 20) || child->end - child->body < (wide ? 32 : 20))
                return std::nullopt;
            const quint32 timescale = qFromBigEndian<quint32>(header.constData() + (wide ? 20 : 12));
            const quint64 duration = wide ? qFromBigEndian<quint64>(header.constData() + 24)
                                          : qFromBigEndian<quint32>(header.constData() + 16);
            // All ones: a length the writer did not know.
            if (timescale == 0 || duration == 0 || duration == (wide ? ~quint64(0) : quint64(0xffffffffu)))
                return std::nullopt;
            Movie movie;
            movie.seconds = double(duration) / double(timescale);
            if (!(movie.seconds <= MaxSeconds))
                return std::nullopt;
            const quint64 created = wide ? qFromBigEndian<quint64>(header.constData() + 4)
                                         : qFromBigEndian<quint32>(header.constData() + 4);
            // Zero: not set. A time past what a date holds is none either.
            if (created > quint64(SecondsFrom1904To1970) && created < quint64(1) << 40)
                movie.createdAt = QDateTime::fromSecsSinceEpoch(qint64(created) - SecondsFrom1904To1970, Qt::UTC);
            return movie;
        }
        at = child->end;
    }
    return std::nullopt;
}

}

std::optional<double> playableSeconds(const QString& path)
{
    const auto found = movie(path);
    return found ? std::optional<double>(found->seconds) : std::nullopt;
}

std::optional<Movie> movie(const QString& path)
{
    return look(path).movie;
}

Look look(const QString& path)
{
    Look result;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        result.unreadable = file.errorString();
        return result;
    }
    const qint64 size = file.size();
    std::optional<Box> moov;
    bool media = false;
    // Top-level boxes follow one another to the file's last byte. One that runs past the end was
    // cut short: where a whole movie header and whole media came before it, what follows them
    // (bytes a writer left behind) takes nothing from the movie; otherwise the file was cut short
    // while written ("moov atom not found").
    int boxes = 0;
    QString error;
    for (qint64 at = 0; at < size;) {
        const auto box = boxAt(file, at, size, error);
        if (!error.isEmpty()) {
            result.unreadable = error;
            return result;
        }
        if (!box)
            break;
        if (++boxes > MaxBoxes)
            return result;
        if (box->type == "moov")
            moov = box;
        else if (box->type == "mdat")
            media = true;
        at = box->end;
    }
    if (!moov || !media)
        return result;
    result.movie = movieHeader(file, *moov, error);
    if (!error.isEmpty())
        result.unreadable = error;
    return result;
}

}
