#include "RecordingSegments.h"

#include <algorithm>
#include <cerrno>
#include <cmath>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>

#include "Common/ChildProcess.h"
#include "Config/OstrelPaths.h"
#include "Data/MediaFiles.h"
#include "Data/Mp4File.h"
#include "Runtime/FfmpegSegmenter.h"
#include "Services/RecordingRetention.h"

namespace RecordingSegments {

namespace {

QString relativeFolderOf(const QString& cameraId)
{
    return OstrelPaths::RecordingsFolder + QLatin1Char('/') + cameraId;
}

// "seg-yyyyMMdd-HHmmss.mp4" or "seg-yyyyMMdd-HHmmss-xxxxxx.mp4": the start it names, in UTC.
std::optional<QDateTime> stampOf(const QString& fileName)
{
    static const QRegularExpression pattern(QStringLiteral("^seg-(\\d{8}-\\d{6})(-[0-9a-f]{6})?\\.mp4$"));
    const auto match = pattern.match(fileName);
    return match.hasMatch() ? MediaFiles::stampMoment(match.captured(1)) : std::nullopt;
}

bool isSegmentName(const QString& name)
{
    return name.startsWith(QStringLiteral("seg-")) && name.endsWith(QStringLiteral(".mp4"));
}

bool isStagingName(const QString& name)
{
    return name.startsWith(FfmpegSegmenter::StagingPrefix) && name.endsWith(QStringLiteral(".mp4"));
}

// The token of a staging name ".seg-<token>-NNNNN.mp4".
QString tokenOf(const QString& name)
{
    const QString rest = name.mid(FfmpegSegmenter::StagingPrefix.size());
    return rest.left(rest.indexOf(QLatin1Char('-')));
}

QString ffprobeFrom(const std::function<QString(const QString& name)>& resolveBinary)
{
    const QString name = QStringLiteral("ffprobe");
    return resolveBinary ? resolveBinary(name) : OstrelPaths::resolveBinary(name);
}

// How often a probe under way looks whether the scan was told to stop.
constexpr int StopCheckMs = 50;

// ffprobe's words (AVERROR_INVALIDDATA) for a file it read and could not make sense of; a file it
// could not read ("Permission denied", "Input/output error") says nothing of the file.
constexpr char InvalidData[] = "Invalid data found when processing input";

// At most this much of what ffprobe prints is read.
constexpr qint64 ProbeOutputLimit = 64 * 1024;

void indexCamera(const MediaRepository& media, const QString& cameraId,
    const std::function<bool(const QString& token)>& isOwnToken, const QDateTime& ownSince, const QDateTime& now,
    const OrphanFiles::Writers& writers, const std::atomic_bool* stopping, const QString& ffprobe, Scan& scan,
    KeptFiles& keptFiles)
{
    const QString relativeFolder = relativeFolderOf(cameraId);
    const QString folder = OstrelPaths::path(relativeFolder);
    const auto paths = media.recordingPaths(cameraId);
    // Without the rows nothing can be told apart: nothing is indexed and nothing removed.
    if (!paths)
        return;
    const QSet<QString> known(paths.value().cbegin(), paths.value().cend());

    const QFileInfoList files = QDir(folder).entryInfoList(QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDir::Name);
    for (const QFileInfo& file : files) {
        if (stopping && stopping->load())
            return;
        const QString name = file.fileName();
        const bool staging = isStagingName(name);
        if (staging ? (isOwnToken && isOwnToken(tokenOf(name)))
                    : (!isSegmentName(name) || file.lastModified() >= ownSince
                        || known.contains(relativeFolder + QLatin1Char('/') + name)))
            continue;
        // Kept by an earlier scan of this start: probed once is enough.
        if (keptFiles.paths.contains(file.filePath()))
            continue;
        if (writers.mayStillBeWritten(file, now)) {
            ++scan.deferred;
            continue;
        }
        const Examined examined = examine(ffprobe, file, stopping);
        // A probe ended by the stop says nothing of the file.
        if (stopping && stopping->load())
            return;
        if (examined.keptIn(scan.kept, scan.keptWhy)) {
            keptFiles.paths.insert(file.filePath());
            continue;
        }
        if (!examined.lengthMs) {
            scan.removed += QFile::remove(file.filePath()) ? 1 : 0;
            continue;
        }
        const qint64 lengthMs = *examined.lengthMs;
        QDateTime startedAt = stagingStart(file, lengthMs);
        // A named file (its row was never stored) carries its start to the second in its name: the
        // estimate sharpens it within that second, never moves it out.
        if (const std::optional<QDateTime> second = staging ? std::nullopt : stampOf(name))
            startedAt = std::clamp(startedAt, *second, second->addMSecs(999));
        const Stored stored = store(media, cameraId, name, !staging, startedAt, startedAt.addMSecs(lengthMs), true);
        if (stored.row)
            ++scan.indexed;
    }
}

}

bool Examined::keptIn(int& kept, QString& keptWhy) const
{
    if (unknownWhy.isEmpty())
        return false;
    ++kept;
    if (keptWhy.isEmpty())
        keptWhy = unknownWhy;
    return true;
}

Examined examine(const QString& ffprobe, const QFileInfo& file, const std::atomic_bool* stopping)
{
    if (file.size() < MinimumGoodSize)
        return {};
    const Probe probe = probeDuration(ffprobe, file.filePath(), stopping);
    if (probe.verdict == Probe::Verdict::Plays)
        return { std::llround(probe.seconds * 1000.0), {} };
    if (stopping && stopping->load())
        return { std::nullopt, QStringLiteral("the program quits") };
    // ffprobe may lack what this file needs (a build without the MP4 demuxer says "Invalid data"
    // of a good file) or have answered nothing: a file our own reader finds whole plays.
    const Mp4File::Look look = Mp4File::look(file.filePath());
    if (look.movie)
        return { std::llround(look.movie->seconds * 1000.0), {} };
    if (!look.unreadable.isEmpty())
        return { std::nullopt, QStringLiteral("the file could not be read: %1").arg(look.unreadable) };
    if (probe.verdict == Probe::Verdict::DoesNotPlay)
        return {};
    return { std::nullopt, probe.why };
}

QDateTime startOf(const QString& path, const QDateTime& estimate, const QDateTime& seen, const QDateTime& notBefore,
    const QDateTime& notAfter, std::optional<qint64> stampShiftMs)
{
    const auto within = [&notBefore, &notAfter](QDateTime moment) {
        if (notBefore.isValid())
            moment = std::max(moment, notBefore);
        if (notAfter.isValid())
            moment = std::min(moment, notAfter);
        return moment;
    };
    const QDateTime bounded = within(estimate);
    const auto movie = stampShiftMs ? Mp4File::movie(path) : std::nullopt;
    // A file of a version that did not stamp its files (or one after the clock was set back), or
    // one stamped by a clock that was stepped at a moment that cannot be placed.
    if (!movie || !movie->createdAt || movie->createdAt->addMSecs(*stampShiftMs) > seen)
        return bounded;
    const QDateTime opened = movie->createdAt->addMSecs(*stampShiftMs);
    const QDateTime firstFrames = opened.addMSecs(-FirstFramesMs);
    // An estimate from reports seen as they came agrees with the stamp and is the sharper of the
    // two (the stamp is a whole second, and ffmpeg opens a run's first file seconds into its
    // video); one from reports that all came or were seen late lies past the stamp's second.
    if (bounded >= firstFrames && bounded < opened.addSecs(1))
        return bounded;
    // A length that would put the start before the first frames ffmpeg studied (its timestamps
    // jumped) does not move it there.
    return std::max(within(opened), firstFrames);
}

QDateTime stagingStart(const QFileInfo& file, qint64 lengthMs)
{
    // Last written as the segment ended, when ffmpeg finished it at once.
    const QDateTime lastChange = file.lastModified().toUTC();
    return startOf(file.filePath(), lastChange.addMSecs(-lengthMs), lastChange);
}

qint64 durationSeconds(const QDateTime& start, const QDateTime& end)
{
    return RecordingRecord::wholeSeconds(start, end);
}

Stored store(const MediaRepository& media, const QString& cameraId, const QString& fileName, bool named,
    const QDateTime& startedAt, const QDateTime& endedAt, bool plays)
{
    Stored result;
    const QString relativeFolder = relativeFolderOf(cameraId);
    const QString folder = OstrelPaths::path(relativeFolder);
    if (named) {
        result.fileName = fileName;
    } else {
        const QString staging = folder + QLatin1Char('/') + fileName;
        const QFileInfo info(staging);
        if (!info.exists() || info.size() < MinimumGoodSize) {
            QFile::remove(staging);
            result.dropped = true;
            return result;
        }
        // A segment cut short while it was written (a full disk: "moov atom not found") is not
        // whole; ffprobe, off this thread, has the last word on it (examine). One that could not
        // be read says nothing of itself: it stays as it is for the next start's scan.
        if (!plays) {
            const Mp4File::Look look = Mp4File::look(staging);
            if (!look.unreadable.isEmpty()) {
                result.keptWhy = QStringLiteral("the file could not be read: %1").arg(look.unreadable);
                return result;
            }
            if (!look.movie) {
                result.toExamine = true;
                return result;
            }
        }
        auto moved = MediaFiles::moveIntoPlace(
            folder, fileName, [startedAt](int attempt) { return MediaFiles::segmentName(startedAt, attempt); });
        if (!moved) {
            result.dropped = moved.error().code() == ENOENT;
            result.error = moved.errorText();
            return result;
        }
        result.fileName = moved.value();
    }

    RecordingRecord row;
    row.cameraId = cameraId;
    row.path = relativeFolder + QLatin1Char('/') + result.fileName;
    row.startedAt = startedAt;
    row.endedAt = endedAt;
    row.durationSeconds = durationSeconds(startedAt, endedAt);
    const QFileInfo file(folder + QLatin1Char('/') + result.fileName);
    row.byteSize = file.exists() ? std::max<qint64>(0, file.size()) : 0;
    // Rows of a camera may cover the same moments (a new run given again what the last one
    // recorded; the same hour twice after the clock was set back): each keeps its own span, so
    // that its file's first frame stays at its start.
    auto inserted = media.insertRecording(row);
    if (!inserted) {
        result.error = inserted.errorText();
        return result;
    }
    result.row = inserted.value();
    // A failure of the purge is not the segment's: the next one purges again.
    (void)media.purgeRecordingsOlderThan(RecordingRetention::retentionDays());
    return result;
}

Leftovers probeLeftovers(const QString& cameraId, const QString& token, const std::atomic_bool* stopping,
    const std::function<QString(const QString& name)>& resolveBinary)
{
    Leftovers leftovers;
    const QString folder = OstrelPaths::path(relativeFolderOf(cameraId));
    const QString ffprobe = ffprobeFrom(resolveBinary);
    const QFileInfoList files = QDir(folder).entryInfoList(QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDir::Name);
    for (const QFileInfo& file : files) {
        if (!FfmpegSegmenter::isStagingNameOf(file.fileName(), token))
            continue;
        const Examined examined = examine(ffprobe, file, stopping);
        if (examined.keptIn(leftovers.kept, leftovers.keptWhy))
            continue;
        if (!examined.lengthMs) {
            QFile::remove(file.filePath());
            continue;
        }
        const QDateTime startedAt = stagingStart(file, *examined.lengthMs);
        leftovers.found.append({ file.fileName(), startedAt, startedAt.addMSecs(*examined.lengthMs) });
    }
    return leftovers;
}

Probe probeDuration(const QString& ffprobe, const QString& path, const std::atomic_bool* stopping, int timeoutMs)
{
    Probe result;
    if (ffprobe.isEmpty()) {
        result.why = QStringLiteral("ffprobe was not found");
        return result;
    }
    if (stopping && stopping->load()) {
        result.why = QStringLiteral("the program quits");
        return result;
    }
    QProcess probe;
    probe.setStandardInputFile(QProcess::nullDevice());
    // It only reads: nothing is lost when it is killed with the program.
    ChildProcess::endWithParent(probe, SIGKILL);
    probe.start(ffprobe,
        { QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-select_streams"), QStringLiteral("v:0"),
            QStringLiteral("-show_entries"), QStringLiteral("format=duration:stream=codec_type"), QStringLiteral("-of"),
            QStringLiteral("default=noprint_wrappers=1"), path });
    if (!probe.waitForStarted(timeoutMs)) {
        result.why = QStringLiteral("ffprobe could not be started (%1)").arg(probe.errorString());
        return result;
    }
    // In short steps, so that a stop ends the wait (and ffprobe) at once.
    const QDeadlineTimer deadline(timeoutMs);
    while (!probe.waitForFinished(int(std::min<qint64>(StopCheckMs, deadline.remainingTime())))) {
        if (probe.state() == QProcess::NotRunning)
            break;
        const bool stopped = stopping && stopping->load();
        if (stopped || deadline.hasExpired()) {
            probe.kill();
            probe.waitForFinished(1000);
            result.why = stopped ? QStringLiteral("the program quits")
                                 : QStringLiteral("ffprobe did not answer within %1 s").arg(timeoutMs / 1000.0);
            return result;
        }
    }
    if (probe.exitStatus() != QProcess::NormalExit) {
        result.why = QStringLiteral("ffprobe ended abnormally");
        return result;
    }
    const QString errors = QString::fromLocal8Bit(probe.readAllStandardError().left(ProbeOutputLimit));
    if (probe.exitCode() != 0) {
        // Its own words that the file holds nothing it can read are a verdict on the file; any
        // other failure (a missing library: 127, a file it could not read) is ffprobe's.
        if (probe.exitCode() == 1 && errors.contains(QLatin1String(InvalidData))) {
            result.verdict = Probe::Verdict::DoesNotPlay;
            return result;
        }
        const QString said = errors.trimmed().section(QLatin1Char('\n'), 0, 0).left(200);
        result.why = said.isEmpty() ? QStringLiteral("ffprobe exited with code %1").arg(probe.exitCode())
                                    : QStringLiteral("ffprobe exited with code %1: %2").arg(probe.exitCode()).arg(said);
        return result;
    }
    const QByteArray output = probe.readAllStandardOutput().left(ProbeOutputLimit);
    bool hasVideo = false;
    std::optional<double> duration;
    for (const QByteArray& line : output.split('\n')) {
        const QByteArray trimmed = line.trimmed();
        if (trimmed == "codec_type=video")
            hasVideo = true;
        if (trimmed.startsWith("duration=")) {
            bool ok = false;
            const double value = trimmed.mid(9).toDouble(&ok);
            if (ok && value > 0)
                duration = value;
        }
    }
    // An answer without a length is no verdict (an ffprobe that printed nothing); one with a length
    // and no video stream is one.
    if (!duration) {
        result.why = QStringLiteral("ffprobe named no length");
        return result;
    }
    result.verdict = hasVideo ? Probe::Verdict::Plays : Probe::Verdict::DoesNotPlay;
    result.seconds = *duration;
    return result;
}

Scan indexOrphans(const MediaRepository& media, const std::function<bool(const QString& token)>& isOwnToken,
    const QDateTime& ownSince, const QDateTime& now, const std::atomic_bool* stopping,
    const std::function<QString(const QString& name)>& resolveBinary, KeptFiles* kept)
{
    Scan scan;
    KeptFiles ownKept;
    KeptFiles& keptFiles = kept ? *kept : ownKept;
    const QString ffprobe = ffprobeFrom(resolveBinary);
    const QString root = OstrelPaths::path(OstrelPaths::RecordingsFolder);
    const OrphanFiles::Writers writers = OrphanFiles::Writers::under(root);
    for (const QString& cameraId : MediaFiles::cameraFolders(root))
        indexCamera(media, cameraId, isOwnToken, ownSince, now, writers, stopping, ffprobe, scan, keptFiles);
    // Once per start, also when the quit ended the scan: what was kept by then stays kept.
    if (scan.kept > 0 && !std::exchange(keptFiles.told, true))
        qWarning("Recordings not indexed: %d file%s without a row kept for a later start (%s).", scan.kept,
            scan.kept == 1 ? "" : "s", qUtf8Printable(scan.keptWhy));
    return scan;
}

}
