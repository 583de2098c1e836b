/*
 * Drives the clip and segment recorders against a scripted ffmpeg and checks the command line, how
 * a run is judged, the error texts, and what becomes of the process and its file. FAKE_FFMPEG_*
 * environment variables steer the script, so a test sets them before it records. Most tests go
 * through recordAndWait, which runs the event loop until the answer arrives; the last two call the
 * recorder directly, one to drop its caller midway, the other to overlap two runs. The script
 * leaves files (arguments, process id, end marker) that show whether it ran and how far it came.
 */
#include <csignal>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QProcess>
#include <QTest>

#include "FakeFfmpeg.h"
#include "Runtime/FfmpegClipRecorder.h"
#include "Runtime/FfmpegSegmentRecorder.h"
#include "support/TestHome.h"

using Outcome = Result<void, RuntimeError>;

namespace {

// Environment switches of the fake, set for one test and cleared afterwards.
const char* const FakeVariables[]
    = { "FAKE_FFMPEG_ARGS", "FAKE_FFMPEG_PID", "FAKE_FFMPEG_SIZE", "FAKE_FFMPEG_STDERR", "FAKE_FFMPEG_STDERR_BYTES",
          "FAKE_FFMPEG_HANG", "FAKE_FFMPEG_IGNORE_TERM", "FAKE_FFMPEG_SLEEP", "FAKE_FFMPEG_DONE", "FAKE_FFMPEG_EXIT" };

// Runs one recording and waits for its answer.
std::optional<Outcome> recordAndWait(bool segment, const QString& cameraId, int seconds, const QString& output,
    FfmpegRecorder::Options options = {}, int timeoutMs = 10000)
{
    // Answers are tied to this object. When the wait times out, it goes away on return, so a late
    // answer cannot write into the dead local below.
    QObject context;
    std::optional<Outcome> outcome;
    auto done = [&outcome](Outcome result) { outcome = std::move(result); };
    // The recorder is a temporary, gone as soon as record() returns; the recording has to go on
    // without it.
    if (segment)
        FfmpegSegmentRecorder(options).record(cameraId, seconds, output, &context, done);
    else
        FfmpegClipRecorder(options).record(cameraId, seconds, output, &context, done);
    (void)QTest::qWaitFor([&] { return outcome.has_value(); }, timeoutMs);
    // Empty when no answer came in time, which is why callers check the optional before they look
    // into it.
    return outcome;
}

// A process that has ended but was not reaped yet (ffmpeg killed with its guard waits for
// whoever adopts it) counts as gone.
bool processExists(qint64 pid)
{
    // Signal 0 delivers nothing and only asks whether the process is there. Zero and negative
    // numbers are kept out because kill() takes them for process groups.
    if (pid <= 0 || ::kill(pid_t(pid), 0) != 0)
        return false;
    // The process may be reaped between the two checks; a stat file that no longer opens means it
    // is gone.
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray text = stat.readAll();
    // The state letter follows the command name, which stands in parentheses and may itself hold
    // spaces or a ')', hence the search from the end. In "4242 (ffmpeg) Z 1" the last ')' is at 12
    // and the state at 14.
    const qsizetype close = text.lastIndexOf(')');
    return close < 0 || text.mid(close + 2, 1) != "Z";
}

}

class TestFfmpegRecorders final : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs init and cleanup around every test function and every data row, so no row sees
    // the files of another.
    void init();
    void cleanup();

    void argumentsAndLength_data();
    void argumentsAndLength();
    void successRule_data();
    void successRule();
    void longErrorOutputDoesNotStall();
    void ffmpegMissing();
    void outputFolderCannotBeCreated();
    void ffmpegCannotStart();
    void goneCallerLeavesFfmpegRunning();
    void watchdogEndsAStalledFfmpeg();

private:
    std::unique_ptr<TestHome> m_home;
    QString m_args;
    QString m_output;
};

// The script is installed under ffmpeg's own name, where recorders with default options find it.
// The arguments file is asked for in every test: its absence later proves that ffmpeg was never
// started.
void TestFfmpegRecorders::init()
{
    m_home = std::make_unique<TestHome>();
    QVERIFY(!m_home->installBinary(QStringLiteral("ffmpeg"), fakeFfmpegScript()).isEmpty());
    m_args = m_home->home() + QStringLiteral("/args.txt");
    qputenv("FAKE_FFMPEG_ARGS", QFile::encodeName(m_args));
    m_output = m_home->applicationSupport() + QStringLiteral("/clips/cam/new/out.mp4");
}

