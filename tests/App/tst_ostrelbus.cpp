/*
 * Drives the built ostrel executable from outside over D-Bus and checks its answers against what
 * they leave behind: rows in ostrel.sqlite, files under the application support folder,
 * notifications at the fake server and flags in group.conf. The first two cases share one home,
 * camera and notification server; each writes cameras.json, starts m_ostrel, waits for its bus
 * name and only then calls. Nothing clears that home between them, so files and rows of the first
 * case are still there in the second. The last case uses a home and a bus daemon of its own and
 * lets the bus start the program.
 */
#include <csignal>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingReply>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include "App/OstrelProgram.h"
#include "Data/DatabaseConnection.h"
#include "Intents/CameraEntity.h"
#include "Runtime/MediaRows.h"
#include "support/FakeNotificationServer.h"
#include "support/Go2rtcStandIn.h"
#include "support/RtspTestCamera.h"
#include "support/TestHome.h"

namespace {

// D-Bus activation finds a service file by the bus name, so this string has to match both the name
// the program takes and the one in the service file.
const QString Service = QStringLiteral("app.ostrel.Ostrel");
const QString Path = QStringLiteral("/app/ostrel/Ostrel");
const QString Interface = QStringLiteral("app.ostrel.Ostrel");

QJsonObject cameraJson(
    const QString& id, const QString& name, const QString& location, bool enabled, const QString& url)
{
    return { { QStringLiteral("id"), id }, { QStringLiteral("name"), name }, { QStringLiteral("location"), location },
        { QStringLiteral("icon"), QStringLiteral("camera") }, { QStringLiteral("enabled"), enabled },
        { QStringLiteral("supportsPTZ"), false }, { QStringLiteral("rtspURL"), url } };
}

// Replaces the whole document, so cameras of an earlier case are gone. It has to run before the
// program starts; false means the file could not be opened.
bool writeCameras(const QString& applicationSupport, const QJsonArray& cameras)
{
    QDir().mkpath(applicationSupport);
    QFile file(applicationSupport + QStringLiteral("/cameras.json"));
    if (!file.open(QIODevice::WriteOnly))
        return false;
    // The file is flushed and closed when it goes out of scope at the return, so a program started
    // afterwards reads it complete.
    file.write(QJsonDocument(
        QJsonObject { { QStringLiteral("settings"), QJsonObject() }, { QStringLiteral("cameras"), cameras } })
                   .toJson());
    return true;
}

// Blocks until the reply or the timeout. A refusal and a timeout both come back as an
// ErrorMessage, so callers check the type, and the error name where the reason matters.
QDBusMessage call(
    QDBusConnection bus, const QString& method, const QList<QVariant>& arguments = {}, int timeoutMs = 30000)
{
    QDBusMessage message = QDBusMessage::createMethodCall(Service, Path, Interface, method);
    message.setArguments(arguments);
    return bus.call(message, QDBus::Block, timeoutMs);
}

// Searches recursively and matches the pattern against file names only. Hidden files are left out,
// and a folder that does not exist gives an empty list.
QStringList filesUnder(const QString& folder, const QString& pattern)
{
    QStringList files;
    QDirIterator it(folder, { pattern }, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        files.append(it.next());
    return files;
}

}

// The running ostrel program answering on the session bus: a real RTSP camera behind the go2rtc
// stand-in, the fake notification server, a private session bus and network namespace. And a call
// that starts Ostrel through bus activation from the service file.
class TestOstrelBus final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void cleanupTestCase();
    // Qt Test runs the cases in the order declared here. This one expects exactly one snapshot and
    // one clip, so it needs the home before any other case has stored media there.
    void busMethodsOfTheRunningProgram();
    void callsWhileTheDatabaseIsLockedAtStart();
    void aCallStartsOstrelThroughBusActivation();

private:
    // The result can be empty, so callers test it before use. Each look takes a new snapshot,
    // because one already taken would not show rows added later.
    std::optional<MediaRows::Snapshot> database() const;
    void stopProcess(QProcess& process);

    // Optional so that the home is created in initTestCase and removed at a chosen moment in
    // cleanupTestCase, not when the test object is destroyed.
    std::optional<TestHome> m_home;
    RtspTestCamera m_camera;
    FakeNotificationServer m_notifications;
    QProcess m_ostrel;
};

