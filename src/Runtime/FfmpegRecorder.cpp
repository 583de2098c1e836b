#include "FfmpegRecorder.h"

#include <algorithm>
#include <memory>

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStringDecoder>
#include <QTimer>

#include "Config/OstrelPaths.h"
#include "Data/MediaFiles.h"
#include "Services/ContextCallback.h"

namespace {

using Outcome = Result<void, RuntimeError>;

// ffmpeg's error output as text; output that is not valid UTF-8 counts as no detail.
QString detailOf(const QByteArray& bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return {};
    return text.trimmed();
}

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
    return std::clamp(durationSeconds, profile.minimumSeconds, profile.maximumSeconds);
}

QStringList FfmpegRecorder::arguments(const QString& cameraId, int clampedSeconds, const QString& outputPath)
{
    return { QStringLiteral("-y"), QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"), QStringLiteral("error"),
        QStringLiteral("-rtsp_transport"), QStringLiteral("tcp"), QStringLiteral("-i"), sourceURL(cameraId),
        QStringLiteral("-t"), QString::number(clampedSeconds), QStringLiteral("-c"), QStringLiteral("copy"),
        QStringLiteral("-movflags"), QStringLiteral("+faststart"), outputPath };
}

void FfmpegRecorder::record(const Profile& profile, const Options& options, const QString& cameraId,
    int durationSeconds, const QString& outputPath, QObject* context, Done done)
{
    const ContextCallback<Outcome> finish(context, std::move(done));

    const QString ffmpeg = options.resolveBinary ? options.resolveBinary(QStringLiteral("ffmpeg"))
                                                 : OstrelPaths::resolveBinary(QStringLiteral("ffmpeg"));
    if (ffmpeg.isEmpty()) {
        deliverLater(finish, context, RuntimeError::ffmpegBinaryMissing());
        return;
    }
    if (auto folder = MediaFiles::makeFolder(QFileInfo(outputPath).path()); !folder) {
        deliverLater(finish, context, RuntimeError::other(folder.errorText()));
        return;
    }
    const int seconds = clampedSeconds(profile, durationSeconds);

    // Not parented to the context: the recording outlives a caller that goes away.
    auto* process = new QProcess;
    process->setProgram(ffmpeg);
    process->setArguments(arguments(cameraId, seconds, outputPath));
    process->setStandardOutputFile(QProcess::nullDevice());
    // ffmpeg reads keyboard commands from its standard input; it gets none.
    process->setStandardInputFile(QProcess::nullDevice());

    // Drained while ffmpeg runs, so a long error output can never stall it on a full pipe.
    auto errorOutput = std::make_shared<QByteArray>();
    QObject::connect(process, &QProcess::readyReadStandardError, process,
        [process, errorOutput] { errorOutput->append(process->readAllStandardError()); });

    auto timedOut = std::make_shared<bool>(false);
    auto* watchdog = new QTimer(process);
    watchdog->setSingleShot(true);
    auto* killer = new QTimer(process);
    killer->setSingleShot(true);
    QObject::connect(watchdog, &QTimer::timeout, process, [process, killer, timedOut, grace = options.killGrace] {
        if (process->state() == QProcess::NotRunning)
            return;
        *timedOut = true;
        process->terminate();
        killer->start(grace);
    });
    QObject::connect(killer, &QTimer::timeout, process, [process] {
        if (process->state() != QProcess::NotRunning)
            process->kill();
    });

    QObject::connect(process, &QProcess::finished, process,
        [process, watchdog, killer, errorOutput, timedOut, finish, outputPath, profile](
            int exitCode, QProcess::ExitStatus exitStatus) {
            watchdog->stop();
            killer->stop();
            errorOutput->append(process->readAllStandardError());
            process->deleteLater();
            if (!*timedOut && exitStatus == QProcess::NormalExit && exitCode == 0 && isGood(outputPath)) {
                finish(Outcome::success());
                return;
            }
            QFile::remove(outputPath);
            const QString detail = detailOf(*errorOutput);
            finish(
                RuntimeError::captureFailed(detail.isEmpty() ? profile.failure : profile.failureWithDetail + detail));
        });
    QObject::connect(
        process, &QProcess::errorOccurred, process, [process, watchdog, finish](QProcess::ProcessError error) {
            if (error != QProcess::FailedToStart)
                return; // everything else ends in finished()
            watchdog->stop();
            process->deleteLater();
            finish(RuntimeError::other(
                QStringLiteral("Não foi possível iniciar o ffmpeg: %1").arg(process->errorString())));
        });

    watchdog->start(std::chrono::milliseconds(seconds * 1000LL) + options.overrun);
    process->start();
}