void TestFfmpegRecorders::cleanup()
{
    // The environment belongs to the whole process, so a switch left set would steer the next test
    // too. A new switch has to be listed in FakeVariables to be cleared here.
    for (const char* name : FakeVariables)
        qunsetenv(name);
    m_home.reset();
}

// Lengths out of range are moved to the nearest limit, not refused: 5 to 30 s for clips, 10 to 300
// s for segments. The same 5 s is thus valid for a clip and becomes 10 for a segment.
void TestFfmpegRecorders::argumentsAndLength_data()
{
    QTest::addColumn<bool>("segment");
    QTest::addColumn<int>("asked");
    QTest::addColumn<QString>("given");

    QTest::newRow("clip 15") << false << 15 << QStringLiteral("15");
    QTest::newRow("clip 0") << false << 0 << QStringLiteral("5");
    QTest::newRow("clip -3") << false << -3 << QStringLiteral("5");
    QTest::newRow("clip 31") << false << 31 << QStringLiteral("30");
    QTest::newRow("segment 60") << true << 60 << QStringLiteral("60");
    QTest::newRow("segment 5") << true << 5 << QStringLiteral("10");
    QTest::newRow("segment 301") << true << 301 << QStringLiteral("300");
}

void TestFfmpegRecorders::argumentsAndLength()
{
    QFETCH(bool, segment);
    QFETCH(int, asked);
    QFETCH(QString, given);
    // Above the 1024 bytes a recording needs to count as good.
    qputenv("FAKE_FFMPEG_SIZE", "2048");

    // A camera id with a space reaches ffmpeg unescaped; the output folder does not exist yet.
    const QString camera = QStringLiteral("front door");
    QVERIFY(!QFileInfo::exists(QFileInfo(m_output).path()));
    const auto outcome = recordAndWait(segment, camera, asked, m_output);
    QVERIFY(outcome);
    QVERIFY2(outcome->ok(), qPrintable(outcome->errorText()));

    // The whole list is compared because order matters to ffmpeg: "-t" after the input limits what
    // is written, and the output comes last. The camera's space must not split the address in two.
    QCOMPARE(readFakeFfmpegLines(m_args),
        QStringList({ QStringLiteral("-y"), QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"),
            QStringLiteral("error"), QStringLiteral("-rtsp_transport"), QStringLiteral("tcp"), QStringLiteral("-i"),
            QStringLiteral("rtsp://127.0.0.1:8554/front door"), QStringLiteral("-t"), given, QStringLiteral("-c"),
            QStringLiteral("copy"), QStringLiteral("-movflags"), QStringLiteral("+faststart"), m_output }));
    QCOMPARE(QFileInfo(m_output).size(), 2048);
}

// A run is good only with status 0 and at least 1024 bytes; the first two rows sit on either side
// of that limit. Backslashes are doubled so that the script, not the C++ compiler, turns the
// escapes into bytes.
void TestFfmpegRecorders::successRule_data()
{
    QTest::addColumn<bool>("segment");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<int>("size"); // -1: no file
    QTest::addColumn<QByteArray>("errorOutput");
    QTest::addColumn<QString>("failure"); // empty: success

    QTest::newRow("1024 bytes, status 0") << false << 0 << 1024 << QByteArray() << QString();
    QTest::newRow("1023 bytes, status 0")
        << false << 0 << 1023 << QByteArray() << QStringLiteral("Falha ao gravar o clipe.");
    QTest::newRow("no file, status 0") << false << 0 << -1 << QByteArray()
                                       << QStringLiteral("Falha ao gravar o clipe.");
    QTest::newRow("clip, status 1 with a line") << false << 1 << 5000 << QByteArray("   Connection refused\\n")
                                                << QStringLiteral("Falha ao gravar o clipe: Connection refused");
    QTest::newRow("segment, status 1 with a line") << true << 1 << 5000 << QByteArray("   Connection refused\\n")
                                                   << QStringLiteral("Falha ao gravar segmento: Connection refused");
    QTest::newRow("segment, 1023 bytes") << true << 0 << 1023 << QByteArray()
                                         << QStringLiteral("Falha ao gravar segmento.");
    // With status 0, error output alone does not make a run fail.
    QTest::newRow("segment, good") << true << 0 << 4096 << QByteArray("harmless warning\\n") << QString();
    QTest::newRow("status 1, only blanks")
        << false << 1 << 5000 << QByteArray(" \\n\\t ") << QStringLiteral("Falha ao gravar o clipe.");
    // Bytes that are not valid UTF-8 drop the detail altogether, readable part included, and leave
    // the plain message.
    QTest::newRow("status 1, not UTF-8") << true << 1 << 5000 << QByteArray("\\377\\376 broken\\n")
                                         << QStringLiteral("Falha ao gravar segmento.");
    // Only the ends are trimmed; the line break inside the text stays in the message.
    QTest::newRow("status 1, two lines, accents")
        << false << 1 << 0 << QByteArray("[rtsp] erro de conexão\\nsegunda linha\\n")
        << QStringLiteral("Falha ao gravar o clipe: [rtsp] erro de conexão\nsegunda linha");
}

