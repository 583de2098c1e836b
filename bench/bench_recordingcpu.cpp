// The CPU share of one continuous-recording ffmpeg: the exact arguments the segment recorder
// gives ffmpeg (a stream copy, "-c copy"), for a 20-second segment of the RTSP test camera, read
// from ffmpeg's own CPU counters in /proc. Continuous recording runs one such process per camera
// at all times, so this is the recording's whole CPU cost per camera.
//
//     cmake --build build --target bench_recordingcpu && build/bench/bench_recordingcpu

#include <cstdio>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <unistd.h>

#include "Runtime/FfmpegRecorder.h"
#include "support/RtspTestCamera.h"

#include "BenchSupport.h"

using namespace BenchSupport;

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    RtspTestCamera camera;
    const QString url = camera.start();
    if (url.isEmpty()) {
        std::fprintf(stderr, "camera: %s\n", qPrintable(camera.errorString()));
        return 1;
    }
    QTemporaryDir dir;
    const QString output = dir.filePath(QStringLiteral("seg.mp4"));
    constexpr int Seconds = 20;
    // The recorder's own argument list; only the source is the camera itself instead of go2rtc's
    // re-stream on the fixed port 8554.
    QStringList arguments = FfmpegRecorder::arguments(QStringLiteral("bench"), Seconds, output);
    arguments[arguments.indexOf(FfmpegRecorder::sourceURL(QStringLiteral("bench")))] = url;

    QProcess ffmpeg;
    ffmpeg.setProgram(QStringLiteral("ffmpeg"));
    ffmpeg.setArguments(arguments);
    ffmpeg.setStandardInputFile(QProcess::nullDevice());
    QElapsedTimer wall;
    wall.start();
    ffmpeg.start();
    if (!ffmpeg.waitForStarted()) {
        std::fprintf(stderr, "ffmpeg did not start\n");
        return 1;
    }
    const qint64 pid = ffmpeg.processId();
    double cpu = 0;
    while (!ffmpeg.waitForFinished(100)) {
        const double now = processCpuSeconds(pid);
        if (now >= 0)
            cpu = now;
    }
    const double seconds = wall.elapsed() / 1000.0;
    std::printf("ffmpeg exit %d, %lld bytes in %.1f s of wall time\n", ffmpeg.exitCode(),
        static_cast<long long>(QFileInfo(output).size()), seconds);
    std::printf("CPU: %.2f s, %.2f %% of one core per recording camera\n", cpu, cpu / seconds * 100.0);
    return ffmpeg.exitCode();
}
