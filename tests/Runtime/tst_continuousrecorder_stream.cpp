// Continuous recording end to end: the real ffmpeg copies the go2rtc stand-in's re-stream of the
// RTSP test camera into back-to-back segments, each indexed in a real database. The stand-in
// listens on go2rtc's fixed ports inside this test's own network namespace.
#include <csignal>

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTest>

#include "Common/AppSettings.h"
#include "Config/OstrelPaths.h"
#include "Data/AppDatabase.h"
#include "Data/MediaFiles.h"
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
    void recordsContiguousSegmentsAndSurvivesAStall();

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

void TestContinuousRecorderStream::recordsContiguousSegmentsAndSurvivesAStall()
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
    // Short segments and short limits, so the test needs seconds rather than minutes.
    deps.segmentSeconds = 4;
    deps.segmenter.readTimeout = std::chrono::seconds(3);
    deps.segmenter.overrun = std::chrono::seconds(4);
    deps.segmenter.killGrace = std::chrono::seconds(2);
    ContinuousRecorder recorder(std::move(deps));
    recorder.reconcile();

    auto rows = [&media] { return media.listRecordings(QStringLiteral("porch"), std::nullopt, -1).value(); };
    QTRY_VERIFY2_WITH_TIMEOUT(
        rows().size() >= 3, qPrintable(recorder.lastRecordingErrors().value(QStringLiteral("porch"))), 40000);
    // The wall clock as the third row shows up, before the probes below take their time.
    const QDateTime seenAt = QDateTime::currentDateTimeUtc();

    const QList<RecordingRecord> segments = rows().mid(0, 3);
    for (int i = 0; i < segments.size(); ++i) {
        const RecordingRecord& segment = segments.at(i);
        const QString file = OstrelPaths::path(segment.path);
        QCOMPARE(segment.path, QStringLiteral("recordings/porch/") + MediaFiles::segmentName(segment.startedAt, 0));
        QCOMPARE(segment.byteSize, QFileInfo(file).size());
        // The file's media is as long as its row says, and its index comes first.
        const double seconds = MediaProbe::durationSeconds(file);
        const double rowSeconds = segment.startedAt.msecsTo(segment.endedAt) / 1000.0;
        QVERIFY2(qAbs(seconds - rowSeconds) < 0.1, qPrintable(QStringLiteral("%1 %2").arg(seconds).arg(rowSeconds)));
        QVERIFY2(rowSeconds >= 3.5 && rowSeconds < 6.5, qPrintable(QString::number(rowSeconds)));
        const QStringList boxes = MediaProbe::topLevelBoxes(file);
        QVERIFY2(boxes.contains(QStringLiteral("moov"))
                && boxes.indexOf(QStringLiteral("moov")) < boxes.indexOf(QStringLiteral("mdat")),
            qPrintable(boxes.join(u' ')));
        // No hole: each segment starts where the one before ended.
        if (i > 0)
            QCOMPARE(segment.startedAt, segments.at(i - 1).endedAt);
    }
    // The rows are dated by the wall clock: the third one ended before it was stored, and not long
    // before (ffmpeg closes a segment at the next key frame and moves its index to the front).
    const qint64 storedAfterMs = segments.last().endedAt.msecsTo(seenAt);
    QVERIFY2(storedAfterMs > -1000 && storedAfterMs < 15000,
        qPrintable(QStringLiteral("rows %1 to %2, seen at %3")
                .arg(segments.first().startedAt.toString(Qt::ISODateWithMs),
                    segments.last().endedAt.toString(Qt::ISODateWithMs), seenAt.toString(Qt::ISODateWithMs))));
    QVERIFY(recorder.lastRecordingErrors().isEmpty());

    // The camera stalls: ffmpeg ends (its open segment kept), the error is published, and once the
    // camera is back a new ffmpeg records again.
    QVERIFY(::kill(pid_t(m_camera.pid()), SIGSTOP) == 0);
    QTRY_VERIFY_WITH_TIMEOUT(!recorder.lastRecordingErrors().value(QStringLiteral("porch")).isEmpty(), 20000);
    qInfo("published: %s", qPrintable(recorder.lastRecordingErrors().value(QStringLiteral("porch"))));
    QVERIFY(::kill(pid_t(m_camera.pid()), SIGCONT) == 0);
    const int before = rows().size();
    QTRY_VERIFY_WITH_TIMEOUT(rows().size() >= before + 1, 40000);
    QTRY_VERIFY_WITH_TIMEOUT(recorder.lastRecordingErrors().isEmpty(), 10000);

    // Stopping stores the open segment before it reports back.
    const int beforeStop = rows().size();
    QObject context;
    bool stopped = false;
    recorder.stop(&context, [&] { stopped = true; });
    QTRY_VERIFY_WITH_TIMEOUT(stopped, ContinuousRecorder::StopWaitMs + 500);
    QCOMPARE(rows().size(), beforeStop + 1);
    const RecordingRecord last = rows().last();
    QVERIFY(MediaProbe::durationSeconds(OstrelPaths::path(last.path)) > 0);
    const QStringList left
        = QDir(OstrelPaths::path(QStringLiteral("recordings/porch"))).entryList(QDir::Files | QDir::Hidden);
    QVERIFY2(left.filter(QRegularExpression(QStringLiteral("^\\."))).isEmpty(), qPrintable(left.join(u' ')));
}

QTEST_GUILESS_MAIN(TestContinuousRecorderStream)
#include "tst_continuousrecorder_stream.moc"
