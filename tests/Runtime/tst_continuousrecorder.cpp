#include <algorithm>
#include <cmath>
#include <ctime>
#include <memory>
#include <thread>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "Common/AppSettings.h"
#include "Common/ChildProcess.h"
#include "Common/EventBus.h"
#include "Common/SettingsKeys.h"
#include "Common/WorkerThreads.h"
#include "Config/OstrelPaths.h"
#include "Data/AppDatabase.h"
#include "Data/DatabaseConnection.h"
#include "Data/DatabaseQueue.h"
#include "Data/MediaFiles.h"
#include "Data/MediaRepository.h"
#include "Runtime/ContinuousRecorder.h"
#include "Runtime/FakePowerPolicy.h"
#include "Runtime/RecordingSegments.h"
#include "Runtime/WriteLock.h"
#include "Services/FixedHttpServer.h"
#include "Services/RecordingRetention.h"
#include "support/FileDescriptorLimit.h"
#include "support/MediaProbe.h"
#include "support/TerminalLines.h"
#include "support/TestHome.h"

Q_DECLARE_METATYPE(CameraConfig)

namespace {

CameraConfig camera(const QString& id, bool enabled = true, const QString& url = QStringLiteral("rtsp://cam.invalid/s"))
{
    CameraConfig config;
    config.id = id;
    config.name = id;
    config.enabled = enabled;
    config.rtspURL = url;
    return config;
}

QSet<QString> ids(std::initializer_list<const char*> names)
{
    QSet<QString> set;
    for (const char* name : names)
        set.insert(QString::fromLatin1(name));
    return set;
}

// An ffmpeg stand-in with a segment muxer: at once it writes $FAKE_SEG_COUNT segments of
// $FAKE_SEG_SIZE bytes (default 2048), each $FAKE_SEG_MS long (default 60000), after the output
// pattern (the last argument), listing each as "name,start,end" on standard output as ffmpeg does.
// Each file is laid out as an MP4 (ftyp, moov with the movie's length and, with $FAKE_SEG_CREATED,
// that creation time in seconds since 1904 as ffmpeg's "creation_time=now" writes it; mdat); with
// $FAKE_SEG_BROKEN the moov is missing, as in a file cut short by a full disk.
// With $FAKE_SEG_COPY each segment is a copy of that file instead; with $FAKE_SEG_UNLISTED no segment
// is listed (a run killed before it could say so). Segment number $FAKE_SEG_JUMP_AT begins
// $FAKE_SEG_JUMP_MS after the one before ended, and number $FAKE_SEG_LONG_AT lasts $FAKE_SEG_LONG_MS
// (the stream's timestamps jumped forward between two segments, or inside one).
// Before all that it reports its first frame ("frame=1", as ffmpeg's progress does once media
// flows; not with $FAKE_SEG_REFUSED, a camera that refuses the stream), with $FAKE_SEG_WRITTEN_MS
// how far into the stream it has written ("out_time_us="), $FAKE_SEG_FIRST_MS after its
// start when set; with $FAKE_SEG_SILENT_MS it instead waits
// that long without any media, says what ffmpeg says then (or $FAKE_SEG_SILENT_SAYS) and exits 1,
// as ffmpeg does when its read time-out ends a run that never got a packet.
// Then it says $FAKE_SEG_STDERR on standard error ("@PID@" there becomes its process id, as the
// addresses in ffmpeg's "[rtsp @ 0x55d0c403a2c0]" differ from run to run, and "@FIRST@" the name of
// its first segment, "@PATTERN@" the pattern of its segments' names: the staging token in both is
// new each run) and exits with
// $FAKE_SEG_EXIT when set; else it runs until SIGTERM, writes a last segment $FAKE_SEG_FINAL_MS long
// (when set) and exits 255 as ffmpeg does; with $FAKE_SEG_DEAF it ignores SIGTERM; with
// $FAKE_SEG_EVERY_MS it meanwhile closes a segment that long every $FAKE_SEG_EVERY_MS; once the file
// $FAKE_SEG_END_FILE is there, it removes it and exits 0, as ffmpeg does when its stream ends. Each
// run appends a line to $FAKE_SEG_LOG once it would finish its open segment on SIGTERM.
const QByteArray FakeSegmenter = R"sh(#!/bin/sh
for last; do :; done
n=0; t=0
be32() { printf "\\$(printf %03o $(($1>>24&255)))\\$(printf %03o $(($1>>16&255)))\\$(printf %03o $(($1>>8&255)))\\$(printf %03o $(($1&255)))"; }
mp4() {
  m=$(($2 - 24))
  { be32 24; printf 'ftypisom'; be32 512; printf 'isomiso2'
    if [ -z "$FAKE_SEG_BROKEN" ]; then
      m=$((m - 116)); be32 116; printf 'moov'; be32 108; printf 'mvhd'; be32 0; be32 "${FAKE_SEG_CREATED:-0}"; be32 0; be32 1000; be32 "$3"
      head -c 80 /dev/zero
    fi
    be32 $m; printf 'mdat'; head -c $((m - 8)) /dev/zero; } > "$1"
}
emit() {
  f=$(printf "$last" $n)
  if [ -n "$FAKE_SEG_COPY" ]; then cp "$FAKE_SEG_COPY" "$f"; else mp4 "$f" "${FAKE_SEG_SIZE:-2048}" "$1"; fi
  e=$((t + $1))
  [ -z "$FAKE_SEG_UNLISTED" ] && printf '%s,%d.%03d000,%d.%03d000\n' "$f" $((t/1000)) $((t%1000)) $((e/1000)) $((e%1000))
  t=$e; n=$((n+1))
}
# In short steps, so that SIGTERM is acted on at once (a shell runs its trap once the command in the
# foreground has ended), until the clock says the time is up: on a busy machine every step costs
# more than its 50 ms.
ms() { due=$(($(date +%s%N) / 1000000 + $1)); while [ $(($(date +%s%N) / 1000000)) -lt $due ]; do sleep 0.05; done; }
if [ -n "$FAKE_SEG_DEAF" ]; then trap '' TERM; else trap 'if [ -n "$FAKE_SEG_FINAL_MS" ]; then emit "$FAKE_SEG_FINAL_MS"; fi; exit 255' TERM; fi
[ -n "$FAKE_SEG_LOG" ] && echo start >> "$FAKE_SEG_LOG"
if [ -n "$FAKE_SEG_SILENT_MS" ]; then ms "$FAKE_SEG_SILENT_MS"; echo "${FAKE_SEG_SILENT_SAYS:-Output file #0 does not contain any stream}" >&2; exit 1; fi
[ -n "$FAKE_SEG_FIRST_MS" ] && ms "$FAKE_SEG_FIRST_MS"
[ -z "$FAKE_SEG_REFUSED" ] && echo frame=1
[ -n "$FAKE_SEG_WRITTEN_MS" ] && printf 'out_time_us=%d000\nprogress=continue\n' "$FAKE_SEG_WRITTEN_MS"
i=0; while [ $i -lt "${FAKE_SEG_COUNT:-0}" ]; do
  [ "$i" = "${FAKE_SEG_JUMP_AT:--1}" ] && t=$((t + FAKE_SEG_JUMP_MS))
  l=${FAKE_SEG_MS:-60000}; [ "$i" = "${FAKE_SEG_LONG_AT:--1}" ] && l=$FAKE_SEG_LONG_MS
  emit "$l"; i=$((i+1))
done
[ -n "$FAKE_SEG_STDERR" ] && printf '%s' "$FAKE_SEG_STDERR" | sed -e "s/@PID@/$$/g" -e "s/@FIRST@/$(printf "$last" 0)/g" -e "s/@PATTERN@/$last/g" >&2
[ -n "$FAKE_SEG_EXIT" ] && exit "$FAKE_SEG_EXIT"
if [ -n "$FAKE_SEG_EVERY_MS" ]; then while :; do ms "$FAKE_SEG_EVERY_MS"; emit "$FAKE_SEG_EVERY_MS"; done; fi
while :; do
  sleep 0.05
  if [ -n "$FAKE_SEG_END_FILE" ] && [ -e "$FAKE_SEG_END_FILE" ]; then rm -f "$FAKE_SEG_END_FILE"; exit 0; fi
done
)sh";

// ffprobe stand-ins that fail in their own ways, and a real ffprobe's verdicts.
const QByteArray MissingLibraryProbe = "#!/bin/sh\necho 'ffprobe: error while loading shared libraries: "
                                       "libavdevice.so.59: cannot open shared object file' >&2\nexit 127\n";
const QByteArray KilledProbe = "#!/bin/sh\nkill -9 $$\n";
const QByteArray UnstartableProbe = "#!/nonexistent/interpreter\n";
const QByteArray StalledProbe = "#!/bin/sh\nexec sleep 60\n";
const QByteArray SilentProbe = "#!/bin/sh\nexit 0\n";
// What an ffprobe without the MP4 demuxer says of a good file.
const QByteArray NoMp4Probe = "#!/bin/sh\necho \"$1: Invalid data found when processing input\" >&2\nexit 1\n";


// Sets the fake's switches for one test and clears them afterwards.
class FakeSwitches
{
public:
    FakeSwitches(std::initializer_list<std::pair<const char*, QByteArray>> values)
    {
        for (const auto& [name, value] : values)
            qputenv(name, value);
    }
    ~FakeSwitches()
    {
        for (const char* name : { "FAKE_SEG_COUNT", "FAKE_SEG_SIZE", "FAKE_SEG_MS", "FAKE_SEG_STDERR", "FAKE_SEG_EXIT",
                 "FAKE_SEG_FINAL_MS", "FAKE_SEG_DEAF", "FAKE_SEG_LOG", "FAKE_SEG_BROKEN", "FAKE_SEG_FIRST_MS",
                 "FAKE_SEG_EVERY_MS", "FAKE_SEG_END_FILE", "FAKE_SEG_SILENT_MS", "FAKE_SEG_CREATED",
                 "FAKE_SEG_SILENT_SAYS", "FAKE_SEG_REFUSED", "FAKE_SEG_WRITTEN_MS", "FAKE_SEG_COPY", "FAKE_SEG_UNLISTED",
                 "FAKE_SEG_JUMP_AT", "FAKE_SEG_JUMP_MS", "FAKE_SEG_LONG_AT", "FAKE_SEG_LONG_MS" })
            qunsetenv(name);
    }
};

// The movie header's creation time in seconds since 1904, as an MP4 keeps it.
qint64 mp4Seconds(const QDateTime& moment)
{
    return moment.toSecsSinceEpoch() + 2082844800;
}

// Writes `moment` (whole seconds) as the creation time into the movie header of the MP4 at `path`,
// as ffmpeg does with "-metadata creation_time=now"; the file keeps its length.
bool stampMovie(const QString& path, const QDateTime& moment)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadWrite))
        return false;
    const QByteArray bytes = file.readAll();
    const qsizetype at = bytes.indexOf("mvhd");
    if (at < 4 || bytes.size() < at + 12 || bytes.at(at + 4) != 0)
        return false;
    const quint32 seconds = quint32(mp4Seconds(moment));
    const char big[4] = { char(seconds >> 24), char(seconds >> 16), char(seconds >> 8), char(seconds) };
    return file.seek(at + 8) && file.write(big, 4) == 4;
}

int linesIn(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? int(file.readAll().count('\n')) : 0;
}

// A recorder over real parts: the go2rtc client against a fixed HTTP server, the segment recorder
// with the ffmpeg the test chooses, a real database file and the power policy over fake sources.
class Fixture
{
public:
    // `killGrace` is long by default: a stand-in asked to end on a busy machine is given the time it
    // takes to write its last segment, as ffmpeg is.
    explicit Fixture(const TestHome& home, const QString& ffmpeg = QString(), int segmentSeconds = 60,
        std::chrono::milliseconds killGrace = std::chrono::seconds(10),
        std::chrono::milliseconds overrun = std::chrono::milliseconds(400),
        const std::function<void(FfmpegSegmenter::Options&)>& adjust = {})
    {
        server.listen();
        server.setAnswer(FixedHttpServer::response(200, "{}", "application/json"));
        databasePath = home.home() + QStringLiteral("/recorder-%1.sqlite").arg(++s_files);
        queue = AppDatabase::openFile(databasePath).value();
        FfmpegSegmenter::Options options;
        options.resolveBinary = [ffmpeg](const QString&) { return ffmpeg; };
        options.overrun = overrun;
        options.killGrace = killGrace;
        if (adjust)
            adjust(options);
        ContinuousRecorder::Dependencies deps { Go2rtcClient(server.baseURL()), MediaRepository(queue), options,
            &power.policy, [this] { return currentCameras(); }, [this] { return nextTime(); } };
        deps.segmentSeconds = segmentSeconds;
        deps.steadyClock = [this] { return m_steady; };
        deps.nextWantedChange = [this](const QDateTime& now) -> std::optional<QDateTime> {
            for (const auto& [moment, list] : std::as_const(schedule)) {
                if (moment > now)
                    return moment;
            }
            return std::nullopt;
        };
        deps.bus = &bus;
        deps.serverEpoch = [this] { return serverEpoch; };
        recorder = std::make_unique<ContinuousRecorder>(std::move(deps));
    }

    // The recorder reads its steady clock right after its wall clock: each scripted time comes
    // with a steady reading of its own (`steady`), or, where none is scripted, one that follows the
    // wall clock (no step).
    QDateTime nextTime()
    {
        // The scripted times, then a minute and more apart for the segments that follow.
        QDateTime now;
        if (!times.isEmpty())
            now = m_last = times.takeFirst();
        else if (m_last.isValid())
            now = m_last = m_last.addSecs(100);
        else
            now = QDateTime::currentDateTimeUtc();
        m_steady = !steady.isEmpty() ? steady.takeFirst() : now.toMSecsSinceEpoch();
        return now;
    }

    // What a privacy schedule makes of the camera list: the last change whose moment has come.
    QList<CameraConfig> currentCameras() const
    {
        QList<CameraConfig> current = cameras;
        for (const auto& [moment, list] : schedule) {
            if (moment <= QDateTime::currentDateTimeUtc())
                current = list;
        }
        return current;
    }

    int apiRequests() const
    {
        int count = 0;
        for (const QByteArray& target : server.targets())
            count += target.startsWith("/api") && !target.contains("frame") ? 1 : 0;
        return count;
    }

    QList<RecordingRecord> rows() const
    {
        auto listed = MediaRepository(queue).listRecordings(std::nullopt, std::nullopt, -1);
        return listed ? listed.value() : QList<RecordingRecord>();
    }

    FixedHttpServer server;
    QString databasePath;
    std::shared_ptr<DatabaseQueue> queue;
    FakePowerPolicy power;
    QList<CameraConfig> cameras;
    // Changes of the camera list that come with the clock alone, in order.
    QList<std::pair<QDateTime, QList<CameraConfig>>> schedule;
    EventBus bus;
    // What the go2rtc supervisor would say: bumped as a server ends and as the next one starts.
    quint64 serverEpoch = 0;
    QList<QDateTime> times;
    QList<qint64> steady;
    std::unique_ptr<ContinuousRecorder> recorder;

private:
    QDateTime m_last;
    qint64 m_steady = 0;
    static inline int s_files = 0;
};

}

