// The recording loops run hard: many cameras, ffmpeg stand-ins that close a segment every few
// milliseconds (or fail at once), the wanted cameras and the screen lock changing all the time,
// and whole recorders destroyed in the middle of their passes. Meant for the sanitizer build
// (-DOSTREL_SANITIZE=ON), where a use after free or a bad continuation shows at once; in the normal
// build it checks that every segment file ends up with its row. OSTREL_SOAK_SECONDS sets its length
// (default 60).
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QRandomGenerator>
#include <QSet>
#include <QTest>
#include <QThreadPool>

#include "Common/AppSettings.h"
#include "Common/EventBus.h"
#include "Common/WorkerThreads.h"
#include "Config/OstrelPaths.h"
#include "Data/AppDatabase.h"
#include "Data/DatabaseQueue.h"
#include "Data/MediaRepository.h"
#include "Runtime/ContinuousRecorder.h"
#include "Runtime/FakePowerPolicy.h"
#include "Services/FixedHttpServer.h"
#include "support/TestHome.h"

namespace {

// Closes a 2 KB segment every 20 ms until SIGTERM, then finishes the open one and exits 255, as
// ffmpeg does; one run in eight fails at once instead.
const QByteArray BusyFfmpeg = R"sh(#!/bin/sh
for last; do :; done
if [ $(( $$ % 8 )) -eq 0 ]; then echo "broken pipe" >&2; exit 1; fi
n=0; t=0
be32() { printf "\\$(printf %03o $(($1>>24&255)))\\$(printf %03o $(($1>>16&255)))\\$(printf %03o $(($1>>8&255)))\\$(printf %03o $(($1&255)))"; }
emit() {
  f=$(printf "$last" $n)
  # ftyp, moov (a 20 ms movie), mdat: 2 KB laid out as an MP4.
  { be32 24; printf 'ftypisom'; be32 512; printf 'isomiso2'
    be32 116; printf 'moov'; be32 108; printf 'mvhd'; be32 0; be32 0; be32 0; be32 1000; be32 20; head -c 80 /dev/zero
    be32 1908; printf 'mdat'; head -c 1900 /dev/zero; } > "$f"
  e=$((t + 20))
  printf '%s,%d.%03d000,%d.%03d000\n' "$f" $((t/1000)) $((t%1000)) $((e/1000)) $((e%1000))
  t=$e; n=$((n+1))
}
stop=0
trap 'stop=1' TERM
while [ $stop -eq 0 ]; do emit; sleep 0.02; done
emit
exit 255
)sh";

constexpr int Cameras = 16;

CameraConfig camera(int index, bool enabled)
{
    CameraConfig config;
    config.id = QStringLiteral("cam%1").arg(index);
    config.name = config.id;
    config.enabled = enabled;
    config.rtspURL = QStringLiteral("rtsp://cam.invalid/s");
    return config;
}

}

class TestContinuousRecorderSoak final : public QObject
{
    Q_OBJECT

private slots:
    void recordingLoopsUnderChurn();

private:
    TestHome m_home;
};

void TestContinuousRecorderSoak::recordingLoopsUnderChurn()
{
    AppSettings::create()->clear();
    QVERIFY(OstrelPaths::ensureDirectories().ok());
    const int seconds
        = qEnvironmentVariableIsSet("OSTREL_SOAK_SECONDS") ? qEnvironmentVariableIntValue("OSTREL_SOAK_SECONDS") : 60;
    const QString ffmpeg = m_home.installBinary(QStringLiteral("ffmpeg"), BusyFfmpeg);
    FixedHttpServer server;
    server.listen();
    server.setAnswer(FixedHttpServer::response(200, "{}", "application/json"));
    auto queue = AppDatabase::openFile(m_home.home() + QStringLiteral("/soak.sqlite"));
    QVERIFY(queue.ok());
    FakePowerPolicy power;
    EventBus bus;
    QList<CameraConfig> cameras;
    for (int i = 0; i < Cameras; ++i)
        cameras << camera(i, true);

    auto makeRecorder = [&] {
        FfmpegSegmenter::Options options;
        options.resolveBinary = [ffmpeg](const QString&) { return ffmpeg; };
        options.overrun = std::chrono::milliseconds(500);
        options.killGrace = std::chrono::milliseconds(200);
        ContinuousRecorder::Dependencies deps { Go2rtcClient(server.baseURL()), MediaRepository(queue.value()), options,
            &power.policy, [&cameras] { return cameras; }, {} };
        deps.segmentSeconds = 1;
        deps.bus = &bus;
        auto recorder = std::make_unique<ContinuousRecorder>(std::move(deps));
        recorder->reconcile();
        return recorder;
    };

    QRandomGenerator random(20261214);
    std::unique_ptr<ContinuousRecorder> recorder = makeRecorder();
    QElapsedTimer clock;
    clock.start();
    int generations = 1;
    while (clock.elapsed() < seconds * 1000) {
        QTest::qWait(int(random.bounded(5, 60)));
        const quint32 action = random.bounded(100);
        if (action < 50) {
            // A schedule or the Focus filter pauses some cameras, and says so.
            for (CameraConfig& config : cameras)
                config.enabled = random.bounded(4) != 0;
            bus.post(EventNames::PrivacyPolicyDidChange);
        } else if (action < 75) {
            recorder->reconcile();
        } else if (action < 82) {
            power.lock->announce(random.bounded(2) == 0);
        } else if (action < 88) {
            QObject context;
            bool done = false;
            recorder->stop(&context, [&done] { done = true; });
            if (random.bounded(2) == 0)
                QTRY_VERIFY_WITH_TIMEOUT(done, ContinuousRecorder::StopWaitMs + 1000);
            recorder->reconcile();
        } else if (action < 94) {
            // Destroyed mid-pass: its ffmpegs are ended and their segments stored on the way out.
            recorder = makeRecorder();
            ++generations;
        }
    }
    // However slowly a busy machine let the churn record, the soak is not over before the loops
    // have stored a good number of segments: every camera records, unpaused, until they have.
    power.lock->announce(false);
    for (CameraConfig& config : cameras)
        config.enabled = true;
    recorder->reconcile();
    auto rowCount = [&] {
        auto listed = MediaRepository(queue.value()).listRecordings(std::nullopt, std::nullopt, -1);
        return listed ? listed.value().size() : qsizetype(0);
    };
    QTRY_VERIFY_WITH_TIMEOUT(rowCount() > 100, 150000);
    recorder.reset();
    WorkerThreads::waitForDone();

    // Every segment file left has its row, and every row its file.
    auto rows = MediaRepository(queue.value()).listRecordings(std::nullopt, std::nullopt, -1);
    QVERIFY(rows.ok());
    QSet<QString> rowPaths;
    for (const RecordingRecord& row : rows.value())
        rowPaths.insert(row.path);
    QSet<QString> filePaths;
    QDirIterator files(OstrelPaths::path(OstrelPaths::RecordingsFolder), { QStringLiteral("seg-*.mp4") }, QDir::Files,
        QDirIterator::Subdirectories);
    while (files.hasNext())
        filePaths.insert(QDir(OstrelPaths::applicationSupport()).relativeFilePath(files.next()));
    qInfo("%d recorders, %lld rows", generations, qint64(rowPaths.size()));
    QVERIFY(rowPaths.size() > 100);
    QCOMPARE(filePaths - rowPaths, QSet<QString>());
    QCOMPARE(rowPaths - filePaths, QSet<QString>());
}

QTEST_GUILESS_MAIN(TestContinuousRecorderSoak)
#include "tst_continuousrecorder_soak.moc"
