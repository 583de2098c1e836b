// Continuous recording of one camera, the two ways side by side on the same RTSP test camera
// (1280 x 720, 15 fps, about 2 Mbit/s, a key frame every second), for the same wall time:
//
// - before: one ffmpeg per segment (the one-shot recorder's arguments, "-t <segment>"), started
//   again as soon as the previous one has exited;
// - after: one ffmpeg for the whole time, cutting segments with its segment muxer
//   (FfmpegSegmenter's arguments).
//
// It prints each way's ffmpeg CPU as a share of one core (from /proc, summed over its processes)
// and the hole at each segment boundary: the media missing between one segment's end and the
// next one's start. Before, the next file's media start is dated as its process's exit minus its
// media length; after, the segment list's stream times give the boundaries.
//
//     cmake --build build --target bench_recordingcpu && build/bench/bench_recordingcpu [seconds] [segment]
// (default 300 s of 60-second segments; the source is the camera itself, not go2rtc's re-stream).

#include <cstdio>
#include <functional>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include "Runtime/FfmpegRecorder.h"
#include "Runtime/FfmpegSegmenter.h"
#include "support/MediaProbe.h"
#include "support/RtspTestCamera.h"

#include "BenchSupport.h"

using namespace BenchSupport;

namespace {

QStringList withSource(QStringList arguments, const QString& cameraId, const QString& url)
{
    arguments[arguments.indexOf(FfmpegRecorder::sourceURL(cameraId))] = url;
    return arguments;
}

struct Tracked
{
    QProcess* process = nullptr;
    qint64 pid = 0;
    double cpu = 0;
};

void sample(Tracked& tracked)
{
    if (!tracked.pid)
        return;
    const double now = processCpuSeconds(tracked.pid);
    if (now >= 0)
        tracked.cpu = now;
}

}

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const int seconds = argc > 1 ? QString::fromLocal8Bit(argv[1]).toInt() : 300;
    const int segment = argc > 2 ? QString::fromLocal8Bit(argv[2]).toInt() : 60;

    RtspTestCamera camera;
    RtspTestCamera::Options options;
    options.size = QStringLiteral("1280x720");
    options.fps = 15;
    options.bitrateKbit = 2000;
    const QString url = camera.start(options);
    if (url.isEmpty()) {
        std::fprintf(stderr, "camera: %s\n", qPrintable(camera.errorString()));
        return 1;
    }
    QTemporaryDir dir;
    QDir().mkpath(dir.filePath(QStringLiteral("before")));
    QDir().mkpath(dir.filePath(QStringLiteral("after")));

    // After: one ffmpeg, its segment list on standard output.
    Tracked after;
    after.process = new QProcess(&app);
    after.process->setWorkingDirectory(dir.filePath(QStringLiteral("after")));
    after.process->setStandardInputFile(QProcess::nullDevice());
    after.process->start(QStringLiteral("ffmpeg"),
        withSource(FfmpegSegmenter::arguments(
                       QStringLiteral("bench"), QStringLiteral("bench00"), segment, std::chrono::seconds(20)),
            QStringLiteral("bench"), url));
    after.process->waitForStarted();
    after.pid = after.process->processId();

    // Before: a new ffmpeg for every segment.
    Tracked before;
    double beforeCpu = 0;
    int beforeIndex = 0;
    struct Done
    {
        QString file;
        qint64 exitMs;
    };
    QList<Done> beforeDone;
    QElapsedTimer wall;
    wall.start();
    const qint64 startEpochMs = QDateTime::currentMSecsSinceEpoch();
    std::function<void()> launchBefore;
    launchBefore = [&] {
        const QString file
            = dir.filePath(QStringLiteral("before/seg-%1.mp4").arg(beforeIndex++, 3, 10, QLatin1Char('0')));
        before.process = new QProcess(&app);
        before.process->setStandardInputFile(QProcess::nullDevice());
        before.process->start(QStringLiteral("ffmpeg"),
            withSource(
                FfmpegRecorder::arguments(QStringLiteral("bench"), segment, file), QStringLiteral("bench"), url));
        before.process->waitForStarted();
        before.pid = before.process->processId();
        before.cpu = 0;
        QObject::connect(before.process, &QProcess::finished, &app, [&, file, process = before.process] {
            beforeCpu += before.cpu;
            beforeDone.append({ file, QDateTime::currentMSecsSinceEpoch() });
            before.pid = 0;
            process->deleteLater();
            if (wall.elapsed() < seconds * 1000LL)
                QMetaObject::invokeMethod(&app, launchBefore, Qt::QueuedConnection);
        });
    };
    launchBefore();

    std::printf("recording %d s of %d-second segments both ways...\n", seconds, segment);
    std::fflush(stdout);
    spinUntil(
        [&] {
            sample(before);
            sample(after);
            return wall.elapsed() >= seconds * 1000LL;
        },
        seconds * 1000 + 1000);
    const double afterWall = wall.elapsed() / 1000.0;
    // Both end the same way a pause or quit ends them: SIGTERM, the open segment finished.
    after.process->terminate();
    if (before.pid)
        before.process->terminate();
    spinUntil(
        [&] {
            sample(before);
            sample(after);
            return after.process->state() == QProcess::NotRunning && before.pid == 0;
        },
        20000);
    const QByteArray list = after.process->readAllStandardOutput();
    const double beforeWall = wall.elapsed() / 1000.0;

    std::printf("\nCPU (ffmpeg user+system, share of one core):\n");
    std::printf("  before, one ffmpeg per segment: %.4f (%.2f s over %.0f s, %d processes)\n", beforeCpu / beforeWall,
        beforeCpu, beforeWall, beforeIndex);
    std::printf(
        "  after, one ffmpeg per camera:   %.4f (%.2f s over %.0f s)\n", after.cpu / afterWall, after.cpu, afterWall);

    std::printf("\nholes at segment boundaries, before (s):");
    double beforeHoles = 0;
    for (int i = 1; i < beforeDone.size(); ++i) {
        const double length = MediaProbe::durationSeconds(beforeDone.at(i).file);
        const double nextStart = (beforeDone.at(i).exitMs - startEpochMs) / 1000.0 - length;
        const double previousEnd = (beforeDone.at(i - 1).exitMs - startEpochMs) / 1000.0;
        const double hole = nextStart - previousEnd;
        beforeHoles += hole;
        std::printf(" %.2f", hole);
    }
    std::printf("\n  total %.2f s missing of %.0f s\n", beforeHoles, beforeWall);

    std::printf("holes at segment boundaries, after (s): ");
    double afterHoles = 0;
    double previousStart = -1;
    double previousLength = 0;
    for (const QByteArray& line : list.split('\n')) {
        const QList<QByteArray> fields = line.trimmed().split(',');
        if (fields.size() != 3)
            continue;
        const double start = fields.at(1).toDouble();
        const double length
            = MediaProbe::durationSeconds(dir.filePath(QStringLiteral("after/") + QString::fromLatin1(fields.at(0))));
        if (previousStart >= 0) {
            const double hole = start - (previousStart + previousLength);
            afterHoles += hole;
            std::printf(" %.3f", hole);
        }
        std::printf(" [%s %.2f s]", fields.at(0).constData(), length);
        previousStart = start;
        previousLength = length;
    }
    std::printf("\n  total %.3f s missing\n", afterHoles);
    return 0;
}
