// The HLS picture: frames handed to the video sink are converted off the UI thread, the newest
// one wins when frames come faster than they are converted, and clear() drops a conversion still
// under way; posters of the timeline that hold every file thread do not hold the picture up.

#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>
#include <QVideoFrame>
#include <QVideoFrameFormat>

#include "Common/WorkerThreads.h"
#include "Config/OstrelPaths.h"
#include "Features/Live/HlsVideoView.h"
#include "Features/Timeline/MediaPreviewCache.h"
#include "support/TestHome.h"

namespace {

// A 4:2:0 frame of one colour given as Y, U, V.
QVideoFrame yuvFrame(int y, int u, int v, QSize size = QSize(64, 36))
{
    QVideoFrame frame(QVideoFrameFormat(size, QVideoFrameFormat::Format_YUV420P));
    if (!frame.map(QVideoFrame::WriteOnly))
        return {};
    for (int plane = 0; plane < 3; ++plane) {
        const int rows = plane == 0 ? size.height() : (size.height() + 1) / 2;
        std::memset(frame.bits(plane), plane == 0 ? y : (plane == 1 ? u : v), size_t(frame.bytesPerLine(plane)) * rows);
    }
    frame.unmap();
    return frame;
}

QRgb centre(const QImage& image)
{
    return image.pixel(image.width() / 2, image.height() / 2);
}

} // namespace

class TestHlsVideoView : public QObject
{
    Q_OBJECT

private slots:
    void convertsOffTheUiThreadAndShowsTheNewest();
    void clearDropsAConversionUnderWay();
    void postersBeingMadeDoNotDelayThePicture();
};

void TestHlsVideoView::convertsOffTheUiThreadAndShowsTheNewest()
{
    HlsVideoView view;
    QSignalSpy shown(&view, &HlsVideoView::frameShown);
    // Red, then green, then blue, handed over back to back.
    view.videoSink()->setVideoFrame(yuvFrame(81, 90, 240));
    // The hand-over returns before the conversion: nothing is shown yet.
    QVERIFY(view.currentImage().isNull());
    view.videoSink()->setVideoFrame(yuvFrame(145, 54, 34));
    view.videoSink()->setVideoFrame(yuvFrame(41, 240, 110));
    QTRY_VERIFY(!view.currentImage().isNull() && qBlue(centre(view.currentImage())) > 200);
    const QRgb blue = centre(view.currentImage());
    QVERIFY2(qRed(blue) < 40 && qGreen(blue) < 40, qPrintable(QString::number(blue, 16)));
    QCOMPARE(view.currentImage().size(), QSize(64, 36));
    // The first frame was converted; green, overtaken by blue while it waited, never was.
    QTest::qWait(100);
    QCOMPARE(shown.count(), 2);
    QCOMPARE(view.framesShown(), 2);
}

void TestHlsVideoView::clearDropsAConversionUnderWay()
{
    HlsVideoView view;
    QSignalSpy shown(&view, &HlsVideoView::frameShown);
    view.videoSink()->setVideoFrame(yuvFrame(81, 90, 240, QSize(1920, 1080)));
    view.clear();
    QTest::qWait(300);
    QVERIFY(view.currentImage().isNull());
    QCOMPARE(shown.count(), 0);
    // The next frame is shown as usual.
    view.videoSink()->setVideoFrame(yuvFrame(145, 54, 34));
    QTRY_COMPARE(shown.count(), 1);
    QVERIFY(qGreen(centre(view.currentImage())) > 200);
}

// The timeline's posters wait for ffmpeg on the file threads, up to seconds each. Here every file
// thread makes one, through the same lookup the product uses, from an ffmpeg stand-in that says it
// started and then gives nothing until the test releases it; a live frame handed over meanwhile is
// still shown, and the posters are still being made when it is.
void TestHlsVideoView::postersBeingMadeDoNotDelayThePicture()
{
    TestHome home;
    QVERIFY(home.isValid());
    const QString started = home.home() + QStringLiteral("/started");
    const QString release = home.home() + QStringLiteral("/release");
    QVERIFY(QDir().mkpath(started));
    // Each says it started (a file named after its process id), then waits for the release.
    const QString script = QStringLiteral("#!/bin/sh\n: > '%1'/$$\nuntil [ -e '%2' ]; do sleep 0.05; done\nexit 1\n")
                               .arg(started, release);
    const QString ffmpeg = home.installBinary(QStringLiteral("ffmpeg"), QFile::encodeName(script));
    QVERIFY(!ffmpeg.isEmpty());
    QCOMPARE(OstrelPaths::resolveBinary(QStringLiteral("ffmpeg")), ffmpeg);
    QVERIFY(QDir().mkpath(home.applicationSupport() + QStringLiteral("/clips/porch")));

    MediaPreviewCache posters;
    const auto released = qScopeGuard([&] {
        QFile(release).open(QIODevice::WriteOnly);
        QTRY_VERIFY_WITH_TIMEOUT(!posters.isPending(), 30000);
    });
    const int threads = WorkerThreads::files().maxThreadCount();
    for (int i = 0; i < threads; ++i) {
        const QString clip = QStringLiteral("clips/porch/clip-%1.mp4").arg(i);
        QVERIFY(QFile(home.applicationSupport() + QLatin1Char('/') + clip).open(QIODevice::WriteOnly));
        QVERIFY(posters.preview(clip, MediaPreviewCache::Kind::VideoPoster, QSize(160, 90)).isNull());
    }
    QTRY_COMPARE_WITH_TIMEOUT(QDir(started).entryList(QDir::Files).size(), threads, 30000);
    QCOMPARE(WorkerThreads::files().activeThreadCount(), threads);

    HlsVideoView view;
    QSignalSpy shown(&view, &HlsVideoView::frameShown);
    view.videoSink()->setVideoFrame(yuvFrame(145, 54, 34));
    QTRY_COMPARE(shown.count(), 1);
    QVERIFY(qGreen(centre(view.currentImage())) > 200);
    // Shown while every poster still waited for its ffmpeg (none gave up at its limit meanwhile).
    QVERIFY(posters.isPending());
    QCOMPARE(WorkerThreads::files().activeThreadCount(), threads);
}

QTEST_MAIN(TestHlsVideoView)
#include "tst_hlsvideoview.moc"
