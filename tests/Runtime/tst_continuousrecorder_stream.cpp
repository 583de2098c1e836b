// Continuous recording end to end: the real ffmpeg copies the go2rtc stand-in's re-stream of the
// RTSP test camera into back-to-back segments, each indexed in a real database. The stand-in
// listens on go2rtc's fixed ports inside this test's own network namespace; where the rows are
// checked against the video's own clock, the test camera itself serves on the re-stream's port.
#include <csignal>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTest>

#include "Common/AppSettings.h"
#include "Config/OstrelPaths.h"
#include "Data/AppDatabase.h"
#include "Data/MediaFiles.h"
#include "Data/MediaRepository.h"
#include "Runtime/ContinuousRecorder.h"
#include "Runtime/FakePowerPolicy.h"
#include "Services/FixedHttpServer.h"
#include "support/Go2rtcStandIn.h"
#include "support/MediaProbe.h"
#include "support/ProcessTree.h"
#include "support/RtspTestCamera.h"
#include "support/TestHome.h"

namespace {

// The ffmpeg processes this test has started (through the recorder and its guard).
QList<qint64> ownFfmpegs()
{
    QList<qint64> found;
    for (qint64 pid : ProcessTree::withDescendants(QCoreApplication::applicationPid())) {
        QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
        if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == "ffmpeg")
            found.append(pid);
    }
    return found;
}

// A recorder's dependencies for one camera `id` read through the go2rtc API at `api`, its rows in
// `media`, its power read from `power`.
ContinuousRecorder::Dependencies dependencies(const QUrl& api, const MediaRepository& media, FakePowerPolicy& power,
    const QString& id, const QString& name, const QString& url)
{
    CameraConfig camera;
    camera.id = id;
    camera.name = name;
    camera.rtspURL = url;
    ContinuousRecorder::Dependencies deps;
    deps.go2rtc = Go2rtcClient(api);
    deps.media = media;
    deps.power = &power.policy;
    deps.camerasProvider = [camera] { return QList<CameraConfig> { camera }; };
    return deps;
}

}

class TestContinuousRecorderStream final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void recordsContiguousSegmentsAndSurvivesAStall();
    void runIsDatedByWhenItsVideoBegan();

private:
    TestHome m_home;
    RtspTestCamera m_camera;
    Go2rtcStandIn m_go2rtc;
};

void TestContinuousRecorderStream::initTestCase()
{
    AppSettings::create()->clear();
    QVERIFY(OstrelPaths::ensureDirectories().ok());
}