class TestContinuousRecorder final : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void reconcile_data();
    void reconcile();
    void repeatedReconcileKeepsTheLoops();
    void switchedOffStopsEveryLoop();
    void storedSegment_data();
    void storedSegment();
    void consecutiveSegmentsMeet();
    void runIsNotDatedBeforeItsBounds_data();
    void runIsNotDatedBeforeItsBounds();
    void wallClockStepMovesTheRunsLaterRows_data();
    void wallClockStepMovesTheRunsLaterRows();
    void streamTimestampJumpEndsRowsWhenSeen_data();
    void streamTimestampJumpEndsRowsWhenSeen();
    void noOverwriteOfAnExistingFile();
    void stopStoresTheOpenSegment();
    void pauseEndsTheSegmentAtOnce_data();
    void pauseEndsTheSegmentAtOnce();
    void failingSegmentsPublishTheirError_data();
    void failingSegmentsPublishTheirError();
    void failingCameraIsToldOncePerCause();
    void worksAgainOnlyOnceTheCameraIsRecorded();
    void causeAsThePersonReadsIt_data();
    void causeAsThePersonReadsIt();
    void noticeAsThePersonReadsIt_data();
    void noticeAsThePersonReadsIt();
    void ffmpegThatCannotRunIsReported();
    void brokenSegmentGetsNoRow_data();
    void brokenSegmentGetsNoRow();
    void finishedSegmentThatEitherReaderPlaysIsStored_data();
    void finishedSegmentThatEitherReaderPlaysIsStored();
    void segmentThatCannotBeReadIsKept();
    void stalledFfmpegIsEndedAndRestarted();
    void slowFirstFrameKeepsTheRecording();
    void runWithoutVideoIsToldInOurWords_data();
    void runWithoutVideoIsToldInOurWords();
    void streamEndedByAServerRestartIsNoFailure();
    void heldWriteLockDelaysTheRowButKeepsIt();
    void quitWithRowsWaitingSaysWhatTheNextStartIndexes_data();
    void quitWithRowsWaitingSaysWhatTheNextStartIndexes();
    void symlinkedCameraFolderIsRefused();
    void orphansIndexedAtStart();
    void orphanStillWrittenIsLeftAlone();
    void stagingFileIsDatedByItsStart_data();
    void stagingFileIsDatedByItsStart();
    void probeTellsAFailingFfprobeFromAFileThatDoesNotPlay_data();
    void probeTellsAFailingFfprobeFromAFileThatDoesNotPlay();
    void fileIsKeptUnlessItWasReadAndDoesNotPlay_data();
    void fileIsKeptUnlessItWasReadAndDoesNotPlay();
    void scansOfOneStartProbeAKeptFileOnce();
    void leftoversProbeStopsAtTheQuit();
    void recorderEndsTheLeftoversProbeAtTheQuit();
    void noNewSegmentWhileLocked();
    void reconcilePurgesOldRecordings();

private:
    // Records with the stand-in as set up by the caller, the recorder's clocks reading `wallMs`
    // and `steadyMs` (from `second`; none: following the wall clock), and compares the rows, in
    // the order stored, with the spans given.
    void recordSpans(const QString& cameraId, const QDateTime& second, const QList<qint64>& wallMs,
        const QList<qint64>& steadyMs, const QList<qint64>& startsMs, const QList<qint64>& endsMs);

    // Each case has a home of its own: an earlier case's segment files would be orphans to a later
    // case's recorder.
    std::optional<TestHome> m_homes;
};

void TestContinuousRecorder::init()
{
    m_homes.reset();
    m_homes.emplace();
    QVERIFY(m_homes->isValid());
    AppSettings::create()->clear();
    QVERIFY(OstrelPaths::ensureDirectories().ok());
}

void TestContinuousRecorder::reconcile_data()
{
    QTest::addColumn<QList<CameraConfig>>("cameras");
    QTest::addColumn<QSet<QString>>("active");

    QTest::newRow("enabled with a URL") << QList<CameraConfig> { camera(QStringLiteral("a")) } << ids({ "a" });
    QTest::newRow("disabled or paused") << QList<CameraConfig> { camera(QStringLiteral("a"), false) } << ids({});
    QTest::newRow("empty URL") << QList<CameraConfig> { camera(QStringLiteral("a"), true, QString()) } << ids({});
    QTest::newRow("blank URL") << QList<CameraConfig> { camera(QStringLiteral("a"), true, QStringLiteral(" \n\t ")) }
                               << ids({});
    QTest::newRow("repeated id") << QList<CameraConfig> { camera(QStringLiteral("a")), camera(QStringLiteral("a")) }
                                 << ids({ "a" });
    QTest::newRow("mixed") << QList<CameraConfig> { camera(QStringLiteral("a")), camera(QStringLiteral("b"), false),
        camera(QStringLiteral("c")), camera(QStringLiteral("d"), true, QStringLiteral("  ")) }
                           << ids({ "a", "c" });
    QTest::newRow("no cameras") << QList<CameraConfig>() << ids({});
}

void TestContinuousRecorder::reconcile()
{
    QFETCH(QList<CameraConfig>, cameras);
    QFETCH(QSet<QString>, active);

    Fixture f(*m_homes);
    f.cameras = cameras;
    QSignalSpy changed(f.recorder.get(), &ContinuousRecorder::activeCameraIdsChanged);
    f.recorder->reconcile();
    QCOMPARE(f.recorder->activeCameraIds(), active);
    QCOMPARE(changed.size(), active.isEmpty() ? 0 : 1);
    // One server check per loop on its first pass.
    QTRY_COMPARE_WITH_TIMEOUT(f.apiRequests(), int(active.size()), 30000);
}

void TestContinuousRecorder::repeatedReconcileKeepsTheLoops()
{
    // No ffmpeg at all: every segment fails at once and each loop backs off for 3 seconds.
    Fixture f(*m_homes);
    f.cameras = { camera(QStringLiteral("a")), camera(QStringLiteral("b")) };
    f.recorder->reconcile();
    f.recorder->reconcile();
    QCOMPARE(f.recorder->activeCameraIds(), ids({ "a", "b" }));
    QTRY_COMPARE_WITH_TIMEOUT(f.recorder->lastRecordingErrors().size(), 2, 30000);
    QCOMPARE(f.recorder->lastRecordingErrors().value(QStringLiteral("a")),
        QStringLiteral("Não foi possível gravar o clipe. Reinstale o Ostrel."));
    QCOMPARE(f.apiRequests(), 2);
    QVERIFY(f.rows().isEmpty());

    // Camera b removed from the document: its loop ends, its id and its error go.
    f.cameras = { camera(QStringLiteral("a")) };
    QSignalSpy errors(f.recorder.get(), &ContinuousRecorder::lastRecordingErrorsChanged);
    f.recorder->reconcile();
    QCOMPARE(f.recorder->activeCameraIds(), ids({ "a" }));
    QTRY_VERIFY_WITH_TIMEOUT(!f.recorder->lastRecordingErrors().contains(QStringLiteral("b")), 30000);
    QVERIFY(f.recorder->lastRecordingErrors().contains(QStringLiteral("a")));
    // a keeps its loop: its next attempt comes after its back-off, not now.
    QCOMPARE(f.apiRequests(), 2);
}

void TestContinuousRecorder::switchedOffStopsEveryLoop()
{
    Fixture f(*m_homes);
    f.cameras = { camera(QStringLiteral("a")) };
    f.recorder->reconcile();
    QCOMPARE(f.recorder->activeCameraIds(), ids({ "a" }));

    EventBus bus;
    QSignalSpy posted(&bus, &EventBus::posted);
    RecordingRetention::setContinuousRecordingEnabled(false, bus);
    QCOMPARE(posted.size(), 1);
    f.recorder->reconcile();
    QVERIFY(f.recorder->activeCameraIds().isEmpty());

    // Switched on again: a new loop.
    RecordingRetention::setContinuousRecordingEnabled(true, bus);
    f.recorder->reconcile();
    QCOMPARE(f.recorder->activeCameraIds(), ids({ "a" }));
    f.recorder->stop();
    QVERIFY(f.recorder->activeCameraIds().isEmpty());
}

void TestContinuousRecorder::storedSegment_data()
{
    QTest::addColumn<QDateTime>("start");
    QTest::addColumn<int>("lengthMs");
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<int>("duration");
    // How long after the segment's end its list line is seen; how long after the segment's start
    // ffmpeg opened its file, the second it stamps into it (-1: no stamp); how far into the stream
    // ffmpeg reports to have written as it begins, seen on time (-1: no report).
    QTest::addColumn<int>("lateMs");
    QTest::addColumn<int>("openedAfterMs");
    QTest::addColumn<int>("reportedMs");

    // Times ahead of now, so the retention purge after each segment keeps the rows.
    const int year = QDate::currentDate().year() + 1;
    const QString y = QString::number(year);
    const QDateTime newYear(QDate(year, 12, 31), QTime(23, 59, 58), Qt::UTC);
    QTest::newRow("59.5 s") << newYear << 59500 << QStringLiteral("seg-") + y + QStringLiteral("1231-235958.mp4") << 60
                            << 0 << -1 << -1;
    QTest::newRow("0.3 s") << QDateTime(QDate(year, 7, 1), QTime(8, 0, 0), Qt::UTC) << 300
                           << QStringLiteral("seg-") + y + QStringLiteral("0701-080000.mp4") << 1 << 0 << -1 << -1;
    QTest::newRow("60.4 s") << QDateTime(QDate(year, 7, 1), QTime(8, 0, 5), Qt::UTC) << 60400
                            << QStringLiteral("seg-") + y + QStringLiteral("0701-080005.mp4") << 60 << 0 << -1 << -1;
    // The host stalled as the segment closed, and nothing else was seen: the row keeps the start
    // its file carries.
    QTest::newRow("seen 25 s late") << QDateTime(QDate(year, 7, 1), QTime(8, 0, 10), Qt::UTC) << 60000
                                    << QStringLiteral("seg-") + y + QStringLiteral("0701-080010.mp4") << 60 << 25000
                                    << 0 << -1;
    // ffmpeg took 2.3 s to open its first file (it studies the stream's first frames), and the
    // segment's line came late; its first report, seen as it came, dates the row by its video, not
    // by the whole second the file was stamped with.
    QTest::newRow("slow to open, seen late")
        << QDateTime(QDate(year, 7, 1), QTime(8, 0, 20, 400), Qt::UTC) << 60000
        << QStringLiteral("seg-") + y + QStringLiteral("0701-080020.mp4") << 60 << 25000 << 2300 << 2300;
    // A report read late is no better: the line that came on time dates the row.
    QTest::newRow("report seen late") << QDateTime(QDate(year, 7, 1), QTime(8, 0, 30, 400), Qt::UTC) << 60000
                                      << QStringLiteral("seg-") + y + QStringLiteral("0701-080030.mp4") << 60 << 0
                                      << 2300 << -2;
}

void TestContinuousRecorder::storedSegment()
{
    QFETCH(QDateTime, start);
    QFETCH(int, lengthMs);
    QFETCH(QString, fileName);
    QFETCH(int, duration);
    QFETCH(int, lateMs);
    QFETCH(int, openedAfterMs);
    QFETCH(int, reportedMs);

    // Named in UTC whatever the local zone: here it is already the next day.
    const QByteArray savedTz = qgetenv("TZ");
    qputenv("TZ", "Pacific/Kiritimati");
    tzset();
    const auto restoreTz = qScopeGuard([savedTz] {
        savedTz.isNull() ? qunsetenv("TZ") : qputenv("TZ", savedTz);
        tzset();
    });

    // Two segments at once: the first closes `lengthMs` into the stream, the next one a minute later.
    // A report read late ("-2"): ffmpeg said it had written 2.3 s as it opened its file, read 10 s
    // after that.
    const int writtenMs = reportedMs == -2 ? 2300 : reportedMs;
    FakeSwitches fake { { "FAKE_SEG_COUNT", "1" }, { "FAKE_SEG_MS", QByteArray::number(lengthMs) },
        { "FAKE_SEG_CREATED", QByteArray::number(openedAfterMs >= 0 ? mp4Seconds(start.addMSecs(openedAfterMs)) : 0) },
        { "FAKE_SEG_WRITTEN_MS", writtenMs >= 0 ? QByteArray::number(writtenMs) : QByteArray() } };
    const QString ffmpeg = m_homes->installBinary(QStringLiteral("ffmpeg"), FakeSegmenter);
    Fixture f(*m_homes, ffmpeg);
    f.cameras = { camera(QStringLiteral("garagem")) };
    // The moments ffmpeg is started (before the video), its report and the segment list line are
    // seen: the segment ended `lateMs` before the line.
    f.times.append(start.addSecs(-1));
    if (reportedMs >= 0)
        f.times.append(start.addMSecs(reportedMs));
    else if (reportedMs == -2)
        f.times.append(start.addMSecs(writtenMs + 10000));
    f.times.append(start.addMSecs(lengthMs + lateMs));
    f.recorder->reconcile();
    QTRY_VERIFY_WITH_TIMEOUT(!f.rows().isEmpty(), 30000);

    const RecordingRecord row = f.rows().first();
    QVERIFY(row.id);
    QCOMPARE(row.cameraId, QStringLiteral("garagem"));
    QCOMPARE(row.path, QStringLiteral("recordings/garagem/") + fileName);
    QCOMPARE(row.startedAt, start);
    QCOMPARE(row.endedAt, start.addMSecs(lengthMs));
    QCOMPARE(row.durationSeconds, duration);
    QCOMPARE(row.byteSize, 2048);
    QCOMPARE(QFileInfo(m_homes->applicationSupport() + QLatin1Char('/') + row.path).size(), 2048);
    QVERIFY(f.recorder->lastRecordingErrors().isEmpty());

    // Stopping ends ffmpeg; its loop leaves (only the recorder's three timers and its orphan scan
    // stay) and no staging file stays behind.
    f.recorder->stop();
    QTRY_COMPARE_WITH_TIMEOUT(
        f.recorder->findChildren<QObject*>(QString(), Qt::FindDirectChildrenOnly).size(), 4, 30000);
    const QStringList files
        = QDir(OstrelPaths::path(QStringLiteral("recordings/garagem"))).entryList(QDir::Files | QDir::Hidden);
    QVERIFY(files.contains(fileName));
    QVERIFY2(files.filter(QRegularExpression(QStringLiteral("^\\."))).isEmpty(), qPrintable(files.join(u' ')));
}

void TestContinuousRecorder::consecutiveSegmentsMeet()
{
    // Segments of one run: each row starts where the previous one ended, whatever the moments
    // their list lines arrive (0.4 s late, 0.3 s early; then, on a stalled host, 119 s late, and
    // the next one on time again): a late read moves no row and leaves no hole.
    FakeSwitches fake { { "FAKE_SEG_COUNT", "5" }, { "FAKE_SEG_MS", "60020" } };
    const QString ffmpeg = m_homes->installBinary(QStringLiteral("ffmpeg"), FakeSegmenter);
    Fixture f(*m_homes, ffmpeg);
    const QDateTime zero = QDateTime::currentDateTimeUtc().addSecs(3600);
    f.cameras = { camera(QStringLiteral("porta")) };
    f.times = { zero.addSecs(-1), zero.addMSecs(60020), zero.addMSecs(120040 + 400), zero.addMSecs(180060 - 300),
        zero.addMSecs(240080 + 119000), zero.addMSecs(300100) };
    f.recorder->reconcile();
    QTRY_COMPARE_WITH_TIMEOUT(f.rows().size(), 5, 30000);
    f.recorder->stop();
    const QList<RecordingRecord> rows = f.rows();
    for (int i = 0; i < 5; ++i) {
        QCOMPARE(rows.at(i).startedAt, zero.addMSecs(60020 * i));
        QCOMPARE(rows.at(i).endedAt, zero.addMSecs(60020 * (i + 1)));
        QCOMPARE(
            rows.at(i).path, QStringLiteral("recordings/porta/") + MediaFiles::segmentName(rows.at(i).startedAt, 0));
    }
}

