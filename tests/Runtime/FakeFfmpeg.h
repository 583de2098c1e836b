#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QStringList>

// A stand-in for ffmpeg, installed by a test into <application support>/Binaries where the
// executable lookup finds it before the real one. It writes its arguments (one per line) to
// $FAKE_FFMPEG_ARGS and its process id to $FAKE_FFMPEG_PID, writes $FAKE_FFMPEG_SIZE zero bytes
// to the output file (the last argument), prints $FAKE_FFMPEG_STDERR (a printf format) or
// $FAKE_FFMPEG_STDERR_BYTES zero-padded bytes to standard error, then either hangs
// ($FAKE_FFMPEG_HANG; with $FAKE_FFMPEG_IGNORE_TERM also deaf to SIGTERM) or sleeps
// $FAKE_FFMPEG_SLEEP seconds, touches $FAKE_FFMPEG_DONE and exits with $FAKE_FFMPEG_EXIT.
inline QByteArray fakeFfmpegScript()
{
    return QByteArrayLiteral(R"(#!/bin/sh
out=""
for a in "$@"; do out="$a"; done
[ -n "$FAKE_FFMPEG_ARGS" ] && printf '%s\n' "$@" > "$FAKE_FFMPEG_ARGS"
[ -n "$FAKE_FFMPEG_PID" ] && echo $$ > "$FAKE_FFMPEG_PID"
[ -n "$FAKE_FFMPEG_IGNORE_TERM" ] && trap '' TERM
[ -n "$FAKE_FFMPEG_SIZE" ] && head -c "$FAKE_FFMPEG_SIZE" /dev/zero > "$out"
[ -n "$FAKE_FFMPEG_STDERR" ] && printf "$FAKE_FFMPEG_STDERR" >&2
[ -n "$FAKE_FFMPEG_STDERR_BYTES" ] && head -c "$FAKE_FFMPEG_STDERR_BYTES" /dev/zero | tr '\0' 'e' >&2
[ -n "$FAKE_FFMPEG_HANG" ] && exec sleep 600
[ -n "$FAKE_FFMPEG_SLEEP" ] && sleep "$FAKE_FFMPEG_SLEEP"
[ -n "$FAKE_FFMPEG_DONE" ] && touch "$FAKE_FFMPEG_DONE"
exit "${FAKE_FFMPEG_EXIT:-0}"
)");
}

// The lines of a file a fake ffmpeg wrote (its arguments, its process id), without the newline
// that ends the last one; none when the file is not there.
inline QStringList readFakeFfmpegLines(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}
