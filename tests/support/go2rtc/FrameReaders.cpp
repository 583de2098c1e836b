#include "FrameReaders.h"

#include <cmath>

#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QProcess>

#include "ChildProcess.h"

namespace {

// A frame this young is what the camera shows now; an older one means the reader stalled, and
// the request waits for the next.
constexpr int kFreshMs = 1000;
// How long a request waits for a frame; a reader that gives none for this long is broken.
constexpr int kFrameLimitMs = 15000;
// How long a new reader may take to give its first frame. Starting ffmpeg and opening the source
// costs it about half a second of CPU time, which on a busy machine takes seconds (measured on one
// CPU shared with seven busy loops: 4 to 9 s; with more load on that CPU, over 15 s), and that is
// no fault of the source. A source that does not answer makes ffmpeg give up by itself (its
// -timeout, 10 s per read: about 20 s for a camera stopped before the reader came), so this only
// ends a reader whose source sends what never becomes a frame.
constexpr int kFirstFrameLimitMs = 60000;
constexpr int kCheckIntervalMs = 100;
constexpr qsizetype kMaxErrorText = 2000;
// Far more than one frame of any source; output that grows beyond it is not JPEG.
constexpr qsizetype kMaxPendingBytes = 16 * 1024 * 1024;
// The largest side a scaled frame gets, whatever a request asks.
constexpr int kMaxScaledSide = 8192;

uchar byteAt(const QByteArray& data, qsizetype index)
{
    return uchar(data.at(index));
}

} // namespace

FrameReaders::FrameReaders(QString ffmpegPath, int idleLimitMs, QObject* parent)
    : QObject(parent)
    , m_ffmpegPath(std::move(ffmpegPath))
    , m_idleLimitMs(idleLimitMs)
{
    m_checks.setInterval(kCheckIntervalMs);
    connect(&m_checks, &QTimer::timeout, this, &FrameReaders::check);
}

FrameReaders::~FrameReaders()
{
    for (auto& [id, reader] : m_readers) {
        // Nobody is left to answer.
        reader->waiters.clear();
        end(*reader, {});
    }
}

QSize FrameScale::applyTo(QSize source) const
{
    if (!isSet() || source.isEmpty())
        return source;
    auto proportional = [](int given, int side, int otherSide) {
        return std::max(1, int(std::lround(double(given) * otherSide / side)));
    };
    const int w = width > 0 ? width : proportional(height, source.height(), source.width());
    const int h = height > 0 ? height : proportional(width, source.width(), source.height());
    return QSize(std::min(w, kMaxScaledSide), std::min(h, kMaxScaledSide));
}

QByteArray FrameReaders::scaled(const QByteArray& jpeg, FrameScale scale)
{
    QByteArray bytes = jpeg;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "jpeg");
    const QSize source = reader.size();
    if (source.isEmpty())
        return {};
    const QSize target = scale.applyTo(source);
    if (target != source)
        reader.setScaledSize(target); // the JPEG decoder shrinks while it decodes
    const QImage image = reader.read();
    if (image.isNull())
        return {};
    QByteArray out;
    QBuffer outBuffer(&out);
    outBuffer.open(QIODevice::WriteOnly);
    if (!image.save(&outBuffer, "JPEG", 80))
        return {};
    return out;
}

QByteArray FrameReaders::scaledLatest(const QString& streamId, const QByteArray& jpeg, FrameScale scale)
{
    Reader* reader = find(streamId, nullptr);
    if (!reader || reader->latest.constData() != jpeg.constData())
        return scaled(jpeg, scale);
    const QSize asked(scale.width, scale.height);
    if (reader->scaledNumber != reader->latestNumber || reader->scaledSize != asked || reader->scaledLatest.isEmpty()) {
        reader->scaledLatest = scaled(jpeg, scale);
        reader->scaledNumber = reader->latestNumber;
        reader->scaledSize = asked;
    }
    return reader->scaledLatest;
}

