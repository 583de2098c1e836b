#include "ContinuousRecorder.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <sys/statvfs.h>

#include <QElapsedTimer>
#include <QFile>
#include <QPointer>
#include <QQueue>
#include <QRegularExpression>
#include <QTimer>

#include "Common/EventBus.h"
#include "Common/WallClockSteps.h"
#include "Common/WorkerThreads.h"
#include "Config/OstrelPaths.h"
#include "Data/MediaFiles.h"
#include "Runtime/FfmpegSegmentRecorder.h"
#include "Runtime/RecordingSegments.h"
#include "Services/CameraConnectionValidator.h"
#include "Services/ContextCallback.h"
#include "Services/CredentialRedaction.h"
#include "Services/PowerAwareStreamingPolicy.h"
#include "Services/RecordingRetention.h"

namespace {

// The wall-clock moment of the stream's time zero (the anchor) is fixed as the run's first segment
// closes and kept for the whole run: every row of one ffmpeg run is dated by the stream's own
// clock, so consecutive rows meet exactly, and a list line read late (a stalled host) moves no
// row. A new run takes a new anchor. A step of the wall clock during the run (WallClockSteps)
// moves the anchor, and every other moment the run keeps, by the step: the segments seen finished
// after it are dated by the corrected clock.
// Every report of ffmpeg's (a progress block every few seconds, a list line) says how far into the
// stream it had written by the moment the report was seen; the stream comes no faster than it
// plays, so that moment less that far never lies before the stream's time zero, and for a report
// seen at once it lies just after it. The anchor is the earliest such moment of the reports before
// the first segment closed. It is held to the second ffmpeg wrote into the first file as it opened
// it only when all of them came late: ffmpeg opens that file once it has studied the stream's
// first frames, which on a busy machine takes seconds, so that second lies after the video began.
// Two roundings of one segment boundary differ by at most this much.
constexpr qint64 BoundarySlackMs = 20;

// A row may end this much after its segment was seen finished (the list line is read a moment
// after the segment closed; two clocks are read): more means the stream's timestamps jumped.
constexpr qint64 SeenSlackMs = 1000;

// The staging names of the output side ("Failed to open segment '.seg-<token>-00007.mp4'", "Error
// writing trailer of .seg-<token>-%05d.mp4") carry each run's own token and the segment's number:
// the same failure on the first segment or the eighth is one cause, and a token such as "a401bc"
// is no status code of the camera's.
QString withoutStagingNames(QString text)
{
    static const QRegularExpression segmentName(
        QRegularExpression::escape(FfmpegSegmenter::StagingPrefix) + QStringLiteral(R"([A-Za-z0-9_]+-\d+\.mp4)"));
    static const QRegularExpression namePattern(
        QRegularExpression::escape(FfmpegSegmenter::StagingPrefix) + QStringLiteral(R"([A-Za-z0-9_]+-(%0?\d*d)\.mp4)"));
    text.replace(segmentName, FfmpegSegmenter::StagingPrefix + QStringLiteral("*-*.mp4"));
    text.replace(namePattern, FfmpegSegmenter::StagingPrefix + QStringLiteral("*-\\1.mp4"));
    return text;
}

// Less room than this left in the recordings folder counts as a full disk.
constexpr quint64 FullDiskBytes = 1024 * 1024;

// ffmpeg's own words for a full disk, or a folder with (almost) no room left.
bool diskIsFull(const QString& folder, const QString& detail)
{
    if (detail.contains(QStringLiteral("No space left on device")))
        return true;
    struct statvfs info = {};
    if (::statvfs(QFile::encodeName(folder).constData(), &info) != 0)
        return false;
    return quint64(info.f_bavail) * quint64(info.f_frsize) < FullDiskBytes;
}

QString symbolicLinkText(const QString& cameraId)
{
    return QStringLiteral("A pasta de gravações da câmera %1 é um link simbólico; nada é gravado nela. "
                          "Substitua-a por uma pasta comum.")
        .arg(cameraId);
}

}

// The loop of one camera, pass after pass: paused while locked (2 s polls), waiting for the server
// (5 s polls), recording (one ffmpeg cutting segments), backing off after a failure (3 s), or ended.
// Finished segments wait in `m_pending` and are stored one at a time, in order, on Ostrel's database threads.
class ContinuousRecorder::Loop final : public QObject
{
public:
    Loop(ContinuousRecorder* recorder, QString cameraId)
        : QObject(recorder)
        , m_recorder(recorder)
        , m_cameraId(std::move(cameraId))
        , m_sleep(new QTimer(this))
        , m_retry(new QTimer(this))
        , m_clock(recorder->m_deps.clock, recorder->m_deps.steadyClock)
    {
        m_sleep->setSingleShot(true);
        m_retry->setSingleShot(true);
        connect(m_sleep, &QTimer::timeout, this, &Loop::pass);
        connect(m_retry, &QTimer::timeout, this, &Loop::pump);
    }

    const QString& cameraId() const { return m_cameraId; }

    // Finished segments of this loop still without a row: those waiting, less the one a worker has
    // just stored without this loop having heard yet (the program quits; the event loop has ended).
    int segmentsWithoutRow() const
    {
        const auto isSegment = [](const Pending& item) { return item.leftoversOf.isEmpty(); };
        int count = int(std::count_if(m_pending.cbegin(), m_pending.cend(), isSegment));
        if (m_storing && m_headSettled && m_headSettled->load() && isSegment(m_pending.head()))
            --count;
        return count;
    }

