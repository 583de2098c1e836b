// A program that ends while a guarded ffmpeg records (killed with SIGKILL, or ended by a signal a
// terminal or anyone sends to its process group): ffmpeg is asked to finish once, writes its
// file's index, and the file plays. The program is this test's executable run again as a helper
// ("--helper <output>") that starts ffmpeg from one of several threads, the way the recorders do
// inside Ostrel, whose threads all exit when it dies. It leads a process group of its own, as a
// job started from a terminal does, and keeps every signal at its default.
#include <csignal>
#include <sys/resource.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include "Common/ChildProcess.h"

namespace {

// A process's state letter from /proc ('T' stopped, 'Z' ended but not reaped); 0 when gone.
char processState(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray state = stat.readAll();
    return state.mid(state.lastIndexOf(')') + 2, 1).constData()[0];
}

// The processes whose command line names `path`.
QList<qint64> processesNaming(const QString& path)
{
    QList<qint64> pids;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& entry : entries) {
        bool numeric = false;
        const qint64 pid = entry.toLongLong(&numeric);
        if (!numeric)
            continue;
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(entry));
        const char state = processState(pid);
        // An ended process nobody has reaped yet is gone.
        if (state == 0 || state == 'Z' || !cmdline.open(QIODevice::ReadOnly))
            continue;
        if (cmdline.readAll().contains(QFile::encodeName(path)))
            pids.append(pid);
    }
    return pids;
}

// The ffmpeg among them (its guard's command line names `path` too); 0 when there is none.
qint64 ffmpegNaming(const QString& path)
{
    for (const qint64 pid : processesNaming(path)) {
        QFile name(QStringLiteral("/proc/%1/comm").arg(pid));
        if (name.open(QIODevice::ReadOnly) && name.readAll().trimmed() == "ffmpeg")
            return pid;
    }
    return 0;
}

std::optional<double> playedSeconds(const QString& path)
{
    QProcess probe;
    probe.start(QStringLiteral("ffprobe"),
        { QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-show_entries"),
            QStringLiteral("format=duration"), QStringLiteral("-of"), QStringLiteral("default=nw=1:nk=1"), path });
    if (!probe.waitForFinished(60000) || probe.exitCode() != 0)
        return std::nullopt;
    bool ok = false;
    const double seconds = probe.readAllStandardOutput().trimmed().toDouble(&ok);
    return ok ? std::optional<double>(seconds) : std::nullopt;
}

// The helper: ffmpeg records a test picture in real time into `output` (an MP4 whose index is
// written at the end, as the recorders' segments are), started from a worker thread while 23
// more threads run; then it waits to be killed.
int runHelper(const QString& output)
{
    QList<QThread*> threads;
    for (int i = 0; i < 24; ++i) {
        threads.append(new QThread);
        threads.last()->start();
    }
    QObject starter;
    starter.moveToThread(threads.at(3));
    QMetaObject::invokeMethod(&starter, [output] {
        auto* ffmpeg = new QProcess;
        ffmpeg->setProgram(QStringLiteral("/usr/bin/ffmpeg"));
        ffmpeg->setArguments({ QStringLiteral("-nostdin"), QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"),
            QStringLiteral("error"), QStringLiteral("-re"), QStringLiteral("-f"), QStringLiteral("lavfi"),
            QStringLiteral("-i"), QStringLiteral("testsrc=size=320x240:rate=10"), QStringLiteral("-c:v"),
            QStringLiteral("libx264"), QStringLiteral("-preset"), QStringLiteral("ultrafast"), QStringLiteral("-g"),
            QStringLiteral("10"), QStringLiteral("-movflags"), QStringLiteral("+faststart"), QStringLiteral("-f"),
            QStringLiteral("mp4"), output });
        ffmpeg->setStandardOutputFile(QProcess::nullDevice());
        ffmpeg->setStandardErrorFile(QProcess::nullDevice());
        ChildProcess::finishWithParent(*ffmpeg, ChildProcess::OrphanFinishGrace);
        ffmpeg->start();
    });
    return QCoreApplication::exec();
}

}

