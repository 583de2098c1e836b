// The cost of one motion-monitor pass per camera, without the network: decode a 1280 x 720 JPEG
// as go2rtc serves it, reduce it to 32 x 18 luma samples and compare them with the previous
// samples. The target is under 5 ms of CPU per camera. The frame is ffmpeg's testsrc2 picture
// (detailed, like a camera's), else a generated gradient when ffmpeg is missing.
//
//     cmake --build build --target bench_motiontick && build/bench/bench_motiontick

#include <cstdio>
#include <ctime>

#include <QBuffer>
#include <QCoreApplication>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QTemporaryDir>

#include "Runtime/MotionMonitor.h"

namespace {

double cpuSeconds()
{
    timespec now {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

QByteArray cameraLikeFrame()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("frame.jpg"));
    QProcess ffmpeg;
    ffmpeg.start(QStringLiteral("ffmpeg"),
        { QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"), QStringLiteral("error"), QStringLiteral("-f"),
            QStringLiteral("lavfi"), QStringLiteral("-i"), QStringLiteral("testsrc2=size=1280x720"),
            QStringLiteral("-frames:v"), QStringLiteral("1"), QStringLiteral("-q:v"), QStringLiteral("3"), path });
    if (ffmpeg.waitForFinished(20000) && ffmpeg.exitCode() == 0) {
        QFile file(path);
        if (file.open(QIODevice::ReadOnly))
            return file.readAll();
    }
    QImage image(1280, 720, QImage::Format_RGB32);
    QPainter painter(&image);
    QLinearGradient gradient(0, 0, 1280, 720);
    gradient.setColorAt(0, Qt::darkBlue);
    gradient.setColorAt(1, Qt::yellow);
    painter.fillRect(image.rect(), gradient);
    painter.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", 85);
    return bytes;
}

}

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const QByteArray jpeg = cameraLikeFrame();
    const QImage probe = QImage::fromData(jpeg);
    std::printf("frame: %dx%d JPEG, %lld bytes\n", probe.width(), probe.height(), static_cast<long long>(jpeg.size()));

    constexpr int Rounds = 300;
    QByteArray previous = MotionMonitor::downsampleLuma(jpeg, 32, 18).value_or(QByteArray());
    double sink = 0.0;
    const double start = cpuSeconds();
    for (int i = 0; i < Rounds; ++i) {
        const auto samples = MotionMonitor::downsampleLuma(jpeg, 32, 18);
        sink += MotionMonitor::meanAbsoluteDiff(previous, samples.value_or(QByteArray()));
        previous = *samples;
    }
    const double perPass = (cpuSeconds() - start) / Rounds * 1000.0;
    std::printf("decode + 32x18 luma + compare: %.2f ms CPU per camera per pass (target < 5 ms)\n", perPass);

    // For comparison: decoding the whole picture first, then scaling it down.
    const double fullStart = cpuSeconds();
    for (int i = 0; i < Rounds / 3; ++i) {
        QImage image = QImage::fromData(jpeg).scaled(32, 18, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        sink += image.pixel(0, 0);
    }
    std::printf(
        "(full-size decode + smooth scale, not used: %.2f ms)\n", (cpuSeconds() - fullStart) / (Rounds / 3) * 1000.0);
    return sink < 0 ? 1 : 0;
}