    // The first pass runs on a later turn of the event loop.
    void begin() { m_sleep->start(0); }

    // The loop ends: ffmpeg finishes its open segment, which is stored before the loop leaves.
    void cancel()
    {
        m_cancelled = true;
        if (m_segmenter)
            m_segmenter->stop();
        else if (m_sleep->isActive())
            m_sleep->start(0);
    }

    // Screen locked with pause-on-lock: the open segment ends now; the next pass waits for the
    // unlock. Unlocked while waiting for it: the next pass begins now.
    void checkPause()
    {
        const Dependencies& deps = m_recorder->m_deps;
        const bool paused = deps.power && deps.power->shouldPauseForLock();
        if (m_segmenter && paused)
            m_segmenter->stop();
        else if (!paused && m_lockedSleep && m_sleep->isActive())
            m_sleep->start(0);
    }

private:
    struct Pending
    {
        QString name;
        bool named = false;
        QDateTime startedAt;
        QDateTime endedAt;
        // Set instead: what an ended run of this token left unannounced.
        QString leftoversOf;
        // Found to play already (an ended run's leftovers, or by examine()).
        bool plays = false;
    };

    // The wall clock, with this run's moments moved by any step it took since the last reading.
    QDateTime now();
    void pass();
    void startSession();
    void segmentClosed(const QString& name, double start, double end);
    void reached(const QDateTime& seen, qint64 streamMs);
    void recordsAgainIfAllWorks();
    void sessionEnded(const FfmpegSegmenter::Ended& outcome);
    void reportEnd(const FfmpegSegmenter::Ended& outcome);
    void pump();
    void leftoversFound(const RecordingSegments::Leftovers& leftovers);
    void stored(const RecordingSegments::Stored& result);
    void examineHead();
    void examined(const RecordingSegments::Examined& examined);
    void keepHead(const QString& why);
    void nextOrLeave();
    void failed(const QString& text);
    void sleep(int ms) { m_sleep->start(ms); }
    QString folder() const { return OstrelPaths::path(OstrelPaths::RecordingsFolder + QLatin1Char('/') + m_cameraId); }
    void leaveWhenDone();

    QPointer<ContinuousRecorder> m_recorder;
    QString m_cameraId;
    QTimer* m_sleep;
    QTimer* m_retry;
    WallClockSteps m_clock;
    FfmpegSegmenter* m_segmenter = nullptr;
    QString m_token;
    // The server episode the run began in.
    quint64 m_epoch = 0;
    std::optional<QDateTime> m_anchor;
    // The earliest moment the run's stream time zero can have had by the reports seen so far.
    std::optional<QDateTime> m_zeroBound;
    // Where the previous segment of this ffmpeg run ended, in its media time (ms).
    std::optional<qint64> m_lastEndMs;
    // When the running ffmpeg was started: its run is dated no earlier, unless its first segment
    // was seen finished too soon for that.
    QDateTime m_runStartedAt;
    // What the wall clock was stepped by since ffmpeg stamped the run's first file as it opened it;
    // nothing when a step came before that file was known to be open (the stamp may be of either
    // clock).
    std::optional<qint64> m_stampShiftMs = 0;
    // A report of written media came: the run's first file was open by then.
    bool m_firstFileOpen = false;
    QQueue<Pending> m_pending;
    int m_retryMs = StoreRetryMs;
    bool m_storing = false;
    // Set by the worker once the head it stores has its row or is dropped.
    std::shared_ptr<std::atomic_bool> m_headSettled;
    bool m_cancelled = false;
    // Since when the camera has sent no media, across ffmpeg runs (invalid while media flows, and
    // after a pause or a server restart): the bound for the first data counts from there.
    QElapsedTimer m_silence;
    QElapsedTimer m_run;
    // The sleep under way waits for the screen to be unlocked.
    bool m_lockedSleep = false;
    // The running ffmpeg has written from the camera; false between runs.
    bool m_runWrites = false;
    // The segment at the head of m_pending could not be stored and waits for another try.
    bool m_storeFailing = false;
};

void ContinuousRecorder::Loop::pass()
{
    if (m_cancelled || !m_recorder || !RecordingRetention::continuousRecordingEnabled()) {
        leaveWhenDone();
        return;
    }
    const Dependencies& deps = m_recorder->m_deps;
    m_lockedSleep = deps.power && deps.power->shouldPauseForLock();
    if (m_lockedSleep) {
        sleep(LockedRetryMs);
        return;
    }
    deps.go2rtc.isUp(this, [this](bool up) {
        if (m_cancelled || !m_recorder) {
            leaveWhenDone();
            return;
        }
        if (!up) {
            sleep(ServerDownRetryMs);
            return;
        }
        startSession();
    });
}

