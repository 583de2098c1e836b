#include <cmath>
#include <csignal>
#include <optional>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSettings>
#include <QTest>
#include <QTimeZone>

#include "App/OstrelProgram.h"
#include "Common/WallClockSteps.h"
#include "Data/MediaFiles.h"
#include "Runtime/ContinuousRecorder.h"
#include "Runtime/FfmpegSegmenter.h"
#include "Runtime/MediaRows.h"
#include "Runtime/OrphanFiles.h"
#include "support/Go2rtcStandIn.h"
#include "support/MediaProbe.h"
#include "support/RtspTestCamera.h"
#include "support/TestHome.h"

using namespace OstrelProgram;

// Continuous recording in the ostrel program, end to end and headless: the RTSP test camera behind
// the go2rtc stand-in, a session bus and Secret Service of its own, go2rtc's fixed ports in a network
// namespace of its own, and the program's own 60-second segments in a zone far from UTC.
//
// One camera is recorded for two full segments, then a privacy schedule (in cameras.json from
// the start) pauses it at the next minute, then it records again until the program gets SIGTERM,
// with ffmpeg made slower to finish than the quit waits. Three and a half to four and a half
// minutes, by the second of the minute it starts in.
class TestOstrelRecording final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void recordsWithoutHolesPausesAndStops();

private:
    // A segment as ffmpeg announced it in its segment list: its staging name and where it begins
    // and ends in the run's media.
    struct Announced
    {
        QString name;
        qint64 startMs = 0;
        qint64 endMs = 0;
    };

    QList<RecordingRecord> rows() const;
    QList<Announced> announced() const;
    QStringList stagingFiles() const;
    QStringList segmentFiles() const;
    QString segmentFile(const RecordingRecord& row) const;

    std::optional<TestHome> m_home;
    RtspTestCamera m_camera;
    QProcess m_ostrel;
    QString m_go2rtc;
    QDateTime m_launch;
    qint64 m_partingAtLaunchMs = 0;
    QDateTime m_pauseAt;
    QString m_slowSwitch;
    QString m_slowEnds;
    QString m_ffmpegOutput;
};

namespace {

// How long after its stop request the slow ffmpeg ends: past the longest quit the test accepts (so
// a quit that waited for it fails), past the time a finished file takes to settle for the next
// start's scan, and within the time its guard gives it.
constexpr int SlowFinishSeconds = (ContinuousRecorder::StopWaitMs + QuitSlackMs) / 1000 + 4;
static_assert(SlowFinishSeconds > OrphanFiles::SettleSeconds);

// The second segment is cut 120 s after the recorder's start, which comes a moment after launch.
constexpr int LastCutAfterLaunchSeconds = 132;

// How much earlier than the moment its media ended a row may be dated: the rows of one ffmpeg run
// follow the stream's clock, held to the whole second ffmpeg stamped into the run's first file.
constexpr qint64 DatingSlackMs = 1000;

// How far the wall clock is from the clock that counts all the time the machine ran, suspends
// included. It changes when the wall clock is stepped: set by hand or by NTP, or a virtual machine
// resumed after a pause its clocks did not count.
qint64 wallClockPartingMs()
{
    return QDateTime::currentMSecsSinceEpoch() - WallClockSteps::bootTimeMs();
}

}

