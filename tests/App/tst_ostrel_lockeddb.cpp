#include <csignal>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>

#include "App/OstrelProgram.h"
#include "Common/QuitDeadline.h"
#include "Runtime/MediaRows.h"
#include "Runtime/WriteLock.h"
#include "support/AllowedCpus.h"
#include "support/FakeNotificationServer.h"
#include "support/Go2rtcStandIn.h"
#include "support/RtspTestCamera.h"
#include "support/TestHome.h"

namespace {

const QString Service = QStringLiteral("app.ostrel.Ostrel");
const QString Path = QStringLiteral("/app/ostrel/Ostrel");
const QString Interface = QStringLiteral("app.ostrel.Ostrel");

QJsonObject cameraJson(const QString& id, const QString& name, const QString& url)
{
    return { { QStringLiteral("id"), id }, { QStringLiteral("name"), name },
        { QStringLiteral("location"), QStringLiteral("Casa") }, { QStringLiteral("icon"), QStringLiteral("camera") },
        { QStringLiteral("enabled"), true }, { QStringLiteral("supportsPTZ"), false },
        { QStringLiteral("rtspURL"), url } };
}

QDBusPendingCall callLater(const QString& method, const QList<QVariant>& arguments = {})
{
    QDBusMessage message = QDBusMessage::createMethodCall(Service, Path, Interface, method);
    message.setArguments(arguments);
    return QDBusConnection::sessionBus().asyncCall(message, 120000);
}

qsizetype snapshotFiles(const QString& applicationSupport)
{
    qsizetype count = 0;
    QDirIterator it(applicationSupport + QStringLiteral("/snapshots"), { QStringLiteral("*.jpg") }, QDir::Files,
        QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        ++count;
    }
    return count;
}

}

// The whole program while another program holds the media database exclusively (no reads, no
// writes) on a machine of two CPUs, where Qt's own thread pool has two threads: the panel opens
// and is painted, a camera's motion is still detected and notified, and a quit ends within its
// bound, saying which rows it gave up. Snapshots asked meanwhile keep database work waiting all
// along. A real RTSP camera per camera behind the go2rtc stand-in, the fake notification server,
// a session bus and a network namespace of its own.
class TestOstrelLockedDatabase final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void aLockedDatabaseStopsNeitherTheUiNorMotionNorTheQuit();

private:
    std::optional<MediaRows::Snapshot> database() const;
    QString databasePath() const { return m_home->applicationSupport() + QStringLiteral("/ostrel.sqlite"); }
    bool motionNotified(const QString& cameraName) const;

    std::optional<TestHome> m_home;
    RtspTestCamera m_garage;
    RtspTestCamera m_gate;
    FakeNotificationServer m_notifications;
    QProcess m_ostrel;
    QString m_go2rtc;
};