void ContinuousRecorder::Loop::startSession()
{
    const Dependencies& deps = m_recorder->m_deps;
    const QString folder = this->folder();
    // Files written through a link would lie where the retention (which stays inside the media
    // folders) never removes them.
    if (MediaFiles::isSymbolicLink(folder)) {
        failed(symbolicLinkText(m_cameraId));
        return;
    }
    if (auto made = MediaFiles::makeFolder(folder); !made) {
        failed(made.errorText());
        return;
    }
    const QString token = MediaFiles::randomSuffix();
    m_token = token;
    m_epoch = deps.serverEpoch ? deps.serverEpoch() : 0;
    {
        QMutexLocker lock(&m_recorder->m_tokens->mutex);
        m_recorder->m_tokens->tokens.insert(token);
    }
    m_anchor.reset();
    m_zeroBound.reset();
    m_lastEndMs.reset();
    m_stampShiftMs = 0;
    m_firstFileOpen = false;
    // Only this run's own moments count: a parting of the clocks before it moves none of them.
    m_clock.restart();
    m_runStartedAt = now();
    // A camera that answers but stays silent ends every run at ffmpeg's read time-out: the bound
    // for the first data is what is left of it since the silence began.
    if (!m_silence.isValid())
        m_silence.start();
    FfmpegSegmenter::Options options = deps.segmenter;
    options.firstDataLimit = std::max<std::chrono::milliseconds>(
        deps.segmenter.firstDataLimit - std::chrono::milliseconds(m_silence.elapsed()), std::chrono::seconds(1));
    m_run.start();
    m_runWrites = false;
    m_segmenter = new FfmpegSegmenter(options, this);
    connect(m_segmenter, &FfmpegSegmenter::dataBegan, this, [this] {
        m_runWrites = true;
        recordsAgainIfAllWorks();
    });
    connect(m_segmenter, &FfmpegSegmenter::written, this, [this](double seconds) {
        if (m_recorder && !m_anchor) {
            const QDateTime seen = now();
            reached(seen, std::llround(seconds * 1000.0));
            // ffmpeg reports written media only once its output, the first file, is open.
            m_firstFileOpen = true;
        }
    });
    connect(m_segmenter, &FfmpegSegmenter::segmentClosed, this, &Loop::segmentClosed);
    connect(m_segmenter, &FfmpegSegmenter::ended, this, &Loop::sessionEnded);
    m_segmenter->start(m_cameraId, folder, token, deps.segmentSeconds);
}

QDateTime ContinuousRecorder::Loop::now()
{
    const WallClockSteps::Reading reading = m_clock.read();
    if (reading.stepMs != 0) {
        if (m_runStartedAt.isValid())
            m_runStartedAt = m_runStartedAt.addMSecs(reading.stepMs);
        if (m_zeroBound)
            m_zeroBound = m_zeroBound->addMSecs(reading.stepMs);
        if (m_anchor)
            m_anchor = m_anchor->addMSecs(reading.stepMs);
        // A step before the first file was known to be open may have come before or after its
        // stamp was taken.
        if (m_stampShiftMs && m_firstFileOpen)
            *m_stampShiftMs += reading.stepMs;
        else
            m_stampShiftMs.reset();
    }
    return reading.now;
}

void ContinuousRecorder::Loop::segmentClosed(const QString& name, double start, double end)
{
    const QDateTime now = m_recorder ? this->now() : QDateTime::currentDateTimeUtc();
    qint64 startMs = std::llround(start * 1000.0);
    // The segment list writes each boundary twice (end of one, start of the next), rounded on
    // its own: a boundary a millisecond apart is the same one, so the rows stay back to back.
    if (m_lastEndMs && std::abs(startMs - *m_lastEndMs) <= BoundarySlackMs)
        startMs = *m_lastEndMs;
    const qint64 endMs = std::max(startMs, qint64(std::llround(end * 1000.0)));
    const std::optional<qint64> lastEndMs = std::exchange(m_lastEndMs, endMs);
    m_silence.invalidate();
    if (m_anchor) {
        QDateTime startedAt = m_anchor->addMSecs(startMs);
        QDateTime endedAt = m_anchor->addMSecs(endMs);
        // No frame is written before it happens: a row that would end well after its segment was
        // seen finished comes from timestamps that jumped forward (a camera whose clock was set,
        // an encoder restarted). It ends when it was seen finished, and begins where its video
        // can have begun: no later than its own start, nor before the run's previous row ended.
        // The run's next rows follow on from there.
        if (endedAt > now.addMSecs(SeenSlackMs)) {
            endedAt = now;
            const QDateTime lastEnd = lastEndMs ? m_anchor->addMSecs(*lastEndMs) : m_runStartedAt;
            startedAt = std::min(startedAt, std::max(now.addMSecs(startMs - endMs), std::min(lastEnd, now)));
            m_anchor = endedAt.addMSecs(-endMs);
        }
        m_pending.enqueue({ name, false, startedAt, endedAt, {} });
        pump();
        return;
    }
    // The run's first file carries the second it was opened in: reports that all came late (a
    // stalled host) date no row past it, and no row begins before the first frames ffmpeg studied
    // as it opened it. Reports ahead of the clock (a burst of what the server held back) date no
    // row before the run's ffmpeg started, unless its segment was seen finished sooner than that
    // allows: no frame is written before it happens, so a row never ends after the moment its
    // segment was seen finished. Only this run's own moments count: what earlier runs saw carries
    // no lateness and no clock step into this one. (A stamp written before a step of the clock
    // during the run is of the old clock: set forward, it lies before the run's start, which
    // bounds the row; set back by more than the segment lasts, it lies past the moment the segment
    // was seen finished and is not used.)
    reached(now, endMs);
    const QDateTime startedAt = RecordingSegments::startOf(folder() + QLatin1Char('/') + name,
        m_zeroBound->addMSecs(startMs), now, m_runStartedAt.addMSecs(startMs), now.addMSecs(startMs - endMs),
        m_stampShiftMs);
    // A length that does not fit between that start and the moment the segment was seen finished
    // (its timestamps jumped) ends the row then; the run's next rows follow on from there.
    const QDateTime endedAt = std::min(startedAt.addMSecs(endMs - startMs), now);
    m_anchor = endedAt.addMSecs(-endMs);
    m_pending.enqueue({ name, false, startedAt, endedAt, {} });
    pump();
}