class TestChildProcess final : public QObject
{
    Q_OBJECT

private slots:
    void guardIsBuilt();
    void endedProgramLeavesAPlayableFile_data();
    void endedProgramLeavesAPlayableFile();
};

void TestChildProcess::guardIsBuilt()
{
    QVERIFY(QFileInfo(ChildProcess::guardProgram()).isExecutable());
}

void TestChildProcess::endedProgramLeavesAPlayableFile_data()
{
    QTest::addColumn<int>("endAfterMs");
    QTest::addColumn<int>("signal");
    QTest::addColumn<bool>("toGroup"); // else to the program alone
    QTest::addColumn<bool>("ffmpegStopped"); // by SIGSTOP, before the program ends
    QTest::newRow("killed, just begun") << 1500 << SIGKILL << false << false;
    QTest::newRow("killed, seconds in") << 6000 << SIGKILL << false << false;
    // The terminal's signals, to the whole foreground job: its hang-up as it closes, and Ctrl+\.
    QTest::newRow("hang-up to the group") << 3000 << SIGHUP << true << false;
    QTest::newRow("Ctrl+\\ to the group") << 3000 << SIGQUIT << true << false;
    // Signals that end a process by default, sent to the group by anyone.
    QTest::newRow("SIGUSR1 to the group") << 3000 << SIGUSR1 << true << false;
    QTest::newRow("SIGPIPE to the group") << 3000 << SIGPIPE << true << false;
    QTest::newRow("SIGALRM to the group") << 3000 << SIGALRM << true << false;
    // A fault's signal sent with kill(): no fault of the guard's own.
    QTest::newRow("SIGSEGV to the group") << 3000 << SIGSEGV << true << false;
    // A stopped ffmpeg holds the request to finish until it is let go on.
    QTest::newRow("hang-up to the group, ffmpeg stopped") << 3000 << SIGHUP << true << true;
}

void TestChildProcess::endedProgramLeavesAPlayableFile()
{
    QFETCH(int, endAfterMs);
    QFETCH(int, signal);
    QFETCH(bool, toGroup);
    QFETCH(bool, ffmpegStopped);
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString output = folder.filePath(QStringLiteral("recording.mp4"));
    QProcess helper;
    // Runs in the child after fork: only async-signal-safe calls.
    helper.setChildProcessModifier([] {
        ::setpgid(0, 0);
        // SIGQUIT's default action dumps a core; none is wanted here.
        const rlimit noCore { 0, 0 };
        ::setrlimit(RLIMIT_CORE, &noCore);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
    });
    helper.start(QCoreApplication::applicationFilePath(), { QStringLiteral("--helper"), output });
    QVERIFY(helper.waitForStarted());
    // Recording: ffmpeg has written its first media.
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(output).size() > 0, 30000);
    QTest::qWait(endAfterMs);
    if (ffmpegStopped) {
        const qint64 ffmpeg = ffmpegNaming(output);
        QVERIFY(ffmpeg > 0);
        QCOMPARE(::kill(pid_t(ffmpeg), SIGSTOP), 0);
        QTRY_COMPARE_WITH_TIMEOUT(processState(ffmpeg), 'T', 10000);
    }
    const pid_t program = pid_t(helper.processId());
    QCOMPARE(::kill(toGroup ? -program : program, signal), 0);
    QVERIFY(helper.waitForFinished(10000));
    QCOMPARE(helper.exitStatus(), QProcess::CrashExit);

    // ffmpeg finishes its file and ends; so does its guard.
    QTRY_VERIFY_WITH_TIMEOUT(processesNaming(output).isEmpty(), 60000);
    const std::optional<double> seconds = playedSeconds(output);
    QVERIFY2(seconds, "the file does not play");
    QVERIFY2(*seconds >= endAfterMs / 1000.0 - 1.0, qPrintable(QString::number(*seconds)));
}

int main(int argc, char* argv[])
{
    if (argc == 3 && qstrcmp(argv[1], "--helper") == 0) {
        QCoreApplication app(argc, argv);
        return runHelper(QString::fromLocal8Bit(argv[2]));
    }
    QCoreApplication app(argc, argv);
    TestChildProcess test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_childprocess.moc"
