// Runs in a network namespace of its own: the server check's fallback probes 127.0.0.1:1984, and
// the recorder reads go2rtc's re-stream on its fixed port 8554.
#include <algorithm>
#include <chrono>

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>

#include "Data/Mp4File.h"
#include "Data/ScopedTimeZone.h"
#include "Runtime/FakeFfmpeg.h"
#include "Services/ClipService.h"
#include "Services/MediaServiceHome.h"
#include "support/Go2rtcStandIn.h"
#include "support/RtspTestCamera.h"
#include "support/MediaProbe.h"
#include "support/TestHome.h"

using Outcome = Result<ClipRecord, RuntimeError>;

namespace {

// Environment variables that steer the fake ffmpeg. cleanup() unsets each name listed here, so a
// test that sets another one has to add it, or its value carries over into the tests that follow.
const char* const FakeVariables[]
    = { "FAKE_FFMPEG_ARGS", "FAKE_FFMPEG_SIZE", "FAKE_FFMPEG_STDERR", "FAKE_FFMPEG_EXIT" };

// Longer than the service itself lets a capture of `seconds` take: the clip, its recorder's
// overrun and the grace after the recorder's SIGTERM, then the question to go2rtc before and the
// row after.
int captureLimitMs(int seconds)
{
    // Default options, as in a service built without a recorder of its own. The one test that
    // passes its own options changes only how the binary is found, so these waiting times hold
    // there too.
    const FfmpegRecorder::Options recorder;
    // Counts from the clamped length, because that is what gets recorded: asked for 45, the sum
    // starts at 30 seconds; asked for 0, at 5. The last 30 seconds cover the work before and after
    // the recording.
    const auto limit = std::chrono::seconds(FfmpegRecorder::clampedSeconds(FfmpegClipRecorder::Profile, seconds))
        + recorder.overrun + recorder.killGrace + std::chrono::seconds(30);
    return int(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count());
}

// Turns the asynchronous capture into a plain call by running the event loop until the callback
// has filled the outcome. The callback writes to a local by reference, which holds because the
// function returns only after the answer has come. A timeout ends the whole program through
// qFatal, since QVERIFY cannot be used in a function that returns a value.
Outcome captureAndWait(ClipService& service, const QString& cameraId, int seconds)
{
    QObject context;
    std::optional<Outcome> outcome;
    service.capture(cameraId, seconds, &context, [&outcome](Outcome result) { outcome = std::move(result); });
    if (!QTest::qWaitFor([&] { return outcome.has_value(); }, captureLimitMs(seconds)))
        qFatal("the capture never answered");
    return *outcome;
}

// A missing payload or text that is not a JSON object gives an empty object, so the comparisons in
// a test fail on empty values instead of crashing.
QJsonObject payloadOf(const EventRecord& event)
{
    return QJsonDocument::fromJson(event.payload.value_or(QString()).toUtf8()).object();
}

}

// Qt Test calls init() before and cleanup() after each test, and also around each data row, so
// every run gets a newly opened environment. The tests share state only through the members, which
// init() sets up again.
class TestClipService final : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void serverDownStartsNoFfmpeg();
    // Qt Test pairs this with the test of the same name by the _data suffix; renaming one without
    // the other leaves the test without its rows.
    void lengthIsClampedAndStored_data();
    void lengthIsClampedAndStored();
    void failedRecordingLeavesNothing_data();
    void failedRecordingLeavesNothing();
    void purgesOldMediaAfterwards();
    void aFailingPurgeStillStoresTheClip();
    void aClipFromTheStandIn();
    void finishingEndsCapturesAndStoresThem();
    void clipFilesWithoutARowAreIndexed();
    void clipFinishedAfterTheStartIsIndexedOnceSettled();

