// The timeline's player on a computer without any sound output (no sound server, no sound card):
// "Reproduzir" still plays the recorded picture, without its sound.

#include <QMediaPlayer>
#include <QPushButton>
#include <QTest>

#include "Features/Timeline/MediaSegmentPlayer.h"
#include "support/MediaProbe.h"
#include "support/TestHome.h"

class TestTimelineNoSound final : public QObject
{
    Q_OBJECT

private slots:
    void playsWithoutSoundOutput();
};

void TestTimelineNoSound::playsWithoutSoundOutput()
{
    // Nothing to play sound on: ALSA has no default device and no sound server answers.
    TestHome home;
    QFile config(home.home() + QStringLiteral("/asound.conf"));
    QVERIFY(config.open(QIODevice::WriteOnly));
    config.write("# no sound card\n");
    config.close();
    qputenv("ALSA_CONFIG_PATH", config.fileName().toLocal8Bit());
    qputenv("PULSE_SERVER", "unix:" + (home.home() + QStringLiteral("/no-sound-server")).toLocal8Bit());

    const QString file = home.home() + QStringLiteral("/seg.mp4");
    QVERIFY(MediaProbe::runFfmpeg({ QStringLiteral("-y"), QStringLiteral("-f"), QStringLiteral("lavfi"),
                                      QStringLiteral("-i"), QStringLiteral("testsrc=size=320x240:rate=25:duration=10"),
                                      QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                                      QStringLiteral("sine=frequency=440:duration=10"), QStringLiteral("-c:v"),
                                      QStringLiteral("libx264"), QStringLiteral("-g"), QStringLiteral("25"),
                                      QStringLiteral("-pix_fmt"), QStringLiteral("yuv420p"), QStringLiteral("-c:a"),
                                      QStringLiteral("aac"), QStringLiteral("-shortest"), file },
        60000)
                .ok());

    MediaSegmentPlayer player;
    player.resize(320, 280);
    player.show();
    player.load(file);
    player.seekAndPause(1.0);
    // Whatever the seek managed to show, it has stopped.
    QTest::qWait(3000);
    QVERIFY(player.player()->playbackState() != QMediaPlayer::PlayingState);

    // "Reproduzir" plays the picture on.
    auto* button = player.findChild<QPushButton*>();
    QVERIFY(button);
    QCOMPARE(button->text(), QStringLiteral("Reproduzir"));
    button->click();
    QTRY_VERIFY2_WITH_TIMEOUT(player.shownFramePosition() && *player.shownFramePosition() > 4000,
        qPrintable(QStringLiteral("frame at %1 ms, state %2, error \"%3\"")
                .arg(player.shownFramePosition().value_or(-1))
                .arg(int(player.player()->playbackState()))
                .arg(player.player()->errorString())),
        60000);
    QCOMPARE(player.player()->playbackState(), QMediaPlayer::PlayingState);
    QCOMPARE(button->text(), QStringLiteral("Pausar"));
}

QTEST_MAIN(TestTimelineNoSound)
#include "tst_timelinenosound.moc"
