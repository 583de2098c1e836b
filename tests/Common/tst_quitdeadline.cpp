#include <chrono>
#include <cstdio>
#include <thread>

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTest>

#include "Common/QuitDeadline.h"

// The end of a quit (Common/QuitDeadline), in a child process of this test's own executable:
// QUIT_DEADLINE_CHILD names what the child does after main() would have left its event loop.
namespace {

constexpr int ChildLimitMs = 300;
// A bound that leaves time for waits after its last part is kept aside.
constexpr int LongLimitMs = 60000;
// What the child's one wait wishes for: more than either bound.
constexpr int WishedWaitMs = 600000;

int runChild(const QByteArray& mode)
{
    QuitDeadline::install();
    // The longest the wait that comes next may take, as the one line of standard output.
    const auto sayWait = [] {
        std::printf("wait %d\n", QuitDeadline::waitWithinBound(WishedWaitMs));
        std::fflush(stdout);
    };
    if (mode == "unarmed") {
        sayWait();
        return 0;
    }
    QuitDeadline::arm(3, mode == "long" ? LongLimitMs : ChildLimitMs);
    sayWait();
    if (mode == "hangs") {
        // A teardown that never ends (a web engine waiting for good).
        for (;;)
            std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    return 3;
}

}

class TestQuitDeadline : public QObject
{
    Q_OBJECT

private slots:
    void endOfQuit_data();
    void endOfQuit();
};

void TestQuitDeadline::endOfQuit_data()
{
    QTest::addColumn<QByteArray>("mode");
    QTest::addColumn<bool>("saysDone");
    QTest::addColumn<bool>("cutShort");
    // What waitWithinBound() gives a wait of WishedWaitMs once the child has armed (or not).
    QTest::addColumn<int>("waitAtLeastMs");
    QTest::addColumn<int>("waitAtMostMs");
    // The process ends by itself: the done line, after everything else, with the program's status.
    // Its bound is shorter than the last part kept aside, so no wait is left any time.
    QTest::newRow("ends by itself") << QByteArray("ends") << true << false << 0 << 0;
    // As the quit's bound leaves time: a wait gets at most that less the last part.
    QTest::newRow("ends by itself, long bound")
        << QByteArray("long") << true << false << 0 << LongLimitMs - QuitDeadline::LastPartMs;
    // The rest of the quit hangs: the bound ends the process, with the program's status.
    QTest::newRow("hangs") << QByteArray("hangs") << true << true << 0 << 0;
    // No quit began (a second start handing over its links): nothing said, and a wait gets what it
    // wishes.
    QTest::newRow("no quit") << QByteArray("unarmed") << false << false << WishedWaitMs << WishedWaitMs;
}

void TestQuitDeadline::endOfQuit()
{
    QFETCH(QByteArray, mode);
    QFETCH(bool, saysDone);
    QFETCH(bool, cutShort);
    QFETCH(int, waitAtLeastMs);
    QFETCH(int, waitAtMostMs);
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QUIT_DEADLINE_CHILD"), QString::fromLatin1(mode));
    child.setProcessEnvironment(environment);
    child.start(QCoreApplication::applicationFilePath(), {});
    QVERIFY2(child.waitForStarted(), qPrintable(child.errorString()));
    // A bound for a hang only: the child's own bound is far shorter.
    QVERIFY(child.waitForFinished(30000));
    const QByteArray errors = child.readAllStandardError();
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QCOMPARE(child.exitCode(), mode == "unarmed" ? 0 : 3);
    QVERIFY2(errors.contains(QuitDeadline::DoneLine) == saysDone, errors.constData());
    QVERIFY2(errors.contains("cut short") == cutShort, errors.constData());
    QCOMPARE(errors.count(QuitDeadline::DoneLine), saysDone ? 1 : 0);
    const QByteArray output = child.readAllStandardOutput();
    QVERIFY2(output.startsWith("wait ") && output.endsWith('\n'), output.constData());
    bool number = false;
    const int waitMs = output.mid(5).trimmed().toInt(&number);
    QVERIFY2(number && waitMs >= waitAtLeastMs && waitMs <= waitAtMostMs, output.trimmed().constData());
}

int main(int argc, char* argv[])
{
    if (const QByteArray mode = qgetenv("QUIT_DEADLINE_CHILD"); !mode.isEmpty())
        return runChild(mode);
    QCoreApplication app(argc, argv);
    TestQuitDeadline test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_quitdeadline.moc"