void TestContinuousRecorder::runIsNotDatedBeforeItsBounds_data()
{
    // Each run of the stand-in writes one 20 s segment and ends by itself; as it begins it reports
    // 8 s written (a burst of what the server held back), ahead of the clock. Times in ms from a
    // whole second: for each run when ffmpeg is started, its report is seen and its list line is
    // seen; the spans its rows must get, in the order they were stored.
    QTest::addColumn<bool>("stamped");
    QTest::addColumn<QList<int>>("clockMs");
    QTest::addColumn<QList<int>>("startsMs");
    QTest::addColumn<QList<int>>("endsMs");

    // The report, seen 0.1 s after the start, puts the video 7.9 s before ffmpeg ran; the file's
    // second would allow it.
    QTest::newRow("not before the run started")
        << true << QList<int> { 400, 500, 20500 } << QList<int> { 400 } << QList<int> { 20400 };
    // Its 20 s were seen finished 15 s after ffmpeg started: the burst began before ffmpeg ran, and
    // the row ends when the segment was seen finished.
    QTest::newRow("burst seen finished before the run's start plus its length")
        << false << QList<int> { 0, 100, 15000 } << QList<int> { -5000 } << QList<int> { 15000 };
    // The first run came in a burst and ended 13 s after it started; the second, started at 14 s,
    // reported on time: its row begins where its report puts it, not where the first row would have
    // ended had the first run played in real time.
    QTest::newRow("burst run then timely run") << false << QList<int> { 0, 100, 13000, 14000, 22100, 34100 }
                                               << QList<int> { -7000, 14100 } << QList<int> { 13000, 34100 };
    // Between the two runs the clock was set back an hour: the second run is dated by the clock it
    // ran under, not kept after the first run's row.
    QTest::newRow("clock set back an hour between two runs")
        << false << QList<int> { 0, 8100, 20100, -3579000, -3570900, -3558900 } << QList<int> { 100, -3578900 }
        << QList<int> { 20100, -3558900 };
    // The next run starts (15 s) while its segment's 20 s would reach back into the previous row
    // (it came faster than it played): the row ends when it was seen finished and begins at its own
    // first frame; both rows stand.
    QTest::newRow("next run reaching into the previous row")
        << false << QList<int> { 0, 100, 10000, 15000, 15100, 25000 } << QList<int> { -10000, 5000 }
        << QList<int> { 10000, 25000 };
    // Its 20 s were seen finished 1 s after ffmpeg started, in a file stamped at 0 s: no frame came
    // before the first ones ffmpeg studied as it opened it (10 s before its stamp), so the row
    // begins there and ends when it was seen finished (its timestamps jumped).
    QTest::newRow("burst longer than the stamp allows")
        << true << QList<int> { 0, 100, 1000 } << QList<int> { -10000 } << QList<int> { 1000 };
}

void TestContinuousRecorder::runIsNotDatedBeforeItsBounds()
{
    QFETCH(bool, stamped);
    QFETCH(QList<int>, clockMs);
    QFETCH(QList<int>, startsMs);
    QFETCH(QList<int>, endsMs);

    // Ahead of now, so the retention purge keeps the rows.
    const QDateTime second = QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch() + 3600, Qt::UTC);
    FakeSwitches fake { { "FAKE_SEG_COUNT", "1" }, { "FAKE_SEG_MS", "20000" }, { "FAKE_SEG_EXIT", "0" },
        { "FAKE_SEG_WRITTEN_MS", "8000" },
        { "FAKE_SEG_CREATED", stamped ? QByteArray::number(mp4Seconds(second)) : QByteArray() } };
    recordSpans(QStringLiteral("varanda"), second, { clockMs.cbegin(), clockMs.cend() }, {},
        { startsMs.cbegin(), startsMs.cend() }, { endsMs.cbegin(), endsMs.cend() });
}

void TestContinuousRecorder::recordSpans(const QString& cameraId, const QDateTime& second, const QList<qint64>& wallMs,
    const QList<qint64>& steadyMs, const QList<qint64>& startsMs, const QList<qint64>& endsMs)
{
    const QString ffmpeg = m_homes->installBinary(QStringLiteral("ffmpeg"), FakeSegmenter);
    Fixture f(*m_homes, ffmpeg);
    f.cameras = { camera(cameraId) };
    for (const qint64 ms : wallMs)
        f.times.append(second.addMSecs(ms));
    f.steady = steadyMs;
    f.recorder->reconcile();
    QTRY_VERIFY_WITH_TIMEOUT(f.rows().size() >= startsMs.size(), 30000);
    f.recorder->stop();
    // In the order stored (later runs, past the scripted times, may follow).
    QList<RecordingRecord> rows = f.rows();
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    for (int i = 0; i < startsMs.size(); ++i) {
        QCOMPARE(rows.at(i).startedAt.toString(Qt::ISODateWithMs),
            second.addMSecs(startsMs.at(i)).toString(Qt::ISODateWithMs));
        QCOMPARE(
            rows.at(i).endedAt.toString(Qt::ISODateWithMs), second.addMSecs(endsMs.at(i)).toString(Qt::ISODateWithMs));
        // Its file is named after its row.
        QCOMPARE(rows.at(i).path,
            QStringLiteral("recordings/%1/").arg(cameraId) + MediaFiles::segmentName(rows.at(i).startedAt, 0));
    }
}

void TestContinuousRecorder::wallClockStepMovesTheRunsLaterRows_data()
{
    // One run of the stand-in writes a segment per row. Times in ms from a whole second, as the
    // recorder reads its two clocks when ffmpeg is started, as its report of written media is seen
    // (where it makes one) and as each segment is seen finished: the wall clock and the steady one
    // (which no step moves and which counts on while the machine is suspended). Then the spans the
    // rows must get.
    QTest::addColumn<bool>("stamped");
    QTest::addColumn<int>("segmentMs");
    QTest::addColumn<bool>("reports");
    QTest::addColumn<QList<qint64>>("wallMs");
    QTest::addColumn<QList<qint64>>("steadyMs");
    QTest::addColumn<QList<qint64>>("startsMs");
    QTest::addColumn<QList<qint64>>("endsMs");

    const QList<qint64> steady { 0, 20000, 40000, 60000 };
    // Set right by an hour after the first segment: the later ones are dated by the corrected clock.
    QTest::newRow("stepped forward an hour during a run")
        << false << 20000 << false << QList<qint64> { 0, 20000, 3640000, 3660000 } << steady
        << QList<qint64> { 0, 3620000, 3640000 } << QList<qint64> { 20000, 3640000, 3660000 };
    QTest::newRow("set back an hour during a run")
        << false << 20000 << false << QList<qint64> { 0, 20000, -3560000, -3540000 } << steady
        << QList<qint64> { 0, -3580000, -3560000 } << QList<qint64> { 20000, -3560000, -3540000 };
    // Both clocks went on by an hour (a suspend): nothing moves.
    QTest::newRow("suspended during a run")
        << false << 20000 << false << QList<qint64> { 0, 20000, 3640000, 3660000 }
        << QList<qint64> { 0, 20000, 3640000, 3660000 } << QList<qint64> { 0, 20000, 40000 }
        << QList<qint64> { 20000, 40000, 60000 };
    // Under a second apart (slewing, the gap between the readings): nothing moves.
    QTest::newRow("a step under a second")
        << false << 20000 << false << QList<qint64> { 0, 20000, 40900, 60900 } << steady
        << QList<qint64> { 0, 20000, 40000 } << QList<qint64> { 20000, 40000, 60000 };
    // Steps under a second, one per segment, add up: each row ends within a second of the wall
    // clock as its segment was seen finished.
    QTest::newRow("eight steps of 0.9 s")
        << false << 20000 << false
        << QList<qint64> { 0, 20000, 40900, 61800, 82700, 103600, 124500, 145400, 166300, 187200 }
        << QList<qint64> { 0, 20000, 40000, 60000, 80000, 100000, 120000, 140000, 160000, 180000 }
        << QList<qint64> { 0, 20000, 41800, 61800, 83600, 103600, 125400, 145400, 167200 }
        << QList<qint64> { 20000, 40000, 61800, 81800, 103600, 123600, 145400, 165400, 187200 };
    // ffmpeg starts 5 s before the video (the camera's server is slow to send it), stamps its
    // first file as the video begins at 0 s and reports 0.1 s written at 0.1 s; the clock is set
    // 25 s into the first of three one-minute segments (an NTP step on a board without a clock
    // battery). The stamp is of the clock before the step: moved with it, it agrees with the
    // report, and every row begins at its first frame.
    const QList<qint64> minutes { -5000, 100, 60000, 120000, 180000 };
    QTest::newRow("stepped forward an hour while the first segment is written")
        << true << 60000 << true << QList<qint64> { -5000, 100, 3660000, 3720000, 3780000 } << minutes
        << QList<qint64> { 3600000, 3660000, 3720000 } << QList<qint64> { 3660000, 3720000, 3780000 };
    QTest::newRow("set back 30 s while the first segment is written")
        << true << 60000 << true << QList<qint64> { -5000, 100, 30000, 90000, 150000 } << minutes
        << QList<qint64> { -30000, 30000, 90000 } << QList<qint64> { 30000, 90000, 150000 };
    // Stepped before the report came: the file may have been stamped before the step or after
    // it, and its stamp is not used; the report dates the run.
    QTest::newRow("stepped forward an hour before the first report")
        << true << 60000 << true << QList<qint64> { -5000, 3600100, 3660000, 3720000, 3780000 } << minutes
        << QList<qint64> { 3600000, 3660000, 3720000 } << QList<qint64> { 3660000, 3720000, 3780000 };
}

void TestContinuousRecorder::wallClockStepMovesTheRunsLaterRows()
{
    QFETCH(bool, stamped);
    QFETCH(int, segmentMs);
    QFETCH(bool, reports);
    QFETCH(QList<qint64>, wallMs);
    QFETCH(QList<qint64>, steadyMs);
    QFETCH(QList<qint64>, startsMs);
    QFETCH(QList<qint64>, endsMs);

    // Ahead of now, so the retention purge keeps the rows.
    const QDateTime second = QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch() + 7200, Qt::UTC);
    FakeSwitches fake { { "FAKE_SEG_COUNT", QByteArray::number(startsMs.size()) },
        { "FAKE_SEG_MS", QByteArray::number(segmentMs) }, { "FAKE_SEG_WRITTEN_MS", reports ? "100" : "" },
        { "FAKE_SEG_CREATED", stamped ? QByteArray::number(mp4Seconds(second)) : QByteArray() } };
    recordSpans(QStringLiteral("jardim"), second, wallMs, steadyMs, startsMs, endsMs);
}

void TestContinuousRecorder::streamTimestampJumpEndsRowsWhenSeen_data()
{
    // Three 20-s segments of one run, seen finished on time at 20, 40 and 60 s; the stream's
    // timestamps jump an hour forward (a camera whose own clock was set, an encoder restarted):
    // before the second segment, or inside it. No frame is written before it happens: every row
    // ends by the moment its segment was seen finished, and the run's later rows follow on.
    QTest::addColumn<QByteArray>("jump");
    QTest::addColumn<QByteArray>("value");

    QTest::newRow("between two segments") << QByteArray("FAKE_SEG_JUMP") << QByteArray("3600000");
    QTest::newRow("inside a segment") << QByteArray("FAKE_SEG_LONG") << QByteArray("3620000");
}

void TestContinuousRecorder::streamTimestampJumpEndsRowsWhenSeen()
{
    QFETCH(QByteArray, jump);
    QFETCH(QByteArray, value);

    const QDateTime second = QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch() + 7200, Qt::UTC);
    FakeSwitches fake { { "FAKE_SEG_COUNT", "3" }, { "FAKE_SEG_MS", "20000" } };
    qputenv(QByteArray(jump + "_AT").constData(), "1");
    qputenv(QByteArray(jump + "_MS").constData(), value);
    recordSpans(QStringLiteral("horta"), second, { 0, 20000, 40000, 60000 }, {}, { 0, 20000, 40000 },
        { 20000, 40000, 60000 });
}

void TestContinuousRecorder::noOverwriteOfAnExistingFile()
{
    // A file already holds the name the segment would get: it is kept, the segment gets another.
    FakeSwitches fake { { "FAKE_SEG_COUNT", "1" } };
    const QString ffmpeg = m_homes->installBinary(QStringLiteral("ffmpeg"), FakeSegmenter);
    Fixture f(*m_homes, ffmpeg);
    const QDateTime end = QDateTime::currentDateTimeUtc().addSecs(7200);
    const QString taken = MediaFiles::segmentName(end.addSecs(-60), 0);
    QVERIFY(QDir().mkpath(OstrelPaths::path(QStringLiteral("recordings/quintal"))));
    QFile existing(OstrelPaths::path(QStringLiteral("recordings/quintal/") + taken));
    QVERIFY(existing.open(QIODevice::WriteOnly));
    existing.write("keep me");
    existing.close();

    f.cameras = { camera(QStringLiteral("quintal")) };
    f.times = { end.addSecs(-61), end };
    f.recorder->reconcile();
    QTRY_COMPARE_WITH_TIMEOUT(f.rows().size(), 1, 30000);
    f.recorder->stop();
    QVERIFY(f.rows().first().path != QStringLiteral("recordings/quintal/") + taken);
    QVERIFY(
        f.rows().first().path.startsWith(QStringLiteral("recordings/quintal/") + taken.chopped(4) + QLatin1Char('-')));
    QVERIFY(existing.open(QIODevice::ReadOnly));
    QCOMPARE(existing.readAll(), QByteArray("keep me"));
}

void TestContinuousRecorder::stopStoresTheOpenSegment()
{
    // ffmpeg runs until SIGTERM, then finishes a 12.5 s segment: stop() reports back once it is stored.
    const QString log = m_homes->home() + QStringLiteral("/stop.log");
    FakeSwitches fake { { "FAKE_SEG_FINAL_MS", "12500" }, { "FAKE_SEG_LOG", QFile::encodeName(log) } };
    const QString ffmpeg = m_homes->installBinary(QStringLiteral("ffmpeg"), FakeSegmenter);
    // The stand-in gets the grace ffmpeg gets to finish its file before SIGKILL: a shell on a
    // starved machine can take longer than the fixture's shorter one to write its last segment.
    Fixture f(*m_homes, ffmpeg, 60, ChildProcess::OrphanFinishGrace);
    f.cameras = { camera(QStringLiteral("escritorio")) };
    f.recorder->reconcile();
    QTRY_COMPARE_WITH_TIMEOUT(linesIn(log), 1, 30000);

    QObject context;
    bool stopped = false;
    f.recorder->stop(&context, [&] { stopped = true; });
    // On a busy machine the stand-in may need longer than stop()'s bounded wait to write its last
    // segment: the answer comes in any case, and the segment is stored all the same.
    QTRY_VERIFY_WITH_TIMEOUT(stopped, ContinuousRecorder::StopWaitMs + 10000);
    QTRY_COMPARE_WITH_TIMEOUT(
        f.rows().size(), 1, int(std::chrono::milliseconds(ChildProcess::OrphanFinishGrace).count()) + 30000);
    QCOMPARE(f.rows().first().durationSeconds, 13);
    QVERIFY(f.recorder->activeCameraIds().isEmpty());
}

