// Continuous recording end to end: the real ffmpeg copies the go2rtc stand-in's re-stream of the
// RTSP test camera into back-to-back segments, each indexed in a real database. The stand-in
// listens on go2rtc's fixed ports inside this test's own network namespace.
#include <QFileInfo>
#include <QTest>

#include "Common/AppSettings.h"
#include "Config/OstrelPaths.h"
#include "Data/AppDatabase.h"
#include "Data/MediaRepository.h"
#include "Runtime/ContinuousRecorder.h"
#include "Runtime/FakePowerPolicy.h"
#include "support/Go2rtcStandIn.h"
#include "support/MediaProbe.h"
#include "support/RtspTestCamera.h"
#include "support/TestHome.h"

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
    const QString failure = m_go2rtc.startWithCamera(
        m_camera, QStringLiteral("porch"), m_home.applicationSupport() + QStringLiteral("/go2rtc.yaml"));
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
}

void TestContinuousRecorderStream::recordsTwoSegmentsBackToBack()
{
    auto queue = AppDatabase::openFile(m_home.home() + QStringLiteral("/stream.sqlite"));
    QVERIFY(queue.ok());
    const MediaRepository media(queue.value());
    FakePowerPolicy power;
    CameraConfig porch;
    porch.id = QStringLiteral("porch");
    porch.name = QStringLiteral("Varanda");
    porch.rtspURL = m_camera.url();

    ContinuousRecorder::Dependencies deps;
    deps.go2rtc = Go2rtcClient(QUrl(m_go2rtc.apiURL()));
    deps.media = media;
    deps.power = &power.policy;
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
        const double seconds = MediaProbe::durationSeconds(file);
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
