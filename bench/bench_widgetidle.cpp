// The status widget program at rest: CPU and resident memory of ostrel-widget over 60 s with a
// payload of three cameras and their thumbnails, and the time from a new payload to its reading.
// Needs an X server (run it under xvfb-run).

#include <csignal>
#include <cstdio>

#include <QBuffer>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QProcess>

#include "BenchSupport.h"
#include "OstrelShared/WidgetSnapshotStore.h"
#include "support/TestHome.h"

using namespace BenchSupport;

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    TestHome home;
    QList<WidgetSnapshotStore::CameraSnapshot> cameras;
    for (const QString& id : { QStringLiteral("porch"), QStringLiteral("garage"), QStringLiteral("yard") }) {
        QImage image(640, 360, QImage::Format_RGB32);
        image.fill(Qt::darkCyan);
        QByteArray jpeg;
        QBuffer buffer(&jpeg);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "JPEG");
        cameras.append({ id, id, QStringLiteral("Entrada"), true, QDateTime::currentDateTimeUtc(),
            WidgetSnapshotStore::writeThumb(id, jpeg) });
    }
    WidgetSnapshotStore::publish(cameras);

    QProcess widget;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("ostrel.widget.debug=true"));
    widget.setProcessEnvironment(env);
    widget.start(QStringLiteral(OSTREL_WIDGET_EXECUTABLE), { QStringLiteral("--size"), QStringLiteral("medium") });
    if (!widget.waitForStarted())
        return 1;
    QByteArray log;
    const auto readCount = [&](const QByteArray& line, int timeoutMs) {
        return spinUntil(
            [&] {
                log += widget.readAllStandardError();
                return log.contains(line);
            },
            timeoutMs);
    };
    if (!readCount("payload read: 3 cameras", 10000)) {
        std::fprintf(stderr, "the widget never read its payload\n");
        return 1;
    }
    const qint64 pid = widget.processId();
    spinUntil([] { return false; }, 3000);

    const double cpuBefore = processCpuSeconds(pid);
    QList<double> rss;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 60'000) {
        spinUntil([] { return false; }, 1000);
        rss.append(residentMiB(pid));
    }
    const double cpu = processCpuSeconds(pid) - cpuBefore;
    const double seconds = double(clock.elapsed()) / 1000.0;
    std::printf("idle CPU: %.3f s in %.1f s = %.3f %% of one core (target under 0.1 %%)\n", cpu, seconds,
        100.0 * cpu / seconds);
    std::printf("resident memory: max %.1f MiB, last %.1f MiB (target under 60 MB)\n",
        *std::max_element(rss.cbegin(), rss.cend()), rss.last());

    QList<double> reloads;
    for (int i = 0; i < 10; ++i) {
        log.clear();
        QElapsedTimer write;
        write.start();
        WidgetSnapshotStore::publish(cameras.mid(0, 1 + i % 3));
        const QByteArray expected = "payload read: " + QByteArray::number(1 + i % 3) + " cameras";
        if (!readCount(expected, 3000)) {
            std::fprintf(stderr, "a new payload was not read\n");
            return 1;
        }
        reloads.append(double(write.nsecsElapsed()) / 1e6);
        spinUntil([] { return false; }, 200);
    }
    std::printf("new payload to its reading: median %.1f ms, longest %.1f ms (target under 1000 ms)\n", median(reloads),
        *std::max_element(reloads.cbegin(), reloads.cend()));

    ::kill(pid_t(pid), SIGTERM);
    widget.waitForFinished(5000);
    return 0;
}
