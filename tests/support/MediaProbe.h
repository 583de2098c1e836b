#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// Blocking looks at a stream with the real /usr/bin/ffmpeg, for tests that need to know what a
// server sends. Each call runs one ffmpeg over TCP and waits for it (bounded by `timeoutMs`).
namespace MediaProbe {

// How long a look at a stream may take: ffmpeg's own start costs about half a second of CPU time
// (4 to 9 s on one CPU shared with seven busy loops, over 15 s with more load), then it studies
// the stream's first frames. The go2rtc stand-in gives its own readers as long for their first
// frame. A source that does not answer ends ffmpeg sooner (its 10 s socket time-out).
constexpr int ReadLimitMs = 60000;
// How long ffprobe may take: what the product gives it (RecordingSegments::ProbeTimeoutMs).
constexpr int ProbeLimitMs = 30000;

struct Outcome
{
    int exitCode = -1; // -1 when ffmpeg could not run or was stopped at the limit
    QByteArray output; // standard output
    QString errorText; // standard error, or why ffmpeg did not run
    bool ok() const { return exitCode == 0; }
};

QString ffmpegPath();
// Runs ffmpeg with the given arguments (after -hide_banner -loglevel error).
Outcome runFfmpeg(const QStringList& arguments, int timeoutMs = ReadLimitMs);
// The connection check the product makes: success exactly when one video frame was read.
Outcome readOneFrame(const QString& url, int timeoutMs = ReadLimitMs);
// One frame of the stream as a JPEG (empty on failure).
QByteArray grabJpeg(const QString& url, int timeoutMs = ReadLimitMs);
// The mean brightness (0..255) of one frame, -1 on failure: tells pictures apart cheaply.
int meanLuma(const QString& url, int timeoutMs = ReadLimitMs);

// Writes a small H.264 MP4 (160 × 120, 10 fps, ffmpeg's test picture, moov first) of `seconds`.
Outcome makeTestClip(const QString& path, int seconds, int timeoutMs = 60000);

// A media file's duration in seconds as ffprobe reads it, -1 when ffprobe did not finish.
double durationSeconds(const QString& path, int timeoutMs = ProbeLimitMs);

// The types of an MP4 file's top-level boxes in file order ("ftyp", "moov", "mdat", ...); empty
// when the file cannot be read.
QStringList topLevelBoxes(const QString& path);

} // namespace MediaProbe