void TestOstrelBus::initTestCase()
{
    registerCameraEntityTypes();
    QVERIFY(QDBusConnection::sessionBus().isConnected());
    m_home.emplace();
    QVERIFY2(!m_camera.start(0).isEmpty(), qPrintable(m_camera.errorString()));
    QVERIFY(!Go2rtcStandIn::installInto(*m_home).isEmpty());
    QVERIFY(m_notifications.start());
}

// A case that failed half-way leaves no program running into the next.
void TestOstrelBus::cleanup()
{
    stopProcess(m_ostrel);
}

// The program stops first, then the servers it talks to, and the home goes last, when the program
// no longer has files open in it.
void TestOstrelBus::cleanupTestCase()
{
    stopProcess(m_ostrel);
    m_notifications.stop();
    m_camera.stop();
    m_home.reset();
}

// Asks with SIGTERM and waits 15 seconds, then kills and waits up to 5 more. It returns at once
// for a process that is not running, so a case can call it and cleanup can call it again.
void TestOstrelBus::stopProcess(QProcess& process)
{
    if (process.state() == QProcess::NotRunning)
        return;
    ::kill(pid_t(process.processId()), SIGTERM);
    if (!process.waitForFinished(15000)) {
        process.kill();
        process.waitForFinished(5000);
    }
}

std::optional<MediaRows::Snapshot> TestOstrelBus::database() const
{
    return MediaRows::snapshotOf(m_home->applicationSupport() + QStringLiteral("/ostrel.sqlite"));
}