void TestContinuousRecorder::pauseEndsTheSegmentAtOnce_data()
{
    QTest::addColumn<QString>("pause");
    QTest::newRow("privacy schedule") << QStringLiteral("paused");
    QTest::newRow("camera removed") << QStringLiteral("removed");
    QTest::newRow("screen locked") << QStringLiteral("locked");
}

void TestContinuousRecorder::pauseEndsTheSegmentAtOnce()
{
    QFETCH(QString, pause);
    const QString log = m_homes->home() + QStringLiteral("/pause-") + pause + QStringLiteral(".log");
    FakeSwitches fake { { "FAKE_SEG_FINAL_MS", "4000" }, { "FAKE_SEG_LOG", QFile::encodeName(log) } };
    const QString ffmpeg = m_homes->installBinary(QStringLiteral("ffmpeg"), FakeSegmenter);
    // The stand-in gets the grace ffmpeg gets to finish its last segment before SIGKILL.
    Fixture f(*m_homes, ffmpeg, 60, ChildProcess::OrphanFinishGrace);
    f.cameras = { camera(QStringLiteral("cozinha")) };
    // Nothing polls: a privacy schedule saved while recording begins (and later ends) by the clock
    // alone, the camera is removed with a change announcement, or the lock is announced; the open
    // segment is then finished and stored.
    f.recorder->reconcile();
    QTRY_COMPARE_WITH_TIMEOUT(linesIn(log), 1, 30000);

    QDateTime ends;
    if (pause == QStringLiteral("removed")) {
        f.cameras = {};
        f.bus.post(EventNames::PrivacyPolicyDidChange);
    } else if (pause == QStringLiteral("locked")) {
        f.power.lock->announce(true);
    } else {
        // Saved once ffmpeg runs (a busy machine may start it later than any fixed moment), with
        // the reconcile the camera service makes after a save; the camera is wanted until it
        // begins. The pause lasts long enough for a busy machine to store the row and show that
        // no new ffmpeg follows while it lasts.
        const QDateTime begins = QDateTime::currentDateTimeUtc().addMSecs(1500);
        ends = begins.addMSecs(ContinuousRecorder::LockedRetryMs + 20000);
        f.schedule = { { begins, { camera(QStringLiteral("cozinha"), false) } }, { ends, f.cameras } };
        f.recorder->reconcile();
        QCOMPARE(f.recorder->activeCameraIds(), ids({ "cozinha" }));
        QTest::qWait(int(std::max<qint64>(0, QDateTime::currentDateTimeUtc().msecsTo(begins))));
    }
    // A busy machine may use the grace, and a store that fails at first is tried again after 1 s,
    // 2 s, 4 s, ...
    QTRY_COMPARE_WITH_TIMEOUT(
        f.rows().size(), 1, int(std::chrono::milliseconds(ChildProcess::OrphanFinishGrace).count()) + 60000);
    QCOMPARE(f.rows().first().durationSeconds, 4);
    QVERIFY2(f.recorder->lastRecordingErrors().isEmpty(),
        qPrintable(f.recorder->lastRecordingErrors().value(QStringLiteral("cozinha"))));
    QTest::qWait(ContinuousRecorder::LockedRetryMs);
    // No new ffmpeg while paused.
    QCOMPARE(linesIn(log), 1);
    if (pause == QStringLiteral("locked")) {
        f.power.lock->announce(false);
        QTRY_COMPARE_WITH_TIMEOUT(linesIn(log), 2, 30000);
    } else if (pause == QStringLiteral("removed")) {
        QVERIFY(f.recorder->activeCameraIds().isEmpty());
        f.cameras = { camera(QStringLiteral("cozinha")) };
        f.bus.post(EventNames::PrivacyPolicyDidChange);
        QTRY_COMPARE_WITH_TIMEOUT(linesIn(log), 2, 30000);
    } else {
        QVERIFY(f.recorder->activeCameraIds().isEmpty());
        QTest::qWait(int(std::max<qint64>(0, QDateTime::currentDateTimeUtc().msecsTo(ends))));
        QTRY_COMPARE_WITH_TIMEOUT(linesIn(log), 2, 30000);
    }
    f.recorder->stop();
}

void TestContinuousRecorder::failingSegmentsPublishTheirError_data()
{
    // What ffmpeg says as it fails, and the error published.
    QTest::addColumn<QByteArray>("said");
    QTest::addColumn<QString>("error");

    QTest::newRow("its own words") << QByteArray("  boom \n") << QStringLiteral("Falha ao gravar segmento: boom");
    // A run's staging token may read like a status code: it is no refusal of the camera's.
    QTest::newRow("a staging token holding 401")
        << QByteArray("Failed to open segment '.seg-a401bc-00000.mp4'\n")
        << QStringLiteral("Falha ao gravar segmento: Failed to open segment '.seg-a401bc-00000.mp4'");
}

void TestContinuousRecorder::failingSegmentsPublishTheirError()
{
    QFETCH(QByteArray, said);
    QFETCH(QString, error);
    FakeSwitches fake { { "FAKE_SEG_STDERR", said }, { "FAKE_SEG_EXIT", "1" } };
    const QString ffmpeg = m_homes->installBinary(QStringLiteral("ffmpeg"), FakeSegmenter);
    Fixture f(*m_homes, ffmpeg);
    f.cameras = { camera(QStringLiteral("sala")) };
    QSignalSpy errors(f.recorder.get(), &ContinuousRecorder::lastRecordingErrorsChanged);
    f.recorder->reconcile();
    QTRY_COMPARE_WITH_TIMEOUT(f.recorder->lastRecordingErrors().value(QStringLiteral("sala")), error, 30000);
    // The camera stays in the loop; nothing was stored and nothing is left on disk.
    QCOMPARE(f.recorder->activeCameraIds(), ids({ "sala" }));
    QVERIFY(f.rows().isEmpty());
    QCOMPARE(QDir(OstrelPaths::path(QStringLiteral("recordings/sala"))).entryList(QDir::Files | QDir::Hidden),
        QStringList());
    f.recorder->stop();
    QTRY_VERIFY_WITH_TIMEOUT(f.recorder->lastRecordingErrors().isEmpty(), 30000);
}

void TestContinuousRecorder::failingCameraIsToldOncePerCause()
{
    // A camera that keeps failing is tried again every few seconds, and ffmpeg's words differ from
    // run to run (its addresses): the terminal hears of each cause once, and once that recording
    // works again, never a password. The published error keeps ffmpeg's words as they came.
    const TerminalLines told(QStringLiteral("Recording of camera quintal"));
    const auto lines = [&told] { return told.lines(); };

    // Each run of the fake says `words` on standard error and fails.
    std::unique_ptr<FakeSwitches> fake;
    const auto failWith = [&fake](const QByteArray& words) {
        fake.reset();
        fake = std::make_unique<FakeSwitches>(std::initializer_list<std::pair<const char*, QByteArray>> {
            { "FAKE_SEG_STDERR", words }, { "FAKE_SEG_EXIT", "1" }, { "FAKE_SEG_REFUSED", "1" } });
    };
    const QByteArray described = "[rtsp @ 0x@PID@] method DESCRIBE failed: 503 Service Unavailable\n"
                                 "rtsp://127.0.0.1:8554/quintal: Server returned 5XX Server Error reply\n";
    failWith(described);
    const QString ffmpeg = m_homes->installBinary(QStringLiteral("ffmpeg"), FakeSegmenter);
    Fixture f(*m_homes, ffmpeg);
    f.cameras = { camera(QStringLiteral("quintal")) };
    QStringList published;
    QObject::connect(f.recorder.get(), &ContinuousRecorder::lastRecordingErrorsChanged,
        [&] { published.append(f.recorder->lastRecordingErrors().value(QStringLiteral("quintal"))); });
    const auto failuresWith
        = [&](const char* words) { return int(published.filter(QString::fromLatin1(words)).size()); };
    const QString failure = QStringLiteral("Recording of camera quintal: Falha ao gravar segmento: ");
    QStringList expected { failure
        + QStringLiteral("method DESCRIBE failed: 503 Service Unavailable; "
                         "rtsp://127.0.0.1:8554/quintal: Server returned 5XX Server Error reply") };

    f.recorder->reconcile();
    QTRY_VERIFY_WITH_TIMEOUT(failuresWith("503") >= 3, 3 * ContinuousRecorder::FailureRetryMs + 30000);
    QVERIFY2(published.last().startsWith(QStringLiteral("Falha ao gravar segmento: [rtsp @ 0x")),
        qPrintable(published.last()));
    QCOMPARE(lines(), expected);

    // Another cause, quoting a URL with its password.
    failWith("[rtsp @ 0x@PID@] method SETUP failed: 461 Unsupported transport\n"
             "rtsp://admin:hunter2@127.0.0.1:8554/quintal: Invalid data found when processing input\n");
    QTRY_VERIFY_WITH_TIMEOUT(failuresWith("461") >= 2, 2 * ContinuousRecorder::FailureRetryMs + 30000);
    expected.append(failure
        + QStringLiteral("method SETUP failed: 461 Unsupported transport; "
                         "rtsp://127.0.0.1:8554/quintal: Invalid data found when processing input"));
    QCOMPARE(lines(), expected);

    // The output side fails (a folder made read-only): ffmpeg names the run's own staging file, and
    // newer ffmpeg names its inputs and outputs "in#0" and "out#0/segment".
    failWith("[segment @ 0x@PID@] Failed to open segment '@FIRST@'\n"
             "[in#0 @ 0x@PID@] Terminating demuxer thread\n"
             "[out#0/segment @ 0x@PID@] Could not write header (incorrect codec parameters ?): Permission denied\n"
             "Error writing trailer of @PATTERN@: Permission denied\n");
    QTRY_VERIFY_WITH_TIMEOUT(
        failuresWith("Failed to open segment") >= 3, 3 * ContinuousRecorder::FailureRetryMs + 30000);
    QVERIFY2(published.last().contains(QRegularExpression(QStringLiteral(R"('\.seg-[0-9a-f]{6}-00000\.mp4')"))),
        qPrintable(published.last()));
    expected.append(failure
        + QStringLiteral("Failed to open segment '.seg-*-*.mp4'; Terminating demuxer thread; "
                         "Could not write header (incorrect codec parameters ?): Permission denied; "
                         "Error writing trailer of .seg-*-%05d.mp4: Permission denied"));
    QCOMPARE(lines(), expected);

    // A cause told before comes back (retries that meet two causes in turn): nothing new to say.
    failWith(described);
    const int describedBefore = failuresWith("503");
    QTRY_VERIFY_WITH_TIMEOUT(
        failuresWith("503") >= describedBefore + 2, 2 * ContinuousRecorder::FailureRetryMs + 30000);
    QCOMPARE(lines(), expected);

    // Recording works again: said once; the loop that ends afterwards says nothing more.
    fake.reset();
    fake = std::make_unique<FakeSwitches>(
        std::initializer_list<std::pair<const char*, QByteArray>> { { "FAKE_SEG_COUNT", "1" } });
    QTRY_COMPARE_WITH_TIMEOUT(f.rows().size(), 1, ContinuousRecorder::FailureRetryMs + 30000);
    QTRY_VERIFY_WITH_TIMEOUT(f.recorder->lastRecordingErrors().isEmpty(), 30000);
    bool stopped = false;
    f.recorder->stop(f.recorder.get(), [&] { stopped = true; });
    QTRY_VERIFY_WITH_TIMEOUT(stopped, 30000);
    expected.append(QStringLiteral("Recording of camera quintal works again."));
    QCOMPARE(lines(), expected);
}

void TestContinuousRecorder::worksAgainOnlyOnceTheCameraIsRecorded()
{
    // The camera goes down: ffmpeg's run ends with the stream, and its last segment is stored
    // only after that failure was published (another process holds the database's write lock),
    // while the retries fail. The late row is no sign that recording works: nothing is cleared or
    // said until a run writes from the camera again, and then it is said once.
    const TerminalLines told(QStringLiteral("Recording of camera portao"));
    auto fake = std::make_unique<FakeSwitches>(std::initializer_list<std::pair<const char*, QByteArray>> {
        { "FAKE_SEG_COUNT", "1" }, { "FAKE_SEG_EXIT", "0" } });
    Fixture f(*m_homes, m_homes->installBinary(QStringLiteral("ffmpeg"), FakeSegmenter));
    WriteLock lock(f.databasePath);
    QVERIFY(lock.isHeld());
    ContinuousRecorder& recorder = *f.recorder;
    const auto error = [&recorder] { return recorder.lastRecordingErrors().value(QStringLiteral("portao")); };
    f.cameras = { camera(QStringLiteral("portao")) };
    recorder.reconcile();
    QTRY_VERIFY_WITH_TIMEOUT(error().contains(QStringLiteral("terminou")), 30000);

    fake.reset();
    fake = std::make_unique<FakeSwitches>(std::initializer_list<std::pair<const char*, QByteArray>> {
        { "FAKE_SEG_STDERR", "[rtsp @ 0x@PID@] method DESCRIBE failed: 503 Service Unavailable\n" },
        { "FAKE_SEG_EXIT", "1" }, { "FAKE_SEG_REFUSED", "1" } });
    QVERIFY(lock.release());
    QTRY_COMPARE_WITH_TIMEOUT(f.rows().size(), 1, 60000);
    QTRY_VERIFY_WITH_TIMEOUT(error().contains(QStringLiteral("503")), 2 * ContinuousRecorder::FailureRetryMs + 30000);
    QVERIFY2(
        told.lines().filter(QStringLiteral("works again")).isEmpty(), qPrintable(told.lines().join(QLatin1Char('\n'))));

    // The camera is back.
    fake.reset();
    fake = std::make_unique<FakeSwitches>(
        std::initializer_list<std::pair<const char*, QByteArray>> { { "FAKE_SEG_COUNT", "1" } });
    QTRY_VERIFY_WITH_TIMEOUT(error().isEmpty(), ContinuousRecorder::FailureRetryMs + 30000);
    QTRY_COMPARE_WITH_TIMEOUT(f.rows().size(), 2, 30000);
    bool stopped = false;
    recorder.stop(&recorder, [&] { stopped = true; });
    QTRY_VERIFY_WITH_TIMEOUT(stopped, 30000);
    QCOMPARE(told.lines().filter(QStringLiteral("works again")),
        QStringList { QStringLiteral("Recording of camera portao works again.") });
}

void TestContinuousRecorder::causeAsThePersonReadsIt_data()
{
    // What the terminal and the desktop notification get of a published error.
    QTest::addColumn<QString>("published");
    QTest::addColumn<QString>("cause");
    QTest::newRow("object addresses") << QStringLiteral(
        "Falha ao gravar segmento: [rtsp @ 0x55d0c403a2c0] method DESCRIBE failed: 503\n")
                                      << QStringLiteral("Falha ao gravar segmento: method DESCRIBE failed: 503");
    QTest::newRow("staging token and segment number")
        << QStringLiteral(
               "Falha ao gravar segmento: [segment @ 0x562a9f7d5900] Failed to open segment '.seg-569e4f-00007.mp4'")
        << QStringLiteral("Falha ao gravar segmento: Failed to open segment '.seg-*-*.mp4'");
    QTest::newRow("name pattern") << QStringLiteral(
        "[out#0/segment @ 0x1f] Error writing trailer of .seg-ab12cd-%05d.mp4: Permission denied")
                                  << QStringLiteral("Error writing trailer of .seg-*-%05d.mp4: Permission denied");
    QTest::newRow("password in a URL") << QStringLiteral("rtsp://admin:hunter2@127.0.0.1:8554/portao: Invalid data")
                                       << QStringLiteral("rtsp://127.0.0.1:8554/portao: Invalid data");
    QTest::newRow("our own words") << ContinuousRecorder::diskFullText() << ContinuousRecorder::diskFullText();
    QTest::newRow("a dash with nothing after it")
        << QStringLiteral(
               "Falha ao gravar segmento: Muxer initialization failed\nError initializing output stream 0:0 -- \n")
        << QStringLiteral(
               "Falha ao gravar segmento: Muxer initialization failed; Error initializing output stream 0:0");
}