void ContinuousRecorder::Loop::reached(const QDateTime& seen, qint64 streamMs)
{
    const QDateTime zero = seen.addMSecs(-streamMs);
    if (!m_zeroBound || zero < *m_zeroBound)
        m_zeroBound = zero;
}

void ContinuousRecorder::Loop::recordsAgainIfAllWorks()
{
    // A failing camera records again once the running ffmpeg writes from it and its segments are
    // stored: not when a run merely starts, and not when a segment of a run that has ended (with
    // a failure that is the news) is stored late.
    if (m_recorder && m_runWrites && !m_storeFailing)
        m_recorder->setLastError(m_cameraId, QString());
}

void ContinuousRecorder::Loop::sessionEnded(const FfmpegSegmenter::Ended& outcome)
{
    m_runWrites = false;
    m_segmenter->deleteLater();
    m_segmenter = nullptr;
    // A run cut short by SIGKILL leaves its open segment unfinished.
    Pending leftovers;
    leftovers.leftoversOf = m_token;
    m_pending.enqueue(leftovers);
    pump();
    if (outcome.dataSeen)
        m_silence.invalidate();
    if (!outcome.started) {
        failed(outcome.startError);
        return;
    }
    if (outcome.stopRequested && !outcome.stalled) {
        // Paused, cancelled or switched off: the next pass says which.
        m_silence.invalidate();
        pass();
        return;
    }
    if (diskIsFull(folder(), outcome.detail)) {
        failed(ContinuousRecorder::diskFullText());
        return;
    }
    // The stream ends with the server that served it: go2rtc crashed or was restarted by us (a
    // camera added, edited or removed, "Reiniciar streaming"). That is no failure of the camera;
    // the next pass waits for the server and records again.
    const Dependencies& deps = m_recorder->m_deps;
    if (deps.serverEpoch && deps.serverEpoch() != m_epoch) {
        m_silence.invalidate();
        pass();
        return;
    }
    deps.go2rtc.isUp(this, [this, outcome](bool up) {
        if (m_cancelled || !m_recorder) {
            leaveWhenDone();
            return;
        }
        const Dependencies& deps = m_recorder->m_deps;
        if (!up || (deps.serverEpoch && deps.serverEpoch() != m_epoch)) {
            m_silence.invalidate();
            pass();
            return;
        }
        reportEnd(outcome);
    });
}

void ContinuousRecorder::Loop::reportEnd(const FfmpegSegmenter::Ended& outcome)
{
    const FfmpegRecorder::Profile& profile = FfmpegSegmentRecorder::Profile;
    const FfmpegSegmenter::Options& options = m_recorder->m_deps.segmenter;
    // Silent: no media came while ffmpeg waited its whole read time-out (it then gives up in its
    // own words), or the bound for the first data passed.
    const bool silent = !outcome.dataSeen && (outcome.stalled || m_run.elapsed() >= options.readTimeout.count());
    // The cause ffmpeg named as it gave up by itself (a refused password after a slow connect), in
    // our words. A run ended here was interrupted: what ffmpeg said then is about the interruption.
    // A time-out with nothing received is the silence itself.
    std::optional<CameraConnectionValidator::KnownCause> cause;
    if (!outcome.stalled)
        cause = CameraConnectionValidator::knownCause(withoutStagingNames(outcome.detail));
    if (cause && silent && cause->timedOut)
        cause.reset();
    if (diskIsFull(folder(), outcome.detail)) {
        failed(ContinuousRecorder::diskFullText());
    } else if (cause) {
        if (!outcome.dataSeen)
            m_silence.invalidate(); // the camera answered, if with a refusal
        failed(profile.failureWithDetail + cause->message);
    } else if (silent) {
        if (outcome.stalled || !m_silence.isValid() || m_silence.elapsed() >= options.firstDataLimit.count()) {
            // Told once per span of the bound; the next attempt counts afresh.
            m_silence.invalidate();
            failed(profile.failureWithDetail
                + QStringLiteral("a câmera não enviou vídeo em %1 s.")
                      .arg(std::chrono::duration_cast<std::chrono::seconds>(options.firstDataLimit).count()));
        } else {
            failed(profile.failureWithDetail
                + QStringLiteral("a câmera ainda não enviou vídeo (nada em %1 s); tentando de novo.")
                      .arg(std::chrono::duration_cast<std::chrono::seconds>(options.readTimeout).count()));
        }
    } else if (outcome.stalled) {
        failed(profile.failureWithDetail
            + QStringLiteral("a câmera parou de enviar vídeo (nenhum segmento em %1 s).")
                  .arg(m_recorder->m_deps.segmentSeconds
                      + std::chrono::duration_cast<std::chrono::seconds>(m_recorder->m_deps.segmenter.overrun)
                            .count()));
    } else if (!outcome.detail.isEmpty()) {
        failed(profile.failureWithDetail + outcome.detail);
    } else if (outcome.normalExit && outcome.exitCode == 0) {
        failed(profile.failureWithDetail + QStringLiteral("a transmissão da câmera terminou."));
    } else {
        failed(profile.failure);
    }
}