private:
    MediaServiceHome m_env;
    // Where the fake ffmpeg writes the arguments it was started with. init() only chooses the
    // path, so the file's existence tells that ffmpeg was started.
    QString m_args;

    // The test camera as "porch" behind the go2rtc stand-in, recorded by the real ffmpeg (found
    // last in the lookup once the fake is gone).
    struct StandIn
    {
        RtspTestCamera camera;
        Go2rtcStandIn go2rtc;
    };
    // Moves a test from the fakes to real recording. It must run after init(), whose installed
    // fake it removes, and before the first capture. The service under test then takes a default
    // Go2rtcClient instead of m_env.client(), which belongs to the environment's canned server.
    // The result is a bool so that the calling test can stop itself with QVERIFY.
    bool useTheStandIn(StandIn& standIn)
    {
        // The removal also fails when there is no fake at that path, which catches a changed
        // install location before a test records with the wrong ffmpeg.
        if (!QFile::remove(m_env.home->applicationSupport() + QStringLiteral("/Binaries/ffmpeg")))
            return false;
        const QString failure = standIn.go2rtc.startWithCamera(
            standIn.camera, QStringLiteral("porch"), m_env.home->home() + QStringLiteral("/go2rtc.yaml"));
        if (!failure.isEmpty())
            qWarning("%s", qPrintable(failure));
        return failure.isEmpty();
    }

    QString clipsOf(const QString& camera) const
    {
        return m_env.home->applicationSupport() + QStringLiteral("/clips/") + camera;
    }
};

// The environment has to be opened first, as the server and the home used below come from it.
// Afterwards a capture succeeds by default; a test that wants a failure changes the server's
// answer, the variables or the recorder's options.
void TestClipService::init()
{
    const QString failure = m_env.open();
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    // An empty JSON object is enough for the service to take the server as running and go on to
    // record.
    m_env.server->setAnswer(FixedHttpServer::response(200, "{}", "application/json"));
    QVERIFY(!m_env.home->installBinary(QStringLiteral("ffmpeg"), fakeFfmpegScript()).isEmpty());
    m_args = m_env.home->home() + QStringLiteral("/ffmpeg-args");
    qputenv("FAKE_FFMPEG_ARGS", QFile::encodeName(m_args));
    qputenv("FAKE_FFMPEG_SIZE", "4096");
}

// Runs after a failed test too, so a check that returns early cannot leave an exit code or error
// text behind for the next one.
void TestClipService::cleanup()
{
    for (const char* name : FakeVariables)
        qunsetenv(name);
    m_env.close();
}

void TestClipService::serverDownStartsNoFfmpeg()
{
    // Takes back the answer set in init(), so the question to go2rtc that precedes a recording
    // fails.
    m_env.server->setAnswer({});
    ClipService service(m_env.client(), m_env.media());
    const Outcome outcome = captureAndWait(service, QStringLiteral("cam1"), 15);
    QCOMPARE(outcome.error().kind(), RuntimeError::Kind::Go2rtcOffline);
    // Without an argument file the fake was never started. The next check shows that the refusal
    // comes even before the camera's folder is created.
    QVERIFY(!QFileInfo::exists(m_args));
    QVERIFY(!QFileInfo::exists(clipsOf(QStringLiteral("cam1"))));
    QCOMPARE(m_env.media().listClips(std::nullopt, std::nullopt, 10)->size(), 0);
}

void TestClipService::lengthIsClampedAndStored_data()
{
    // The accepted range is 5 to 30 seconds: 15 passes unchanged, 0 and -4 are raised to 5, and 45
    // is lowered to 30.
    QTest::addColumn<int>("asked");
    QTest::addColumn<int>("recorded");
    QTest::newRow("15") << 15 << 15;
    QTest::newRow("0") << 0 << 5;
    QTest::newRow("-4") << -4 << 5;
    QTest::newRow("45") << 45 << 30;
}

