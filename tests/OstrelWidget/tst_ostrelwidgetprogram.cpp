#include <QDir>
#include <QGuiApplication>
#include <QProcess>
#include <QScreen>
#include <QTest>

#include "OstrelShared/WidgetSnapshotStore.h"
#include "support/Screenshots.h"
#include "support/TestHome.h"

// The real ostrel-widget on a real X server: it shows itself and reads a new payload within a second.
class TestOstrelWidgetProgram final : public QObject
{
    Q_OBJECT

private slots:
    void redrawsWhenThePayloadChanges();
};

void TestOstrelWidgetProgram::redrawsWhenThePayloadChanges()
{
    TestHome home;
    QProcess widget;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("ostrel.widget.debug=true"));
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    widget.setProcessEnvironment(env);
    widget.setProcessChannelMode(QProcess::SeparateChannels);
    widget.start(QStringLiteral(OSTREL_WIDGET_EXECUTABLE), { QStringLiteral("--size"), QStringLiteral("medium") });
    QVERIFY(widget.waitForStarted());
    QByteArray log;
    const auto readUntil = [&](const QByteArray& line) {
        QElapsedTimer timer;
        timer.start();
        while (!log.contains(line) && timer.elapsed() < 1000 && widget.state() == QProcess::Running) {
            widget.waitForReadyRead(50);
            log += widget.readAllStandardError();
        }
        return log.contains(line);
    };
    // The first read may take the program's start; later ones are timed from the write.
    QVERIFY(QTest::qWaitFor([&] { return readUntil("payload read: 0 cameras"); }, 10000));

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
    QVERIFY(widget.waitForFinished(5000));
    QCOMPARE(widget.exitStatus(), QProcess::NormalExit);
}

QTEST_MAIN(TestOstrelWidgetProgram)
#include "tst_ostrelwidgetprogram.moc"