void ContinuousRecorder::Loop::pump()
{
    if (m_storing || m_pending.isEmpty() || m_retry->isActive() || !m_recorder)
        return;
    m_storing = true;
    const Pending item = m_pending.head();
    // What an ended run left unannounced is probed (ffprobe, off the database threads) and then
    // stored in its place, before anything queued after it.
    if (!item.leftoversOf.isEmpty()) {
        const ContextCallback<RecordingSegments::Leftovers> found(
            this, [this](RecordingSegments::Leftovers leftovers) { leftoversFound(leftovers); });
        WorkerThreads::files().start(
            [cameraId = m_cameraId, token = item.leftoversOf, quitting = m_recorder->m_quitting, found] {
                found(RecordingSegments::probeLeftovers(cameraId, token, quitting.get()));
            });
        return;
    }
    const ContextCallback<RecordingSegments::Stored> done(
        this, [this](RecordingSegments::Stored result) { stored(result); });
    m_headSettled = std::make_shared<std::atomic_bool>(false);
    WorkerThreads::database().start(
        [media = m_recorder->m_deps.media, cameraId = m_cameraId, item, settled = m_headSettled, done] {
            const RecordingSegments::Stored result = RecordingSegments::store(
                media, cameraId, item.name, item.named, item.startedAt, item.endedAt, item.plays);
            settled->store(result.row || result.dropped);
            done(result);
        });
}

void ContinuousRecorder::Loop::leftoversFound(const RecordingSegments::Leftovers& leftovers)
{
    m_storing = false;
    if (leftovers.kept > 0) {
        qWarning("Recording of camera %s: %d segment file%s of an ended run kept without a row for the next "
                 "start (%s).",
            qUtf8Printable(m_cameraId), leftovers.kept, leftovers.kept == 1 ? "" : "s",
            qUtf8Printable(leftovers.keptWhy));
    }
    if (m_pending.isEmpty())
        return;
    m_pending.dequeue();
    const QList<RecordingSegments::Leftover>& found = leftovers.found;
    for (auto it = found.crbegin(); it != found.crend(); ++it)
        m_pending.prepend({ it->fileName, false, it->startedAt, it->endedAt, {}, true });
    nextOrLeave();
}

void ContinuousRecorder::Loop::nextOrLeave()
{
    if (m_pending.isEmpty() && !m_segmenter && (m_cancelled || !m_recorder))
        leaveWhenDone();
    else
        pump();
}

void ContinuousRecorder::Loop::stored(const RecordingSegments::Stored& result)
{
    m_storing = false;
    m_headSettled.reset();
    if (m_pending.isEmpty())
        return;
    if (result.toExamine) {
        examineHead();
        return;
    }
    if (!result.keptWhy.isEmpty()) {
        keepHead(result.keptWhy);
        return;
    }
    if (result.row || result.dropped) {
        m_pending.dequeue();
        m_retryMs = StoreRetryMs;
        m_storeFailing = false;
        if (result.row)
            recordsAgainIfAllWorks();
        nextOrLeave();
        return;
    }
    // Never dropped while its file is kept: the same segment again, after a while.
    Pending& head = m_pending.head();
    if (!result.fileName.isEmpty()) {
        head.name = result.fileName;
        head.named = true;
    }
    m_storeFailing = true;
    if (m_recorder)
        m_recorder->setLastError(m_cameraId, result.error);
    m_retry->start(m_retryMs);
    m_retryMs = std::min(m_retryMs * 2, StoreRetryMaxMs);
}

void ContinuousRecorder::Loop::examineHead()
{
    // Our reader finds the segment not whole: ffprobe (off the database threads) has the last
    // word before anything is removed.
    m_storing = true;
    const ContextCallback<RecordingSegments::Examined> done(
        this, [this](RecordingSegments::Examined result) { examined(result); });
    WorkerThreads::files().start(
        [path = QString(folder() + QLatin1Char('/') + m_pending.head().name), quitting = m_recorder->m_quitting, done] {
            const RecordingSegments::Examined result = RecordingSegments::examine(
                OstrelPaths::resolveBinary(QStringLiteral("ffprobe")), QFileInfo(path), quitting.get());
            if (!result.lengthMs && result.unknownWhy.isEmpty())
                QFile::remove(path);
            done(result);
        });
}

void ContinuousRecorder::Loop::examined(const RecordingSegments::Examined& examined)
{
    m_storing = false;
    if (m_pending.isEmpty())
        return;
    if (examined.lengthMs) {
        m_pending.head().plays = true;
        pump();
        return;
    }
    if (!examined.unknownWhy.isEmpty()) {
        keepHead(examined.unknownWhy);
        return;
    }
    // Cut short while it was written (a full disk: "moov atom not found"): it got no row and is
    // gone, and the person is told why.
    m_pending.dequeue();
    m_retryMs = StoreRetryMs;
    m_storeFailing = false;
    if (m_recorder)
        m_recorder->setLastError(m_cameraId,
            diskIsFull(folder(), QString()) ? ContinuousRecorder::diskFullText()
                                            : FfmpegSegmentRecorder::Profile.failureWithDetail
                    + QStringLiteral("o segmento ficou incompleto e foi descartado."));
    nextOrLeave();
}

