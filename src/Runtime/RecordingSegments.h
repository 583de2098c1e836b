#pragma once

#include <atomic>
#include <functional>
#include <optional>

#include <QDateTime>
#include <QFileInfo>
#include <QList>
#include <QSet>
#include <QString>

#include "Common/Result.h"
#include "Data/MediaRepository.h"
#include "Runtime/OrphanFiles.h"

// The blocking file and database work on recording segments, run off the event loop: giving a
// finished segment its final name and row (database threads), probing what an ended run left
// unannounced (file threads), and indexing the segment files a killed program left without a row
// (the orphan scan's own thread).
namespace RecordingSegments {

// A segment smaller than this holds no usable video.
constexpr qint64 MinimumGoodSize = 1024;

// ffmpeg opens a run's first file only once it has read the stream's first frames (it learns the
// codec's parameters from them), so that file's video may begin this long before the second it
// carries.
constexpr qint64 FirstFramesMs = 10000;

// Whole seconds to the nearest, halves away from zero, at least 1.
qint64 durationSeconds(const QDateTime& start, const QDateTime& end);

// When the segment in the file at `path` began: `estimate` (worked out from when ffmpeg's reports
// were seen, the last at `seen`) where it agrees with the wall-clock second ffmpeg wrote into the
// file as it opened it (the movie header's creation time), else that second: an estimate past it
// comes from reports that all came or were seen late. A file without the stamp (written by an
// older version) gets the estimate. Never before `notBefore` when that is given (ffmpeg may report
// more of the stream than has played: what the camera's server held back comes in a burst), and
// never after `notAfter` when that is given; where the two disagree, `notAfter` wins. The stamp's
// second less FirstFramesMs bounds it from below over both: no frame came before ffmpeg studied
// the first ones (a length that does not fit after that is one whose timestamps jumped).
// The stamp is of the wall clock as it was when ffmpeg opened the file: `stampShiftMs` is what
// the clock was stepped by since, nothing when a step came at a moment that cannot be told before
// or after it (the stamp is then not used).
QDateTime startOf(const QString& path, const QDateTime& estimate, const QDateTime& seen,
    const QDateTime& notBefore = {}, const QDateTime& notAfter = {}, std::optional<qint64> stampShiftMs = 0);
// The same for a staging file found finished: its last change minus its length `lengthMs` is the
// estimate.
QDateTime stagingStart(const QFileInfo& file, qint64 lengthMs);

struct Stored
{
    // The file's name in the camera's folder once it has its final name (empty before).
    QString fileName;
    // The row as stored; absent when storing failed or the segment was dropped.
    std::optional<RecordingRecord> row;
    // The segment held no video (or its file is gone): its file was removed, there is nothing to retry.
    bool dropped = false;
    // Why the name or the row could not be stored; the caller tries again later.
    QString error;
    // The file could not be read (why): it is left as it is, without a row, for the next start's
    // scan; there is nothing to retry.
    QString keptWhy;
    // Our reader finds the file not whole: examine() has the last word, and the segment is stored
    // again with `plays` once it plays, or removed (cut short while it was written).
    bool toExamine = false;
};

// Gives the finished segment `fileName` in recordings/<cameraId>/ its name "seg-<UTC stamp of
// startedAt>.mp4" (another free name on a clash, never replacing a file) unless `named` says it has
// it already, then stores its row, dated by its own media whatever rows of the camera it meets,
// and purges recordings past the retention. A file under MinimumGoodSize is removed instead; one
// that is not a whole MP4 (Mp4File) or cannot be read is left as it is (Stored::toExamine,
// Stored::keptWhy) unless `plays` says that it was found to play already.
Stored store(const MediaRepository& media, const QString& cameraId, const QString& fileName, bool named,
    const QDateTime& startedAt, const QDateTime& endedAt, bool plays = false);

// A staging file left by an ended run, dated by stagingStart and as long as its media.
struct Leftover
{
    QString fileName;
    QDateTime startedAt;
    QDateTime endedAt;
};

struct Leftovers
{
    QList<Leftover> found;
    // Files nothing could be said of (see examine): kept as they are for the next start's scan.
    int kept = 0;
    QString keptWhy;
};

// After an ffmpeg run has ended: its staging files that were never announced (a run killed while
// writing), in order, each to be stored like any segment (store); those that do not play are
// removed. File work only (ffprobe): no statement runs here. Stops once `stopping` is set (the
// program quits): what is not probed then is kept. `resolveBinary` finds ffprobe (none: where the
// program looks for its tools).
Leftovers probeLeftovers(const QString& cameraId, const QString& token, const std::atomic_bool* stopping = nullptr,
    const std::function<QString(const QString& name)>& resolveBinary = {});

// What ffprobe says of a media file.
struct Probe
{
    enum class Verdict {
        Plays,
        // ffprobe ran to its end and said so: no video, no length, or data it cannot read.
        DoesNotPlay,
        // ffprobe said nothing of the file: not found, not started, ended by a signal or with a
        // failure of its own (a missing library), timed out (a stalled mount) or stopped.
        Unknown,
    };
    Verdict verdict = Verdict::Unknown;
    // The media length, when it plays.
    double seconds = 0;
    // Why nothing is known, for the terminal (Unknown only).
    QString why;
};

// What is known of a file without a row: its media length in ms when it plays; nothing, and no
// reason, when it was read and does not play (too small to hold a frame, or ffprobe said so and our
// own reader finds it not whole); nothing, with the reason, when nothing can be said of it.
struct Examined
{
    std::optional<qint64> lengthMs;
    QString unknownWhy;

