// The HLS picture: frames handed to the video sink are converted off the UI thread, the newest
// one wins when frames come faster than they are converted, and clear() drops a conversion still
// under way.

#include <QSignalSpy>
#include <QTest>
#include <QVideoFrame>
#include <QVideoFrameFormat>

#include "Features/Live/HlsVideoView.h"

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

QTEST_MAIN(TestHlsVideoView)
#include "tst_hlsvideoview.moc"
