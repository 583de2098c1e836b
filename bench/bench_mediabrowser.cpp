// The media browser's tabs on real data: the timeline's reload of one camera's full day in the
// large library (about a million segment rows), the gallery's first paint of 120 thumbnails made
// from 1920 × 1080 JPEGs (and the memory they take), and the scrubber's seeks within a segment and
// across segments on real recorded MP4s. Needs an X server for the video output:
//
//   xvfb-run -a bench_mediabrowser
#include <cstdio>

#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QListView>
#include <QPainter>
#include <QProcess>
#include <QSignalSpy>
#include <QFileInfo>

#include "BenchSupport.h"
#include "Data/AppDatabase.h"
#include "Data/MediaRepository.h"
#include "Features/Gallery/GalleryModel.h"
#include "Features/Gallery/GalleryView.h"
#include "Features/Gallery/SnapshotLightbox.h"
#include "Features/Timeline/MediaSegmentPlayer.h"
#include "Features/Timeline/TimelineView.h"
#include "LargeMediaLibrary.h"
#include "UI/Components/MediaFilterBar.h"
#include "support/MediaProbe.h"
#include "support/TestHome.h"

using namespace BenchSupport;

namespace {

void out(const QString& line)
{
    std::fputs(qPrintable(line + QLatin1Char('\n')), stdout);
    std::fflush(stdout);
}

double ms(const QElapsedTimer& timer)
{
    return double(timer.nsecsElapsed()) / 1e6;
}

bool ffmpeg(const QStringList& arguments)
{
    return MediaProbe::runFfmpeg(QStringList { QStringLiteral("-y") } + arguments, 120000).ok();
}

void timelineReload(const TestHome& home)
{
    auto opened = AppDatabase::openFile(home.applicationSupport() + QStringLiteral("/large.sqlite"));
    if (!opened)
        return out(opened.errorText());
    const QDateTime now = QDateTime::currentDateTimeUtc();
    QElapsedTimer fill;
    fill.start();
    if (auto filled = LargeMediaLibrary::fill(*opened.value(), now.addDays(-(LargeMediaLibrary::Days - 1))); !filled)
        return out(filled.errorText());
    out(QStringLiteral("large library filled in %1 s").arg(ms(fill) / 1000.0, 0, 'f', 1));

    CameraConfig camera;
    camera.id = QStringLiteral("cam-3");
    camera.name = QStringLiteral("Câmera 3");
    TimelineView::Dependencies deps;
    deps.cameras = [camera] { return QList<CameraConfig> { camera }; };
    deps.openDatabase = [db = opened.value()] { return Result<std::shared_ptr<DatabaseQueue>>(db); };
    TimelineView view(deps);
    view.resize(760, 640);
    QSignalSpy reloaded(&view, &TimelineView::reloaded);
    view.show();
    reloaded.wait(30000);
    QList<double> rounds;
    for (int i = 0; i < 15; ++i) {
        // Yesterday: a whole day of 1,440 segments.
        view.filterBar()->setSelectedDate(QDate::currentDate().addDays(-1));
        QElapsedTimer timer;
        timer.start();
        view.reload();
        if (!reloaded.wait(30000))
            return out(QStringLiteral("the timeline never reloaded"));
        view.repaint();
        rounds.append(ms(timer));
    }
    out(QStringLiteral("timeline reload of one camera's full day (%1 rows, %2 segments), to rows painted: median "
                       "%3 ms, longest %4 ms (target under 50 ms)")
            .arg(view.items().size())
            .arg(view.recordings().size())
            .arg(median(rounds), 0, 'f', 1)
            .arg(*std::max_element(rounds.cbegin(), rounds.cend()), 0, 'f', 1));

    // "Todas": every camera's full day, 8 × 1,440 segments, with the day's files on disk so that
    // every path the tab checks resolves through real folders.
    view.filterBar()->setSelectedCameraId(QString());
    view.filterBar()->setSelectedDate(QDate::currentDate().addDays(-1));
    view.reload();
    if (!reloaded.wait(60000))
        return out(QStringLiteral("the timeline never reloaded"));
    for (const MediaRepository::TimelineItem& item : view.items()) {
        QString path;
        if (item.recording)
            path = item.recording->path;
        else if (item.snapshot)
            path = item.snapshot->path;
        else if (item.clip)
            path = item.clip->path;
        const QString file = home.applicationSupport() + QLatin1Char('/') + path;
        QDir().mkpath(QFileInfo(file).absolutePath());
        QFile(file).open(QIODevice::WriteOnly);
    }
    UiStretchMeter meter;
    QList<double> all;
    for (int i = 0; i < 10; ++i) {
        QElapsedTimer timer;
        timer.start();
        meter.start();
        view.reload();
        if (!reloaded.wait(60000))
            return out(QStringLiteral("the timeline never reloaded"));
        view.repaint();
        all.append(ms(timer));
        // One more turn of the loop, so work queued by the paint counts too.
        QCoreApplication::processEvents();
        meter.stop();
    }
    out(QStringLiteral("timeline \"Todas\" with %1 cameras (%2 rows, %3 segments), reload to rows painted: median "
                       "%4 ms, longest %5 ms; longest UI-thread stretch %6 ms (target under 50 ms)")
            .arg(LargeMediaLibrary::Cameras)
            .arg(view.items().size())
            .arg(view.recordings().size())
            .arg(median(all), 0, 'f', 1)
            .arg(*std::max_element(all.cbegin(), all.cend()), 0, 'f', 1)
            .arg(meter.longest(), 0, 'f', 1));
}

void galleryFirstPaint(const TestHome& home)
{
    auto opened = AppDatabase::openFile(home.applicationSupport() + QStringLiteral("/gallery.sqlite"));
    if (!opened)
        return out(opened.errorText());
    const MediaRepository media(opened.value());
    QDir().mkpath(home.applicationSupport() + QStringLiteral("/snapshots/porch"));
    for (int i = 0; i < 120; ++i) {
        QImage image(1920, 1080, QImage::Format_RGB32);
        image.fill(QColor::fromHsv((i * 37) % 360, 160, 200));
        QPainter painter(&image);
        painter.fillRect(QRect(100 + i * 10, 100, 600, 400), Qt::white);
        painter.end();
        const QString relative = QStringLiteral("snapshots/porch/%1.jpg").arg(i);
        image.save(home.applicationSupport() + QLatin1Char('/') + relative, "JPEG", 85);
        (void)media.insertSnapshot(
            { std::nullopt, QStringLiteral("porch"), relative, QDateTime::currentDateTimeUtc().addSecs(-i) });
    }
    const double before = residentMiB(QCoreApplication::applicationPid());
    GalleryView::Dependencies deps { [] { return QList<CameraConfig>(); },
        [db = opened.value()] { return Result<std::shared_ptr<DatabaseQueue>>(db); }, home.applicationSupport() };
    GalleryView view(deps);
    // Tall enough for every cell to be on screen, so all 120 are decoded.
    view.resize(1400, 3400);
    QSignalSpy reloaded(&view, &GalleryView::reloaded);
    QElapsedTimer timer;
    timer.start();
    view.show();
    reloaded.wait(30000);
    view.repaint();
    auto* model = static_cast<GalleryModel*>(view.grid()->model());
    spinUntil([&] { return model->pendingThumbnails() == 0; }, 30000);
    view.repaint();
    const double firstPaint = ms(timer);
    const double after = residentMiB(QCoreApplication::applicationPid());
    out(QStringLiteral("gallery: %1 snapshots of 1920 × 1080, query to every thumbnail painted %2 ms (target under "
                       "300 ms); memory %3 MiB more (target under 40 MB)")
            .arg(view.snapshots().size())
            .arg(firstPaint, 0, 'f', 0)
            .arg(after - before, 0, 'f', 1));
}

void seeks(const TestHome& home)
{
    QStringList files;
    for (int i = 0; i < 2; ++i) {
        const QString file = home.home() + QStringLiteral("/seg-%1.mp4").arg(i);
        if (!ffmpeg({ QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                QStringLiteral("testsrc2=size=1280x720:rate=15:duration=60"), QStringLiteral("-c:v"),
                QStringLiteral("libx264"), QStringLiteral("-preset"), QStringLiteral("veryfast"), QStringLiteral("-g"),
                QStringLiteral("30"), QStringLiteral("-movflags"), QStringLiteral("+faststart"), file }))
            return out(QStringLiteral("ffmpeg could not make the segments"));
        files.append(file);
    }
    MediaSegmentPlayer player;
    player.resize(640, 400);
    player.show();
    const auto waitFrame = [&](double seconds) {
        return spinUntil(
            [&] {
                return player.shownFramePosition() && std::abs(*player.shownFramePosition() - seconds * 1000) < 300;
            },
            10000);
    };
    player.load(files.at(0));
    player.seekAndPause(1);
    waitFrame(1);
    QList<double> within;
    QList<double> across;
    for (int i = 0; i < 10; ++i) {
        const double target = 5 + i * 5;
        QElapsedTimer timer;
        timer.start();
        player.seekAndPause(target);
        if (!waitFrame(target))
            return out(QStringLiteral("a seek within the segment showed no frame"));
        within.append(ms(timer));

        QElapsedTimer other;
        other.start();
        player.load(files.at((i + 1) % 2));
        player.seekAndPause(30);
        if (!waitFrame(30))
            return out(QStringLiteral("a seek across segments showed no frame"));
        across.append(ms(other));
        player.load(files.at(0));
        player.seekAndPause(1);
        waitFrame(1);
    }
    out(QStringLiteral("seek to the new frame (1280 × 720, 60 s segments): within a segment median %1 ms, across "
                       "segments median %2 ms (target under 150 ms)")
            .arg(median(within), 0, 'f', 0)
            .arg(median(across), 0, 'f', 0));
}

}

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    TestHome home;
    QDir().mkpath(home.applicationSupport());
    timelineReload(home);
    galleryFirstPaint(home);
    seeks(home);
    return 0;
}
