#include <cerrno>
#include <csignal>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QScopeGuard>
#include <QTest>

#include "App/OstrelProgram.h"
#include "Data/MediaFiles.h"
#include "Runtime/MediaRows.h"
#include "support/Go2rtcStandIn.h"
#include "support/MediaProbe.h"
#include "support/TestHome.h"

using namespace OstrelProgram;

namespace {

// The recording ffmpeg, slow to finish: it holds its segment open for writing as ffmpeg does, and
// on SIGTERM takes $FAKE_FINISH_S seconds (a minute's index moved on a busy machine) before it
// writes the whole segment ($FAKE_SEGMENT, a real 3-second MP4) and lists it. Other SIGTERMs are
// not acted on twice; any other signal ends it at once, leaving a segment that does not play (as
// ffmpeg's exit on SIGHUP leaves one without its index). Its steps go to $FAKE_LOG. Every other
// use of ffmpeg (the go2rtc stand-in's frame readers) gets the real one.
const QByteArray SlowFfmpeg = R"sh(#!/bin/sh
case " $* " in *" -segment_list "*) ;; *) exec /usr/bin/ffmpeg "$@" ;; esac
for last; do :; done
out=$(printf "$last" 0)
exec 3>"$out"
finish() {
  trap '' TERM
  echo finishing >> "$FAKE_LOG"
  sleep "$FAKE_FINISH_S"
  cat "$FAKE_SEGMENT" >&3; exec 3>&-
  echo finished >> "$FAKE_LOG"
  printf '%s,0.000000,3.000000\n' "$out"
  exit 255
}
trap finish TERM
echo recording >> "$FAKE_LOG"
echo frame=1
while :; do sleep 0.05; done
)sh";

// An ffprobe that never answers (one reading from a stalled mount): it notes its start in
// $FAKE_PROBE_LOG and waits, its file's path on its command line.
const QByteArray StalledFfprobe = R"sh(#!/bin/sh
echo probing >> "$FAKE_PROBE_LOG"
while :; do sleep 0.05; done
)sh";

// Writes the settings that switch recording off: the program then only indexes what it finds.
void switchRecordingOff()
{
    QProcess::execute(QStringLiteral("sh"),
        { QStringLiteral("-c"),
            QStringLiteral("mkdir -p \"$XDG_CONFIG_HOME/Ostrel\" && printf "
                           "'[General]\\nostrel.continuousRecordingEnabled=false\\n' "
                           "> \"$XDG_CONFIG_HOME/Ostrel/Ostrel.conf\"") });
}

}

// The whole program ended while a camera records, its ffmpeg slow to finish the open segment: by
// an orderly quit (SIGTERM, the path of the tray's "Encerrar" and Ctrl+Q) and by the hang-up of the
// terminal it was started from (SIGHUP to its whole process group). ffmpeg is never killed: it
// finishes the segment after the program has gone, and the next start gives the segment its row.
// Headless, with the go2rtc stand-in in a network namespace and a session bus of its own.
class TestOstrelQuit final : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void endedProgramKeepsTheOpenSegment_data();
    void endedProgramKeepsTheOpenSegment();
    void endedProgramLeavesNoProbeOfTheStartsScan_data();
    void endedProgramLeavesNoProbeOfTheStartsScan();

private:
    void startOstrel();
    QList<RecordingRecord> rows() const;
    QStringList fakeLog() const;

    std::optional<TestHome> m_home;
    QProcess m_ostrel;
    QString m_go2rtc;
    QString m_log;
};

void TestOstrelQuit::init()
{
    m_home.emplace();
    QVERIFY(m_home->isValid());
    m_go2rtc = Go2rtcStandIn::installInto(*m_home);
    QVERIFY(!m_go2rtc.isEmpty());
    m_home->installBinary(QStringLiteral("ffmpeg"), SlowFfmpeg);
    const QJsonObject camera { { QStringLiteral("id"), QStringLiteral("varanda") },
        { QStringLiteral("name"), QStringLiteral("Varanda") }, { QStringLiteral("location"), QStringLiteral("Casa") },
        { QStringLiteral("icon"), QStringLiteral("video") }, { QStringLiteral("enabled"), true },
        { QStringLiteral("supportsPTZ"), false },
        { QStringLiteral("rtspURL"), QStringLiteral("rtsp://127.0.0.1:9/s") } };
    QVERIFY(OstrelProgram::writeOneCamera(m_home->applicationSupport(), camera));

    const QString segment = m_home->home() + QStringLiteral("/segment.mp4");
    const MediaProbe::Outcome made = MediaProbe::makeTestClip(segment, 3);
    QVERIFY2(made.ok(), qPrintable(made.errorText));
    m_log = m_home->home() + QStringLiteral("/ffmpeg.log");
    qputenv("FAKE_SEGMENT", QFile::encodeName(segment));
    qputenv("FAKE_LOG", QFile::encodeName(m_log));
    qputenv("FAKE_FINISH_S", "20");
}