void FrameReaders::requestFrame(const QString& streamId, const QString& sourceUrl, FrameScale scale, Callback done)
{
    if (scale.isSet()) {
        done = [this, streamId, scale, done = std::move(done)](const QByteArray& jpeg, const QByteArray& failure) {
            if (jpeg.isEmpty())
                return done(jpeg, failure);
            const QByteArray small = scaledLatest(streamId, jpeg, scale);
            done(small, small.isEmpty() ? QByteArray("the frame did not decode") : QByteArray());
        };
    }
    Reader* reader = find(streamId, nullptr);
    if (!reader) {
        startReader(streamId, sourceUrl);
        // A program that cannot be run is reported while it is started, and its reader is gone.
        reader = find(streamId, nullptr);
        if (!reader) {
            done({}, "ffmpeg did not start");
            return;
        }
    }
    reader->lastRequest.restart();
    if (!reader->latest.isEmpty() && reader->latestAge.elapsed() <= kFreshMs) {
        done(reader->latest, {});
        return;
    }
    if (reader->waiters.isEmpty())
        reader->waitLimit.setRemainingTime(frameLimitMs(*reader));
    reader->waiters.append(std::move(done));
}

void FrameReaders::startReader(const QString& streamId, const QString& sourceUrl)
{
    auto& slot = m_readers[streamId];
    slot = std::make_unique<Reader>();
    Reader& reader = *slot;
    reader.lastRequest.start();
    reader.process = new QProcess(this);
    QProcess* process = reader.process;
    prepareChildProcess(process);

    QStringList arguments = ffmpegInputArguments(sourceUrl);
    // A few frames a second at a modest JPEG quality: enough for stills and motion, cheap to
    // encode. Each frame is flushed as it is made, so the newest is never stuck in a buffer.
    arguments << QStringLiteral("-map") << QStringLiteral("0:v:0") << QStringLiteral("-an") << QStringLiteral("-vf")
              << QStringLiteral("fps=5") << QStringLiteral("-c:v") << QStringLiteral("mjpeg") << QStringLiteral("-q:v")
              << QStringLiteral("5") << QStringLiteral("-flush_packets") << QStringLiteral("1") << QStringLiteral("-f")
              << QStringLiteral("image2pipe") << QStringLiteral("-");

    connect(process, &QProcess::readyReadStandardOutput, this,
        [this, streamId, process] { readFrames(streamId, process); });
    connect(
        process, &QProcess::readyReadStandardError, this, [this, streamId, process] { readErrors(streamId, process); });
    connect(process, &QProcess::finished, this, [this, streamId, process] {
        readErrors(streamId, process);
        readerEnded(streamId, process, "ffmpeg ended");
    });
    connect(process, &QProcess::errorOccurred, this, [this, streamId, process](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart)
            readerEnded(streamId, process, "ffmpeg did not start");
    });
    if (!m_checks.isActive())
        m_checks.start();
    process->start(m_ffmpegPath, arguments);
}

void FrameReaders::readFrames(const QString& streamId, QProcess* process)
{
    Reader* reader = find(streamId, process);
    if (!reader)
        return;
    reader->pending += process->readAllStandardOutput();

    QByteArray newest;
    while (!reader->pending.isEmpty()) {
        const qsizetype length = completeJpegLength(reader->pending);
        if (length == 0)
            break;
        if (length > 0) {
            newest = reader->pending.left(length);
            reader->pending.remove(0, length);
            continue;
        }
        // Not a frame start: skip to the next one (keeping a trailing 0xFF that may begin it).
        const qsizetype next = reader->pending.indexOf("\xFF\xD8", 1);
        if (next > 0)
            reader->pending.remove(0, next);
        else
            reader->pending = reader->pending.endsWith('\xFF') ? QByteArray("\xFF") : QByteArray();
    }
    if (reader->pending.size() > kMaxPendingBytes)
        reader->pending.clear();
    if (newest.isEmpty())
        return;

    reader->latest = newest;
    ++reader->latestNumber;
    reader->latestAge.start();
    const QList<Callback> waiters = std::exchange(reader->waiters, {});
    // Idle time counts from the last answer: a first frame that took long to come must not
    // end the reader right after it was handed out.
    if (!waiters.isEmpty())
        reader->lastRequest.restart();
    for (const Callback& done : waiters)
        done(newest, {});
}

