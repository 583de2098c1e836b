/*
 * Records a fixed length of a camera's local RTSP stream into a file and decides whether the
 * result is worth keeping. record() finds ffmpeg, makes the folder and clamps the length; a
 * failure in the first two steps is queued to the context and returns no process. Otherwise
 * FfmpegProcess runs ffmpeg, and its callback checks the file, deletes a bad one and passes on the
 * answer.
 */
#include "FfmpegRecorder.h"

#include <algorithm>
#include <memory>

#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>

#include "Config/OstrelPaths.h"
#include "Data/MediaFiles.h"
#include "Data/Mp4File.h"
#include "Runtime/FfmpegProcess.h"
#include "Services/ContextCallback.h"

namespace {

using Outcome = Result<void, RuntimeError>;

// ffmpeg's error output as text; output that is not valid UTF-8 counts as no detail.
QString detailOf(const QByteArray& bytes)
{
    // Stateless makes a sequence cut off at the end count as an error instead of being held for a
    // next chunk. Decoding happens on conversion to QString, so hasError() must be asked
    // afterwards.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return {};
    return text.trimmed();
}

// A missing file or a folder fails; a file of exactly 1024 bytes passes.
bool isGood(const QString& path)
{
    const QFileInfo info(path);
    return info.isFile() && info.size() >= FfmpegRecorder::MinimumGoodSize;
}

void deliverLater(const ContextCallback<Outcome>& finish, QObject* context, Outcome outcome)
{
    // Answered from the event loop, never from inside record().
    if (context)
        QMetaObject::invokeMethod(
            context, [finish, outcome] { finish(outcome); }, Qt::QueuedConnection);
}

}

QString FfmpegRecorder::sourceURL(const QString& cameraId)
{
    return QStringLiteral("rtsp://127.0.0.1:8554/") + cameraId;
}

int FfmpegRecorder::clampedSeconds(const Profile& profile, int durationSeconds)
{
    // With the clip profile 3 becomes 5 and 45 becomes 30. std::clamp needs the minimum not to
    // exceed the maximum.
    return std::clamp(durationSeconds, profile.minimumSeconds, profile.maximumSeconds);
}

QStringList FfmpegRecorder::arguments(const QString& cameraId, int clampedSeconds, const QString& outputPath)
{
    // -y overwrites an existing file without a prompt, which nobody could answer. -t stands after
    // -i, so it limits the output.
    return { QStringLiteral("-y"), QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"), QStringLiteral("error"),
        QStringLiteral("-rtsp_transport"), QStringLiteral("tcp"), QStringLiteral("-i"), sourceURL(cameraId),
        QStringLiteral("-t"), QString::number(clampedSeconds), QStringLiteral("-c"), QStringLiteral("copy"),
        QStringLiteral("-movflags"), QStringLiteral("+faststart"), outputPath };
}

QProcess* FfmpegRecorder::record(const Profile& profile, const Options& options, const QString& cameraId,
    int durationSeconds, const QString& outputPath, QObject* context, Done done)
{
    const ContextCallback<Outcome> finish(context, std::move(done));

    const QString ffmpeg = options.resolveBinary ? options.resolveBinary(QStringLiteral("ffmpeg"))
                                                 : OstrelPaths::resolveBinary(QStringLiteral("ffmpeg"));
    if (ffmpeg.isEmpty()) {
        deliverLater(finish, context, RuntimeError::ffmpegBinaryMissing());
        return nullptr;
    }
    if (auto folder = MediaFiles::makeFolder(QFileInfo(outputPath).path()); !folder) {
        deliverLater(finish, context, RuntimeError::other(folder.errorText()));
        return nullptr;
    }
    // A clip asked for 45 seconds gets 30, and with the default overrun a limit of 60 seconds.
    const int seconds = clampedSeconds(profile, durationSeconds);

    // The recording outlives a caller that goes away: only the answer is dropped.
    const auto limit = std::chrono::milliseconds(seconds * 1000LL) + options.overrun;
    return FfmpegProcess::run(ffmpeg, arguments(cameraId, seconds, outputPath), limit, options.killGrace,
        [finish, outputPath, profile](const FfmpegProcess::Outcome& run) {
            if (!run.started) {
                finish(RuntimeError::other(run.startError));
                return;
            }
            // Ended early on request (the program quits): ffmpeg closed the file on SIGTERM, and
            // what it holds is kept when it plays.
            if (isGood(outputPath)
                && (run.succeeded() || (run.stopRequested && Mp4File::playableSeconds(outputPath)))) {
                // A run ended by finishEarly() has timedOut set, so succeeded() is false for it
                // and the file's own content decides.
                finish(Outcome::success());
                return;
            }
            // Also reached when ffmpeg exits with 0 but leaves fewer than 1024 bytes.
            QFile::remove(outputPath);
            const QString detail = detailOf(run.errorOutput);
            finish(
                RuntimeError::captureFailed(detail.isEmpty() ? profile.failure : profile.failureWithDetail + detail));
        });
}
