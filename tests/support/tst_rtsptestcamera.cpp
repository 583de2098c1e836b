#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include "support/GstPluginSubset.h"
#include "support/MediaProbe.h"
#include "support/RtspTestCamera.h"
#include "support/TestServiceProcess.h"

// The RTSP test camera serves H.264 that the real ffmpeg reads, guards it with Basic auth when
// asked, and changes its picture on demand.
class TestRtspTestCamera final : public QObject
{
    Q_OBJECT

private slots:
    void ffmpegReadsAFrame_data();
    void ffmpegReadsAFrame();
    void listensOnTheGivenPort();
    void changePictureSwitchesEveryReader();
    void endsOnSigterm();
    void namesTheElementItLacks();
};

void TestRtspTestCamera::ffmpegReadsAFrame_data()
{
    QTest::addColumn<QString>("cameraUser");
    QTest::addColumn<QString>("cameraPassword");
    QTest::addColumn<QString>("readerUser");
    QTest::addColumn<QString>("readerPassword");
    QTest::addColumn<bool>("readable");

    QTest::newRow("open camera") << QString() << QString() << QString() << QString() << true;
    QTest::newRow("right password") << QStringLiteral("admin") << QStringLiteral("p@ss:w0rd") << QStringLiteral("admin")
                                    << QStringLiteral("p@ss:w0rd") << true;
    QTest::newRow("wrong password") << QStringLiteral("admin") << QStringLiteral("p@ss:w0rd") << QStringLiteral("admin")
                                    << QStringLiteral("wrong") << false;
    QTest::newRow("no credentials") << QStringLiteral("admin") << QStringLiteral("secret") << QString() << QString()
                                    << false;
}

void TestRtspTestCamera::ffmpegReadsAFrame()
{
    QFETCH(QString, cameraUser);
    QFETCH(QString, cameraPassword);
    QFETCH(QString, readerUser);
    QFETCH(QString, readerPassword);
    QFETCH(bool, readable);

    RtspTestCamera camera;
    const QString url = camera.start(0, cameraUser, cameraPassword);
    QVERIFY2(!url.isEmpty(), qPrintable(camera.errorString()));
    QVERIFY(url.startsWith(QLatin1String("rtsp://127.0.0.1:")));
    QVERIFY(url.endsWith(QLatin1String("/stream")));
    QVERIFY(camera.port() > 0);

    const QString readerURL = readerUser.isEmpty() ? url : camera.credentialsURL(readerUser, readerPassword);
    const MediaProbe::Outcome outcome = MediaProbe::readOneFrame(readerURL);
    QVERIFY2(outcome.ok() == readable, qPrintable(outcome.errorText));
    if (!readable)
        QVERIFY2(outcome.exitCode > 0, qPrintable(outcome.errorText)); // refused, not stopped at the limit
    if (readable && !cameraUser.isEmpty())
        QVERIFY(MediaProbe::readOneFrame(camera.credentialsURL()).ok());
}

void TestRtspTestCamera::listensOnTheGivenPort()
{
    quint16 port = 0;
    {
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        port = probe.serverPort();
    }
    RtspTestCamera camera;
    RtspTestCamera::Options options;
    options.port = port;
    options.path = QStringLiteral("/live/main");
    const QString url = camera.start(options);
    QCOMPARE(url, QStringLiteral("rtsp://127.0.0.1:%1/live/main").arg(port));
    QVERIFY(MediaProbe::readOneFrame(url).ok());

    // A second camera on the same port cannot listen and says so instead of hanging.
    RtspTestCamera second;
    QVERIFY(second.start(options).isEmpty());
}

void TestRtspTestCamera::changePictureSwitchesEveryReader()
{
    RtspTestCamera camera;
    const QString url = camera.start();
    QVERIFY2(!url.isEmpty(), qPrintable(camera.errorString()));

    // A reader that stays connected writes the mean brightness of every frame as one byte.
    QProcess watcher;
    watcher.start(MediaProbe::ffmpegPath(),
        { QStringLiteral("-nostdin"), QStringLiteral("-loglevel"), QStringLiteral("error"),
            QStringLiteral("-rtsp_transport"), QStringLiteral("tcp"), QStringLiteral("-i"), url, QStringLiteral("-vf"),
            QStringLiteral("scale=1:1:flags=area"), QStringLiteral("-pix_fmt"), QStringLiteral("gray"),
            QStringLiteral("-f"), QStringLiteral("rawvideo"), QStringLiteral("-") });
    QVERIFY(watcher.waitForStarted());
    int watched = -1;
    const auto watchedLuma = [&watcher, &watched] {
        const QByteArray frames = watcher.readAllStandardOutput();
        if (!frames.isEmpty())
            watched = quint8(frames.back());
        return watched;
    };

    // The colour bars are bright; the changed picture is black. The first frame comes after the
    // reader's own start.
    QTRY_VERIFY_WITH_TIMEOUT(watchedLuma() > 60, MediaProbe::ReadLimitMs);
    QVERIFY(camera.changePicture());
    QTRY_VERIFY_WITH_TIMEOUT(watchedLuma() < 30, 20000);
    // A reader that comes later sees the changed picture too.
    const int later = MediaProbe::meanLuma(url);
    QVERIFY2(later >= 0 && later < 30, qPrintable(QString::number(later)));

    QVERIFY(camera.changePicture());
    QTRY_VERIFY_WITH_TIMEOUT(watchedLuma() > 60, 20000);

    watcher.terminate();
    QVERIFY(watcher.waitForFinished());
}

void TestRtspTestCamera::endsOnSigterm()
{
    RtspTestCamera camera;
    QVERIFY(!camera.start().isEmpty());
    QVERIFY(MediaProbe::readOneFrame(camera.url()).ok());
    QVERIFY(camera.isRunning());
    camera.stop();
    QVERIFY(!camera.isRunning());
    // Nothing listens any more: ffmpeg gives up by itself (connection refused), rather than being
    // stopped at the limit of a look that may take long on a busy machine.
    const MediaProbe::Outcome after = MediaProbe::readOneFrame(camera.url());
    QVERIFY2(!after.ok() && after.exitCode > 0, qPrintable(after.errorText));
}

void TestRtspTestCamera::namesTheElementItLacks()
{
    // A machine without x264: GStreamer knows only the plugins before the encoder. The camera
    // does not say it is ready (its readers would get a bare 503), but which element it lacks.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QMap<QString, QString> variables = GstPluginSubset::variables(
        dir.path(), { QStringLiteral("libgstcoreelements.so"), QStringLiteral("libgstvideotestsrc.so") });
    QVERIFY(!variables.isEmpty());
    TestServiceProcess camera;
    QVERIFY(!camera.start(RtspTestCamera::binaryPath(), {}, GstPluginSubset::environment(variables)));
    QVERIFY2(
        camera.errorString().endsWith(QLatin1String(": no element \"x264enc\"")), qPrintable(camera.errorString()));
}

QTEST_GUILESS_MAIN(TestRtspTestCamera)
#include "tst_rtsptestcamera.moc"