void TestClipService::lengthIsClampedAndStored()
{
    QFETCH(int, asked);
    QFETCH(int, recorded);
    // West of Greenwich: the file name still carries the UTC time.
    ScopedTimeZone tz("America/Los_Angeles");
    ClipService service(m_env.client(), m_env.media());
    const QDateTime before = QDateTime::currentDateTimeUtc();
    const Outcome outcome = captureAndWait(service, QStringLiteral("cam1"), asked);
    const QDateTime after = QDateTime::currentDateTimeUtc();
    QVERIFY2(outcome.ok(), qPrintable(outcome.errorText()));
    const ClipRecord& clip = outcome.value();

    const QStringList arguments = readFakeFfmpegLines(m_args);
    // If -t were missing, indexOf would give -1 and the lookup would read argument 0, so the
    // comparison fails cleanly instead of reading outside the list.
    QCOMPARE(arguments.value(arguments.indexOf(QStringLiteral("-t")) + 1), QString::number(recorded));
    // The position is fixed: an option added before the input address shifts it and this index has
    // to follow. value() gives an empty string when the list is shorter.
    QCOMPARE(arguments.value(7), QStringLiteral("rtsp://127.0.0.1:8554/cam1"));
    QCOMPARE(clip.durationSeconds, recorded);
    QCOMPARE(clip.cameraId, QStringLiteral("cam1"));

    // A matching path looks like clips/cam1/20240101-101010-a1b2c3.mp4, where the captured group
    // is 20240101-101010. The six hex digits are left out of the capture, as only the time is
    // compared.
    const auto match
        = QRegularExpression(QStringLiteral("^clips/cam1/(\\d{8}-\\d{6})-[0-9a-f]{6}\\.mp4$")).match(clip.path);
    QVERIFY2(match.hasMatch(), qPrintable(clip.path));
    QDateTime stamp = QDateTime::fromString(match.captured(1), QStringLiteral("yyyyMMdd-HHmmss"));
    // Parsing yields a local time. setTimeSpec relabels it without moving the clock, so 10:10:10
    // stays 10:10:10 in UTC; a conversion would shift it by the Los Angeles offset and the
    // comparison below would fail.
    stamp.setTimeSpec(Qt::UTC);
    // The name carries whole seconds, so the lower bound drops its milliseconds: a capture begun
    // at 12:00:00.700 is stamped 12:00:00, which would otherwise seem to lie before its own start.
    QVERIFY2(stamp >= before.addMSecs(-before.time().msec()) && stamp <= after, qPrintable(match.captured(1)));
    QVERIFY(clip.createdAt >= stamp && clip.createdAt <= after);
    // ffmpeg wrote into the file reserved for it: one file, the one of the row.
    QCOMPARE(arguments.last(), m_env.home->applicationSupport() + QLatin1Char('/') + clip.path);
    // Comparing the complete list, not just looking for the clip, also catches a second file left
    // beside it.
    QCOMPARE(
        QDir(clipsOf(QStringLiteral("cam1"))).entryList(QDir::Files), QStringList(QFileInfo(clip.path).fileName()));
    QCOMPARE(QFileInfo(arguments.last()).size(), 4096);

    const auto rows = m_env.media().listClips(std::nullopt, std::nullopt, 10);
    QCOMPARE(rows->size(), 1);
    // The record handed to the caller must equal the one read back from the database, so a caller
    // need not query again.
    QCOMPARE(rows->first(), clip);
    const auto logged = m_env.events();
    QCOMPARE(logged.size(), 1);
    QCOMPARE(logged[0].type, QStringLiteral("clip_taken"));
    QCOMPARE(logged[0].cameraId, std::optional<QString>(QStringLiteral("cam1")));
    const QJsonObject payload = payloadOf(logged[0]);
    // Exactly two keys are allowed, so a new one has to be added here as well. Both values must be
    // JSON strings: toString() on a JSON number gives an empty string and the comparisons would
    // fail.
    QCOMPARE(payload.size(), 2);
    QCOMPARE(payload.value(QStringLiteral("clip_id")).toString(), QString::number(*clip.id));
    QCOMPARE(payload.value(QStringLiteral("duration_seconds")).toString(), QString::number(recorded));
}

