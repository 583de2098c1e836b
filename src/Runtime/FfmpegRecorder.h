#pragma once

#include <chrono>
#include <functional>

#include <QObject>
#include <QString>
#include <QStringList>

#include "Common/ChildProcess.h"
#include "Common/Result.h"
#include "Runtime/RuntimeError.h"

class QProcess;

// What the clip and segment recorders share: ffmpeg copies `durationSeconds` of go2rtc's RTSP
// re-stream of a camera into an MP4 file, and the recording is good when ffmpeg exits with 0
// and the file holds at least 1024 bytes. A bad recording leaves no file behind.
//
// Each call owns one ffmpeg process, which runs to its own end: destroying the context drops
// the answer but never ends ffmpeg. Only a stalled stream is cut short: past the asked length
// plus `overrun`, ffmpeg gets SIGTERM, and SIGKILL after `killGrace`, and the call fails.
//
// record() must be called on a thread with a running event loop; ffmpeg is waited for without
// blocking it.
class FfmpegRecorder
{
public:
    using Done = std::function<void(Result<void, RuntimeError> outcome)>;

    // How one recorder of the family differs from the other.
    struct Profile
    {
        int minimumSeconds;
        int maximumSeconds;
        QString failureWithDetail; // followed by ffmpeg's error output
        QString failure; // when ffmpeg said nothing
    };

    struct Options
    {
        // A source that stalls without closing would otherwise keep the call waiting for ever.
        std::chrono::milliseconds overrun = std::chrono::seconds(30);
        // The guard's own grace: SIGKILL from here could cut off an index still being written.
        std::chrono::milliseconds killGrace = ChildProcess::OrphanFinishGrace;
        // Finds the ffmpeg executable by name (OstrelPaths::resolveBinary).
        std::function<QString(const QString& name)> resolveBinary;
    };

    static constexpr qint64 MinimumGoodSize = 1024;

    static QString sourceURL(const QString& cameraId);
    static int clampedSeconds(const Profile& profile, int durationSeconds);
    // The exact argument list ffmpeg gets.
    static QStringList arguments(const QString& cameraId, int clampedSeconds, const QString& outputPath);

    // The ffmpeg process while it runs (FfmpegProcess::finishEarly() ends it with its file
    // closed: the recording is then good when the file is a whole MP4); nothing when none started.
    static QProcess* record(const Profile& profile, const Options& options, const QString& cameraId,
        int durationSeconds, const QString& outputPath, QObject* context, Done done);
};