void TestOstrelBus::busMethodsOfTheRunningProgram()
{
    // A disabled camera is not a hidden one: "sala" is expected in the list below and is accepted
    // by ShowCamera.
    QVERIFY(writeCameras(m_home->applicationSupport(),
        { cameraJson(
              QStringLiteral("garagem"), QStringLiteral("Garagem"), QStringLiteral("Casa"), true, m_camera.url()),
            cameraJson(QStringLiteral("sala"), QStringLiteral("Sala"), QString(), false,
                QStringLiteral("rtsp://127.0.0.1:9/nada")) }));

    OstrelProgram::start(m_ostrel, QStringLiteral("offscreen"));
    QVERIFY2(m_ostrel.waitForStarted(), qPrintable(m_ostrel.errorString()));
    QDBusConnection bus = QDBusConnection::sessionBus();
    // waitForStarted only tells that the process exists. Calls can reach it once it owns the bus
    // name, so that is what is waited for.
    QTRY_VERIFY_WITH_TIMEOUT(bus.interface()->isServiceRegistered(Service).value(), OstrelProgram::StartLimitMs);

    // Asked the moment the name appears, before the runtime has read cameras.json: the answer
    // waits for it. Document order; an empty location gives the id as subtitle.
    const QDBusMessage listed = call(bus, QStringLiteral("Cameras"));
    QCOMPARE(listed.type(), QDBusMessage::ReplyMessage);
    // An array of structs of three strings: id, title and subtitle. The signature is checked
    // before the cast, which relies on this layout.
    QCOMPARE(listed.signature(), QStringLiteral("a(sss)"));
    const CameraEntityList cameras = qdbus_cast<CameraEntityList>(listed.arguments().value(0));
    QCOMPARE(cameras,
        (CameraEntityList { { QStringLiteral("garagem"), QStringLiteral("Garagem"), QStringLiteral("Casa") },
            { QStringLiteral("sala"), QStringLiteral("Sala"), QStringLiteral("sala") } }));

    // Snapshot: the reply comes once the file and its row exist, and the user is told. Asked once
    // the program's health check has had a frame of the camera: go2rtc may still be starting when
    // the runtime answers, and a snapshot then rightly fails.
    auto cameraOnline = [&] {
        // Early in the start there may be no database to read; that counts as not online yet and
        // the wait goes on.
        auto db = database();
        return db && MediaRows::healthOf(db->db(), QStringLiteral("garagem")) == QStringLiteral("online");
    };
    QTRY_VERIFY_WITH_TIMEOUT(cameraOnline(), 60000);
    QDBusMessage snapshot = call(bus, QStringLiteral("TakeSnapshot"), { QStringLiteral("garagem") }, 60000);
    QVERIFY2(snapshot.type() == QDBusMessage::ReplyMessage,
        qPrintable(snapshot.errorName() + QLatin1Char(' ') + snapshot.errorMessage()));
    // The search covers the whole support folder, so a second .jpg left anywhere in it would fail
    // this too.
    QCOMPARE(filesUnder(m_home->applicationSupport(), QStringLiteral("*.jpg")).size(), 1);
    {
        auto db = database();
        QVERIFY(db);
        QCOMPARE(MediaRows::count(db->db(), QStringLiteral("snapshots")), 1);
    }
    // (Found by its title: the program may have told other things before or since.)
    auto snapshotNotice = [&]() -> QJsonObject {
        for (const QJsonObject& told : m_notifications.calls(QStringLiteral("Notify"))) {
            if (told.value(QStringLiteral("summary")).toString() == QStringLiteral("Snapshot"))
                return told;
        }
        return {};
    };
    // The bus reply and the notification travel separately, so the notice may arrive after the
    // reply and has to be waited for.
    QTRY_VERIFY_WITH_TIMEOUT(!snapshotNotice().isEmpty(), 30000);
    QCOMPARE(snapshotNotice().value(QStringLiteral("body")).toString(), QStringLiteral("Garagem salvo."));

    // Clip: the reply comes only when the 15-second clip is stored.
    QElapsedTimer clipTime;
    clipTime.start();
    // The empty id names no camera, and the call must still succeed. The 90-second limit leaves 75
    // seconds beyond the clip's own length for starting and storing it.
    const QDBusMessage clip = call(bus, QStringLiteral("TakeClip"), { QString() }, 90000);
    QCOMPARE(clip.type(), QDBusMessage::ReplyMessage);
    // The timer spans the whole call, so a reply after 200 ms, say, would show that it was sent
    // before the clip had been recorded.
    QVERIFY2(clipTime.elapsed() >= 15000, qPrintable(QString::number(clipTime.elapsed())));
    {
        auto db = database();
        QVERIFY(db);
        QCOMPARE(MediaRows::count(db->db(), QStringLiteral("clips")), 1);
    }
    // The two searches overlap: a file clips/clip1.mp4 is found by both and counts as 2. That is
    // why the sum is only compared with zero.
    QCOMPARE(filesUnder(m_home->applicationSupport() + QStringLiteral("/clips"), QStringLiteral("*.mp4")).size()
                + filesUnder(m_home->applicationSupport(), QStringLiteral("clip*.mp4")).size()
            > 0,
        true);

    // Show: an unknown id is refused with its text, a known one is shown.
    const QDBusMessage unknown = call(bus, QStringLiteral("ShowCamera"), { QStringLiteral("cozinha") });
    QCOMPARE(unknown.type(), QDBusMessage::ErrorMessage);
    QCOMPARE(unknown.errorName(), QStringLiteral("app.ostrel.Ostrel.Error.UnknownCamera"));
    QCOMPARE(unknown.errorMessage(), QStringLiteral("Nenhuma câmera com esse ID."));
    const QDBusMessage bad = call(bus, QStringLiteral("TakeSnapshot"), { QStringLiteral("../x") });
    // "cozinha" is a well-formed id that no camera has, while "../x" is refused as an argument,
    // with a different error. A normal reply has an empty error name, so this comparison also
    // proves that the call failed.
    QCOMPARE(bad.errorName(), QStringLiteral("app.ostrel.Ostrel.Error.InvalidArgument"));
    QCOMPARE(call(bus, QStringLiteral("ShowCamera"), { QStringLiteral("sala") }).type(), QDBusMessage::ReplyMessage);
    QCOMPARE(call(bus, QStringLiteral("ToggleGrid")).type(), QDBusMessage::ReplyMessage);

    // Focus filter: the flags land in the shared group.conf.
    const QString group = m_home->applicationSupport() + QStringLiteral("/WidgetShare/group.conf");
    const QDBusMessage focus = call(bus, QStringLiteral("SetFocusFilter"), { true, true });
    QCOMPARE(focus.arguments().value(0).toString(), QStringLiteral("Alertas off · Câmeras pausadas"));
    {
        // The block ends this QSettings before the flags change; the later look builds a new one
        // and so picks up what the program has written since.
        QSettings shared(group, QSettings::IniFormat);
        QVERIFY(shared.value(QStringLiteral("ostrel.focus.muteAlerts")).toBool());
        QVERIFY(shared.value(QStringLiteral("ostrel.focus.pauseCameras")).toBool());
    }
    const QDBusMessage clear = call(bus, QStringLiteral("SetFocusFilter"), { false, false });
    QCOMPARE(clear.arguments().value(0).toString(), QStringLiteral("Sem alterações"));
    {
        QSettings shared(group, QSettings::IniFormat);
        // A missing key reads as false, so this holds whether the program stores false or removes
        // the key.
        QVERIFY(!shared.value(QStringLiteral("ostrel.focus.muteAlerts")).toBool());
        QVERIFY(!shared.value(QStringLiteral("ostrel.focus.pauseCameras")).toBool());
    }

    stopProcess(m_ostrel);
    // A process ended by a signal reports CrashExit. NormalExit therefore shows that the program
    // handled SIGTERM and quit by itself within stopProcess's 15 seconds.
    QCOMPARE(m_ostrel.exitStatus(), QProcess::NormalExit);
}