void TestContinuousRecorder::noticeAsThePersonReadsIt_data()
{
    // What the desktop notification says: a sentence with what to do for the common causes.
    QTest::addColumn<QString>("published");
    QTest::addColumn<QString>("notice");
    const QString folder = QStringLiteral("/home/ana/.local/share/Ostrel/recordings");
    const QString writing = QStringLiteral("O Ostrel não consegue gravar na pasta das gravações (%1). Confira se ela "
                                           "pertence ao seu usuário, se permite escrita e se o disco não está "
                                           "montado só para leitura.")
                                .arg(folder);
    const QString stream = QStringLiteral("A transmissão da câmera terminou ou não pôde ser alcançada. Confira se a "
                                          "câmera está ligada e na rede; a gravação recomeça sozinha assim que o "
                                          "vídeo voltar.");
    QTest::newRow("folder refuses the segment") << QStringLiteral(
        "Falha ao gravar segmento: [segment @ 0x5581] Failed to open segment '.seg-569e4f-00000.mp4'\n"
        "Could not write header for output file #0 (incorrect codec parameters ?): Operation not "
        "permitted\nError initializing output stream 0:0 -- \n")
                                                << writing;
    QTest::newRow("permission denied") << QStringLiteral(
        "Falha ao gravar segmento: .seg-ab12cd-%05d.mp4: Permission denied")
                                       << writing;
    QTest::newRow("read-only disk") << QStringLiteral(
        "Falha ao gravar segmento: Failed to open segment '.seg-ab-00001.mp4'; Read-only file system")
                                    << writing;
    QTest::newRow("disk full, our words") << ContinuousRecorder::diskFullText()
                                          << QStringLiteral("O disco das gravações está cheio. Libere espaço ou "
                                                            "reduza a retenção em Ajustes → Geral.");
    QTest::newRow("disk full, ffmpeg's words")
        << QStringLiteral("Falha ao gravar segmento: Error writing trailer: No space left on device")
        << QStringLiteral("O disco das gravações está cheio. Libere espaço ou reduza a retenção em Ajustes → Geral.");
    QTest::newRow("stream ended") << QStringLiteral("Falha ao gravar segmento: a transmissão da câmera terminou.")
                                  << stream;
    QTest::newRow("no video") << QStringLiteral("Falha ao gravar segmento: a câmera não enviou vídeo em 30 s.")
                              << stream;
    QTest::newRow("re-stream refused") << QStringLiteral(
        "Falha ao gravar segmento: [rtsp @ 0x55d0c403a2c0] method DESCRIBE failed: 503 Service "
        "Unavailable\nrtsp://127.0.0.1:8554/portao: Server returned 5XX Server Error reply")
                                       << stream;
    // Anything else: the cleaned text, still without addresses and dangling dashes.
    QTest::newRow("unknown")
        << QStringLiteral("Falha ao gravar segmento: [mp4 @ 0x1f] Could not find tag for codec foo\nError "
                          "initializing output stream 0:0 -- \n")
        << QStringLiteral("Falha ao gravar segmento: Could not find tag for codec foo; Error initializing output "
                          "stream 0:0");
    // The folder's sentence only for what ffmpeg says of its output file: the same words about the
    // connection to the re-stream are a firewall's.
    QTest::newRow("firewall refuses the connection")
        << QStringLiteral("Falha ao gravar segmento: [tcp @ 0x55d0c403a2c0] Connection to "
                          "tcp://127.0.0.1:8554?timeout=0 failed: Operation not permitted\n"
                          "rtsp://127.0.0.1:8554/portao: Operation not permitted")
        << stream;
    QTest::newRow("connection refused, permission denied")
        << QStringLiteral("Falha ao gravar segmento: rtsp://admin:hunter2@127.0.0.1:8554/portao: Permission denied")
        << stream;
    QTest::newRow("output file refused, camera in the same text") << QStringLiteral(
        "Falha ao gravar segmento: Input #0, rtsp, from 'rtsp://127.0.0.1:8554/portao':\n"
        "[out#0/segment @ 0x1f] Error writing trailer of .seg-ab12cd-%05d.mp4: Operation not "
        "permitted") << writing;
    QTest::newRow("a later segment refused") << QStringLiteral(
        "Falha ao gravar segmento: [segment @ 0x5581] Failed to open segment '.seg-ab12cd-00003.mp4'\n"
        "[out#0/segment @ 0x5581] av_interleaved_write_frame(): Permission denied")
                                             << writing;
    // A refused login: a sentence of its own, without the credentials the URL carried.
    const QString login = QStringLiteral("A câmera recusou o usuário ou a senha. Confira os dois nos ajustes da "
                                         "câmera (Ajustes → Câmeras); a gravação recomeça sozinha assim que a "
                                         "câmera aceitar.");
    QTest::newRow("a refused login, in our words already")
        << QStringLiteral("Falha ao gravar segmento: Autenticação recusada (401). Verifique usuário e senha.") << login;
    QTest::newRow("a refused login, in ffmpeg's words") << QStringLiteral(
        "Falha ao gravar segmento: [rtsp @ 0x55d0c403a2c0] method DESCRIBE failed: 401 "
        "Unauthorized\nrtsp://admin:hunter2@127.0.0.1:8554/portao: Server returned 401 "
        "Unauthorized (authorization failed)") << login;
}

void TestContinuousRecorder::noticeAsThePersonReadsIt()
{
    QFETCH(QString, published);
    QFETCH(QString, notice);
    QCOMPARE(
        ContinuousRecorder::noticeOf(published, QStringLiteral("/home/ana/.local/share/Ostrel/recordings")), notice);
}

void TestContinuousRecorder::causeAsThePersonReadsIt()
{
    QFETCH(QString, published);
    QFETCH(QString, cause);
    QCOMPARE(ContinuousRecorder::causeOf(published), cause);
}

void TestContinuousRecorder::ffmpegThatCannotRunIsReported()
{
    // An executable the system cannot run (its interpreter is missing): the start fails in the
    // process that would have become ffmpeg, and the user is told so, not of a broken stream.
    const QString ffmpeg = m_homes->installBinary(QStringLiteral("ffmpeg"), "#!/nonexistent/interpreter\n");
    Fixture f(*m_homes, ffmpeg);
    f.cameras = { camera(QStringLiteral("copa")) };
    f.recorder->reconcile();
    QTRY_VERIFY_WITH_TIMEOUT(f.recorder->lastRecordingErrors()
                                 .value(QStringLiteral("copa"))
                                 .startsWith(QStringLiteral("Não foi possível iniciar o ffmpeg: ")),
        30000);
    QVERIFY(f.rows().isEmpty());
    f.recorder->stop();
}

void TestContinuousRecorder::brokenSegmentGetsNoRow_data()
{
    QTest::addColumn<QByteArray>("stderrText");
    QTest::addColumn<QString>("error");
    QTest::newRow("cut short") << QByteArray()
                               << QStringLiteral(
                                      "Falha ao gravar segmento: o segmento ficou incompleto e foi descartado.");
    QTest::newRow("disk full") << QByteArray("Error writing trailer: No space left on device")
                               << ContinuousRecorder::diskFullText();
}

void TestContinuousRecorder::brokenSegmentGetsNoRow()
{
    // The first segment is listed but holds no movie header ("moov atom not found"); ffmpeg then
    // ends. The next run records a whole segment: the error clears.
    QFETCH(QByteArray, stderrText);
    QFETCH(QString, error);
    const QString log = m_homes->home() + QStringLiteral("/broken-") + QString::fromLatin1(QTest::currentDataTag())
        + QStringLiteral(".log");
    auto fake = std::make_unique<FakeSwitches>(std::initializer_list<std::pair<const char*, QByteArray>> {
        { "FAKE_SEG_COUNT", "1" }, { "FAKE_SEG_BROKEN", "1" }, { "FAKE_SEG_STDERR", stderrText },
        { "FAKE_SEG_EXIT", "1" }, { "FAKE_SEG_LOG", QFile::encodeName(log) } });
    const QString ffmpeg = m_homes->installBinary(QStringLiteral("ffmpeg"), FakeSegmenter);
    QVERIFY(QDir(OstrelPaths::path(QStringLiteral("recordings/varanda"))).removeRecursively());
    Fixture f(*m_homes, ffmpeg);
    f.cameras = { camera(QStringLiteral("varanda")) };
    QStringList seen;
    QObject::connect(f.recorder.get(), &ContinuousRecorder::lastRecordingErrorsChanged,
        [&] { seen.append(f.recorder->lastRecordingErrors().value(QStringLiteral("varanda"))); });
    f.recorder->reconcile();
    QTRY_VERIFY_WITH_TIMEOUT(seen.contains(error), 30000);
    QVERIFY(f.rows().isEmpty());

    // Recording works again: a whole segment gets its row and the error goes; no broken file stays.
    fake.reset();
    FakeSwitches healthy { { "FAKE_SEG_COUNT", "1" } };
    // After the back-off; a busy machine may take much longer to run the next ffmpeg.
    QTRY_COMPARE_WITH_TIMEOUT(f.rows().size(), 1, ContinuousRecorder::FailureRetryMs + 30000);
    QTRY_VERIFY_WITH_TIMEOUT(f.recorder->lastRecordingErrors().isEmpty(), 30000);
    const QString folder = OstrelPaths::path(QStringLiteral("recordings/varanda"));
    QTRY_COMPARE_WITH_TIMEOUT(QDir(folder).entryList(QDir::Files | QDir::Hidden),
        QStringList { QFileInfo(f.rows().first().path).fileName() }, 30000);
    f.recorder->stop();
}

void TestContinuousRecorder::finishedSegmentThatEitherReaderPlaysIsStored_data()
{
    // What the finished segment is (a real three-second clip: with bytes after its last box, or
    // fragmented, so that our reader finds no length in its movie header), the ffprobe the
    // recorder finds (empty: the real one), and whether it gets its row; else it is kept as it is,
    // without a row, and the terminal hears why.
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QByteArray>("probe");
    QTest::addColumn<bool>("stored");

    QTest::newRow("bytes after its last box") << QStringLiteral("tail") << SilentProbe << true;
    QTest::newRow("fragmented, ffprobe plays it") << QStringLiteral("fragmented") << QByteArray() << true;
    QTest::newRow("fragmented, ffprobe answers nothing") << QStringLiteral("fragmented") << SilentProbe << false;
}

void TestContinuousRecorder::finishedSegmentThatEitherReaderPlaysIsStored()
{
    QFETCH(QString, kind);
    QFETCH(QByteArray, probe);
    QFETCH(bool, stored);

    const QString clip = m_homes->home() + QStringLiteral("/clip-") + kind + QStringLiteral(".mp4");
    const QStringList fragmented { QStringLiteral("-movflags"), QStringLiteral("frag_keyframe+empty_moov") };
    const MediaProbe::Outcome made = MediaProbe::runFfmpeg(QStringList { QStringLiteral("-f"),
        QStringLiteral("lavfi"), QStringLiteral("-i"), QStringLiteral("testsrc=size=160x120:rate=10:duration=3"),
        QStringLiteral("-c:v"), QStringLiteral("libx264"), QStringLiteral("-preset"), QStringLiteral("ultrafast") }
        + (kind == QStringLiteral("fragmented") ? fragmented : QStringList()) + QStringList { QStringLiteral("-y"), clip });
    QVERIFY2(made.ok(), qPrintable(made.errorText));
    if (kind == QStringLiteral("tail")) {
        QFile file(clip);
        QVERIFY(file.open(QIODevice::Append));
        QCOMPARE(file.write("\0\0\0\0", 4), 4);
    }
    const qint64 size = QFileInfo(clip).size();
    if (!probe.isEmpty())
        m_homes->installBinary(QStringLiteral("ffprobe"), probe);

    FakeSwitches fake { { "FAKE_SEG_COUNT", "1" }, { "FAKE_SEG_MS", "3000" }, { "FAKE_SEG_COPY", QFile::encodeName(clip) } };
    const QString ffmpeg = m_homes->installBinary(QStringLiteral("ffmpeg"), FakeSegmenter);
    Fixture f(*m_homes, ffmpeg);
    f.cameras = { camera(QStringLiteral("lavanderia")) };
    const TerminalLines told(QStringLiteral("Recording of camera lavanderia: segment file"));
    f.recorder->reconcile();
    const QString folder = OstrelPaths::path(QStringLiteral("recordings/lavanderia"));
    if (stored) {
        QTRY_COMPARE_WITH_TIMEOUT(f.rows().size(), 1, RecordingSegments::ProbeTimeoutMs + 30000);
        QCOMPARE(f.rows().first().byteSize, size);
        QVERIFY(QFileInfo::exists(OstrelPaths::path(f.rows().first().path)));
        QVERIFY(told.lines().isEmpty());
    } else {
        QTRY_VERIFY_WITH_TIMEOUT(!told.lines().isEmpty(), RecordingSegments::ProbeTimeoutMs + 30000);
        QVERIFY2(told.lines().first().contains(QStringLiteral("kept without a row for the next start (ffprobe named no length)")),
            qPrintable(told.lines().first()));
        QVERIFY(f.rows().isEmpty());
        const QStringList kept = QDir(folder).entryList({ QStringLiteral(".seg-*.mp4") }, QDir::Files | QDir::Hidden);
        QCOMPARE(kept.size(), 1);
        QCOMPARE(QFileInfo(folder + QLatin1Char('/') + kept.first()).size(), size);
    }
    QVERIFY(f.recorder->lastRecordingErrors().isEmpty());
    f.recorder->stop();
}

void TestContinuousRecorder::segmentThatCannotBeReadIsKept()
{
    // The finished segment cannot be opened (no file descriptor left): nothing is known of it, so
    // it keeps its name, without a row, for the next start, and the caller is told why.
    const QString folder = OstrelPaths::path(QStringLiteral("recordings/closet"));
    QVERIFY(QDir().mkpath(folder));
    const QString staging = folder + QStringLiteral("/.seg-1a2b3c-00000.mp4");
    const MediaProbe::Outcome made = MediaProbe::makeTestClip(staging, 3);
    QVERIFY2(made.ok(), qPrintable(made.errorText));
    auto queue = AppDatabase::openFile(m_homes->home() + QStringLiteral("/closet.sqlite"));
    QVERIFY(queue.ok());
    const MediaRepository media(queue.value());
    const QDateTime start = QDateTime::currentDateTimeUtc();

    RecordingSegments::Stored result;
    {
        const FileDescriptorLimit noneLeft;
        QVERIFY(noneLeft.isActive());
        result = RecordingSegments::store(
            media, QStringLiteral("closet"), QFileInfo(staging).fileName(), false, start, start.addSecs(3));
    }
    QVERIFY(!result.row);
    QVERIFY(!result.dropped);
    QVERIFY2(result.keptWhy.startsWith(QStringLiteral("the file could not be read: ")), qPrintable(result.keptWhy));
    QVERIFY(QFileInfo::exists(staging));
    QVERIFY(media.listRecordings(QStringLiteral("closet"), std::nullopt, -1).value().isEmpty());

    // Once it can be read, it is stored.
    result = RecordingSegments::store(
        media, QStringLiteral("closet"), QFileInfo(staging).fileName(), false, start, start.addSecs(3));
    QVERIFY(result.row);
}