void ContinuousRecorder::Loop::keepHead(const QString& why)
{
    // Nothing could be said of the file: it keeps its name, without a row, for the next start.
    const Pending head = m_pending.dequeue();
    qWarning("Recording of camera %s: segment file %s kept without a row for the next start (%s).",
        qUtf8Printable(m_cameraId), qUtf8Printable(head.name), qUtf8Printable(why));
    nextOrLeave();
}

void ContinuousRecorder::Loop::failed(const QString& text)
{
    if (m_recorder)
        m_recorder->setLastError(m_cameraId, text);
    if (m_cancelled) {
        leaveWhenDone();
        return;
    }
    sleep(FailureRetryMs);
}

void ContinuousRecorder::Loop::leaveWhenDone()
{
    m_cancelled = true;
    m_sleep->stop();
    // The last segments are stored first; stored() and sessionEnded() come back here.
    if (m_segmenter || m_storing || !m_pending.isEmpty())
        return;
    if (m_recorder)
        m_recorder->loopEnded(m_cameraId, this);
    deleteLater();
}

ContinuousRecorder::ContinuousRecorder(Dependencies dependencies, QObject* parent)
    : QObject(parent)
    , m_deps(std::move(dependencies))
    , m_wake(new QTimer(this))
    , m_wakeSoon(new QTimer(this))
    , m_stopWait(new QTimer(this))
    , m_createdAt(QDateTime::currentDateTimeUtc())
    , m_orphanScan(new OrphanFiles::SettlingScan(
          [this] {
              return [media = m_deps.media, tokens = m_tokens, since = m_createdAt, kept = m_keptOrphans](
                         const std::atomic_bool& stopping) {
                  const auto isOwnToken = [tokens](const QString& token) {
                      QMutexLocker lock(&tokens->mutex);
                      return tokens->tokens.contains(token);
                  };
                  return RecordingSegments::indexOrphans(
                      media, isOwnToken, since, QDateTime::currentDateTimeUtc(), &stopping, {}, kept.get());
              };
          },
          [this](const OrphanFiles::Counts& scan) { emit orphansIndexed(scan.indexed, scan.removed); }, this))
{
    if (!m_deps.clock)
        m_deps.clock = [] { return QDateTime::currentDateTimeUtc(); };
    // A schedule boundary is a moment of the wall clock: a coarse timer could fire seconds early.
    m_wake->setSingleShot(true);
    m_wake->setTimerType(Qt::PreciseTimer);
    connect(m_wake, &QTimer::timeout, this, &ContinuousRecorder::watch);
    // Announcements that come in a burst are looked at once.
    m_wakeSoon->setSingleShot(true);
    connect(m_wakeSoon, &QTimer::timeout, this, &ContinuousRecorder::watch);
    if (m_deps.bus) {
        connect(m_deps.bus, &EventBus::posted, this, [this] {
            if (m_watching)
                m_wakeSoon->start(0);
        });
    }
    if (m_deps.power) {
        connect(
            m_deps.power, &PowerAwareStreamingPolicy::isScreenLockedChanged, this, &ContinuousRecorder::powerChanged);
        connect(m_deps.power, &PowerAwareStreamingPolicy::switchesChanged, this, &ContinuousRecorder::powerChanged);
    }
    m_stopWait->setSingleShot(true);
    connect(m_stopWait, &QTimer::timeout, this, &ContinuousRecorder::finishStopWait);
}

void ContinuousRecorder::endOrphanScan()
{
    m_quitting->store(true);
    m_orphanScan->stop();
}

ContinuousRecorder::~ContinuousRecorder()
{
    m_quitting->store(true);
    m_watching = false;
    m_wake->stop();
    const QList<Loop*> loops(m_loops.cbegin(), m_loops.cend());
    m_loops.clear();
    m_tasks.clear();
    // Nothing is waited for here (the program may be quitting on the UI thread): every ffmpeg is
    // asked to finish its open segment, and is left to finish it when its loop goes (see
    // ~FfmpegSegmenter). Segments finished but not yet stored keep their staging names until the
    // next orphan scan gives them their rows: the terminal hears how many (a quit while another
    // program holds the database).
    int withoutRow = 0;
    for (Loop* loop : loops) {
        withoutRow += loop->segmentsWithoutRow();
        loop->cancel();
    }
    if (withoutRow > 0)
        qWarning("Recordings waiting for the database: %d recording%s will be indexed at the next start.", withoutRow,
            withoutRow == 1 ? "" : "s");
}

void ContinuousRecorder::reconcile()
{
    if (!m_orphansScanned) {
        m_orphansScanned = true;
        m_orphanScan->start();
    }
    if (!RecordingRetention::continuousRecordingEnabled()) {
        stop();
        return;
    }
    m_watching = true;
    apply(true);
}