void TestOstrelBus::callsWhileTheDatabaseIsLockedAtStart()
{
    QVERIFY(writeCameras(m_home->applicationSupport(),
        { cameraJson(
            QStringLiteral("garagem"), QStringLiteral("Garagem"), QStringLiteral("Casa"), true, m_camera.url()) }));
    // Another program holds the media database as Ostrel starts: it cannot read its cameras yet.
    auto holder = DatabaseConnection::open(m_home->applicationSupport() + QStringLiteral("/ostrel.sqlite"));
    QVERIFY2(holder.ok(), qPrintable(holder.errorText()));
    // EXCLUSIVE takes SQLite's lock at once and not at the first write, so it is already held when
    // the program starts below.
    QVERIFY(holder.value()->execute(QStringLiteral("BEGIN EXCLUSIVE")).ok());
    // Snapshots of the first case are still in the shared home, so the check below compares with
    // this count and not with zero.
    const qsizetype jpegsBefore = filesUnder(m_home->applicationSupport(), QStringLiteral("*.jpg")).size();

    OstrelProgram::start(m_ostrel, QStringLiteral("offscreen"));
    QVERIFY2(m_ostrel.waitForStarted(), qPrintable(m_ostrel.errorString()));
    QDBusConnection bus = QDBusConnection::sessionBus();
    QTRY_VERIFY_WITH_TIMEOUT(bus.interface()->isServiceRegistered(Service).value(), OstrelProgram::StartLimitMs);

    // No answer that is false: no empty list, no "unknown camera", no success without a file.
    struct Asked
    {
        QString method;
        QList<QVariant> arguments;
    };
    // "garagem" is in the cameras.json written above, so calling it unknown would be wrong even
    // though the program has not read it yet.
    const QList<Asked> calls { { QStringLiteral("Cameras"), {} },
        { QStringLiteral("ShowCamera"), { QStringLiteral("garagem") } },
        { QStringLiteral("TakeSnapshot"), { QStringLiteral("garagem") } },
        { QStringLiteral("TakeClip"), { QString() } } };
    for (const Asked& asked : calls) {
        const QDBusMessage answer = call(bus, asked.method, asked.arguments, 30000);
        QVERIFY2(answer.type() == QDBusMessage::ErrorMessage, qPrintable(asked.method));
        // A call that ran into its timeout would also be an ErrorMessage, but with another name;
        // this line shows that the program itself answered.
        QCOMPARE(answer.errorName(), QStringLiteral("app.ostrel.Ostrel.Error.NotReady"));
        QVERIFY2(answer.errorMessage().startsWith(QStringLiteral("O Ostrel ainda está iniciando…")),
            qPrintable(answer.errorMessage()));
    }
    QCOMPARE(filesUnder(m_home->applicationSupport(), QStringLiteral("*.jpg")).size(), jpegsBefore);
    // Calls that need no camera still work.
    QCOMPARE(call(bus, QStringLiteral("ToggleGrid")).type(), QDBusMessage::ReplyMessage);

    // Once the other program lets go, the next attempt reads the cameras and the calls are served.
    QVERIFY(holder.value()->execute(QStringLiteral("COMMIT")).ok());
    // The transaction wrote nothing; COMMIT only gives up the lock. The connection is then dropped
    // so that this process stays out of the program's way.
    holder.value().reset();
    // The Cameras call is itself the probe: NotReady is an error reply, so the loop asks again
    // until a real list comes. That reply is not kept, hence the second call below.
    QTRY_VERIFY_WITH_TIMEOUT(call(bus, QStringLiteral("Cameras")).type() == QDBusMessage::ReplyMessage, 60000);
    const CameraEntityList cameras
        = qdbus_cast<CameraEntityList>(call(bus, QStringLiteral("Cameras")).arguments().value(0));
    // The first case had two cameras in this same home. One camera here shows that the list
    // follows the rewritten cameras.json.
    QCOMPARE(cameras.size(), 1);
    QCOMPARE(call(bus, QStringLiteral("ShowCamera"), { QStringLiteral("garagem") }).type(),
        QDBusMessage::ReplyMessage);

    stopProcess(m_ostrel);
    QCOMPARE(m_ostrel.exitStatus(), QProcess::NormalExit);
}