void TestOstrelLockedDatabase::initTestCase()
{
    // Two CPUs, as the machine the freeze was seen on: the program started from here inherits them,
    // and Qt sizes its own thread pool by them. Taken from those this test may run on.
    const QList<int> cpus = AllowedCpus::pinToFirst(2);
    QVERIFY2(!cpus.isEmpty(), "could not pin the test to the CPUs it may run on");
    if (cpus.size() < 2)
        qInfo("Only CPU %d may be used: the program runs on that one alone.", cpus.first());

    QVERIFY(QDBusConnection::sessionBus().isConnected());
    m_home.emplace();
    QVERIFY(m_home->isValid());
    QVERIFY2(!m_garage.start(0).isEmpty(), qPrintable(m_garage.errorString()));
    QVERIFY2(!m_gate.start(0).isEmpty(), qPrintable(m_gate.errorString()));
    m_go2rtc = Go2rtcStandIn::installInto(*m_home);
    QVERIFY(!m_go2rtc.isEmpty());
    QVERIFY(m_notifications.start());

    const QJsonArray cameras { cameraJson(QStringLiteral("garagem"), QStringLiteral("Garagem"), m_garage.url()),
        cameraJson(QStringLiteral("portao"), QStringLiteral("Portão"), m_gate.url()) };
    QVERIFY(QDir().mkpath(m_home->applicationSupport()));
    QFile file(m_home->applicationSupport() + QStringLiteral("/cameras.json"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(QJsonDocument(
        QJsonObject { { QStringLiteral("settings"), QJsonObject() }, { QStringLiteral("cameras"), cameras } })
                   .toJson());
}

void TestOstrelLockedDatabase::cleanupTestCase()
{
    OstrelProgram::kill(m_ostrel);
    if (m_home)
        OstrelProgram::killLeftovers(m_go2rtc, m_home->home(), 15000);
    m_notifications.stop();
    m_garage.stop();
    m_gate.stop();
    m_home.reset();
}

std::optional<MediaRows::Snapshot> TestOstrelLockedDatabase::database() const
{
    return MediaRows::snapshotOf(databasePath());
}

bool TestOstrelLockedDatabase::motionNotified(const QString& cameraName) const
{
    const QString body = cameraName + QStringLiteral(" registrou movimento.");
    for (const QJsonObject& told : m_notifications.calls(QStringLiteral("Notify"))) {
        if (told.value(QStringLiteral("summary")).toString() == QStringLiteral("Movimento detectado")
            && told.value(QStringLiteral("body")).toString() == body)
            return true;
    }
    return false;
}

void TestOstrelLockedDatabase::aLockedDatabaseStopsNeitherTheUiNorMotionNorTheQuit()
{
    QByteArray errors;
    OstrelProgram::startWatchingErrors(m_ostrel, QStringLiteral("offscreen"), &errors);
    QVERIFY2(m_ostrel.waitForStarted(), qPrintable(m_ostrel.errorString()));

    // Both cameras answer the health check; the first camera's motion is seen and stored, so the
    // monitor works and has the second camera's baseline too.
    auto online = [&] {
        auto db = database();
        return db && MediaRows::healthOf(db->db(), QStringLiteral("garagem")) == QStringLiteral("online")
            && MediaRows::healthOf(db->db(), QStringLiteral("portao")) == QStringLiteral("online");
    };
    QTRY_VERIFY_WITH_TIMEOUT(online(), 60000);
    auto garageMotionStored = [&] {
        auto db = database();
        return db && MediaRows::eventTypes(db->db()).contains(QStringLiteral("motion_detected"));
    };
    QVERIFY(OstrelProgram::changePictureUntil(m_garage, garageMotionStored, 60000));
    QTRY_VERIFY_WITH_TIMEOUT(motionNotified(QStringLiteral("Garagem")), 30000);
    qsizetype motionRowsBefore = 0;
    {
        auto db = database();
        QVERIFY(db);
        motionRowsBefore = MediaRows::eventTypes(db->db()).count(QStringLiteral("motion_detected"));
    }

    // Another program takes the database for itself, and keeps it until the program has quit.
    WriteLock lock(databasePath(), WriteLock::Exclusive);
    QVERIFY(lock.isHeld());

    // Snapshots: each file is written, then its row waits for the lock (one busy time-out after the
    // other), so database work waits from here on.
    QList<QDBusPendingCall> snapshots;
    for (int i = 0; i < 4; ++i)
        snapshots << callLater(QStringLiteral("TakeSnapshot"), { i % 2 == 0 ? QStringLiteral("garagem") : QStringLiteral("portao") });
    QTRY_VERIFY_WITH_TIMEOUT(snapshotFiles(m_home->applicationSupport()) >= 2, 60000);

    // The panel opens (built and painted at 920 × 520) and the program answers the bus.
    QDBusPendingCall opened = callLater(QStringLiteral("ToggleGrid"));
    QTRY_VERIFY_WITH_TIMEOUT(opened.isFinished(), 60000);
    QVERIFY2(!opened.isError(), qPrintable(opened.error().message()));
    QDBusPendingCall listed = callLater(QStringLiteral("Cameras"));
    QTRY_VERIFY_WITH_TIMEOUT(listed.isFinished(), 60000);
    QVERIFY2(!listed.isError(), qPrintable(listed.error().message()));

    // The second camera's motion is detected and notified; its rows wait for the database.
    QVERIFY(OstrelProgram::changePictureUntil(m_gate, [&] { return motionNotified(QStringLiteral("Portão")); }, 60000));

    // A quit with the lock still held ends within its bound: not cut short, and it says which rows
    // it could not store.
    QCOMPARE(::kill(pid_t(m_ostrel.processId()), SIGTERM), 0);
    QVERIFY2(OstrelProgram::quitDone(errors, 60000), errors.right(4000).constData());
    QVERIFY(OstrelProgram::ended(m_ostrel));
    QCOMPARE(m_ostrel.exitStatus(), QProcess::NormalExit);
    QCOMPARE(m_ostrel.exitCode(), 0);
    const QString told = QString::fromUtf8(errors);
    QVERIFY2(!told.contains(QStringLiteral("cut short")), qPrintable(told.right(4000)));
    const QRegularExpression givenUp(
        QStringLiteral("Motion events not stored: (\\d+) motion events? given up as motion detection ended \\(SQLite error 5"));
    const QRegularExpressionMatch given = givenUp.match(told);
    QVERIFY2(given.hasMatch(), qPrintable(told.right(4000)));

    // Once the other program lets go, what was given up is not there and nothing else is lost:
    // the first camera's rows from before the lock stay.
    QVERIFY(lock.release());
    auto db = database();
    QVERIFY(db);
    QCOMPARE(MediaRows::eventTypes(db->db()).count(QStringLiteral("motion_detected")), motionRowsBefore);
    QVERIFY(given.captured(1).toInt() >= 1);

    // Recordings whose rows waited are said once, and never more than the files left without a row
    // (a segment ffmpeg finished after the quit's wait is left for the next start unsaid).
    const QRegularExpression indexedLater(QStringLiteral(
        "Recordings waiting for the database: (\\d+) recordings? will be indexed at the next start\\."));
    QList<int> said;
    for (auto it = indexedLater.globalMatch(told); it.hasNext();)
        said.append(it.next().captured(1).toInt());
    QVERIFY2(said.size() <= 1, qPrintable(told.right(4000)));
    qsizetype files = 0;
    for (QDirIterator it(m_home->applicationSupport() + QStringLiteral("/recordings"), { QStringLiteral("*.mp4") },
             QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
         it.hasNext(); it.next())
        ++files;
    const qint64 withoutRow = files - MediaRows::count(db->db(), QStringLiteral("recordings"));
    qInfo("%lld recording files without a row after the quit; said: %s", qlonglong(withoutRow),
        said.isEmpty() ? "nothing" : qPrintable(QString::number(said.first())));
    if (!said.isEmpty())
        QVERIFY2(said.first() >= 1 && said.first() <= withoutRow, qPrintable(told.right(4000)));
}

QTEST_GUILESS_MAIN(TestOstrelLockedDatabase)
#include "tst_ostrel_lockeddb.moc"