void ContinuousRecorder::apply(bool purge)
{
    const QList<CameraConfig> cameras = m_deps.camerasProvider ? m_deps.camerasProvider() : QList<CameraConfig>();
    QStringList wanted;
    for (const CameraConfig& camera : cameras) {
        if (camera.enabled && !camera.rtspURL.trimmed().isEmpty() && !wanted.contains(camera.id))
            wanted.append(camera.id);
    }
    const QSet<QString> wantedSet(wanted.cbegin(), wanted.cend());

    for (auto it = m_tasks.begin(); it != m_tasks.end();) {
        if (wantedSet.contains(it.key())) {
            ++it;
            continue;
        }
        Loop* loop = it.value();
        it = m_tasks.erase(it);
        loop->cancel();
    }
    // A camera that stays wanted keeps its loop untouched.
    for (const QString& cameraId : std::as_const(wanted)) {
        if (m_tasks.contains(cameraId))
            continue;
        auto* loop = new Loop(this, cameraId);
        m_tasks.insert(cameraId, loop);
        m_loops.insert(loop);
        loop->begin();
    }
    setActiveCameraIds(wantedSet);
    if (purge)
        purgeInBackground();
    armWake();
}

void ContinuousRecorder::armWake()
{
    m_wake->stop();
    if (!m_watching || !m_deps.nextWantedChange)
        return;
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const std::optional<QDateTime> next = m_deps.nextWantedChange(now);
    if (!next)
        return;
    m_wake->start(int(std::clamp<qint64>(now.msecsTo(*next) + BoundaryMarginMs, 0, LongestWakeMs)));
}

void ContinuousRecorder::watch()
{
    if (!m_watching)
        return;
    // Privacy schedules begin and end with the clock; the switch may change under us too.
    if (!RecordingRetention::continuousRecordingEnabled()) {
        stop();
        return;
    }
    apply(false);
    for (Loop* loop : std::as_const(m_tasks))
        loop->checkPause();
}

void ContinuousRecorder::powerChanged()
{
    if (!m_watching)
        return;
    for (Loop* loop : std::as_const(m_tasks))
        loop->checkPause();
}

void ContinuousRecorder::stop(QObject* context, std::function<void()> done)
{
    m_watching = false;
    m_wake->stop();
    m_wakeSoon->stop();
    const QHash<QString, Loop*> tasks = std::exchange(m_tasks, {});
    for (Loop* loop : tasks)
        loop->cancel();
    setActiveCameraIds({});
    if (!done)
        return;
    if (m_loops.isEmpty()) {
        if (context)
            done();
        return;
    }
    const ContextCallback<bool> callback(context, [done = std::move(done)](bool) { done(); });
    m_stopWaiters.append([callback] { callback(true); });
    if (!m_stopWait->isActive())
        m_stopWait->start(StopWaitMs);
}

void ContinuousRecorder::finishStopWait()
{
    m_stopWait->stop();
    const QList<std::function<void()>> waiters = std::exchange(m_stopWaiters, {});
    for (const auto& waiter : waiters)
        waiter();
}

QString ContinuousRecorder::diskFullText()
{
    return FfmpegSegmentRecorder::Profile.failureWithDetail + DiskFullDetail;
}

void ContinuousRecorder::setActiveCameraIds(const QSet<QString>& ids)
{
    if (m_activeCameraIds == ids)
        return;
    m_activeCameraIds = ids;
    emit activeCameraIdsChanged();
}

void ContinuousRecorder::setLastError(const QString& cameraId, const QString& text)
{
    if (text.isEmpty()) {
        if (!m_lastErrors.remove(cameraId))
            return;
    } else {
        const auto it = m_lastErrors.constFind(cameraId);
        if (it != m_lastErrors.cend() && it.value() == text)
            return;
        m_lastErrors.insert(cameraId, text);
    }
    logCause(cameraId, text);
    emit lastRecordingErrorsChanged();
}

QString ContinuousRecorder::causeOf(const QString& text)
{
    // "[rtsp @ 0x…]", "[segment @ 0x…]", newer ffmpeg's "[in#0 @ 0x…]" and "[out#0/segment @ 0x…]".
    static const QRegularExpression context(QStringLiteral(R"(\[[^\]\s@]+ @ 0x[0-9A-Fa-f]+\]\s*)"));
    QString cause = withoutStagingNames(CredentialRedaction::removeFromUrls(text));
    cause.remove(context);
    // ffmpeg ends some lines with " -- " before a reason it may not give ("Error initializing output
    // stream 0:0 -- "): a dash with nothing after it says nothing.
    static const QRegularExpression danglingDash(QStringLiteral(R"(\s+--\s*$)"));
    QStringList lines;
    for (QString line : cause.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        line.remove(danglingDash);
        if (!line.trimmed().isEmpty())
            lines.append(line);
    }
    return lines.join(QStringLiteral("; ")).simplified();
}

namespace {

bool mentionsAny(QStringView text, std::initializer_list<QStringView> patterns)
{
    return std::any_of(patterns.begin(), patterns.end(),
        [text](QStringView pattern) { return text.contains(pattern, Qt::CaseInsensitive); });
}

}