void TestOstrelRecording::initTestCase()
{
    m_home.emplace();
    QVERIFY(m_home->isValid());
    QVERIFY2(!m_camera.start().isEmpty(), qPrintable(m_camera.errorString()));
    m_go2rtc = Go2rtcStandIn::installInto(*m_home);
    QVERIFY(!m_go2rtc.isEmpty());
    m_slowSwitch = m_home->home() + QStringLiteral("/slow-ffmpeg");
    m_slowEnds = m_home->home() + QStringLiteral("/slow-ffmpeg-ends");
    m_ffmpegOutput = m_home->home() + QStringLiteral("/ffmpeg-output");
    QVERIFY(!m_home->installBinary(QStringLiteral("ffmpeg"),
                       slowFinishingFfmpeg(m_slowSwitch, m_slowEnds, SlowFinishSeconds, m_ffmpegOutput))
                 .isEmpty());

    // The pause begins at the first minute boundary after the second segment is cut, in the
    // program's own zone.
    m_launch = QDateTime::currentDateTimeUtc();
    m_partingAtLaunchMs = wallClockPartingMs();
    const QDateTime lastCut = m_launch.addSecs(LastCutAfterLaunchSeconds);
    m_pauseAt = lastCut;
    m_pauseAt.setTime(QTime(lastCut.time().hour(), lastCut.time().minute()));
    if (m_pauseAt < lastCut)
        m_pauseAt = m_pauseAt.addSecs(60);
    const QDateTime local = m_pauseAt.toTimeZone(QTimeZone("Asia/Kolkata"));
    const int minute = local.time().hour() * 60 + local.time().minute();

    const QJsonObject schedule { { QStringLiteral("id"), QStringLiteral("noite") },
        { QStringLiteral("name"), QStringLiteral("Noite") }, { QStringLiteral("enabled"), true },
        { QStringLiteral("weekdays"), QJsonArray { 1, 2, 3, 4, 5, 6, 7 } }, { QStringLiteral("startMinute"), minute },
        { QStringLiteral("endMinute"), minute + 1 }, { QStringLiteral("muteAlerts"), false },
        { QStringLiteral("disableCameras"), true },
        { QStringLiteral("cameraIds"), QJsonArray { QStringLiteral("garagem") } } };
    const QJsonObject camera { { QStringLiteral("id"), QStringLiteral("garagem") },
        { QStringLiteral("name"), QStringLiteral("Garagem") }, { QStringLiteral("location"), QStringLiteral("Casa") },
        { QStringLiteral("icon"), QStringLiteral("car") }, { QStringLiteral("enabled"), true },
        { QStringLiteral("supportsPTZ"), false }, { QStringLiteral("rtspURL"), m_camera.url() } };
    const QJsonObject document { { QStringLiteral("settings"),
                                     QJsonObject { { QStringLiteral("privacySchedules"), QJsonArray { schedule } } } },
        { QStringLiteral("cameras"), QJsonArray { camera } } };
    QFile file(m_home->applicationSupport() + QStringLiteral("/cameras.json"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(QJsonDocument(document).toJson());
}

void TestOstrelRecording::cleanupTestCase()
{
    OstrelProgram::kill(m_ostrel);
    if (m_home)
        killLeftovers(m_go2rtc, m_home->home(), 15000);
    m_camera.stop();
    m_home.reset();
}

QList<RecordingRecord> TestOstrelRecording::rows() const
{
    return MediaRows::recordingsOf(m_home->applicationSupport() + QStringLiteral("/ostrel.sqlite"));
}

QList<TestOstrelRecording::Announced> TestOstrelRecording::announced() const
{
    QList<Announced> segments;
    QFile file(m_ffmpegOutput);
    if (!file.open(QIODevice::ReadOnly))
        return segments;
    for (const QByteArray& line : file.readAll().split('\n')) {
        const QList<QByteArray> fields = line.trimmed().split(',');
        if (fields.size() != 3 || !fields.at(0).startsWith(FfmpegSegmenter::StagingPrefix.toUtf8()))
            continue;
        segments.append({ QString::fromUtf8(fields.at(0)), std::llround(fields.at(1).toDouble() * 1000.0),
            std::llround(fields.at(2).toDouble() * 1000.0) });
    }
    return segments;
}

QStringList TestOstrelRecording::stagingFiles() const
{
    return QDir(m_home->applicationSupport() + QStringLiteral("/recordings/garagem"))
        .entryList({ QStringLiteral(".seg-*") }, QDir::Files | QDir::Hidden);
}

QStringList TestOstrelRecording::segmentFiles() const
{
    return QDir(m_home->applicationSupport() + QStringLiteral("/recordings/garagem"))
        .entryList({ QStringLiteral("seg-*.mp4") }, QDir::Files);
}

QString TestOstrelRecording::segmentFile(const RecordingRecord& row) const
{
    return m_home->applicationSupport() + QLatin1Char('/') + row.path;
}

void TestOstrelRecording::recordsWithoutHolesPausesAndStops()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    // Rows and file names stay in UTC whatever the zone.
    environment.insert(QStringLiteral("TZ"), QStringLiteral("Asia/Kolkata"));
    m_ostrel.setProcessEnvironment(environment);
    m_ostrel.setProcessChannelMode(QProcess::ForwardedChannels);
    m_ostrel.start(QStringLiteral(OSTREL_EXECUTABLE), {});
    QVERIFY2(m_ostrel.waitForStarted(), qPrintable(m_ostrel.errorString()));

    // The privacy schedule begins: the camera's ffmpeg run ends, its open segment finished and
    // stored at once. What the pause cut is known once the program has settled: nothing writes for
    // the camera any more, no staging file is left and every segment file has its row. The
    // segments' minutes run from the recorder's start, the pause's from the clock: a regular cut may
    // come just before the pause or in the moments the program takes to act on it.
    QTest::qWait(int(qMax<qint64>(0, QDateTime::currentDateTimeUtc().msecsTo(m_pauseAt))));
    const QString folder = m_home->applicationSupport() + QStringLiteral("/recordings/garagem");
    auto settled = [&] {
        const QList<RecordingRecord> all = rows();
        return !all.isEmpty() && m_pauseAt.msecsTo(all.last().endedAt) >= -DatingSlackMs
            && processesUsing(folder).isEmpty() && stagingFiles().isEmpty() && segmentFiles().size() == all.size();
    };
    auto state = [&] {
        const QList<RecordingRecord> all = rows();
        return QStringLiteral("%1 rows, the last ending %2 ms after the pause began; %3 writing; staging: %4; "
                              "segment files: %5")
            .arg(all.size())
            .arg(all.isEmpty() ? 0 : m_pauseAt.msecsTo(all.last().endedAt))
            .arg(processesUsing(folder).size())
            .arg(stagingFiles().join(u' '), segmentFiles().join(u' '));
    };
    // Well before the schedule ends, a minute after it began.
    QTRY_VERIFY2_WITH_TIMEOUT(settled(), qPrintable(state()), 45000);
    const QList<RecordingRecord> recorded = rows();
    QVERIFY2(recorded.size() >= 2, "the pause was meant to come after a whole segment");
    // What the stopped run did, as ffmpeg announced it: its segments in order, the last one the
    // segment its stop finished where it was. That is part of a minute; or as long as a segment a
    // cut ends, when the stop came just before the key frame that would have cut it; or, when a
    // regular cut came just before the stop, the segment the cut opened, which may hold no video
    // (RecordingSegments::store removes such a file and stores nothing). Every other segment has
    // its row, back to back. Which of these happened is read from what ffmpeg announced, the rows
    // and the files, never from where the cuts fell on the clock.
    QList<Announced> run = announced();
    QVERIFY2(!run.isEmpty(), "ffmpeg announced no segment");
    const QString token = run.last().name.mid(FfmpegSegmenter::StagingPrefix.size()).section(u'-', 0, 0);
    run.removeIf([&](const Announced& segment) {
        return !segment.name.startsWith(FfmpegSegmenter::StagingPrefix + token + QLatin1Char('-'));
    });
    QVERIFY2(recorded.size() == run.size() || recorded.size() == run.size() - 1,
        qPrintable(QStringLiteral("%1 rows for %2 announced segments").arg(recorded.size()).arg(run.size())));
    const Announced finished = run.last();
    const bool finishedHeldVideo = recorded.size() == run.size();
    const RecordingRecord paused = recorded.last();
    qInfo("recording began %.3f s after launch; the pause began %.3f s after it; %lld rows; the stop finished %s "
          "(%.3f s to %.3f s of the run's media, %s); the last row %s is %.3f s long and ends %lld ms after the "
          "pause began",
        m_launch.msecsTo(recorded.first().startedAt) / 1000.0, m_launch.msecsTo(m_pauseAt) / 1000.0,
        qlonglong(recorded.size()), qPrintable(finished.name), finished.startMs / 1000.0, finished.endMs / 1000.0,
        finishedHeldVideo ? "with its row" : "without a row", qPrintable(paused.path),
        paused.startedAt.msecsTo(paused.endedAt) / 1000.0, qlonglong(m_pauseAt.msecsTo(paused.endedAt)));
    // A step of the wall clock while the run went on moves the dates of the rows stored after it:
    // between two of them, a hole or an overlap of just that step.
    const qint64 steppedMs = wallClockPartingMs() - m_partingAtLaunchMs;
    const double stepped = steppedMs / 1000.0;
    const bool steppedOnce = std::abs(steppedMs) > WallClockSteps::StepMs;
    if (steppedOnce)
        qInfo("the wall clock was stepped by %.3f s while the program ran", stepped);
    int steps = 0;
    for (int i = 0; i < recorded.size(); ++i) {
        const RecordingRecord& row = recorded.at(i);
        const QString file = segmentFile(row);
        QCOMPARE(row.path, QStringLiteral("recordings/garagem/") + MediaFiles::segmentName(row.startedAt, 0));
        const double seconds = MediaProbe::durationSeconds(file);
        qInfo("segment %d: %s, %.3f s of media, row %.3f s, announced %.3f s", i, qPrintable(row.path), seconds,
            row.startedAt.msecsTo(row.endedAt) / 1000.0, (run.at(i).endMs - run.at(i).startMs) / 1000.0);
        if (i == recorded.size() - 1)
            QVERIFY2(seconds > 0, qPrintable(QString::number(seconds)));
        else
            QVERIFY2(seconds >= 55.0, qPrintable(QString::number(seconds)));
        QVERIFY(qAbs(row.startedAt.msecsTo(row.endedAt) / 1000.0 - seconds) < 0.1);
        QVERIFY(qAbs(run.at(i).endMs - run.at(i).startMs - row.startedAt.msecsTo(row.endedAt)) < 100);
        const QStringList boxes = MediaProbe::topLevelBoxes(file);
        QVERIFY2(boxes.indexOf(QStringLiteral("moov")) >= 0
                && boxes.indexOf(QStringLiteral("moov")) < boxes.indexOf(QStringLiteral("mdat")),
            qPrintable(boxes.join(u' ')));
        QCOMPARE(row.byteSize, QFileInfo(file).size());
        if (i > 0) {
            // The next segment's media starts where the previous one's ended.
            const double previous = MediaProbe::durationSeconds(segmentFile(recorded.at(i - 1)));
            const double gap = recorded.at(i - 1).startedAt.msecsTo(row.startedAt) / 1000.0 - previous;
            qInfo("hole before segment %d: %.3f s", i, gap);
            if (steppedOnce && qAbs(gap - stepped) <= 0.1)
                ++steps;
            else
                QVERIFY2(qAbs(gap) <= 0.1, qPrintable(QString::number(gap)));
            QVERIFY(steps <= 1);
        }
    }
    // Finished at once: the stop ended the open segment where it was. ffmpeg cuts a run's segments
    // on the first key frame after each whole minute of its media (the test camera sends one every
    // second), so a segment holds less than a minute and one key frame interval.
    constexpr qint64 MinuteMs = ContinuousRecorder::SegmentSeconds * 1000;
    constexpr qint64 KeyFrameIntervalMs = 1000;
    const qint64 frameMs = 1000 / RtspTestCamera::Options().fps;
    const qint64 pausedLength = paused.startedAt.msecsTo(paused.endedAt);
    QVERIFY2(pausedLength < MinuteMs + KeyFrameIntervalMs, qPrintable(QStringLiteral("%1 ms long").arg(pausedLength)));
    if (!finishedHeldVideo) {
        // The segment without a row: opened by the cut that ended the last row, at most the key
        // frame that began it announced. Its file is gone: settled() found no staging file.
        const Announced& cut = run.at(run.size() - 2);
        QVERIFY2(qAbs(finished.startMs - cut.endMs) <= 1,
            qPrintable(QStringLiteral("begins at %1 ms, the segment before ends at %2 ms")
                           .arg(finished.startMs)
                           .arg(cut.endMs)));
        QVERIFY2(finished.endMs - finished.startMs <= frameMs,
            qPrintable(QStringLiteral("%1 ms announced").arg(finished.endMs - finished.startMs)));
    }
    // Dated in UTC, ending as the pause began, not five and a half hours off.
    QVERIFY2(m_pauseAt.msecsTo(paused.endedAt) <= 30000,
        qPrintable(QStringLiteral("ends %1 ms after the pause began").arg(m_pauseAt.msecsTo(paused.endedAt))));
    const int before = recorded.size();

    // The schedule ends after its minute: recording resumes; SIGTERM mid-segment then leaves a
    // playable segment with its row, and nothing without one.
    QTRY_VERIFY_WITH_TIMEOUT(!stagingFiles().isEmpty(), 70000);
    QTest::qWait(10000);
    // The quit waits a bounded time for ffmpeg to finish the open segment. This ffmpeg ends well
    // after that: the program must have waited the whole bound, no longer, and left before ffmpeg
    // ended.
    QVERIFY(QFile(m_slowSwitch).open(QIODevice::WriteOnly));
    QElapsedTimer quitting;
    quitting.start();
    QCOMPARE(::kill(pid_t(m_ostrel.processId()), SIGTERM), 0);
    QVERIFY(m_ostrel.waitForFinished(60000));
    const qint64 quitMs = quitting.elapsed();
    const int endedBeforeQuit = linesIn(m_slowEnds);
    qInfo("quit took %lld ms", quitMs);
    QCOMPARE(m_ostrel.exitStatus(), QProcess::NormalExit);
    QCOMPARE(m_ostrel.exitCode(), 0);
    // The program's wait is a coarse timer, which may end up to 5 % early.
    QVERIFY2(quitMs >= ContinuousRecorder::StopWaitMs * 95 / 100, "the quit did not wait for ffmpeg to finish");
    QVERIFY2(quitMs <= ContinuousRecorder::StopWaitMs + QuitSlackMs, "the quit waited for ffmpeg past its bound");
    QVERIFY2(endedBeforeQuit == 0, "the quit waited for ffmpeg to end");
    // ffmpeg finishes the segment after the program has gone; its row came from the list ffmpeg
    // writes as it closes the file, or comes from the next start, which records nothing
    // (recording switched off).
    QTRY_VERIFY_WITH_TIMEOUT(processesUsing(folder).isEmpty(), 60000);
    QCOMPARE(linesIn(m_slowEnds), 1);
    if (rows().size() == before) {
        QSettings(settingsFile(m_home->home()), QSettings::IniFormat)
            .setValue(QStringLiteral("ostrel.continuousRecordingEnabled"), false);
        m_ostrel.start(QStringLiteral(OSTREL_EXECUTABLE), {});
        QVERIFY2(m_ostrel.waitForStarted(), qPrintable(m_ostrel.errorString()));
        QTRY_COMPARE_WITH_TIMEOUT(rows().size(), before + 1, 120000);
        QCOMPARE(::kill(pid_t(m_ostrel.processId()), SIGTERM), 0);
        QVERIFY(m_ostrel.waitForFinished(60000));
    }
    const QList<RecordingRecord> all = rows();
    QCOMPARE(all.size(), before + 1);
    const RecordingRecord last = all.last();
    const double lastSeconds = MediaProbe::durationSeconds(segmentFile(last));
    qInfo("segment at SIGTERM: %.3f s", lastSeconds);
    QVERIFY(lastSeconds > 5 && lastSeconds < 30);
    QVERIFY(stagingFiles().isEmpty());
    QCOMPARE(segmentFiles().size(), all.size());
}

QTEST_GUILESS_MAIN(TestOstrelRecording)
#include "tst_ostrel_recording.moc"