void TestFfmpegRecorders::successRule()
{
    QFETCH(bool, segment);
    QFETCH(int, exitCode);
    QFETCH(int, size);
    QFETCH(QByteArray, errorOutput);
    QFETCH(QString, failure);
    qputenv("FAKE_FFMPEG_EXIT", QByteArray::number(exitCode));
    // For -1 the switch stays unset, and the script then writes no file.
    if (size >= 0)
        qputenv("FAKE_FFMPEG_SIZE", QByteArray::number(size));
    if (!errorOutput.isEmpty())
        qputenv("FAKE_FFMPEG_STDERR", errorOutput);

    // 15 s lies within the limits of both clips and segments, so neither kind changes it.
    const auto outcome = recordAndWait(segment, QStringLiteral("cam"), 15, m_output);
    QVERIFY(outcome);
    if (failure.isEmpty()) {
        QVERIFY2(outcome->ok(), qPrintable(outcome->errorText()));
        QCOMPARE(QFileInfo(m_output).size(), size);
        return;
    }
    QVERIFY(!outcome->ok());
    QCOMPARE(outcome->error().kind(), RuntimeError::Kind::CaptureFailed);
    QCOMPARE(outcome->errorText(), failure);
    // A bad recording leaves no file behind.
    QVERIFY(!QFileInfo::exists(m_output));
}

void TestFfmpegRecorders::longErrorOutputDoesNotStall()
{
    // Far more than a pipe holds: ffmpeg would block on a pipe nobody drains.
    qputenv("FAKE_FFMPEG_STDERR_BYTES", "1000000");
    qputenv("FAKE_FFMPEG_EXIT", "1");
    // The 15 s asked for outlast the helper's 10 s wait, so a blocked ffmpeg shows up as a missing
    // answer, before any watchdog could end it.
    const auto outcome = recordAndWait(false, QStringLiteral("cam"), 15, m_output);
    QVERIFY(outcome);
    QVERIFY(!outcome->ok());
    // The error text is neither cut nor shortened: a 25-character prefix plus every byte written,
    // 1000025 in all.
    QCOMPARE(outcome->errorText().size(), qsizetype(QStringLiteral("Falha ao gravar o clipe: ").size() + 1000000));
}

void TestFfmpegRecorders::ffmpegMissing()
{
    FfmpegRecorder::Options options;
    // An empty path means no ffmpeg was found. That is settled before the output folder is made,
    // as the last checks show.
    options.resolveBinary = [](const QString&) { return QString(); };
    const auto outcome = recordAndWait(false, QStringLiteral("cam"), 15, m_output, options);
    QVERIFY(outcome);
    QCOMPARE(outcome->error().kind(), RuntimeError::Kind::FfmpegBinaryMissing);
    QCOMPARE(outcome->errorText(), QStringLiteral("Não foi possível gravar o clipe. Reinstale o Ostrel."));
    // Nothing was created.
    QVERIFY(!QFileInfo::exists(QFileInfo(m_output).path()));
    QVERIFY(!QFileInfo::exists(m_args));
}

void TestFfmpegRecorders::outputFolderCannotBeCreated()
{
    // A plain file where a folder is needed makes the creation fail for any user, root included,
    // which removing permissions would not.
    const QString blocker = m_home->home() + QStringLiteral("/blocker");
    QFile file(blocker);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    const auto outcome = recordAndWait(true, QStringLiteral("cam"), 60, blocker + QStringLiteral("/sub/seg.mp4"));
    QVERIFY(outcome);
    QVERIFY(!outcome->ok());
    QCOMPARE(outcome->error().kind(), RuntimeError::Kind::Other);
    QVERIFY2(outcome->errorText().contains(blocker), qPrintable(outcome->errorText()));
    QVERIFY(!QFileInfo::exists(m_args)); // ffmpeg never started
}