QString ContinuousRecorder::noticeOf(const QString& text, const QString& recordingsFolder)
{
    const QString cause = causeOf(text);
    const auto mentions
        = [&cause](std::initializer_list<QStringView> patterns) { return mentionsAny(cause, patterns); };
    if (cause.endsWith(DiskFullDetail) || mentions({ u"No space left on device", u"Disk quota exceeded" })) {
        QString sentence = DiskFullDetail;
        sentence[0] = sentence.at(0).toUpper();
        return sentence;
    }
    // ffmpeg could not create or write the segment's file: the line that says so is about its
    // output (the segment muxer, the staging file, its header or trailer). The same words on a line
    // about its input ("[tcp @ 0x…] Connection to tcp://… failed: Operation not permitted", a
    // firewall) are the network's.
    const auto refused = [](QStringView line) {
        return mentionsAny(line, { u"Permission denied", u"Operation not permitted", u"Read-only file system" });
    };
    const auto aboutInput = [](QStringView line) {
        return mentionsAny(line, { u"://", u"[tcp @", u"[rtsp @", u"[in#" });
    };
    const auto aboutOutput = [](QStringView line) {
        return mentionsAny(line,
            { u"[out#", u"[segment @", u"[mp4 @", FfmpegSegmenter::StagingPrefix, u"output file", u"trailer",
                u"Could not write header", u"av_interleaved_write_frame", u"muxer" });
    };
    const QStringList rawLines = text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    const bool refusedWrite = std::any_of(rawLines.cbegin(), rawLines.cend(),
        [&](const QString& line) { return refused(line) && aboutOutput(line) && !aboutInput(line); });
    if (refusedWrite) {
        return QStringLiteral("O Ostrel não consegue gravar na pasta das gravações (%1). Confira se ela "
                              "pertence ao seu usuário, se permite escrita e se o disco não está montado "
                              "só para leitura.")
            .arg(recordingsFolder);
    }
    // The camera refused the user or the password: in our words ("Autenticação recusada (401)") or
    // in ffmpeg's ("method DESCRIBE failed: 401 Unauthorized").
    if (mentions({ u"Autenticação recusada", u"401 Unauthorized", u"authorization failed" })) {
        return QStringLiteral("A câmera recusou o usuário ou a senha. Confira os dois nos ajustes da câmera "
                              "(Ajustes → Câmeras); a gravação recomeça sozinha assim que a câmera aceitar.");
    }
    // Our own words for a stream that ended or never came, and ffmpeg's for the re-stream that
    // could not be read (go2rtc answers so when it cannot reach the camera, a firewall refuses
    // the connection).
    const bool refusedConnection = std::any_of(
        rawLines.cbegin(), rawLines.cend(), [&](const QString& line) { return refused(line) && aboutInput(line); });
    if (refusedConnection
        || mentions(
            { u"a transmissão da câmera terminou", u"a câmera não enviou vídeo", u"a câmera ainda não enviou vídeo",
                u"a câmera parou de enviar vídeo", u"Não foi possível alcançar a câmera", u"method DESCRIBE failed",
                u"method SETUP failed", u"method PLAY failed", u"Server returned 5", u"Connection refused",
                u"Connection reset by peer", u"Connection timed out", u"No route to host", u"Network is unreachable",
                u"End of file", u"Invalid data found when processing input", u"Broken pipe" })) {
        return QStringLiteral("A transmissão da câmera terminou ou não pôde ser alcançada. Confira se a câmera "
                              "está ligada e na rede; a gravação recomeça sozinha assim que o vídeo voltar.");
    }
    return cause;
}

void ContinuousRecorder::logCause(const QString& cameraId, const QString& text)
{
    // A failing camera is retried every few seconds, and ffmpeg names the objects of each run by
    // their address ("[rtsp @ 0x55d0c403a2c0] method DESCRIBE failed: ..."), so its words differ
    // from run to run while the cause stays; a retry may also meet two causes in turn (a finished
    // segment that cannot be stored, then the new run that cannot write). The terminal hears of
    // each cause once while the camera fails, and once that it records again. The published text
    // keeps ffmpeg's words as they were.
    if (text.isEmpty()) {
        if (m_loggedCauses.remove(cameraId))
            qInfo("Recording of camera %s works again.", qUtf8Printable(cameraId));
        return;
    }
    const QString cause = causeOf(text);
    QStringList& logged = m_loggedCauses[cameraId];
    if (logged.contains(cause))
        return;
    // A few causes are remembered: an endless series of new ones still ends up told again.
    if (logged.size() >= MaxToldCauses)
        logged.removeFirst();
    logged.append(cause);
    qWarning("Recording of camera %s: %s", qUtf8Printable(cameraId), qUtf8Printable(cause));
}

void ContinuousRecorder::loopEnded(const QString& cameraId, Loop* loop)
{
    m_loops.remove(loop);
    // A loop that reconcile already replaced leaves the new loop's entry and id alone.
    if (m_tasks.value(cameraId) == loop) {
        m_tasks.remove(cameraId);
        QSet<QString> ids = m_activeCameraIds;
        ids.remove(cameraId);
        setActiveCameraIds(ids);
    }
    // A camera no longer recorded is not said to work again.
    if (!m_tasks.contains(cameraId)) {
        m_loggedCauses.remove(cameraId);
        setLastError(cameraId, QString());
    }
    if (m_loops.isEmpty() && !m_stopWaiters.isEmpty())
        finishStopWait();
}

void ContinuousRecorder::purgeInBackground() const
{
    // Reads rows, removes files and deletes rows: off the event loop. A failure is ignored.
    WorkerThreads::database().start(
        [media = m_deps.media] { (void)media.purgeRecordingsOlderThan(RecordingRetention::retentionDays()); });
}
