// Continuous recording end to end: the real ffmpeg copies the go2rtc stand-in's re-stream of the
// RTSP test camera into back-to-back segments, each indexed in a real database. The stand-in
// listens on go2rtc's fixed ports inside this test's own network namespace.
#include <QFileInfo>
#include <QProcess>
#include <QTest>

#include "Common/AppSettings.h"
#include "Config/OstrelPaths.h"
#include "Data/AppDatabase.h"
#include "Data/MediaRepository.h"
#include "Platform/FakePowerSources.h"
#include "Runtime/ContinuousRecorder.h"
#include "Services/PowerAwareStreamingPolicy.h"
#include "support/Go2rtcStandIn.h"
#include "support/RtspTestCamera.h"
#include "support/TestHome.h"

namespace {

double durationOf(const QString& path)
{
    QProcess probe;
    probe.start(QStringLiteral("ffprobe"),
        { QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-show_entries"),
            QStringLiteral("format=duration"), QStringLiteral("-of"),
            QStringLiteral("default=noprint_wrappers=1:nokey=1"), path });
    if (!probe.waitForFinished(20000))
        return -1;
    return probe.readAllStandardOutput().trimmed().toDouble();
}

}

class TestContinuousRecorderStream final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void recordsTwoSegmentsBackToBack();

private:
    TestHome m_home;
    RtspTestCamera m_camera;
    Go2rtcStandIn m_go2rtc;
};

void TestContinuousRecorderStream::initTestCase()
{
    AppSettings::create()->clear();
    QVERIFY(OstrelPaths::ensureDirectories().ok());
    const QString url = m_camera.start();
    QVERIFY2(!url.isEmpty(), qPrintable(m_camera.errorString()));
    const QString config = m_home.applicationSupport() + QStringLiteral("/go2rtc.yaml");
    QVERIFY(Go2rtcStandIn::writeConfig(config, { { QStringLiteral("porch"), url } }));
    QVERIFY2(m_go2rtc.startDirect(config), qPrintable(m_go2rtc.errorString()));
}

void TestContinuousRecorderStream::recordsTwoSegmentsBackToBack()
{
    auto queue = AppDatabase::openFile(m_home.home() + QStringLiteral("/stream.sqlite"));
    QVERIFY(queue.ok());
    const MediaRepository media(queue.value());
    PowerAwareStreamingPolicy policy(
        { new FakeBatteryStateSource, new FakePowerProfileSource, new FakeScreenLockSource, new FakeSleepSource });
    CameraConfig porch;
    porch.id = QStringLiteral("porch");
    porch.name = QStringLiteral("Varanda");
    porch.rtspURL = m_camera.url();

    ContinuousRecorder::Dependencies deps;
    deps.go2rtc = Go2rtcClient(QUrl(m_go2rtc.apiURL()));
    deps.media = media;
    deps.power = &policy;
    deps.camerasProvider = [porch] { return QList<CameraConfig> { porch }; };
    // The shortest segment the recorder takes, so the test needs seconds rather than minutes.
    deps.segmentSeconds = 10;
    ContinuousRecorder recorder(std::move(deps));
    recorder.reconcile();

    auto rows = [&media] { return media.listRecordings(QStringLiteral("porch"), std::nullopt, -1).value(); };
    QTRY_VERIFY2_WITH_TIMEOUT(
        rows().size() >= 2, qPrintable(recorder.lastRecordingErrors().value(QStringLiteral("porch"))), 90000);
    recorder.stop();

    const QList<RecordingRecord> segments = rows();
    const RecordingRecord& first = segments.at(0);
    const RecordingRecord& second = segments.at(1);
    for (const RecordingRecord& segment : { first, second }) {
        const QString file = OstrelPaths::path(segment.path);
        QVERIFY(segment.path.startsWith(QStringLiteral("recordings/porch/seg-")));
        QVERIFY(segment.path.endsWith(QStringLiteral(".mp4")));
        QCOMPARE(segment.byteSize, QFileInfo(file).size());
        QVERIFY(segment.byteSize >= 1024);
        QVERIFY2(segment.durationSeconds >= 10 && segment.durationSeconds <= 20,
            qPrintable(QString::number(segment.durationSeconds)));
        const double seconds = durationOf(file);
        QVERIFY2(seconds > 8.0 && seconds < 11.5, qPrintable(QString::number(seconds)));
    }
    QVERIFY(first.path != second.path);
    // Back to back: the second starts as soon as the first is stored.
    QVERIFY(second.startedAt >= first.endedAt);
    QVERIFY(first.endedAt.msecsTo(second.startedAt) < 5000);
    QVERIFY(recorder.lastRecordingErrors().isEmpty());
}

QTEST_GUILESS_MAIN(TestContinuousRecorderStream)
#include "tst_continuousrecorder_stream.moc"