void TestContinuousRecorder::stalledFfmpegIsEndedAndRestarted()
{
    // An ffmpeg that closes no segment and is deaf to SIGTERM: past the segment length and the
    // overrun it gets SIGTERM, then SIGKILL, the error is published and a new ffmpeg follows.
    const QString log = m_homes->home() + QStringLiteral("/stall.log");
    FakeSwitches fake { { "FAKE_SEG_DEAF", "1" }, { "FAKE_SEG_LOG", QFile::encodeName(log) } };
    const QString ffmpeg = m_homes->installBinary(QStringLiteral("ffmpeg"), FakeSegmenter);
    Fixture f(*m_homes, ffmpeg, 1, std::chrono::milliseconds(300));
    f.cameras = { camera(QStringLiteral("varanda")) };
    f.recorder->reconcile();
    QTRY_VERIFY_WITH_TIMEOUT(f.recorder->lastRecordingErrors()
                                 .value(QStringLiteral("varanda"))
                                 .contains(QStringLiteral("a câmera parou de enviar vídeo")),
        30000);
    QTRY_COMPARE_WITH_TIMEOUT(linesIn(log), 2, 30000);
    f.recorder->stop();
}

void TestContinuousRecorder::slowFirstFrameKeepsTheRecording()
{
    // The source sends its first frame well after the stall limit has passed since ffmpeg's start
    // (a go2rtc that was relaunched on a busy machine), then a segment every half second: the one
    // ffmpeg keeps recording, with no failure and no restart. The stall limit (a 1-s segment and
    // 12 s of overrun) is far above any pause a busy machine puts between two segments.
    const QString log = m_homes->home() + QStringLiteral("/slow-start.log");
    FakeSwitches fake { { "FAKE_SEG_FIRST_MS", "16000" }, { "FAKE_SEG_EVERY_MS", "500" },
        { "FAKE_SEG_LOG", QFile::encodeName(log) } };
    const QString ffmpeg = m_homes->installBinary(QStringLiteral("ffmpeg"), FakeSegmenter);
    Fixture f(*m_homes, ffmpeg, 1, std::chrono::seconds(10), std::chrono::seconds(12));
    f.cameras = { camera(QStringLiteral("sotao")) };
    QStringList errors;
    QObject::connect(f.recorder.get(), &ContinuousRecorder::lastRecordingErrorsChanged,
        [&] { errors.append(f.recorder->lastRecordingErrors().value(QStringLiteral("sotao"))); });
    f.recorder->reconcile();
    QTRY_VERIFY_WITH_TIMEOUT(f.rows().size() >= 3, 90000);
    QCOMPARE(linesIn(log), 1);
    QVERIFY2(errors.isEmpty(), qPrintable(errors.join(u'|')));
    f.recorder->stop();
}

void TestContinuousRecorder::runWithoutVideoIsToldInOurWords_data()
{
    QTest::addColumn<QByteArray>("variable");
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QByteArray>("ffmpegSays"); // as a run without media ends; empty: ffmpeg's usual words
    QTest::addColumn<int>("limitSeconds");
    QTest::addColumn<QStringList>("told");
    QTest::addColumn<QString>("neverTold");

    const QString failure = QStringLiteral("Falha ao gravar segmento: ");
    // The camera answers but sends its first packet later than ffmpeg's read time-out (2 s here):
    // every run ends by itself, in ffmpeg's words; the bound for the first data counts across them.
    const QString stillSilent
        = failure + QStringLiteral("a câmera ainda não enviou vídeo (nada em 2 s); tentando de novo.");
    QTest::newRow("silent at first") << QByteArray("FAKE_SEG_SILENT_MS") << QByteArray("2500") << QByteArray() << 20
                                     << QStringList { stillSilent,
                                            failure + QStringLiteral("a câmera não enviou vídeo em 20 s.") }
                                     << QStringLiteral("Output file");
    // ffmpeg's own time-out is the silence itself.
    QTest::newRow("timed out at first") << QByteArray("FAKE_SEG_SILENT_MS") << QByteArray("2500")
                                        << QByteArray("rtsp://127.0.0.1:8554/porao: Connection timed out") << 300
                                        << QStringList { stillSilent } << QStringLiteral("timeout");
    // A run as long as the read time-out that ends with a cause of ffmpeg's: that cause, in our words.
    QTest::newRow("refused after a slow connect")
        << QByteArray("FAKE_SEG_SILENT_MS") << QByteArray("2500")
        << QByteArray("[rtsp @ 0x55d0c403a2c0] method DESCRIBE failed: 401 Unauthorized") << 300
        << QStringList { failure + QStringLiteral("Autenticação recusada (401). Verifique usuário e senha.") }
        << QStringLiteral("enviou vídeo");
    QTest::newRow("refused at once")
        << QByteArray("FAKE_SEG_SILENT_MS") << QByteArray("100")
        << QByteArray("[tcp @ 0x55d0c403a2c0] Connection to tcp://127.0.0.1:8554 failed: Connection refused") << 300
        << QStringList { failure
               + QStringLiteral("Não foi possível alcançar a câmera na rede. Verifique IP, porta e VLAN.") }
        << QStringLiteral("enviou vídeo");
    // ffmpeg is kept waiting without media: the bound for the first data ends the run.
    QTest::newRow("never sends") << QByteArray("FAKE_SEG_FIRST_MS") << QByteArray("600000") << QByteArray() << 6
                                 << QStringList { failure + QStringLiteral("a câmera não enviou vídeo em 6 s.") }
                                 << QStringLiteral("Output file");
}

void TestContinuousRecorder::runWithoutVideoIsToldInOurWords()
{
    QFETCH(QByteArray, variable);
    QFETCH(QByteArray, value);
    QFETCH(QByteArray, ffmpegSays);
    QFETCH(int, limitSeconds);
    QFETCH(QStringList, told);
    QFETCH(QString, neverTold);
    FakeSwitches fake { { variable.constData(), value }, { "FAKE_SEG_SILENT_SAYS", ffmpegSays } };
    const QString ffmpeg = m_homes->installBinary(QStringLiteral("ffmpeg"), FakeSegmenter);
    Fixture f(*m_homes, ffmpeg, 60, std::chrono::seconds(10), std::chrono::milliseconds(400),
        [limitSeconds](FfmpegSegmenter::Options& options) {
            options.readTimeout = std::chrono::seconds(2);
            options.firstDataLimit = std::chrono::seconds(limitSeconds);
        });
    f.cameras = { camera(QStringLiteral("porao")) };
    QStringList errors;
    QObject::connect(f.recorder.get(), &ContinuousRecorder::lastRecordingErrorsChanged, [&] {
        const QString text = f.recorder->lastRecordingErrors().value(QStringLiteral("porao"));
        if (!text.isEmpty())
            errors.append(text);
    });
    f.recorder->reconcile();
    QTRY_VERIFY_WITH_TIMEOUT(errors.contains(told.last()), 120000);
    f.recorder->stop();
    qsizetype at = -1;
    for (const QString& text : std::as_const(told)) {
        const qsizetype found = errors.indexOf(text, at + 1);
        QVERIFY2(found > at, qPrintable(errors.join(u'|')));
        at = found;
    }
    QVERIFY2(errors.filter(neverTold).isEmpty(), qPrintable(errors.join(u'|')));
}

void TestContinuousRecorder::streamEndedByAServerRestartIsNoFailure()
{
    // go2rtc is restarted (a camera was edited): the stream ffmpeg reads ends, as it does when a
    // camera stops sending. Here it is the server's doing: no failure is published, and the loop
    // records again on the new server.
    const QString log = m_homes->home() + QStringLiteral("/restart.log");
    const QString end = m_homes->home() + QStringLiteral("/restart.end");
    FakeSwitches fake { { "FAKE_SEG_LOG", QFile::encodeName(log) }, { "FAKE_SEG_END_FILE", QFile::encodeName(end) } };
    const QString ffmpeg = m_homes->installBinary(QStringLiteral("ffmpeg"), FakeSegmenter);
    Fixture f(*m_homes, ffmpeg);
    f.cameras = { camera(QStringLiteral("lavanderia")) };
    QStringList errors;
    QObject::connect(f.recorder.get(), &ContinuousRecorder::lastRecordingErrorsChanged,
        [&] { errors.append(f.recorder->lastRecordingErrors().value(QStringLiteral("lavanderia"))); });
    f.recorder->reconcile();
    QTRY_COMPARE_WITH_TIMEOUT(linesIn(log), 1, 30000);

    f.serverEpoch += 2; // the old server ended, the new one runs
    QFile marker(end);
    QVERIFY(marker.open(QIODevice::WriteOnly));
    marker.close();
    QTRY_COMPARE_WITH_TIMEOUT(linesIn(log), 2, 30000);
    QVERIFY(!QFileInfo::exists(end));
    QVERIFY2(errors.isEmpty(), qPrintable(errors.join(u'|')));

    // The same stream ending with the server unchanged is the camera's: it is told.
    QVERIFY(marker.open(QIODevice::WriteOnly));
    marker.close();
    QTRY_VERIFY_WITH_TIMEOUT(
        errors.contains(QStringLiteral("Falha ao gravar segmento: a transmissão da câmera terminou.")), 30000);
    f.recorder->stop();
}

void TestContinuousRecorder::heldWriteLockDelaysTheRowButKeepsIt()
{
    // Another process holds the database's write lock while a segment ends: the row is stored once
    // the lock is gone, and the file is never left without it.
    FakeSwitches fake { { "FAKE_SEG_COUNT", "1" } };
    Fixture f(*m_homes, m_homes->installBinary(QStringLiteral("ffmpeg"), FakeSegmenter));
    WriteLock lock(f.databasePath);
    QVERIFY(lock.isHeld());
    ContinuousRecorder& recorder = *f.recorder;
    f.cameras = { camera(QStringLiteral("escada"), true) };
    recorder.reconcile();
    QTRY_VERIFY_WITH_TIMEOUT(!QDir(OstrelPaths::path(QStringLiteral("recordings/escada")))
                                  .entryList({ QStringLiteral("seg-*.mp4") })
                                  .isEmpty(),
        30000);
    QTest::qWait(2500);
    QVERIFY(lock.release());
    QTRY_COMPARE_WITH_TIMEOUT(f.rows().size(), 1, 60000);
    QTRY_VERIFY_WITH_TIMEOUT(recorder.lastRecordingErrors().isEmpty(), 30000);
    recorder.stop();
}

void TestContinuousRecorder::quitWithRowsWaitingSaysWhatTheNextStartIndexes_data()
{
    QTest::addColumn<bool>("lockGoneAtTheQuit");
    QTest::addColumn<int>("withoutRow");

    // The lock stays: neither segment gets its row. The lock goes as the event loop ends: the
    // store under way then succeeds on its worker, unheard by the recorder, and is not counted.
    QTest::newRow("lock held through the quit") << false << 2;
    QTest::newRow("lock gone as the event loop ends") << true << 1;
}

void TestContinuousRecorder::quitWithRowsWaitingSaysWhatTheNextStartIndexes()
{
    // The program quits while another process holds the database's write lock: the finished
    // segments still without a row keep their files for the next start's scan, and the terminal
    // hears once how many. The quit as the program makes it: the recorder stopped, its wait for the
    // last stores over, the waits for the database limited, the workers done, the recorder gone.
    // The busy time-out is raised to ten minutes, so the first segment's store is under way until
    // the lock or the limit ends it.
    QFETCH(bool, lockGoneAtTheQuit);
    QFETCH(int, withoutRow);
    DatabaseConnection::setBusyTimeoutForTests(10 * 60 * 1000);
    const auto restore = qScopeGuard([] {
        DatabaseConnection::setBusyTimeoutForTests(0);
        DatabaseConnection::liftWaitLimitForTests();
    });
    const TerminalLines told(QStringLiteral("Recordings waiting"));
    auto fake = std::make_unique<FakeSwitches>(std::initializer_list<std::pair<const char*, QByteArray>> {
        { "FAKE_SEG_COUNT", "2" }, { "FAKE_SEG_EXIT", "0" } });
    Fixture f(*m_homes, m_homes->installBinary(QStringLiteral("ffmpeg"), FakeSegmenter));
    WriteLock lock(f.databasePath);
    QVERIFY(lock.isHeld());
    f.cameras = { camera(QStringLiteral("escada"), true) };
    f.recorder->reconcile();
    // The run has ended after its two segments: the recorder has heard of both. The runs after it
    // write nothing.
    QTRY_VERIFY_WITH_TIMEOUT(
        f.recorder->lastRecordingErrors().value(QStringLiteral("escada")).contains(QStringLiteral("terminou")), 30000);
    fake.reset();
    fake = std::make_unique<FakeSwitches>(std::initializer_list<std::pair<const char*, QByteArray>> {
        { "FAKE_SEG_REFUSED", "1" }, { "FAKE_SEG_EXIT", "1" } });
    bool stopped = false;
    f.recorder->stop(f.recorder.get(), [&] { stopped = true; });
    QTRY_VERIFY_WITH_TIMEOUT(stopped, ContinuousRecorder::StopWaitMs + 30000);
    QVERIFY(told.lines().isEmpty());
    // From here on no event is handled, as after the program's event loop.
    if (lockGoneAtTheQuit) {
        QVERIFY(lock.release());
        // The store under way gets its row; the recorder is not told (its answer is an event).
        const QDeadlineTimer guard(60000);
        while (f.rows().isEmpty() && !guard.hasExpired())
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        QCOMPARE(f.rows().size(), 1);
    }
    DatabaseConnection::limitAllWaits(QDeadlineTimer(0));
    QVERIFY(WorkerThreads::waitForDone(60000));
    f.recorder.reset();
    QCOMPARE(told.lines(),
        QStringList { QStringLiteral("Recordings waiting for the database: %1 recording%2 will be indexed at the next "
                                     "start.")
                          .arg(withoutRow)
                          .arg(withoutRow == 1 ? QString() : QStringLiteral("s")) });

    // Both files are there; those without a row are as many as said.
    (void)lock.release();
    QCOMPARE(
        QDir(OstrelPaths::path(QStringLiteral("recordings/escada"))).entryList(QDir::Files | QDir::Hidden).size(), 2);
    QCOMPARE(f.rows().size(), 2 - withoutRow);
}

void TestContinuousRecorder::symlinkedCameraFolderIsRefused()
{
    const QString log = m_homes->home() + QStringLiteral("/link.log");
    FakeSwitches fake { { "FAKE_SEG_COUNT", "1" }, { "FAKE_SEG_LOG", QFile::encodeName(log) } };
    const QString ffmpeg = m_homes->installBinary(QStringLiteral("ffmpeg"), FakeSegmenter);
    QTemporaryDir elsewhere;
    QVERIFY(QFile::link(elsewhere.path(), OstrelPaths::path(QStringLiteral("recordings/jardim"))));
    Fixture f(*m_homes, ffmpeg);
    f.cameras = { camera(QStringLiteral("jardim")) };
    f.recorder->reconcile();
    QTRY_VERIFY_WITH_TIMEOUT(
        f.recorder->lastRecordingErrors().value(QStringLiteral("jardim")).contains(QStringLiteral("link simbólico")),
        30000);
    QTest::qWait(300);
    f.recorder->stop();
    QCOMPARE(linesIn(log), 0);
    QVERIFY(QDir(elsewhere.path()).entryList(QDir::Files | QDir::Hidden).isEmpty());
    QVERIFY(f.rows().isEmpty());
}