void TestClipService::failedRecordingLeavesNothing_data()
{
    // Only the first row lets ffmpeg exit with an error. The other two keep exit code 0, so their
    // failure has to come from the missing binary or from the camera id, and their messages carry
    // none of ffmpeg's own text.
    QTest::addColumn<QString>("cameraId");
    QTest::addColumn<bool>("withFfmpeg");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("error");

    QTest::newRow("ffmpeg fails") << QStringLiteral("cam1") << true << 1
                                  << QStringLiteral("Falha ao gravar o clipe: Connection refused");
    QTest::newRow("ffmpeg missing") << QStringLiteral("cam1") << false << 0
                                    << QStringLiteral("Não foi possível gravar o clipe. Reinstale o Ostrel.");
    QTest::newRow("not a camera id") << QStringLiteral("../cam1") << true << 0
                                     << QStringLiteral("Falha ao gravar o clipe.");
}

void TestClipService::failedRecordingLeavesNothing()
{
    QFETCH(QString, cameraId);
    QFETCH(bool, withFfmpeg);
    QFETCH(int, exitCode);
    QFETCH(QString, error);
    qputenv("FAKE_FFMPEG_EXIT", QByteArray::number(exitCode));
    // The doubled backslash puts a backslash and an n into the variable, not a line break. The
    // expected message ends at "refused" without either.
    qputenv("FAKE_FFMPEG_STDERR", "Connection refused\\n");
    FfmpegRecorder::Options options;
    // An empty path stands for an ffmpeg that was not found. Removing the fake would not do,
    // because the lookup would then go on to a real ffmpeg on the machine.
    if (!withFfmpeg)
        options.resolveBinary = [](const QString&) { return QString(); };

    ClipService service(m_env.client(), m_env.media(), FfmpegClipRecorder(options));
    const Outcome outcome = captureAndWait(service, cameraId, 15);
    QVERIFY(!outcome.ok());
    QCOMPARE(outcome.errorText(), error);
    // No file (not even the reserved name), no row, no event.
    const QString clips = m_env.home->applicationSupport() + QStringLiteral("/clips");
    // Starts at the common clips folder and includes hidden files, so a leftover under any camera
    // or with a leading dot is found. A folder that was never created simply yields no entries,
    // which also passes.
    QDirIterator it(clips, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    // hasNext() is asked again inside the message because next() may only be called when there is
    // an entry.
    QVERIFY2(!it.hasNext(), qPrintable(it.hasNext() ? it.next() : QString()));
    QCOMPARE(m_env.media().listClips(std::nullopt, std::nullopt, 10)->size(), 0);
    QCOMPARE(m_env.events().size(), 0);
}

void TestClipService::purgesOldMediaAfterwards()
{
    // The old clip needs both a file and a row, as the purge has to remove the two together. The
    // file may be empty: its age comes from the row, dated 31 days back.
    const QString old = clipsOf(QStringLiteral("cam1")) + QStringLiteral("/old.mp4");
    QVERIFY(QDir().mkpath(clipsOf(QStringLiteral("cam1"))));
    QFile file(old);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    QVERIFY(m_env.media()
                .insertClip({ std::nullopt, QStringLiteral("cam1"), QStringLiteral("clips/cam1/old.mp4"), 15,
                    QDateTime::currentDateTime().addDays(-31) })
                .ok());
    ClipService service(m_env.client(), m_env.media());
    const Outcome outcome = captureAndWait(service, QStringLiteral("cam1"), 15);
    QVERIFY2(outcome.ok(), qPrintable(outcome.errorText()));
    QVERIFY(!QFileInfo::exists(old));
    const auto rows = m_env.media().listClips(std::nullopt, std::nullopt, 10);
    QCOMPARE(rows->size(), 1);
    // One row alone could also be the old one; the id shows that the new clip is what survived.
    QCOMPARE(rows->first().id, outcome->id);
}

void TestClipService::aFailingPurgeStillStoresTheClip()
{
    // The trigger aborts each delete on the clips table but leaves inserts alone, so storing the
    // new clip works while the purge after it fails.
    QVERIFY(m_env.queue
                ->write([](DatabaseConnection& db) {
                    return db.execute(QStringLiteral("CREATE TRIGGER keep_clips BEFORE DELETE ON clips "
                                                     "BEGIN SELECT RAISE(ABORT, 'deleting is blocked'); END"));
                })
                .ok());
    // A row is enough here: 40 days old, it gives the purge something to delete and so makes the
    // trigger fire.
    QVERIFY(m_env.media()
                .insertClip({ std::nullopt, QStringLiteral("cam1"), QStringLiteral("clips/cam1/old.mp4"), 15,
                    QDateTime::currentDateTime().addDays(-40) })
                .ok());
    ClipService service(m_env.client(), m_env.media());
    const Outcome outcome = captureAndWait(service, QStringLiteral("cam1"), 15);
    QVERIFY2(outcome.ok(), qPrintable(outcome.errorText()));
    const auto logged = m_env.events();
    // The capture still answers with success, and the log holds its event followed by the purge's
    // failure, whose payload carries the database's own message.
    QCOMPARE(logged.size(), 2);
    QCOMPARE(logged[0].type, QStringLiteral("clip_taken"));
    QCOMPARE(logged[1].type, QStringLiteral("purge_failed"));
    QVERIFY(
        payloadOf(logged[1]).value(QStringLiteral("error")).toString().contains(QStringLiteral("deleting is blocked")));
}

void TestClipService::aClipFromTheStandIn()
{
    StandIn standIn;
    QVERIFY(useTheStandIn(standIn));

    ClipService service(Go2rtcClient(), m_env.media());
    const Outcome outcome = captureAndWait(service, QStringLiteral("porch"), 3);
    QVERIFY2(outcome.ok(), qPrintable(outcome.errorText()));
    // Asked for 3 seconds, the service records its minimum of 5.
    QCOMPARE(outcome->durationSeconds, 5);
    QVERIFY(QFileInfo(m_env.home->applicationSupport() + QLatin1Char('/') + outcome->path).size() >= 1024);
    // Dated by its start, as its name is, not by when it was stored (about the clip's length later).
    QDateTime stamp
        = QDateTime::fromString(QFileInfo(outcome->path).fileName().left(15), QStringLiteral("yyyyMMdd-HHmmss"));
    // The 15 characters taken from the name are eight date digits, a hyphen and six time digits,
    // in UTC. Only the label is changed here, not the clock time.
    stamp.setTimeSpec(Qt::UTC);
    // The row's time may have milliseconds that the name lacks: 12:00:00.640 belongs to the stamp
    // 12:00:00. A time taken when storing would be some five seconds later and fall outside this
    // second.
    QVERIFY2(outcome->createdAt >= stamp && outcome->createdAt < stamp.addSecs(1),
        qPrintable(outcome->createdAt.toString(Qt::ISODateWithMs)));

    // A camera go2rtc does not serve: ffmpeg's reason reaches the user, nothing is kept.
    const Outcome unknown = captureAndWait(service, QStringLiteral("garage"), 5);
    // Only the fixed beginning is compared, since the rest is worded by the installed ffmpeg.
    QVERIFY(unknown.errorText().startsWith(QStringLiteral("Falha ao gravar o clipe")));
    QCOMPARE(QDir(clipsOf(QStringLiteral("garage"))).entryList(QDir::Files), QStringList());
    QCOMPARE(m_env.media().listClips(QStringLiteral("garage"), std::nullopt, 10)->size(), 0);
}

void TestClipService::finishingEndsCapturesAndStoresThem()
{
    // The program quits while two 30-second clips are being recorded: both end now, each keeps
    // what it recorded, with its row, and no new capture starts.
    StandIn standIn;
    QVERIFY(useTheStandIn(standIn));

    ClipService service(Go2rtcClient(), m_env.media());
    QObject context;
    QList<Outcome> outcomes;
    for (int i = 0; i < 2; ++i)
        service.capture(QStringLiteral("porch"), 30, &context, [&](Outcome outcome) { outcomes.append(outcome); });
    // Checked before the event loop has run again: a capture counts as under way from the call
    // itself, not from the moment ffmpeg starts.
    QCOMPARE(service.capturesUnderWay(), 2);
    // Both files have media in them.
    QTRY_VERIFY_WITH_TIMEOUT(QDir(clipsOf(QStringLiteral("porch"))).entryInfoList(QDir::Files).size() == 2
            && std::ranges::all_of(QDir(clipsOf(QStringLiteral("porch"))).entryInfoList(QDir::Files),
                [](const QFileInfo& file) { return file.size() > 20000; }),
        60000);

    // The answer comes once both captures are stored, or once the bounded wait is over; never before.
    bool finished = false;
    // -1 can be neither a count nor a time, so a value that was never filled in stands out in the
    // failure message.
    int underWayAtAnswer = -1;
    qint64 answerAfterMs = -1;
    QElapsedTimer sinceFinish;
    sinceFinish.start();
    // The count is read inside the callback because captures may still end between the answer and
    // the check below.
    service.finishCaptures(&context, [&] {
        finished = true;
        underWayAtAnswer = service.capturesUnderWay();
        answerAfterMs = sinceFinish.elapsed();
    });
    // The wait is longer than the service's own limit, so a slow machine does not fail the test
    // before the bounded answer can arrive.
    QTRY_VERIFY_WITH_TIMEOUT(finished, ClipService::FinishWaitMs + 30000);
    // A coarse timer may fire up to 5 % early.
    QVERIFY2(underWayAtAnswer == 0 || answerAfterMs >= ClipService::FinishWaitMs * 95 / 100,
        qPrintable(QStringLiteral("%1 under way after %2 ms").arg(underWayAtAnswer).arg(answerAfterMs)));
    // The wait is bounded; on a busy machine a capture may be stored after it.
    QTRY_COMPARE_WITH_TIMEOUT(outcomes.size(), 2, 60000);
    QCOMPARE(service.capturesUnderWay(), 0);
    for (const Outcome& outcome : outcomes) {
        QVERIFY2(outcome.ok(), qPrintable(outcome.errorText()));
        const QString path = m_env.home->applicationSupport() + QLatin1Char('/') + outcome->path;
        // No value means that the file cannot be played, so this shows that ending early still
        // leaves a complete clip.
        const auto seconds = Mp4File::playableSeconds(path);
        QVERIFY2(seconds.has_value(), qPrintable(outcome->path));
        // The row must hold the length actually recorded, not the 30 seconds asked for. One second
        // of difference is allowed because the row stores whole seconds.
        QVERIFY2(outcome->durationSeconds < 30 && qAbs(outcome->durationSeconds - *seconds) <= 1,
            qPrintable(QString::number(*seconds)));
    }
    QCOMPARE(m_env.media().listClips(QStringLiteral("porch"), std::nullopt, 10)->size(), 2);
    QCOMPARE(QDir(clipsOf(QStringLiteral("porch"))).entryList(QDir::Files).size(), 2);

    // Once finishCaptures() has been called the service stays closed to new captures, even with
    // none left under way.
    const Outcome late = captureAndWait(service, QStringLiteral("porch"), 5);
    QCOMPARE(late.errorText(), QStringLiteral("O Ostrel está encerrando."));
}

void TestClipService::clipFilesWithoutARowAreIndexed()
{
    // What a killed program leaves in clips/: a finished clip without a row, an empty reserved
    // name, a clip cut short, one with its row, one still being written, and one of this run.
    const QString folder = clipsOf(QStringLiteral("cam1"));
    QVERIFY(QDir().mkpath(folder));
    // The reference point for the ages below. The scan gets a start time one second later, and
    // each file is placed before or after it on purpose.
    const QDateTime started = QDateTime::currentDateTimeUtc();
    const QDateTime earlier = started.addSecs(-3600);
    // A failing check in this helper returns from the lambda only. The test is marked as failed
    // but runs on.
    const auto makeClip = [&](const QString& name) {
        const MediaProbe::Outcome made = MediaProbe::makeTestClip(folder + QLatin1Char('/') + name, 4);
        QVERIFY2(made.ok(), qPrintable(made.errorText));
    };
    // Has to come after the last write to a file, since writing sets a new modification time.
    // ReadWrite keeps the content, whereas WriteOnly would empty the clip.
    const auto age = [&](const QString& name, const QDateTime& modified) {
        QFile file(folder + QLatin1Char('/') + name);
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.setFileTime(modified, QFileDevice::FileModificationTime));
    };
    const QString orphan = QStringLiteral("20240101-101010-aaaaaa.mp4");
    makeClip(orphan);
    age(orphan, earlier);
    const QString reserved = QStringLiteral("20240101-101011-bbbbbb.mp4");
    // Opening for writing creates the empty file, and the temporary object closes it again at the
    // end of the statement.
    QFile(folder + QLatin1Char('/') + reserved).open(QIODevice::WriteOnly);
    age(reserved, earlier);
    const QString cut = QStringLiteral("20240101-101012-cccccc.mp4");
    makeClip(cut);
    // Half of the bytes is no longer a playable clip, though the file is neither empty nor recent.
    QVERIFY(QFile(folder + QLatin1Char('/') + cut).resize(QFileInfo(folder + QLatin1Char('/') + cut).size() / 2));
    age(cut, earlier);
    const QString known = QStringLiteral("20240101-101013-dddddd.mp4");
    makeClip(known);
    age(known, earlier);
    QVERIFY(m_env.media()
                .insertClip({ std::nullopt, QStringLiteral("cam1"), QStringLiteral("clips/cam1/") + known, 15, earlier })
                .ok());
    const QString writing = QStringLiteral("20240101-101014-eeeeee.mp4");
    QFile(folder + QLatin1Char('/') + writing).open(QIODevice::WriteOnly);
    // Changed only two seconds before the start, so it may still belong to a running ffmpeg and is
    // put off rather than removed, although it is as empty as the reserved name.
    age(writing, started.addSecs(-2));
    const QString ours = QStringLiteral("20240101-101015-ffffff.mp4");
    QFile(folder + QLatin1Char('/') + ours).open(QIODevice::WriteOnly);
    // Dated after the start and also passed to the scan as one of this run's own paths.
    age(ours, started.addSecs(30));

    const QString ourPath = QStringLiteral("clips/cam1/") + ours;
    // The scan is given the paths this run is recording and its start time, and must leave those
    // recordings alone.
    const ClipService::OrphanScan scan = ClipService::indexOrphans(m_env.media(), { ourPath }, started.addSecs(1));
    // The orphan is indexed, the reserved name and the cut clip are removed, and the file still
    // being written is deferred. The clip with a row and the one of this run appear in none of the
    // three counts.
    QCOMPARE(scan.indexed, 1);
    QCOMPARE(scan.removed, 2);
    QCOMPARE(scan.deferred, 1);
    QStringList left = QDir(folder).entryList(QDir::Files, QDir::Name);
    // Sorting by name gives this order because the times in the names rise from 101010 to 101015.
    QCOMPARE(left, (QStringList { orphan, known, writing, ours }));
    const auto rows = m_env.media().listClips(QStringLiteral("cam1"), std::nullopt, 10).value();
    QCOMPARE(rows.size(), 2);
    const auto indexed = std::find_if(rows.cbegin(), rows.cend(),
        [&](const ClipRecord& row) { return row.path == QStringLiteral("clips/cam1/") + orphan; });
    QVERIFY(indexed != rows.cend());
    // The length is read from the media, which was made 4 seconds long; the name does not carry
    // it.
    QCOMPARE(indexed->durationSeconds, 4);
    // Dated by its start, which its name carries, not by its last change.
    QCOMPARE(indexed->createdAt, QDateTime(QDate(2024, 1, 1), QTime(10, 10, 10), Qt::UTC));
    const auto logged = m_env.events();
    // One event for two rows: the known clip was inserted directly, so only the indexed one is
    // logged.
    QCOMPARE(logged.size(), 1);
    QCOMPARE(payloadOf(logged[0]).value(QStringLiteral("clip_id")).toString(), QString::number(*indexed->id));
}