void TestOstrelBus::aCallStartsOstrelThroughBusActivation()
{
    // A bus of its own whose service folder holds the build's app.ostrel.Ostrel.service.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString config = dir.filePath(QStringLiteral("session.conf"));
    QFile file(config);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // unix:dir lets the daemon choose a socket name inside the temporary folder. Both paths go
    // into one arg() call, which fills the places in a single pass, so a "%2" inside the first
    // path would stay as it is.
    file.write(QStringLiteral("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                              "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                              "<busconfig><type>session</type><listen>unix:dir=%1</listen>"
                              "<servicedir>%2</servicedir>"
                              "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                              "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n")
                   .arg(dir.path(), QStringLiteral(OSTREL_DBUS_SERVICES_DIR))
                   .toUtf8());
    // Closing writes out the buffered text; the daemon reads the file as soon as it starts.
    file.close();

    // The activated program inherits the bus's environment: a fresh home without cameras.
    TestHome home;
    QProcess daemon;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    daemon.setProcessEnvironment(environment);
    // --nofork keeps the daemon as this QProcess's own child, so it can be terminated and waited
    // for at the end. --print-address is needed because the socket name is only known once the
    // daemon has chosen it.
    daemon.start(QStringLiteral("dbus-daemon"),
        { QStringLiteral("--config-file=") + config, QStringLiteral("--nofork"), QStringLiteral("--print-address") });
    QVERIFY(daemon.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(daemon.canReadLine(), 30000);
    const QString address = QString::fromUtf8(daemon.readLine()).trimmed();
    QDBusConnection bus = QDBusConnection::connectToBus(address, QStringLiteral("activation"));
    QVERIFY(bus.isConnected());
    // Asking for the owner does not start the service. If the name were already taken, the call
    // below would prove nothing about activation.
    QVERIFY(!bus.interface()->isServiceRegistered(Service).value());

    // The bus starts the program for a name without an owner and holds the message until the name
    // is taken, so the 30 seconds cover the start as well.
    const QDBusMessage listed = call(bus, QStringLiteral("Cameras"), {}, 30000);
    QVERIFY2(listed.type() == QDBusMessage::ReplyMessage, qPrintable(listed.errorMessage()));
    // Without a cameras.json the empty list is a true answer and comes as a normal reply, unlike
    // the NotReady error given while the cameras cannot be read.
    QVERIFY(qdbus_cast<CameraEntityList>(listed.arguments().value(0)).isEmpty());

    // The started program ends on SIGTERM like any other start.
    const QDBusReply<uint> pid = bus.interface()->servicePid(Service);
    // The daemon started this program, so there is no QProcess for it and the bus has to supply
    // the pid. It must be above zero: kill() with 0 would signal the test's own process group.
    QVERIFY(pid.isValid() && pid.value() > 0);
    QCOMPARE(::kill(pid_t(pid.value()), SIGTERM), 0);
    // The program is not a child of the test and cannot be waited for, so the loss of its bus name
    // is taken as the sign that it has quit.
    QTRY_VERIFY_WITH_TIMEOUT(!bus.interface()->isServiceRegistered(Service).value(), OstrelProgram::QuitLimitMs);
    QDBusConnection::disconnectFromBus(QStringLiteral("activation"));
    daemon.terminate();
    QVERIFY(daemon.waitForFinished(30000));
}

// The guiless main creates a QCoreApplication, which gives the waits an event loop without needing
// a display.
QTEST_GUILESS_MAIN(TestOstrelBus)
#include "tst_ostrelbus.moc"
