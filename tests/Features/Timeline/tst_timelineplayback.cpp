#include <QDir>
#include <QImage>
#include <QMediaPlayer>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QVideoFrame>
#include <QVideoSink>

#include "Features/Timeline/MediaSegmentPlayer.h"
#include "support/MediaProbe.h"
#include "support/Screenshots.h"
#include "support/TestHome.h"

namespace {

bool ffmpeg(const QStringList& arguments)
{
    return MediaProbe::runFfmpeg(QStringList { QStringLiteral("-y") } + arguments, 60000).ok();
}

QImage frameAt(const QString& file, double seconds, const QString& dir)
{
    const QString out = dir + QStringLiteral("/frame-%1.png").arg(seconds);
    if (!ffmpeg({ QStringLiteral("-ss"), QString::number(seconds), QStringLiteral("-i"), file,
            QStringLiteral("-frames:v"), QStringLiteral("1"), out }))
        return {};
    return QImage(out);
}

// Mean difference of two pictures reduced to 32 × 18 grey samples, 0 … 255.
double difference(const QImage& a, const QImage& b)
{
    const QImage x
        = a.convertToFormat(QImage::Format_Grayscale8).scaled(32, 18, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    const QImage y
        = b.convertToFormat(QImage::Format_Grayscale8).scaled(32, 18, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    double sum = 0;
    for (int row = 0; row < 18; ++row)
        for (int column = 0; column < 32; ++column)
            sum += std::abs(int(x.constScanLine(row)[column]) - int(y.constScanLine(row)[column]));
    return sum / (32 * 18);
}

}

// A recorded segment made by ffmpeg, sought by the timeline's player: the frame shown is the one
// ffmpeg finds at that offset, not the first one and not another.
class TestTimelinePlayback final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void seekShowsTheFrameAtTheOffset();
    void seekPlaysNoSound();

private:
    QTemporaryDir m_audio;
};

void TestTimelinePlayback::initTestCase()
{
    // CI machines have no sound card: an ALSA default that swallows sound, so the media pipeline
    // has a working audio sink as on a desktop.
    QFile config(m_audio.filePath(QStringLiteral("asound.conf")));
    QVERIFY(config.open(QIODevice::WriteOnly));
    // What reaches the sink is also written to a file, so a test can tell whether sound was played.
    config.write("pcm.sink { type null }\n"
                 "pcm.!default { type file slave.pcm \"sink\" file \""
        + m_audio.filePath(QStringLiteral("played.raw")).toLocal8Bit()
        + "\" format \"raw\" }\n"
          "ctl.!default { type hw card 0 }\n");
    config.close();
    if (qEnvironmentVariableIsEmpty("PULSE_SERVER"))
        qputenv("ALSA_CONFIG_PATH", config.fileName().toLocal8Bit());
}

void TestTimelinePlayback::seekShowsTheFrameAtTheOffset()
{
    TestHome home;
    const QString file = home.home() + QStringLiteral("/seg.mp4");
    // A picture whose colour changes with time, with a key frame every second, as the recorder's
    // segments have.
    QVERIFY(ffmpeg({ QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
        QStringLiteral("nullsrc=size=320x240:rate=25:duration=10,geq=lum='T*24+X/16':cb=128:cr=128"),
        QStringLiteral("-c:v"), QStringLiteral("libx264"), QStringLiteral("-g"), QStringLiteral("25"),
        QStringLiteral("-pix_fmt"), QStringLiteral("yuv420p"), QStringLiteral("-movflags"),
        QStringLiteral("+faststart"), file }));
    const QImage expected = frameAt(file, 6.0, home.home());
    const QImage other = frameAt(file, 2.0, home.home());
    QVERIFY(!expected.isNull() && !other.isNull());
    QVERIFY(difference(expected, other) > 10);

    MediaSegmentPlayer player;
    player.resize(320, 280);
    player.show();
    player.load(file);
    // The picture as the player stops on it. (Where no sound can play, Qt's GStreamer backend may
    // break the pipeline right after that pause and drop the frame from the sink.)
    QImage shown;
    connect(&player, &MediaSegmentPlayer::frameShown, this,
        [&](qint64) { shown = player.videoSink()->videoFrame().toImage(); });
    player.seekAndPause(6.0);
    QTRY_VERIFY_WITH_TIMEOUT(player.shownFramePosition() && std::abs(*player.shownFramePosition() - 6000) < 200
            && !shown.isNull(),
        60000);
    Screenshots::save(shown, QStringLiteral("timeline-seek-frame"));
    Screenshots::save(&player, QStringLiteral("timeline-player"));
    const double near = difference(shown, expected);
    const double far = difference(shown, other);
    // The picture brightens by about 28 grey levels a second: the frame shown is within a second of
    // the one asked for (a scrubber needs no closer), and far from the one 4 s before.
    QVERIFY2(near < 28 && near < far / 3, qPrintable(QStringLiteral("near %1, far %2").arg(near).arg(far)));

    // A second seek in the same file moves the picture.
    shown = QImage();
    player.seekAndPause(2.0);
    QTRY_VERIFY_WITH_TIMEOUT(player.shownFramePosition() && std::abs(*player.shownFramePosition() - 2000) < 200
            && !shown.isNull(),
        60000);
    QVERIFY2(difference(shown, other) < 28, qPrintable(QString::number(difference(shown, other))));
}

void TestTimelinePlayback::seekPlaysNoSound()
{
    if (!qEnvironmentVariableIsEmpty("PULSE_SERVER"))
        QSKIP("a sound server plays the sound; this test reads what reaches the ALSA sink");
    TestHome home;
    const QString file = home.home() + QStringLiteral("/loud.mp4");
    // Moving picture and a loud tone all through.
    QVERIFY(ffmpeg({ QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
        QStringLiteral("testsrc=size=320x240:rate=25:duration=10"), QStringLiteral("-f"), QStringLiteral("lavfi"),
        QStringLiteral("-i"), QStringLiteral("sine=frequency=440:duration=10"), QStringLiteral("-c:v"),
        QStringLiteral("libx264"), QStringLiteral("-g"), QStringLiteral("25"), QStringLiteral("-pix_fmt"),
        QStringLiteral("yuv420p"), QStringLiteral("-c:a"), QStringLiteral("aac"), QStringLiteral("-shortest"), file }));
    QFile played(m_audio.filePath(QStringLiteral("played.raw")));
    played.remove();

    MediaSegmentPlayer player;
    player.resize(320, 280);
    player.show();
    player.load(file);
    // The seek plays the file until it shows a frame (where exactly is the other test's matter).
    QSignalSpy frames(&player, &MediaSegmentPlayer::frameShown);
    player.seekAndPause(6.0);
    QTRY_VERIFY_WITH_TIMEOUT(frames.count() > 0, 30000);
    QTest::qWait(500);
    // The seeks went through the sound sink (the media was played to find the frames), in silence.
    QVERIFY(played.open(QIODevice::ReadOnly));
    const QByteArray samples = played.readAll();
    QVERIFY2(samples.size() > 1000, qPrintable(QString::number(samples.size())));
    const int loud = int(std::count_if(samples.cbegin(), samples.cend(), [](char byte) { return byte != 0; }));
    QVERIFY2(loud == 0, qPrintable(QStringLiteral("%1 of %2 bytes of sound").arg(loud).arg(samples.size())));
}

QTEST_MAIN(TestTimelinePlayback)
#include "tst_timelineplayback.moc"