void FrameReaders::readErrors(const QString& streamId, QProcess* process)
{
    Reader* reader = find(streamId, process);
    if (!reader)
        return;
    reader->errorText += process->readAllStandardError();
    if (reader->errorText.size() > kMaxErrorText)
        reader->errorText = reader->errorText.right(kMaxErrorText);
}

void FrameReaders::readerEnded(const QString& streamId, QProcess* process, const QByteArray& why)
{
    const auto it = m_readers.find(streamId);
    if (it == m_readers.end() || it->second->process != process)
        return;
    Reader& reader = *it->second;
    const QByteArray detail = reader.errorText.trimmed();
    end(reader, detail.isEmpty() ? why : why + ": " + detail);
    m_readers.erase(it);
}

void FrameReaders::check()
{
    for (auto it = m_readers.begin(); it != m_readers.end();) {
        Reader& reader = *it->second;
        if (!reader.waiters.isEmpty() && reader.waitLimit.hasExpired()) {
            end(reader, "no frame from the source within " + QByteArray::number(frameLimitMs(reader) / 1000) + " s");
            it = m_readers.erase(it);
        } else if (reader.waiters.isEmpty() && reader.lastRequest.elapsed() > m_idleLimitMs) {
            end(reader, {});
            it = m_readers.erase(it);
        } else {
            ++it;
        }
    }
    if (m_readers.empty())
        m_checks.stop();
}

void FrameReaders::end(Reader& reader, const QByteArray& failure)
{
    if (reader.process) {
        QProcess* process = reader.process;
        reader.process = nullptr;
        process->disconnect(this);
        if (process->state() != QProcess::NotRunning) {
            process->terminate();
            if (!process->waitForFinished(2000)) {
                process->kill();
                process->waitForFinished(2000);
            }
        }
        process->deleteLater();
    }
    const QList<Callback> waiters = std::exchange(reader.waiters, {});
    for (const Callback& done : waiters)
        done({}, failure);
}

int FrameReaders::frameLimitMs(const Reader& reader)
{
    return reader.latestNumber == 0 ? kFirstFrameLimitMs : kFrameLimitMs;
}

FrameReaders::Reader* FrameReaders::find(const QString& streamId, QProcess* process)
{
    const auto it = m_readers.find(streamId);
    if (it == m_readers.end() || (process && it->second->process != process))
        return nullptr;
    return it->second.get();
}

qsizetype FrameReaders::completeJpegLength(const QByteArray& data)
{
    const qsizetype size = data.size();
    if (size < 2)
        return size == 0 || byteAt(data, 0) == 0xFF ? 0 : -1;
    if (byteAt(data, 0) != 0xFF || byteAt(data, 1) != 0xD8)
        return -1;

    // Walk the marker segments by their lengths, so bytes inside them are never taken for the
    // end marker; in entropy-coded data 0xFF is always followed by 0x00 (stuffing) or a restart
    // marker, so the first other marker there ends the scan.
    qsizetype pos = 2;
    while (true) {
        if (pos + 1 >= size)
            return 0;
        if (byteAt(data, pos) != 0xFF)
            return -1;
        const uchar marker = byteAt(data, pos + 1);
        if (marker == 0xFF) { // fill byte before a marker
            ++pos;
            continue;
        }
        if (marker == 0xD9)
            return pos + 2;
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) { // markers without a length
            pos += 2;
            continue;
        }
        if (pos + 3 >= size)
            return 0;
        const qsizetype length = (qsizetype(byteAt(data, pos + 2)) << 8) | byteAt(data, pos + 3);
        if (length < 2)
            return -1;
        pos += 2 + length;
        if (marker != 0xDA)
            continue;
        while (true) {
            pos = data.indexOf('\xFF', pos);
            if (pos < 0 || pos + 1 >= size)
                return 0;
            const uchar next = byteAt(data, pos + 1);
            if (next == 0x00 || (next >= 0xD0 && next <= 0xD7))
                pos += 2;
            else if (next == 0xFF)
                ++pos;
            else
                break;
        }
    }
}
