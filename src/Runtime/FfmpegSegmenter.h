#pragma once

#include <chrono>
#include <functional>

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>

#include "Common/ChildProcess.h"

class QProcess;
class QTimer;

// One ffmpeg per recorded camera: it reads go2rtc's RTSP re-stream of the camera once (TCP, stream
// copy) and cuts it itself into MP4 segments of `segmentSeconds` with its segment muxer: cuts on key
// frames, timestamps starting at zero in each segment, the index at the front of each file. Each
// finished segment (trailer written, file closed) is announced by segmentClosed() as ffmpeg writes
// its segment list, so the next segment's media starts exactly where the previous one's ended.
//
// ffmpeg writes into `folder` under the staging names "<StagingPrefix><token>-NNNNN.mp4"; giving the
// files their final names is the caller's job. The run ends:
// - when stop() asks it to: SIGTERM, so ffmpeg finishes the open segment, writes its trailer and
//   announces it; SIGKILL only after `killGrace` (by default the guard's own grace: writing a
//   minute's index on a busy machine, or a read blocked on a silent source until ffmpeg's read
//   time-out, takes that long);
// - when no segment has closed for `segmentSeconds` + `overrun` since the stream's first data or
//   the last closed segment (a stalled stream), or no data came within `firstDataLimit`: the same;
// - by itself: the stream broke or ended (ffmpeg also gives up on a source silent for
//   `readTimeout`, finishing the open segment).
// ffmpeg gets SIGTERM as well when Ostrel itself dies, so even then the open segment is finished.
// Destroying the segmenter asks ffmpeg to finish in the same way and leaves it to its guard
// (ChildProcess::finishWithParent): it is never killed from here, and what it finishes stays in
// the folder under its staging name for the next orphan scan.
class FfmpegSegmenter final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(FfmpegSegmenter)

public:
    static inline const QString StagingPrefix = QStringLiteral(".seg-");
    // How often ffmpeg reports its progress (the frames it has read) while media flows.
    static constexpr int ProgressPeriodSeconds = 5;

    struct Options
    {
        std::chrono::milliseconds overrun = std::chrono::seconds(30);
        // A source that stays silent ends ffmpeg itself (`readTimeout`); this bounds an ffmpeg that
        // never gets as far as the first frame in any other way. A slow start (a go2rtc relaunch
        // on a busy machine, a camera slow to answer) takes well below it.
        std::chrono::milliseconds firstDataLimit = std::chrono::minutes(5);
        std::chrono::milliseconds killGrace = ChildProcess::OrphanFinishGrace;
        std::chrono::milliseconds readTimeout = std::chrono::seconds(20);
        // Finds the ffmpeg executable by name (OstrelPaths::resolveBinary when not set).
        std::function<QString(const QString& name)> resolveBinary;
    };

    struct Ended
    {
        bool started = false;
        QString startError; // ffmpeg missing or not startable: the user text
        bool stopRequested = false; // stop() ended it
        bool stalled = false; // the watchdog ended it
        bool noData = false; // ... before the stream's first data
        bool dataSeen = false; // the stream's media began to flow during the run
        bool normalExit = false;
        int exitCode = -1;
        QString detail; // ffmpeg's error output, trimmed; empty when none or not UTF-8
    };

    FfmpegSegmenter(Options options, QObject* parent = nullptr);
    ~FfmpegSegmenter() override;

    // The exact argument list ffmpeg gets (run with `folder` as its working directory).
    static QStringList arguments(
        const QString& cameraId, const QString& token, int segmentSeconds, std::chrono::milliseconds readTimeout);
    // Whether `fileName` is a staging name of `token`.
    static bool isStagingNameOf(const QString& fileName, const QString& token);

    // Starts ffmpeg. ended() follows exactly once, also when ffmpeg cannot be started.
    void start(const QString& cameraId, const QString& folder, const QString& token, int segmentSeconds);
    // SIGTERM once (the open segment is finished), SIGKILL after the grace. No-op when not running.
    void stop();
    bool isRunning() const;

signals:
    // `fileName` lies in the folder given to start(); `start` and `end` are seconds of the stream.
    void segmentClosed(const QString& fileName, double start, double end);
    // Once a run: the camera's media began to flow into the run's output (its first progress with
    // frames, or its first closed segment), before anything about that segment.
    void dataBegan();
    // A progress report once media flows: ffmpeg has written the stream up to `seconds` of its time.
    void written(double seconds);
    void ended(const FfmpegSegmenter::Ended& outcome);

private:
    void readList();
    void terminate();
    void progressed(const QByteArray& frames);
    void onFinished(int exitCode, bool normalExit);
    void fail(const QString& text);

    Options m_options;
    QProcess* m_process = nullptr;
    QTimer* m_watchdog;
    QTimer* m_killer;
    std::chrono::milliseconds m_stallLimit { 0 };
    QByteArray m_listBuffer;
    QByteArray m_errorOutput;
    Ended m_outcome;
    bool m_terminated = false;
    bool m_dataSeen = false;
    bool m_ended = false;
};