    // Counts the file as kept when nothing is known of it; the first reason is the one told.
    bool keptIn(int& kept, QString& keptWhy) const;
};

// The file plays when ffprobe or our own reader (Mp4File) says so: ffprobe's length first. It is
// given up only when it was read, ffprobe said it does not play and our reader finds it not
// whole; a file ffprobe could say nothing of (see Probe) or that could not be read is kept.
Examined examine(const QString& ffprobe, const QFileInfo& file, const std::atomic_bool* stopping = nullptr);

// The media length of a file through ffprobe (`ffprobe` empty: none was found). ffprobe is ended
// after `timeoutMs`, or at once when `stopping` is set meanwhile; it ends with this program in
// any case.
constexpr int ProbeTimeoutMs = 30000;
Probe probeDuration(const QString& ffprobe, const QString& path, const std::atomic_bool* stopping = nullptr,
    int timeoutMs = ProbeTimeoutMs);

using Scan = OrphanFiles::Counts;

// Files a start's scans kept (see examine): a later scan of the same start probes none of them
// again, and the terminal hears of them once.
struct KeptFiles
{
    QSet<QString> paths;
    bool told = false;
};

// Every recordings/<id>/seg-*.mp4 without a row, and every staging file of an ended ffmpeg (not
// one whose token `isOwnToken` says is the running recorder's), that nobody writes any more
// (OrphanFiles::Writers) gets its row when it plays, dated by stagingStart (a named file within
// the second its name says) and as long as its media; an empty one, or one that does not play
// (examine), is removed. A file nothing can be said of is kept for a later start, and the terminal
// hears why once per start (`kept`, shared by the start's scans; none: once for this scan).
// A camera whose rows cannot be read is left alone; so is a camera folder that is a link.
// seg-*.mp4 files changed since `ownSince` are the running recorder's own (named before stored).
// Stops once `stopping` is set: between two files, or by ending the file's ffprobe (the file is
// then left as it is).
Scan indexOrphans(const MediaRepository& media, const std::function<bool(const QString& token)>& isOwnToken,
    const QDateTime& ownSince, const QDateTime& now, const std::atomic_bool* stopping = nullptr,
    const std::function<QString(const QString& name)>& resolveBinary = {}, KeptFiles* kept = nullptr);

}
