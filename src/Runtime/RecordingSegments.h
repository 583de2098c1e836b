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
QDateTime startOf(const QString& path, const QDateTime& estimate, const QDateTime& seen,
    const QDateTime& notBefore = {}, const QDateTime& notAfter = {});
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
    // Dropped because the file does not play (cut short while written).
    bool broken = false;
    // Why the name or the row could not be stored; the caller tries again later.
    QString error;
};

// Gives the finished segment `fileName` in recordings/<cameraId>/ its name "seg-<UTC stamp of
// startedAt>.mp4" (another free name on a clash, never replacing a file) unless `named` says it has
// it already, then stores its row, dated by its own media whatever rows of the camera it meets,
// and purges recordings past the retention. A file under
// MinimumGoodSize, or one that is not a whole MP4 (Mp4File), is removed instead.
Stored store(const MediaRepository& media, const QString& cameraId, const QString& fileName, bool named,
    const QDateTime& startedAt, const QDateTime& endedAt);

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
    // Files ffprobe could say nothing of (see Probe): kept as they are for the next start's scan.
    int kept = 0;
    QString keptWhy;
};

// After an ffmpeg run has ended: its staging files that were never announced (a run killed while
// writing), in order, each to be stored like any segment (store); those that do not play are
// removed. File work only (ffprobe): no statement runs here. Stops once `stopping` is set (the
// program quits): what is not probed then is kept.
Leftovers probeLeftovers(const QString& cameraId, const QString& token, const std::atomic_bool* stopping = nullptr);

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

// The media length of a file through ffprobe (`ffprobe` empty: none was found). ffprobe is ended
// after `timeoutMs`, or at once when `stopping` is set meanwhile; it ends with this program in
// any case.
constexpr int ProbeTimeoutMs = 30000;
Probe probeDuration(const QString& ffprobe, const QString& path, const std::atomic_bool* stopping = nullptr,
    int timeoutMs = ProbeTimeoutMs);

using Scan = OrphanFiles::Counts;

// Every recordings/<id>/seg-*.mp4 without a row, and every staging file of an ended ffmpeg (not
// one whose token `isOwnToken` says is the running recorder's), that nobody writes any more
// (OrphanFiles::Writers) gets its row when it plays, dated by stagingStart (a named file within
// the second its name says) and as long as its media; an empty one, or one ffprobe says does not
// play, is removed. A file ffprobe says nothing of (Probe::Unknown) is kept for a later start, and
// the terminal hears why once per scan.
// A camera whose rows cannot be read is left alone; so is a camera folder that is a link.
// seg-*.mp4 files changed since `ownSince` are the running recorder's own (named before stored).
// Stops once `stopping` is set: between two files, or by ending the file's ffprobe (the file is
// then left as it is).
Scan indexOrphans(const MediaRepository& media, const std::function<bool(const QString& token)>& isOwnToken,
    const QDateTime& ownSince, const QDateTime& now, const std::atomic_bool* stopping = nullptr,
    const std::function<QString(const QString& name)>& resolveBinary = {});

}
