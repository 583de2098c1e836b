/*
 * Runs ffmpeg or ffprobe as a child process, blocks until it ends and turns its output into a
 * simple answer. The stream functions build on one another: inputArguments() prepares the source,
 * each caller adds what to do with a single frame, and runFfmpeg() runs it and reports an Outcome.
 * Callers that return a bare value fold every failure into an empty array or -1. topLevelBoxes()
 * needs no process: it walks the MP4 file's box headers itself.
 */
#include "MediaProbe.h"

#include <QFile>

#include <QProcess>

#include "Runtime/RecordingSegments.h"

namespace MediaProbe {

// The header repeats the number, and the build stops here if the two ever differ.
static_assert(ProbeLimitMs == RecordingSegments::ProbeTimeoutMs, "ffprobe gets the product's limit");

namespace {

QStringList inputArguments(const QString& url)
{
    // These are input options, so they must stand before the -i they apply to. The time-out is in
    // microseconds: 10000000 is 10 s.
    QStringList arguments;
    if (url.startsWith(QLatin1String("rtsp://")))
        arguments << QStringLiteral("-rtsp_transport") << QStringLiteral("tcp") << QStringLiteral("-timeout")
                  << QStringLiteral("10000000");
    arguments << QStringLiteral("-i") << url;
    return arguments;
}

} // namespace

QString ffmpegPath()
{
    return QStringLiteral("/usr/bin/ffmpeg");
}

Outcome runFfmpeg(const QStringList& arguments, int timeoutMs)
{
    Outcome outcome;
    QProcess process;
    process.start(ffmpegPath(),
        QStringList { QStringLiteral("-nostdin"), QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"),
            QStringLiteral("error") }
            + arguments);
    // The limit applies to starting and to finishing separately, so a call can take up to about
    // twice timeoutMs.
    if (!process.waitForStarted(timeoutMs)) {
        outcome.errorText = process.errorString();
        return outcome;
    }
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        // Waits for the killed process to be gone before the QProcess is destroyed. The outcome
        // keeps exitCode -1 and carries no output.
        process.waitForFinished();
        outcome.errorText = QStringLiteral("ffmpeg did not finish within %1 ms").arg(timeoutMs);
        return outcome;
    }
    outcome.output = process.readAllStandardOutput();
    outcome.errorText = QString::fromUtf8(process.readAllStandardError());
    // After a crash the exit code means nothing, so -1 keeps ok() false.
    outcome.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return outcome;
}

Outcome makeTestClip(const QString& path, int seconds, int timeoutMs)
{
    // There is no -y here and runFfmpeg() passes -nostdin, so ffmpeg fails rather than overwrite a
    // file already at the path. At 10 frames a second, 2 seconds make 20 frames.
    return runFfmpeg({ QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                         QStringLiteral("testsrc=size=160x120:rate=10:duration=%1").arg(seconds),
                         QStringLiteral("-c:v"), QStringLiteral("libx264"), QStringLiteral("-movflags"),
                         QStringLiteral("+faststart"), QStringLiteral("-f"), QStringLiteral("mp4"), path },
        timeoutMs);
}

Outcome readOneFrame(const QString& url, int timeoutMs)
{
    return runFfmpeg(inputArguments(url)
            + QStringList { QStringLiteral("-frames:v"), QStringLiteral("1"), QStringLiteral("-f"),
                QStringLiteral("null"), QStringLiteral("-") },
        timeoutMs);
}

QByteArray grabJpeg(const QString& url, int timeoutMs)
{
    const Outcome outcome = runFfmpeg(inputArguments(url)
            + QStringList { QStringLiteral("-frames:v"), QStringLiteral("1"), QStringLiteral("-c:v"),
                QStringLiteral("mjpeg"), QStringLiteral("-f"), QStringLiteral("image2pipe"), QStringLiteral("-") },
        timeoutMs);
    return outcome.ok() ? outcome.output : QByteArray();
}

int meanLuma(const QString& url, int timeoutMs)
{
    // Scaling the frame to one grey pixel averages it.
    const Outcome outcome = runFfmpeg(inputArguments(url)
            + QStringList { QStringLiteral("-frames:v"), QStringLiteral("1"), QStringLiteral("-vf"),
                QStringLiteral("scale=1:1:flags=area"), QStringLiteral("-pix_fmt"), QStringLiteral("gray"),
                QStringLiteral("-f"), QStringLiteral("rawvideo"), QStringLiteral("-") },
        timeoutMs);
    // Exactly one byte is one grey pixel; another size counts as failure. The quint8 cast keeps
    // bright values positive: 0xC8 is 200, where a signed char would give -56.
    return outcome.ok() && outcome.output.size() == 1 ? int(quint8(outcome.output.at(0))) : -1;
}

double durationSeconds(const QString& path, int timeoutMs)
{
    QProcess probe;
    probe.start(QStringLiteral("ffprobe"),
        { QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-show_entries"),
            QStringLiteral("format=duration"), QStringLiteral("-of"),
            QStringLiteral("default=noprint_wrappers=1:nokey=1"), path });
    if (!probe.waitForFinished(timeoutMs))
        return -1;
    // Output that is not a number, or none at all, gives 0 and not -1.
    return probe.readAllStandardOutput().trimmed().toDouble();
}

QStringList topLevelBoxes(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QStringList boxes;
    qint64 offset = 0;
    // A box starts with at least 8 bytes, a big-endian size and a four-letter type, so a shorter
    // tail ends the walk.
    while (offset + 8 <= file.size()) {
        file.seek(offset);
        const QByteArray header = file.read(16);
        if (header.size() < 8)
            break;
        // Bytes 00 00 00 20 give 32. The quint8 casts stop bytes from 0x80 up from being
        // sign-extended.
        quint64 size = (quint64(quint8(header[0])) << 24) | (quint64(quint8(header[1])) << 16)
            | (quint64(quint8(header[2])) << 8) | quint64(quint8(header[3]));
        // Size 1 means that the real size follows the type as a 64-bit number, in bytes 8 to 15.
        if (size == 1 && header.size() == 16) {
            size = 0;
            for (int i = 8; i < 16; ++i)
                size = (size << 8) | quint8(header[i]);
        } else if (size == 0) {
            // Size 0 means that the box reaches to the end of the file, so the walk ends after it.
            size = quint64(file.size() - offset);
        }
        boxes << QString::fromLatin1(header.mid(4, 4));
        // A size smaller than the header itself would stall the walk or repeat bytes; the type
        // just read stays in the list.
        if (size < 8)
            break;
        offset += qint64(size);
    }
    return boxes;
}

} // namespace MediaProbe