void TestContinuousRecorder::orphansIndexedAtStart()
{
    // Files a killed program left behind: a finished segment without a row, a staging file of an
    // ffmpeg that finished after the kill, an empty and an unplayable one, one with its row, and
    // one still being written.
    RecordingRetention::setRetentionDays(30);
    const QString folder = OstrelPaths::path(QStringLiteral("recordings/entrada"));
    QVERIFY(QDir().mkpath(folder));
    const QDateTime day = QDateTime::currentDateTimeUtc().addDays(-1);
    const QDateTime start(day.date(), QTime(10, 20, 30), Qt::UTC);
    auto makeVideo = [&](const QString& name, const QDateTime& modified) {
        const QString path = folder + QLatin1Char('/') + name;
        const MediaProbe::Outcome made = MediaProbe::makeTestClip(path, 3);
        QVERIFY2(made.ok(), qPrintable(made.errorText));
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.setFileTime(modified, QFileDevice::FileModificationTime));
    };
    auto makeFile = [&](const QString& name, const QByteArray& bytes, const QDateTime& modified) {
        QFile file(folder + QLatin1Char('/') + name);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        QVERIFY(file.flush());
        QVERIFY(file.setFileTime(modified, QFileDevice::FileModificationTime));
    };
    const QString orphan = MediaFiles::segmentName(start, 0);
    makeVideo(orphan, start.addSecs(3));
    const QDateTime stagingEnd = start.addSecs(600);
    makeVideo(QStringLiteral(".seg-0a1b2c-00004.mp4"), stagingEnd);
    const QString indexed = MediaFiles::segmentName(start.addSecs(60), 0);
    makeVideo(indexed, start.addSecs(63));
    makeFile(MediaFiles::segmentName(start.addSecs(120), 0), {}, start.addSecs(121));
    makeFile(MediaFiles::segmentName(start.addSecs(180), 0), QByteArray(4096, 'x'), start.addSecs(181));
    const QString fresh = QStringLiteral(".seg-3d4e5f-00000.mp4");
    makeFile(fresh, QByteArray(4096, 'x'), QDateTime::currentDateTimeUtc());

    Fixture f(*m_homes);
    RecordingRecord known;
    known.cameraId = QStringLiteral("entrada");
    known.path = QStringLiteral("recordings/entrada/") + indexed;
    known.startedAt = start.addSecs(60);
    known.endedAt = start.addSecs(63);
    known.durationSeconds = 3;
    auto stored = MediaRepository(f.queue).insertRecording(known);
    QVERIFY(stored.ok());
    known = stored.value();

    QSignalSpy done(f.recorder.get(), &ContinuousRecorder::orphansIndexed);
    f.recorder->reconcile();
    QTRY_VERIFY_WITH_TIMEOUT(!done.isEmpty(), 90000);
    QStringList left = QDir(folder).entryList(QDir::Files | QDir::Hidden, QDir::Name);
    QCOMPARE(done.first().at(0).toInt(), 2);
    QVERIFY2(done.first().at(1).toInt() == 2, qPrintable(left.join(u' ')));

    const QList<RecordingRecord> rows = f.rows();
    QCOMPARE(rows.size(), 3);
    QCOMPARE(rows.at(0).path, QStringLiteral("recordings/entrada/") + orphan);
    QCOMPARE(rows.at(0).startedAt, start);
    QVERIFY2(qAbs(rows.at(0).startedAt.msecsTo(rows.at(0).endedAt) - 3000) <= 150,
        qPrintable(rows.at(0).endedAt.toString(Qt::ISODateWithMs)));
    QCOMPARE(rows.at(0).durationSeconds, 3);
    QVERIFY(rows.at(0).byteSize > 1024);
    QCOMPARE(rows.at(1), known);
    // The staging file is named after its start: its last change minus its length.
    QVERIFY(qAbs(rows.at(2).endedAt.msecsTo(stagingEnd)) <= 1000);
    QCOMPARE(rows.at(2).path, QStringLiteral("recordings/entrada/") + MediaFiles::segmentName(rows.at(2).startedAt, 0));
    QVERIFY(QFileInfo::exists(OstrelPaths::path(rows.at(2).path)));

    left = QDir(folder).entryList(QDir::Files | QDir::Hidden, QDir::Name);
    QStringList expected { fresh, orphan, indexed, QFileInfo(rows.at(2).path).fileName() };
    expected.sort();
    QCOMPARE(left, expected);
}

void TestContinuousRecorder::orphanStillWrittenIsLeftAlone()
{
    // A killed program's ffmpeg still finishes its segment long after its last write (a read
    // blocked on a silent source, an index moved on a busy machine): the file is older than the
    // settle time but open for writing. It is left alone until the writer is done, then indexed.
    const QString folder = OstrelPaths::path(QStringLiteral("recordings/porao"));
    QVERIFY(QDir().mkpath(folder));
    const QString whole = m_homes->home() + QStringLiteral("/whole.mp4");
    const MediaProbe::Outcome made = MediaProbe::makeTestClip(whole, 3);
    QVERIFY2(made.ok(), qPrintable(made.errorText));
    QVERIFY(QFileInfo(whole).size() > 2048);

    const QString staging = folder + QStringLiteral("/.seg-0f1e2d-00000.mp4");
    {
        QFile file(staging);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(2048, 'x')); // no movie header yet: it does not play
    }
    const QString opened = m_homes->home() + QStringLiteral("/writer.opened");
    const QString go = m_homes->home() + QStringLiteral("/writer.go");
    QProcess writer;
    writer.start(QStringLiteral("/bin/sh"),
        { QStringLiteral("-c"),
            QStringLiteral("exec 3<>\"$0\"; : > \"$1\"; while [ ! -e \"$2\" ]; do sleep 0.1; done; cat \"$3\" >&3"),
            staging, opened, go, whole });
    QVERIFY(writer.waitForStarted());
    const auto endWriter = qScopeGuard([&writer] {
        writer.kill();
        writer.waitForFinished(5000);
    });
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(opened), 30000);
    {
        QFile file(staging);
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.setFileTime(QDateTime::currentDateTimeUtc().addSecs(-300), QFileDevice::FileModificationTime));
    }

    Fixture f(*m_homes);
    QSignalSpy scans(f.recorder.get(), &ContinuousRecorder::orphansIndexed);
    f.recorder->reconcile();
    // The first look and the next one, more than the settle time later: the writer is still there.
    QTRY_VERIFY_WITH_TIMEOUT(scans.size() >= 2, 120000);
    QCOMPARE(scans.at(0).at(1).toInt(), 0);
    QCOMPARE(scans.at(1).at(1).toInt(), 0);
    QVERIFY(QFileInfo::exists(staging));
    QVERIFY(f.rows().isEmpty());

    QFile(go).open(QIODevice::WriteOnly);
    QVERIFY(writer.waitForFinished(30000));
    QCOMPARE(writer.exitCode(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(f.rows().size(), 1, 180000);
    const RecordingRecord row = f.rows().first();
    QVERIFY2(row.path.startsWith(QStringLiteral("recordings/porao/seg-")), qPrintable(row.path));
    QCOMPARE(row.durationSeconds, 3);
    QVERIFY(!QFileInfo::exists(staging));
}

void TestContinuousRecorder::stagingFileIsDatedByItsStart_data()
{
    // A staging file, or a named one (its row was never stored: a quit while the database was
    // locked) whose name says the segment's start second. Times in ms from that second: when its
    // file was last written (its end plus a delay), a row already stored for the camera (none when
    // both are 0), and where the new row must start (-1: its last change minus its length) and end
    // (-1: its start plus its length).
    QTest::addColumn<bool>("named");
    QTest::addColumn<bool>("stamped");
    QTest::addColumn<int>("finishLateMs");
    QTest::addColumn<int>("rowFromMs");
    QTest::addColumn<int>("rowToMs");
    QTest::addColumn<int>("startMs");
    QTest::addColumn<int>("endMs");

    // A quit while ffmpeg was stopped: it finished the segment 25 s after its video ended.
    QTest::newRow("finished late") << false << true << 25000 << 0 << 0 << 0 << -1;
    // Finished as it ended: the last change sharpens the start within its second.
    QTest::newRow("finished at once") << false << true << 400 << 0 << 0 << 400 << -1;
    // kill -9, restart at once: the killed program's ffmpeg finished its segment only after its
    // read time-out, when the restarted run's first segment (from 2 s) was already stored. Both
    // rows stand, each from its own first frame.
    QTest::newRow("killed, run restarted") << false << true << 21500 << 2000 << 62000 << 0 << -1;
    // The row before it (same run, dated by its stream) ends 1.2 s after the second the file
    // carries: the row still begins at its own first frame.
    QTest::newRow("after the run's last row") << false << true << 25000 << -60000 << 1200 << 0 << -1;
    // Written before files carried their start: the old estimate.
    QTest::newRow("no start in the file") << false << false << 25000 << 0 << 0 << -1 << -1;
    // A named file is dated as a staging file is, within the second its name says.
    QTest::newRow("named, finished at once") << true << true << 650 << 0 << 0 << 650 << -1;
    QTest::newRow("named, no start in the file") << true << false << 300 << 0 << 0 << 300 << -1;
    // Its last change less its length before its second (the file carries that second too) or
    // past it: the nearest end of its second.
    QTest::newRow("named, changed before its second") << true << true << -300 << 0 << 0 << 0 << -1;
    QTest::newRow("named, finished late") << true << false << 1500 << 0 << 0 << 999 << -1;
}

void TestContinuousRecorder::stagingFileIsDatedByItsStart()
{
    QFETCH(bool, named);
    QFETCH(bool, stamped);
    QFETCH(int, finishLateMs);
    QFETCH(int, rowFromMs);
    QFETCH(int, rowToMs);
    QFETCH(int, startMs);
    QFETCH(int, endMs);

    const QString folder = OstrelPaths::path(QStringLiteral("recordings/sala"));
    QVERIFY(QDir().mkpath(folder));
    const QDateTime yesterday = QDateTime::currentDateTimeUtc().addDays(-1);
    const QDateTime start(yesterday.date(), QTime(14, 15, 16), Qt::UTC);
    const QString path = folder + QLatin1Char('/')
        + (named ? MediaFiles::segmentName(start, 0) : QStringLiteral(".seg-5a6b7c-00003.mp4"));
    const MediaProbe::Outcome made = MediaProbe::makeTestClip(path, 3);
    QVERIFY2(made.ok(), qPrintable(made.errorText));
    const double seconds = MediaProbe::durationSeconds(path);
    QVERIFY(seconds > 2);
    const qint64 lengthMs = std::llround(seconds * 1000.0);
    if (stamped)
        QVERIFY(stampMovie(path, start));
    const QDateTime lastChange = start.addMSecs(lengthMs + finishLateMs);
    {
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.setFileTime(lastChange, QFileDevice::FileModificationTime));
    }

    auto queue = AppDatabase::openFile(m_homes->home() + QStringLiteral("/staging.sqlite"));
    QVERIFY(queue.ok());
    const MediaRepository media(queue.value());
    std::optional<RecordingRecord> stored;
    if (rowFromMs != 0 || rowToMs != 0) {
        RecordingRecord row;
        row.cameraId = QStringLiteral("sala");
        row.path = QStringLiteral("recordings/sala/") + MediaFiles::segmentName(start.addMSecs(rowFromMs), 0);
        row.startedAt = start.addMSecs(rowFromMs);
        row.endedAt = start.addMSecs(rowToMs);
        row.durationSeconds = RecordingRecord::wholeSeconds(row.startedAt, row.endedAt);
        auto inserted = media.insertRecording(row);
        QVERIFY(inserted.ok());
        stored = inserted.value();
    }

    const RecordingSegments::Scan scan
        = RecordingSegments::indexOrphans(media, {}, QDateTime::currentDateTimeUtc(), QDateTime::currentDateTimeUtc());
    QCOMPARE(scan.indexed, 1);
    QList<RecordingRecord> rows = media.listRecordings(QStringLiteral("sala"), std::nullopt, -1).value();
    if (stored)
        QVERIFY(rows.removeOne(*stored));
    QCOMPARE(rows.size(), 1);
    const RecordingRecord row = rows.first();
    const QDateTime expectedStart = startMs < 0 ? lastChange.addMSecs(-lengthMs) : start.addMSecs(startMs);
    QCOMPARE(row.startedAt.toString(Qt::ISODateWithMs), expectedStart.toString(Qt::ISODateWithMs));
    const QDateTime expectedEnd = endMs < 0 ? expectedStart.addMSecs(lengthMs) : start.addMSecs(endMs);
    QCOMPARE(row.endedAt.toString(Qt::ISODateWithMs), expectedEnd.toString(Qt::ISODateWithMs));
    QCOMPARE(row.durationSeconds, RecordingRecord::wholeSeconds(expectedStart, expectedEnd));
    // The file is named after the video's start; a row it meets is left as it was.
    QCOMPARE(row.path, QStringLiteral("recordings/sala/") + MediaFiles::segmentName(row.startedAt, 0));
    QVERIFY(QFileInfo::exists(OstrelPaths::path(row.path)));
}


void TestContinuousRecorder::probeTellsAFailingFfprobeFromAFileThatDoesNotPlay_data()
{
    // The ffprobe (empty: the real one), whether the file is a real video (else 4 KiB of noise),
    // the verdict, and words of the reason when nothing is known. Every ffprobe gets the
    // program's own limit but the one that never answers.
    QTest::addColumn<QByteArray>("probe");
    QTest::addColumn<bool>("video");
    QTest::addColumn<int>("verdict");
    QTest::addColumn<QString>("why");

    using Verdict = RecordingSegments::Probe::Verdict;
    QTest::newRow("plays") << QByteArray() << true << int(Verdict::Plays) << QString();
    QTest::newRow("says the data is invalid") << QByteArray() << false << int(Verdict::DoesNotPlay) << QString();
    QTest::newRow("a missing library") << MissingLibraryProbe << true << int(Verdict::Unknown)
                                       << QStringLiteral("exited with code 127: ffprobe: error while loading");
    QTest::newRow("killed by a signal") << KilledProbe << true << int(Verdict::Unknown)
                                        << QStringLiteral("ended abnormally");
    QTest::newRow("cannot be started") << UnstartableProbe << true << int(Verdict::Unknown)
                                       << QStringLiteral("could not be started");
    QTest::newRow("answers nothing") << SilentProbe << true << int(Verdict::Unknown)
                                     << QStringLiteral("ffprobe named no length");
    QTest::newRow("never answers") << StalledProbe << true << int(Verdict::Unknown)
                                   << QStringLiteral("did not answer within 0.5 s");
}

void TestContinuousRecorder::probeTellsAFailingFfprobeFromAFileThatDoesNotPlay()
{
    QFETCH(QByteArray, probe);
    QFETCH(bool, video);
    QFETCH(int, verdict);
    QFETCH(QString, why);

    const QString path = m_homes->home() + QStringLiteral("/probed.mp4");
    if (video) {
        const MediaProbe::Outcome made = MediaProbe::makeTestClip(path, 3);
        QVERIFY2(made.ok(), qPrintable(made.errorText));
    } else {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(4096, 'x'));
    }
    const QString ffprobe = probe.isEmpty() ? QStringLiteral("ffprobe")
                                            : m_homes->installBinary(QStringLiteral("ffprobe-stand-in"), probe);
    const int limitMs = probe == StalledProbe ? 500 : RecordingSegments::ProbeTimeoutMs;
    const RecordingSegments::Probe result = RecordingSegments::probeDuration(ffprobe, path, nullptr, limitMs);
    QCOMPARE(int(result.verdict), verdict);
    QVERIFY2(result.why.contains(why), qPrintable(result.why));
    if (result.verdict == RecordingSegments::Probe::Verdict::Plays)
        QVERIFY(result.seconds > 2);
}