void TestFfmpegRecorders::ffmpegCannotStart()
{
    FfmpegRecorder::Options options;
    // A path that is not empty passes the check for a missing binary, so the failure comes from
    // the launch itself.
    options.resolveBinary
        = [this](const QString&) -> QString { return m_home->home() + QStringLiteral("/no-such-ffmpeg"); };
    const auto outcome = recordAndWait(false, QStringLiteral("cam"), 15, m_output, options);
    QVERIFY(outcome);
    QVERIFY(!outcome->ok());
    QCOMPARE(outcome->error().kind(), RuntimeError::Kind::Other);
    // The platform's own text, as the launch gave it, with nothing put before it.
    QProcess probe;
    // Launching the same path here yields the expected text, whatever wording the system uses.
    probe.start(m_home->home() + QStringLiteral("/no-such-ffmpeg"), {});
    QVERIFY(!probe.waitForStarted());
    QCOMPARE(outcome->errorText(), probe.errorString());
    // The folder exists by then; no file was touched.
    QVERIFY(QFileInfo(QFileInfo(m_output).path()).isDir());
    QVERIFY(!QFileInfo::exists(m_output));
}

void TestFfmpegRecorders::goneCallerLeavesFfmpegRunning()
{
    const QString doneMarker = m_home->home() + QStringLiteral("/done");
    qputenv("FAKE_FFMPEG_SIZE", "4096");
    qputenv("FAKE_FFMPEG_SLEEP", "0.5");
    qputenv("FAKE_FFMPEG_DONE", QFile::encodeName(doneMarker));

    // Declared outside the block so that it outlives the context: a wrong late call would still
    // have a valid variable to set.
    bool called = false;
    {
        QObject context;
        FfmpegClipRecorder().record(
            QStringLiteral("cam"), 15, m_output, &context, [&called](Outcome) { called = true; });
        QTRY_VERIFY(QFileInfo::exists(m_args)); // ffmpeg is running
    }
    // ffmpeg still runs to its own end and keeps its good file; nobody is answered.
    QTRY_VERIFY(QFileInfo::exists(doneMarker));
    // The marker may appear before the recorder has seen the process end; this gives a mistaken
    // answer time to arrive.
    QTest::qWait(100);
    QVERIFY(!called);
    QCOMPARE(QFileInfo(m_output).size(), 4096);
}

void TestFfmpegRecorders::watchdogEndsAStalledFfmpeg()
{
    // Two stalled recordings at once, one ffmpeg that ends on SIGTERM and one that ignores it.
    // The allowance past the asked length is cut to nothing to keep the test short.
    FfmpegRecorder::Options options;
    // The 1 s asked for below is raised to the 5 s minimum, so the watchdog acts at about 5 s and
    // kills what is left 300 ms later.
    options.overrun = std::chrono::milliseconds(0);
    options.killGrace = std::chrono::milliseconds(300);
    qputenv("FAKE_FFMPEG_SIZE", "4096");
    qputenv("FAKE_FFMPEG_HANG", "1");

    struct Run
    {
        QString output, pidFile;
        std::optional<Outcome> outcome;
    };
    Run runs[2];
    // Declared after the runs and so destroyed before them: if a check leaves the test early, no
    // answer reaches a dead Run.
    QObject context;
    for (int i = 0; i < 2; ++i) {
        runs[i].output = m_home->applicationSupport() + QStringLiteral("/clips/cam/stalled-%1.mp4").arg(i);
        runs[i].pidFile = m_home->home() + QStringLiteral("/pid-%1").arg(i);
        qputenv("FAKE_FFMPEG_PID", QFile::encodeName(runs[i].pidFile));
        if (i == 1)
            qputenv("FAKE_FFMPEG_IGNORE_TERM", "1");
        // The capture binds to the array element, not to the loop variable, which is gone by the
        // time the answer comes.
        FfmpegClipRecorder(options).record(QStringLiteral("cam"), 1, runs[i].output, &context,
            [&run = runs[i]](Outcome outcome) { run.outcome = std::move(outcome); });
        // A child gets its environment at launch. The first must be running before the next turn
        // changes the pid file and adds the switch that ignores SIGTERM.
        QTRY_VERIFY(QFileInfo::exists(runs[i].pidFile));
    }
    // 5 s (the shortest clip) plus the grace.
    QTRY_VERIFY_WITH_TIMEOUT(runs[0].outcome && runs[1].outcome, 15000);
    for (const Run& run : runs) {
        QCOMPARE(run.outcome->error().kind(), RuntimeError::Kind::CaptureFailed);
        QCOMPARE(run.outcome->errorText(), QStringLiteral("Falha ao gravar o clipe."));
        QVERIFY(!QFileInfo::exists(run.output));
        const qint64 pid = readFakeFfmpegLines(run.pidFile).value(0).toLongLong();
        // Ended with the guard it runs under, which the recorder saw end.
        QTRY_VERIFY(!processExists(pid));
    }
}

// QProcess and the waits need an event loop but no display, so a QCoreApplication is enough.
QTEST_GUILESS_MAIN(TestFfmpegRecorders)
#include "tst_ffmpegrecorders.moc"