void TestOstrelQuit::cleanup()
{
    OstrelProgram::kill(m_ostrel);
    if (m_home)
        killLeftovers(m_go2rtc, m_home->home(), 15000);
    m_home.reset();
}

void TestOstrelQuit::startOstrel()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    m_ostrel.setProcessEnvironment(environment);
    m_ostrel.setProcessChannelMode(QProcess::ForwardedChannels);
    // Started as a terminal starts a program: the leader of a process group of its own.
    m_ostrel.setChildProcessModifier([] { ::setpgid(0, 0); });
    m_ostrel.start(QStringLiteral(OSTREL_EXECUTABLE), {});
    QVERIFY2(m_ostrel.waitForStarted(), qPrintable(m_ostrel.errorString()));
}

QList<RecordingRecord> TestOstrelQuit::rows() const
{
    return MediaRows::recordingsOf(m_home->applicationSupport() + QStringLiteral("/ostrel.sqlite"));
}

QStringList TestOstrelQuit::fakeLog() const
{
    QFile file(m_log);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

void TestOstrelQuit::endedProgramKeepsTheOpenSegment_data()
{
    QTest::addColumn<bool>("hangUp");
    QTest::newRow("quit") << false;
    QTest::newRow("hang-up of the process group") << true;
}

void TestOstrelQuit::endedProgramKeepsTheOpenSegment()
{
    QFETCH(bool, hangUp);
    startOstrel();
    QTRY_VERIFY_WITH_TIMEOUT(fakeLog().contains(QStringLiteral("recording")), 60000);
    const pid_t program = pid_t(m_ostrel.processId());
    QCOMPARE(hangUp ? ::kill(-program, SIGHUP) : ::kill(program, SIGTERM), 0);
    QVERIFY(m_ostrel.waitForFinished(60000));
    QCOMPARE(m_ostrel.exitStatus(), QProcess::NormalExit);
    // go2rtc ends with the program.
    QTRY_VERIFY_WITH_TIMEOUT(processesOf(m_go2rtc).isEmpty(), 30000);

    // ffmpeg was asked to finish, once, and is left to do so after the program has gone.
    const QString folder = m_home->applicationSupport() + QStringLiteral("/recordings/varanda");
    QTRY_VERIFY2_WITH_TIMEOUT(
        fakeLog().contains(QStringLiteral("finished")), qPrintable(fakeLog().join(u' ')), 90000);
    QTRY_VERIFY_WITH_TIMEOUT(processesUsing(folder).isEmpty(), 30000);
    QCOMPARE(fakeLog(),
        (QStringList { QStringLiteral("recording"), QStringLiteral("finishing"), QStringLiteral("finished") }));

    // The next start (recording switched off, so nothing new is written) gives it its row.
    switchRecordingOff();
    startOstrel();
    QTRY_COMPARE_WITH_TIMEOUT(rows().size(), 1, 120000);
    const RecordingRecord row = rows().first();
    QCOMPARE(row.cameraId, QStringLiteral("varanda"));
    QCOMPARE(row.durationSeconds, 3);
    const double seconds = MediaProbe::durationSeconds(m_home->applicationSupport() + QLatin1Char('/') + row.path);
    QVERIFY2(seconds > 2.5 && seconds < 3.5, qPrintable(QString::number(seconds)));
    QCOMPARE(::kill(pid_t(m_ostrel.processId()), SIGTERM), 0);
    QVERIFY(m_ostrel.waitForFinished(60000));
}

void TestOstrelQuit::endedProgramLeavesNoProbeOfTheStartsScan_data()
{
    QTest::addColumn<bool>("killed");
    QTest::newRow("quit") << false;
    QTest::newRow("killed") << true;
}

void TestOstrelQuit::endedProgramLeavesNoProbeOfTheStartsScan()
{
    // The program ends while the start's scan of files without a row waits for ffprobe: ffprobe
    // ends with it, by a quit (at once, within the quit's bound) or by SIGKILL, and the file it
    // was reading is kept for the next start.
    QFETCH(bool, killed);
    // The test adopts what the program leaves running as it ends (it is a child subreaper). A quit
    // ends ffprobe and reaps it itself, so that ffprobe never becomes the test's child; an ffprobe
    // still there when the program is gone, even one its death signal is about to end, does, and
    // waitpid() finds it. What is told apart is who ended ffprobe, not how soon.
    QCOMPARE(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    const auto noLongerAdopting = qScopeGuard([] { ::prctl(PR_SET_CHILD_SUBREAPER, 0); });
    switchRecordingOff();
    m_home->installBinary(QStringLiteral("ffprobe"), StalledFfprobe);
    const QString probeLog = m_home->home() + QStringLiteral("/ffprobe.log");
    qputenv("FAKE_PROBE_LOG", QFile::encodeName(probeLog));
    const QString folder = m_home->applicationSupport() + QStringLiteral("/recordings/varanda");
    QVERIFY(QDir().mkpath(folder));
    // Written an hour ago: a file that has settled, left by an earlier run.
    const QDateTime written = QDateTime::currentDateTimeUtc().addSecs(-3600);
    const QString orphan = folder + QLatin1Char('/') + MediaFiles::segmentName(written.addSecs(-3), 0);
    QVERIFY(QFile::copy(m_home->home() + QStringLiteral("/segment.mp4"), orphan));
    QFile file(orphan);
    QVERIFY(file.open(QIODevice::ReadWrite) && file.setFileTime(written, QFileDevice::FileModificationTime));
    file.close();
    const qint64 size = QFileInfo(orphan).size();

    QProcess ostrel;
    const auto stop = qScopeGuard([&ostrel] { OstrelProgram::kill(ostrel); });
    QByteArray errors;
    OstrelProgram::startWatchingErrors(ostrel, QStringLiteral("offscreen"), &errors);
    QVERIFY2(ostrel.waitForStarted(), qPrintable(ostrel.errorString()));
    QTRY_VERIFY_WITH_TIMEOUT(linesIn(probeLog) > 0, 120000);
    // ffprobe, a child of the program's own (the scan runs it without a guard between). What
    // else names the file is ffprobe's own child, for a moment a copy of it before it becomes sleep.
    QList<qint64> probes = processesUsing(folder);
    probes.removeIf([&ostrel](qint64 pid) { return ProcessTree::parentOf(pid) != ostrel.processId(); });
    QVERIFY(!probes.isEmpty());

    QCOMPARE(::kill(pid_t(ostrel.processId()), killed ? SIGKILL : SIGTERM), 0);
    if (!killed) {
        QVERIFY2(quitDone(errors, 60000), errors.constData());
        QVERIFY2(!errors.contains("cut short"), errors.constData());
    }
    QVERIFY(ended(ostrel));
    if (!killed) {
        QCOMPARE(ostrel.exitStatus(), QProcess::NormalExit);
        QCOMPARE(ostrel.exitCode(), 0);
    }
    // The program's end is complete, its children handed on: whose ffprobe is now is settled.
    for (qint64 probe : probes) {
        int status = 0;
        pid_t reaped = ::waitpid(pid_t(probe), &status, WNOHANG);
        if (!killed) {
            const int error = errno;
            QVERIFY2(reaped == -1 && error == ECHILD,
                "ffprobe outlived the program: the quit left it to the death signal instead of ending it");
            continue;
        }
        // Killed, the program could end nothing itself: ffprobe is ended by the signal it was given
        // for the program's death.
        QVERIFY2(reaped >= 0, "ffprobe went elsewhere than to the test that adopts the program's orphans");
        const auto reap = [&] {
            if (reaped == 0)
                reaped = ::waitpid(pid_t(probe), &status, WNOHANG);
            return reaped != 0;
        };
        QVERIFY2(QTest::qWaitFor(reap, 30000), "ffprobe outlived the killed program");
        QCOMPARE(reaped, pid_t(probe));
        QVERIFY(WIFSIGNALED(status));
        QCOMPARE(WTERMSIG(status), SIGKILL);
    }
    // ffprobe is gone with the program (it would wait for its file for ever).
    QTRY_VERIFY_WITH_TIMEOUT(processesUsing(folder).isEmpty(), 30000);
    QCOMPARE(QFileInfo(orphan).size(), size);
}

QTEST_GUILESS_MAIN(TestOstrelQuit)
#include "tst_ostrel_quit.moc"