void TestClipService::clipFinishedAfterTheStartIsIndexedOnceSettled()
{
    // Ostrel was killed mid-clip and started again at once: the killed program's ffmpeg still has
    // the clip open for writing when the new start's scan comes. The file is looked at again until
    // nobody writes it and it has settled, and then gets its row and event.
    const QString folder = clipsOf(QStringLiteral("cam2"));
    QVERIFY(QDir().mkpath(folder));
    const QString name = QStringLiteral("20240102-101010-abcdef.mp4");
    const MediaProbe::Outcome made = MediaProbe::makeTestClip(folder + QLatin1Char('/') + name, 3);
    QVERIFY2(made.ok(), qPrintable(made.errorText));
    // Two marker files keep the test and the shell in step: the shell creates the first once it
    // holds the clip open, and the test creates the second to let it go.
    const QString opened = m_env.home->home() + QStringLiteral("/writer.opened");
    const QString go = m_env.home->home() + QStringLiteral("/writer.go");
    QProcess writer;
    // With sh -c the first argument after the script becomes $0, so $0 is the clip, $1 the opened
    // marker and $2 the go marker. Descriptor 3 is opened for appending, which leaves the clip's
    // content intact, and stays open until the shell exits.
    writer.start(QStringLiteral("/bin/sh"),
        { QStringLiteral("-c"),
            QStringLiteral("exec 3>>\"$0\"; : > \"$1\"; while [ ! -e \"$2\" ]; do sleep 0.1; done"),
            folder + QLatin1Char('/') + name, opened, go });
    QVERIFY(writer.waitForStarted());
    // Stops the shell when a check returns early, as it would otherwise loop on waiting for its
    // marker. Declared after the process, so it runs before the process object is destroyed.
    const auto endWriter = qScopeGuard([&writer] {
        writer.kill();
        writer.waitForFinished(5000);
    });
    // A started shell may not have opened the clip yet. Scanning before this marker exists could
    // find the file unheld.
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(opened), 30000);

    ClipService service(Go2rtcClient(), m_env.media());
    // The spy is connected before the scan is started, so the first result cannot be missed.
    QSignalSpy scans(&service, &ClipService::orphansIndexed);
    service.indexOrphansInBackground();
    QTRY_VERIFY_WITH_TIMEOUT(!scans.isEmpty(), 90000);
    // While the shell holds the clip, the scan neither indexes nor removes anything; the zeros and
    // the empty table show that the file was left for later.
    QCOMPARE(scans.at(0).at(0).toInt(), 0);
    QCOMPARE(scans.at(0).at(1).toInt(), 0);
    QVERIFY(m_env.media().listClips(QStringLiteral("cam2"), std::nullopt, 10)->isEmpty());

    // Creates the go marker. The shell looks for it every 0.1 seconds, then exits and thereby
    // closes the clip.
    QFile(go).open(QIODevice::WriteOnly);
    QVERIFY(writer.waitForFinished(30000));
    // Sums over all scans, because repeated scans may report nothing before one succeeds: 0, 0 and
    // 1 add up to 1. A clip indexed in two scans would count twice.
    const auto indexed = [&scans] {
        int count = 0;
        for (const QList<QVariant>& scan : std::as_const(scans))
            count += scan.at(0).toInt();
        return count;
    };
    // The long limit leaves time for the file to settle and for a further scan to come round.
    QTRY_COMPARE_WITH_TIMEOUT(indexed(), 1, 180000);
    const auto rows = m_env.media().listClips(QStringLiteral("cam2"), std::nullopt, 10).value();
    QCOMPARE(rows.size(), 1);
    QCOMPARE(rows.first().path, QStringLiteral("clips/cam2/") + name);
    QCOMPARE(rows.first().durationSeconds, 3);
}

// Runs the tests under a QCoreApplication: timers, processes and signals need its event loop, but
// no display is required. The moc include below is needed because the Q_OBJECT class is defined in
// this source file and not in a header.
QTEST_GUILESS_MAIN(TestClipService)
#include "tst_clipservice.moc"