void TestContinuousRecorderStream::recordsContiguousSegmentsAndSurvivesAStall()
{
    // go2rtc's ports are left free for the other cases, also when this one fails.
    const auto stopServer = qScopeGuard([this] {
        m_go2rtc.stop();
        m_camera.stop();
    });
    // Every frame carries the moment the camera captured it: the test tells a cut where frames
    // were lost from one where none were.
    RtspTestCamera::Options cameraOptions;
    cameraOptions.clockSei = true;
    const QString failure = m_go2rtc.startWithCamera(
        m_camera, QStringLiteral("porch"), m_home.applicationSupport() + QStringLiteral("/go2rtc.yaml"), cameraOptions);
    QVERIFY2(failure.isEmpty(), qPrintable(failure));

    auto queue = AppDatabase::openFile(m_home.home() + QStringLiteral("/stream.sqlite"));
    QVERIFY(queue.ok());
    const MediaRepository media(queue.value());
    FakePowerPolicy power;
    ContinuousRecorder::Dependencies deps = dependencies(
        QUrl(m_go2rtc.apiURL()), media, power, QStringLiteral("porch"), QStringLiteral("Varanda"), m_camera.url());
    // Short segments and a short stall, so the test needs seconds rather than minutes. ffmpeg keeps
    // the product's grace for finishing a file it was asked to end: on a busy machine that takes
    // longer than the stall's limits.
    deps.segmentSeconds = 4;
    deps.segmenter.readTimeout = std::chrono::seconds(3);
    deps.segmenter.overrun = std::chrono::seconds(4);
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
        // ffmpeg cuts at the first key frame once the stream's time passes a whole multiple of the
        // segment length. The camera makes a key frame every 25 frames, a second when it keeps up;
        // a starved camera drops frames, and its key frame comes up to about 2 s late: that row is
        // longer and the next one shorter by as much. The run's first file begins at its first key
        // frame, up to a key-frame gap after the stream began.
        QVERIFY2(
            rowSeconds >= 2.0 && rowSeconds < 6.5, qPrintable(QStringLiteral("row %1: %2 s").arg(i).arg(rowSeconds)));
        const QStringList boxes = MediaProbe::topLevelBoxes(file);
        QVERIFY2(boxes.contains(QStringLiteral("moov"))
                && boxes.indexOf(QStringLiteral("moov")) < boxes.indexOf(QStringLiteral("mdat")),
            qPrintable(boxes.join(u' ')));
        // No hole where the video has none: each segment starts where the one before ended. The
        // rows follow the stream's own clock as ffmpeg's segment list gives it, and on a starved
        // machine that list itself may leave a gap at a cut: frames are lost on the way from the
        // camera, the relay re-times what comes late, and the key frame that opens the next
        // segment lies hundreds of milliseconds past the end of the last frame before it. The camera's own clock in the
        // frames on either side of the cut tells the two apart: frames 40 ms apart (25 a second) lost none, and then
        // the rows meet.
        if (i > 0) {
            const RecordingRecord& previous = segments.at(i - 1);
            const std::optional<QDateTime> lastBefore
                = RtspTestCamera::clockOfLastFrame(OstrelPaths::path(previous.path));
            const std::optional<QDateTime> firstAfter = RtspTestCamera::clockOfFirstFrame(file);
            QVERIFY(lastBefore && firstAfter);
            const qint64 capturedApartMs = lastBefore->msecsTo(*firstAfter);
            // The camera stamps a frame a little early when it is preempted while it reads its
            // two clocks; a whole frame more between the two stamps is a frame lost.
            const bool framesLost = capturedApartMs >= 80;
            if (!framesLost || segment.startedAt <= previous.endedAt) {
                QVERIFY2(segment.startedAt == previous.endedAt,
                    qPrintable(QStringLiteral("row %1 from %2, the one before it ended %3; frames captured %4 ms apart")
                                   .arg(i)
                                   .arg(segment.startedAt.toString(Qt::ISODateWithMs),
                                       previous.endedAt.toString(Qt::ISODateWithMs))
                                   .arg(capturedApartMs)));
            } else {
                qInfo("row %d begins %lld ms after the one before it ended: the camera lost %lld ms of video there", i,
                    previous.endedAt.msecsTo(segment.startedAt), capturedApartMs - 40);
            }
        }
    }
    // Together the three reach past 12 s of the stream, and not by more than a late key frame.
    const double spanSeconds = segments.first().startedAt.msecsTo(segments.last().endedAt) / 1000.0;
    QVERIFY2(spanSeconds >= 10.0 && spanSeconds < 14.5, qPrintable(QString::number(spanSeconds)));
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

