#include <chrono>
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

int runChild(const QByteArray& mode)
{
    QuitDeadline::install();
    if (mode == "unarmed")
        return 0;
    QuitDeadline::arm(3, ChildLimitMs);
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
    // The process ends by itself: the done line, after everything else, with the program's status.
    QTest::newRow("ends by itself") << QByteArray("ends") << true << false;
    // The rest of the quit hangs: the bound ends the process, with the program's status.
    QTest::newRow("hangs") << QByteArray("hangs") << true << true;
    // No quit began (a second start handing over its links): nothing said.
    QTest::newRow("no quit") << QByteArray("unarmed") << false << false;
}

void TestQuitDeadline::endOfQuit()
{
    QFETCH(QByteArray, mode);
    QFETCH(bool, saysDone);
    QFETCH(bool, cutShort);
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
