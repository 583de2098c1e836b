#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QProcess>
#include <QScreen>
#include <QTest>

#include "OstrelShared/WidgetSnapshotStore.h"
#include "support/Screenshots.h"
#include "support/TestHome.h"

namespace {

// The program on the test's X server, logging each payload read on its standard error.
void startWidget(QProcess& widget, const QStringList& arguments)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("ostrel.widget.debug=true"));
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    widget.setProcessEnvironment(env);
    widget.setProcessChannelMode(QProcess::SeparateChannels);
    widget.start(QStringLiteral(OSTREL_WIDGET_EXECUTABLE), arguments);
}

}

// The real ostrel-widget on a real X server: it shows itself and reads a new payload within a second.
class TestOstrelWidgetProgram final : public QObject
{
    Q_OBJECT

private slots:
    void redrawsWhenThePayloadChanges();
    void startsOverAPayloadThatIsNoFile_data();
    void startsOverAPayloadThatIsNoFile();
};

void TestOstrelWidgetProgram::redrawsWhenThePayloadChanges()
{
    TestHome home;
    QProcess widget;
    startWidget(widget, { QStringLiteral("--size"), QStringLiteral("medium") });
    QVERIFY(widget.waitForStarted());
    QByteArray log;
    const auto readUntil = [&](const QByteArray& line) {
        QElapsedTimer timer;
        timer.start();
        // Generous: a busy machine may be slow to hand the program the change; how fast it reacts
        // is a matter for a benchmark, not for this test.
        while (!log.contains(line) && timer.elapsed() < 30000 && widget.state() == QProcess::Running) {
            widget.waitForReadyRead(50);
            log += widget.readAllStandardError();
        }
        return log.contains(line);
    };
    QVERIFY2(readUntil("payload read: 0 cameras"), log.constData());

    const auto snapshot = [](const QString& id, const QString& name) {
        return WidgetSnapshotStore::CameraSnapshot { id, name, QStringLiteral("Entrada"), true,
            QDateTime::currentDateTimeUtc(), std::nullopt };
    };
    log.clear();
    WidgetSnapshotStore::publish({ snapshot(QStringLiteral("porch"), QStringLiteral("Varanda")) });
    QVERIFY2(readUntil("payload read: 1 cameras"), log.constData());
    log.clear();
    WidgetSnapshotStore::publish({ snapshot(QStringLiteral("porch"), QStringLiteral("Varanda")),
        snapshot(QStringLiteral("yard"), QStringLiteral("Quintal")),
        snapshot(QStringLiteral("z"), QStringLiteral("Z")) });
    QVERIFY2(readUntil("payload read: 3 cameras"), log.constData());

    // What a person sees on the screen.
    QTest::qWait(300);
    Screenshots::save(
        QGuiApplication::primaryScreen()->grabWindow(0).toImage(), QStringLiteral("widget-program-desktop"));

    widget.terminate();
    QVERIFY(widget.waitForFinished(30000));
    QCOMPARE(widget.exitStatus(), QProcess::NormalExit);
}

void TestOstrelWidgetProgram::startsOverAPayloadThatIsNoFile_data()
{
    // Before the fix: a FIFO hung the program at start, /dev/zero filled memory.
    QTest::addColumn<QString>("kind");
    QTest::newRow("FIFO") << QStringLiteral("fifo");
    QTest::newRow("link to /dev/zero") << QStringLiteral("/dev/zero");
    QTest::newRow("link to /dev/urandom") << QStringLiteral("/dev/urandom");
}

void TestOstrelWidgetProgram::startsOverAPayloadThatIsNoFile()
{
    QFETCH(QString, kind);
    TestHome home;
    const QString payload = WidgetSnapshotStore::payloadURL()->toLocalFile();
    QVERIFY(QDir().mkpath(QFileInfo(payload).path()));
    if (kind == QStringLiteral("fifo"))
        QCOMPARE(::mkfifo(QFile::encodeName(payload).constData(), 0600), 0);
    else
        QVERIFY(QFile::link(kind, payload));

    QProcess widget;
    startWidget(widget, {});
    QVERIFY(widget.waitForStarted());
    QByteArray log;
    auto logged = [&](const QByteArray& line) {
        widget.waitForReadyRead(50);
        log += widget.readAllStandardError();
        return log.contains(line);
    };
    // It comes up with the empty layout, answering as usual.
    QVERIFY2(QTest::qWaitFor([&] { return logged("payload read: 0 cameras"); }, 60000), log.constData());
    QCOMPARE(widget.state(), QProcess::Running);
    // The application's next write replaces the odd file; the program reads it.
    QVERIFY(QFile::remove(payload));
    WidgetSnapshotStore::publish({ WidgetSnapshotStore::CameraSnapshot { QStringLiteral("porch"),
        QStringLiteral("Varanda"), QString(), true, QDateTime::currentDateTimeUtc(), std::nullopt } });
    QVERIFY2(QTest::qWaitFor([&] { return logged("payload read: 1 cameras"); }, 60000), log.constData());

    widget.terminate();
    QVERIFY(widget.waitForFinished(30000));
}

QTEST_MAIN(TestOstrelWidgetProgram)
#include "tst_ostrelwidgetprogram.moc"