void TestContinuousRecorderStream::runIsDatedByWhenItsVideoBegan()
{
    // A camera at 5 frames a second stands in for go2rtc's re-stream (on its port, under the
    // stream's name): ffmpeg studies the stream's first seconds before it opens its first file, so
    // it opens (and stamps) that file seconds into the video, as on a busy machine. Every frame
    // carries the moment it was captured: the video's own clock.
    RtspTestCamera camera;
    RtspTestCamera::Options options;
    options.port = 8554;
    options.path = QStringLiteral("/garden");
    options.fps = 5;
    options.bitrateKbit = 64;
    options.clockSei = true;
    QVERIFY2(!camera.start(options).isEmpty(), qPrintable(camera.errorString()));
    FixedHttpServer api;
    QVERIFY(api.listen());
    api.setAnswer(FixedHttpServer::response(200, "{}", "application/json"));

    auto queue = AppDatabase::openFile(m_home.home() + QStringLiteral("/dated.sqlite"));
    QVERIFY(queue.ok());
    const MediaRepository media(queue.value());
    FakePowerPolicy power;
    ContinuousRecorder::Dependencies deps = dependencies(
        api.baseURL(), media, power, QStringLiteral("garden"), QStringLiteral("Jardim"), camera.url());
    deps.segmentSeconds = 20;
    deps.segmenter.killGrace = std::chrono::seconds(10);
    ContinuousRecorder recorder(std::move(deps));
    recorder.reconcile();

    // The first file is open: ffmpeg has begun to write and to report how far it has come.
    const QDir folder(OstrelPaths::path(QStringLiteral("recordings/garden")));
    QTRY_VERIFY_WITH_TIMEOUT(
        !folder.entryList({ QStringLiteral(".seg-*.mp4") }, QDir::Files | QDir::Hidden).isEmpty(), 30000);
    const QList<qint64> ffmpegs = ownFfmpegs();
    QCOMPARE(ffmpegs.size(), 1);
    // ffmpeg reports as it opens the file and then every 5 s: 9 s after the file appeared, its
    // second report, the first that tells how far it had come by then, has been read as it came.
    // Then ffmpeg stalls until well past the first segment's end (20 s into the video, which began
    // about 5 s before the file was opened), so the line that closes that segment comes about 10 s
    // late, later than the second the first file was stamped with.
    QTest::qWait(9000);
    QVERIFY(::kill(pid_t(ffmpegs.first()), SIGSTOP) == 0);
    const auto resume = qScopeGuard([&ffmpegs] { ::kill(pid_t(ffmpegs.first()), SIGCONT); });
    QTest::qWait(15000);
    QVERIFY(::kill(pid_t(ffmpegs.first()), SIGCONT) == 0);

    auto rows = [&media] { return media.listRecordings(QStringLiteral("garden"), std::nullopt, -1).value(); };
    QTRY_VERIFY2_WITH_TIMEOUT(
        !rows().isEmpty(), qPrintable(recorder.lastRecordingErrors().value(QStringLiteral("garden"))), 30000);
    // Stopping stores the open segment: the run's second row.
    QObject context;
    bool stopped = false;
    recorder.stop(&context, [&] { stopped = true; });
    QTRY_VERIFY_WITH_TIMEOUT(stopped, ContinuousRecorder::StopWaitMs + 500);
    const QList<RecordingRecord> segments = rows();
    QVERIFY(segments.size() >= 2);
    for (qsizetype i = 1; i < segments.size(); ++i)
        QCOMPARE(segments.at(i).startedAt, segments.at(i - 1).endedAt);
    for (const RecordingRecord& segment : segments) {
        const std::optional<QDateTime> captured = RtspTestCamera::clockOfFirstFrame(OstrelPaths::path(segment.path));
        QVERIFY(captured);
        // Each row begins as its video does, give or take what the camera takes to send a frame
        // (about two frames here, 0.4 s) and what a busy machine adds to that and to the reading of
        // ffmpeg's reports (up to 1.7 s seen on two busy CPUs); a row dated by the second the first
        // file was stamped with lies 4 to 6 s late here. A frame reaches ffmpeg after it was
        // captured, so a row never begins much before its video; the reports count ffmpeg's
        // progress to the end of its last frame, one frame (0.2 s) ahead.
        const qint64 lateMs = captured->msecsTo(segment.startedAt);
        qInfo("row from %s, its first frame captured %lld ms before",
            qPrintable(segment.startedAt.toString(Qt::ISODateWithMs)), lateMs);
        QVERIFY2(lateMs >= -300 && lateMs <= 3000,
            qPrintable(QStringLiteral("row %1, its first frame captured %2")
                           .arg(segment.startedAt.toString(Qt::ISODateWithMs), captured->toString(Qt::ISODateWithMs))));
    }
}

QTEST_GUILESS_MAIN(TestContinuousRecorderStream)
#include "tst_continuousrecorder_stream.moc"