void TestContinuousRecorder::fileIsKeptUnlessItWasReadAndDoesNotPlay_data()
{
    // The ffprobe the start's scan and an ended run's leftovers find (empty: none at all), and
    // why a file of noise is kept (empty: it is removed, ffprobe having said it does not play).
    QTest::addColumn<QByteArray>("probe");
    QTest::addColumn<QString>("why");

    QTest::newRow("a missing library") << MissingLibraryProbe << QStringLiteral("ffprobe exited with code 127");
    QTest::newRow("killed by a signal") << KilledProbe << QStringLiteral("ffprobe ended abnormally");
    QTest::newRow("cannot be started") << UnstartableProbe << QStringLiteral("ffprobe could not be started");
    QTest::newRow("answers nothing") << SilentProbe << QStringLiteral("ffprobe named no length");
    QTest::newRow("none at all") << QByteArray() << QStringLiteral("ffprobe was not found");
    QTest::newRow("without the MP4 demuxer") << NoMp4Probe << QString();
}

void TestContinuousRecorder::fileIsKeptUnlessItWasReadAndDoesNotPlay()
{
    // Three playable segments without a row, named and staging, and one of noise. ffprobe fails,
    // answers nothing or says that a good file holds invalid data: our own reader finds the three
    // whole, and they get their rows at once. The noise goes only where ffprobe said it does not
    // play; otherwise it is kept for a later start, and the terminal hears why once.
    QFETCH(QByteArray, probe);
    QFETCH(QString, why);

    const QString folder = OstrelPaths::path(QStringLiteral("recordings/adega"));
    QVERIFY(QDir().mkpath(folder));
    const QDateTime written = QDateTime::currentDateTimeUtc().addSecs(-3600);
    QStringList files;
    for (int i = 0; i < 3; ++i) {
        const QString name
            = i < 2 ? MediaFiles::segmentName(written.addSecs(60 * i), 0) : QStringLiteral(".seg-9f8e7d-00001.mp4");
        const MediaProbe::Outcome made = MediaProbe::makeTestClip(folder + QLatin1Char('/') + name, 3);
        QVERIFY2(made.ok(), qPrintable(made.errorText));
        files.append(name);
    }
    const QString noise = MediaFiles::segmentName(written.addSecs(300), 0);
    {
        QFile file(folder + QLatin1Char('/') + noise);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(4096, 'x'));
        files.append(noise);
    }
    for (const QString& name : std::as_const(files)) {
        QFile file(folder + QLatin1Char('/') + name);
        QVERIFY(file.open(QIODevice::ReadWrite) && file.setFileTime(written, QFileDevice::FileModificationTime));
    }
    files.sort();
    const QString ffprobe = probe.isEmpty() ? QString() : m_homes->installBinary(QStringLiteral("ffprobe"), probe);
    const auto resolve = [ffprobe](const QString&) { return ffprobe; };

    // An ended run's unannounced staging file first: it plays.
    const RecordingSegments::Leftovers leftovers
        = RecordingSegments::probeLeftovers(QStringLiteral("adega"), QStringLiteral("9f8e7d"), nullptr, resolve);
    QCOMPARE(leftovers.found.size(), 1);
    QCOMPARE(leftovers.found.first().fileName, files.first());
    QCOMPARE(leftovers.found.first().startedAt.msecsTo(leftovers.found.first().endedAt), 3000);
    QCOMPARE(leftovers.kept, 0);
    QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden, QDir::Name), files);

    auto queue = AppDatabase::openFile(m_homes->home() + QStringLiteral("/kept.sqlite"));
    QVERIFY(queue.ok());
    const MediaRepository media(queue.value());
    const TerminalLines told(QStringLiteral("Recordings not indexed"));
    const RecordingSegments::Scan scan = RecordingSegments::indexOrphans(
        media, {}, QDateTime::currentDateTimeUtc(), QDateTime::currentDateTimeUtc(), nullptr, resolve);
    QCOMPARE(scan.indexed, 3);
    QCOMPARE(scan.removed, why.isEmpty() ? 1 : 0);
    QCOMPARE(scan.kept, why.isEmpty() ? 0 : 1);
    const QList<RecordingRecord> rows = media.listRecordings(QStringLiteral("adega"), std::nullopt, -1).value();
    QCOMPARE(rows.size(), 3);
    for (const RecordingRecord& row : rows) {
        QCOMPARE(row.durationSeconds, 3);
        QVERIFY2(QFileInfo::exists(OstrelPaths::path(row.path)), qPrintable(row.path));
    }
    QCOMPARE(QFileInfo::exists(folder + QLatin1Char('/') + noise), !why.isEmpty());
    if (why.isEmpty()) {
        QVERIFY(told.lines().isEmpty());
        return;
    }
    QCOMPARE(told.lines().size(), 1);
    QVERIFY2(told.lines().first().startsWith(
                 QStringLiteral("Recordings not indexed: 1 file without a row kept for a later start (") + why),
        qPrintable(told.lines().first()));

    // With a working ffprobe the next start removes the noise.
    const RecordingSegments::Scan next = RecordingSegments::indexOrphans(media, {}, QDateTime::currentDateTimeUtc(),
        QDateTime::currentDateTimeUtc(), nullptr, [](const QString&) { return QStringLiteral("ffprobe"); });
    QCOMPARE(next.indexed, 0);
    QCOMPARE(next.removed, 1);
    QCOMPARE(next.kept, 0);
}

void TestContinuousRecorder::scansOfOneStartProbeAKeptFileOnce()
{
    // A start scans again while another file is still written: the file kept by its first scan is
    // not probed again, and the terminal hears of it once, also when the quit ends a scan.
    const QString folder = OstrelPaths::path(QStringLiteral("recordings/celeiro"));
    QVERIFY(QDir().mkpath(folder));
    const QDateTime written = QDateTime::currentDateTimeUtc().addSecs(-3600);
    for (int i = 0; i < 2; ++i) {
        QFile file(folder + QLatin1Char('/') + MediaFiles::segmentName(written.addSecs(60 * i), 0));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(4096, 'x'));
        QVERIFY(file.flush() && file.setFileTime(written, QFileDevice::FileModificationTime));
    }
    const QString calls = m_homes->home() + QStringLiteral("/probe-calls");
    const QString ffprobe = m_homes->installBinary(QStringLiteral("ffprobe"),
        QByteArray("#!/bin/sh\necho \"$@\" >> '") + QFile::encodeName(calls) + QByteArray("'\nexit 127\n"));
    auto queue = AppDatabase::openFile(m_homes->home() + QStringLiteral("/twice.sqlite"));
    QVERIFY(queue.ok());
    const MediaRepository media(queue.value());
    const auto resolve = [ffprobe](const QString&) { return ffprobe; };

    {
        const TerminalLines told(QStringLiteral("Recordings not indexed"));
        RecordingSegments::KeptFiles kept;
        for (int scan = 0; scan < 3; ++scan) {
            const RecordingSegments::Scan counts = RecordingSegments::indexOrphans(
                media, {}, QDateTime::currentDateTimeUtc(), QDateTime::currentDateTimeUtc(), nullptr, resolve, &kept);
            QCOMPARE(counts.kept, scan == 0 ? 2 : 0);
        }
        QCOMPARE(linesIn(calls), 2);
        QCOMPARE(told.lines().size(), 1);
        QVERIFY2(told.lines().first().startsWith(QStringLiteral("Recordings not indexed: 2 files without a row kept")),
            qPrintable(told.lines().first()));
    }

    // The quit ends a scan after the first file was kept: it is said all the same.
    QVERIFY(QFile::remove(calls));
    // The first file's probe fails; the second one's never answers.
    const QByteArray first = QFile::encodeName(m_homes->home() + QStringLiteral("/first-probed"));
    const QString stalled = m_homes->installBinary(QStringLiteral("ffprobe-stalls"),
        "#!/bin/sh\nif [ ! -e '" + first + "' ]; then touch '" + first + "'; exit 127; fi\ntouch '"
            + QFile::encodeName(calls) + "'\nexec sleep 600\n");
    std::atomic_bool quitting = false;
    std::thread quit([&calls, &quitting] {
        const QDeadlineTimer limit(RecordingSegments::ProbeTimeoutMs);
        while (!QFileInfo::exists(calls) && !limit.hasExpired())
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        quitting = true;
    });
    const TerminalLines toldAtQuit(QStringLiteral("Recordings not indexed"));
    const RecordingSegments::Scan ended = RecordingSegments::indexOrphans(media, {}, QDateTime::currentDateTimeUtc(),
        QDateTime::currentDateTimeUtc(), &quitting, [stalled](const QString&) { return stalled; });
    quit.join();
    QVERIFY(QFileInfo::exists(calls));
    QCOMPARE(ended.kept, 1);
    QCOMPARE(toldAtQuit.lines().size(), 1);
    QVERIFY2(toldAtQuit.lines().first().contains(QStringLiteral("1 file without a row kept")),
        qPrintable(toldAtQuit.lines().first()));
}

void TestContinuousRecorder::leftoversProbeStopsAtTheQuit()
{
    // The quit comes while an ended run's unannounced segment is probed by an ffprobe that never
    // answers (a stalled mount): ffprobe is ended then, not at its time-out, and the file is kept.
    const QString folder = OstrelPaths::path(QStringLiteral("recordings/sotao"));
    QVERIFY(QDir().mkpath(folder));
    const QString staging = folder + QStringLiteral("/.seg-4c5d6e-00002.mp4");
    const MediaProbe::Outcome made = MediaProbe::makeTestClip(staging, 3);
    QVERIFY2(made.ok(), qPrintable(made.errorText));
    const QString started = m_homes->home() + QStringLiteral("/probe-started");
    m_homes->installBinary(QStringLiteral("ffprobe"),
        QByteArray("#!/bin/sh\ntouch '") + QFile::encodeName(started) + QByteArray("'\nexec sleep 600\n"));

    // Should ffprobe never start, the probe's own limit ends the wait, and the test fails below.
    std::atomic_bool quitting = false;
    std::thread quit([&started, &quitting] {
        const QDeadlineTimer limit(RecordingSegments::ProbeTimeoutMs);
        while (!QFileInfo::exists(started) && !limit.hasExpired())
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        quitting = true;
    });
    const RecordingSegments::Leftovers leftovers
        = RecordingSegments::probeLeftovers(QStringLiteral("sotao"), QStringLiteral("4c5d6e"), &quitting);
    quit.join();
    QVERIFY(QFileInfo::exists(started));
    QVERIFY(leftovers.found.isEmpty());
    QCOMPARE(leftovers.kept, 1);
    QCOMPARE(leftovers.keptWhy, QStringLiteral("the program quits"));
    QVERIFY(QFileInfo::exists(staging));
}

void TestContinuousRecorder::recorderEndsTheLeftoversProbeAtTheQuit()
{
    // A run ends without announcing its segment; while ffprobe (which never answers) looks at it,
    // the program quits: the recorder's probe is ended then, and the file is kept.
    const QString started = m_homes->home() + QStringLiteral("/leftover-probe-started");
    m_homes->installBinary(QStringLiteral("ffprobe"),
        QByteArray("#!/bin/sh\ntouch '") + QFile::encodeName(started) + QByteArray("'\nexec sleep 600\n"));
    FakeSwitches fake { { "FAKE_SEG_COUNT", "1" }, { "FAKE_SEG_UNLISTED", "1" }, { "FAKE_SEG_EXIT", "0" } };
    const QString ffmpeg = m_homes->installBinary(QStringLiteral("ffmpeg"), FakeSegmenter);
    Fixture f(*m_homes, ffmpeg);
    f.cameras = { camera(QStringLiteral("porao")) };
    const TerminalLines told(QStringLiteral("Recording of camera porao: 1 segment file"));
    f.recorder->reconcile();
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(started), 30000);
    f.recorder->endOrphanScan();
    QTRY_VERIFY_WITH_TIMEOUT(!told.lines().isEmpty(), RecordingSegments::ProbeTimeoutMs + 30000);
    QVERIFY2(told.lines().first().endsWith(QStringLiteral("(the program quits).")), qPrintable(told.lines().first()));
    const QStringList left = QDir(OstrelPaths::path(QStringLiteral("recordings/porao")))
                                 .entryList({ QStringLiteral(".seg-*.mp4") }, QDir::Files | QDir::Hidden);
    QVERIFY(!left.isEmpty());
    QVERIFY(f.rows().isEmpty());
    f.recorder->stop();
}

void TestContinuousRecorder::noNewSegmentWhileLocked()
{
    Fixture f(*m_homes);
    f.power.lock->announce(true);
    QTRY_VERIFY_WITH_TIMEOUT(f.power.policy.isScreenLocked(), 30000);
    f.cameras = { camera(QStringLiteral("a")) };
    f.recorder->reconcile();
    QCOMPARE(f.recorder->activeCameraIds(), ids({ "a" }));
    QTest::qWait(500);
    // The loop polls the lock without asking the server or starting ffmpeg.
    QCOMPARE(f.apiRequests(), 0);

    f.power.lock->announce(false);
    QTRY_COMPARE_WITH_TIMEOUT(f.apiRequests(), 1, 30000);

    // With pause-on-lock off the lock does not matter.
    f.recorder->stop();
    AppSettings::create()->setValue(SettingsKeys::PauseOnLockEnabled, false);
    f.power.lock->announce(true);
    QTRY_VERIFY_WITH_TIMEOUT(f.power.policy.isScreenLocked(), 30000);
    f.recorder->reconcile();
    QTRY_COMPARE_WITH_TIMEOUT(f.apiRequests(), 2, 30000);
}

void TestContinuousRecorder::reconcilePurgesOldRecordings()
{
    Fixture f(*m_homes);
    RecordingRetention::setRetentionDays(7);
    const QString relative = QStringLiteral("recordings/old/seg-20200101-000000.mp4");
    QVERIFY(QDir().mkpath(OstrelPaths::path(QStringLiteral("recordings/old"))));
    QFile file(OstrelPaths::path(relative));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    RecordingRecord old;
    old.cameraId = QStringLiteral("old");
    old.path = relative;
    old.startedAt = QDateTime::currentDateTimeUtc().addDays(-30);
    old.endedAt = old.startedAt.addSecs(60);
    old.durationSeconds = 60;
    QVERIFY(MediaRepository(f.queue).insertRecording(old).ok());
    RecordingRecord recent = old;
    recent.path = QStringLiteral("recordings/old/seg-recent.mp4");
    recent.startedAt = QDateTime::currentDateTimeUtc().addDays(-1);
    recent.endedAt = recent.startedAt.addSecs(60);
    QVERIFY(MediaRepository(f.queue).insertRecording(recent).ok());

    f.recorder->reconcile();
    QTRY_COMPARE_WITH_TIMEOUT(f.rows().size(), 1, 30000);
    QCOMPARE(f.rows().first().path, recent.path);
    QVERIFY(!QFileInfo::exists(OstrelPaths::path(relative)));
}

QTEST_GUILESS_MAIN(TestContinuousRecorder)
#include "tst_continuousrecorder.moc"
