#include <optional>

#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QThreadPool>
#include <QTest>

#include "Common/AppSettings.h"
#include "Common/EventBus.h"
#include "Common/SettingsKeys.h"
#include "Common/WorkerThreads.h"
#include "Config/CameraConfigStore.h"
#include "Config/OstrelPaths.h"
#include "Data/AppDatabase.h"
#include "Data/DatabaseConnection.h"
#include "Platform/FakeSecretStore.h"
#include "Runtime/ContinuousRecorder.h"
#include "Runtime/Go2rtcProcessManager.h"
#include "Runtime/HealthMonitor.h"
#include "Runtime/LocalRuntime.h"
#include "Runtime/MediaRows.h"
#include "Runtime/MotionMonitor.h"
#include "Services/CameraService.h"
#include "Services/FrameFetchCoordinator.h"
#include "Services/ActiveCameraStore.h"
#include "Services/RecordingRetention.h"
#include "Services/FixedHttpServer.h"
#include "Services/Go2rtcClient.h"
#include "OstrelShared/WidgetSnapshotStore.h"
#include "support/Go2rtcStandIn.h"
#include "support/RtspTestCamera.h"
#include "support/FileSizeLimit.h"
#include "support/TestHome.h"

namespace {

const QString NotReadyText = QStringLiteral("O streaming não respondeu a tempo. Tentando reconectar…");
// The text of a missing go2rtc names the Binaries folder of the test's home: read when used.
QString binaryMissingText()
{
    return RuntimeError::go2rtcMissingText(OstrelPaths::path(OstrelPaths::BinariesFolder));
}

// A go2rtc that starts and never opens its port.
const QByteArray SilentGo2rtc = "#!/bin/sh\nexec sleep 120\n";

// An enabled camera as the camera editor adds it.
CameraConfig newCamera(const QString& id, const QString& name, const QString& url)
{
    CameraConfig camera;
    camera.id = id;
    camera.name = name;
    camera.icon = QStringLiteral("camera");
    camera.enabled = true;
    camera.rtspURL = url;
    return camera;
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// Where a link points, as written in it; empty for anything else.
QByteArray linkTarget(const QString& path)
{
    char target[4096];
    const ssize_t length = ::readlink(QFile::encodeName(path).constData(), target, sizeof target);
    return length < 0 ? QByteArray() : QByteArray(target, int(length));
}

QByteArray camerasJson(const QList<std::pair<QString, QString>>& cameras, const QString& username = {})
{
    QJsonArray list;
    for (const auto& [id, url] : cameras) {
        QJsonObject camera { { QStringLiteral("id"), id },
            { QStringLiteral("name"), QString(QStringLiteral("Câmera ") + id) },
            { QStringLiteral("location"), QString() }, { QStringLiteral("icon"), QStringLiteral("camera") },
            { QStringLiteral("enabled"), true }, { QStringLiteral("supportsPTZ"), false },
            { QStringLiteral("rtspURL"), url } };
        if (!username.isEmpty())
            camera.insert(QStringLiteral("username"), username);
        list.append(camera);
    }
    const QJsonObject document { { QStringLiteral("settings"), QJsonObject() }, { QStringLiteral("cameras"), list } };
    return QJsonDocument(document).toJson();
}

}

// Runs in a network namespace of its own: the hub starts go2rtc on the fixed port 1984. The media
// database is opened once per process, so one private home serves the whole run and each test
// clears the files it uses.
class TestLocalRuntime final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    // First: the media database is opened once per process, and this one finds it locked.
    void lockedDatabaseIsRetriedUntilItOpens();
    void unloadableCamerasJsonWaitsForTheFileToChange();
    void fixSavedWhileTheBootstrapReadsIsTaken_data();
    void fixSavedWhileTheBootstrapReadsIsTaken();
    void camerasJsonThatIsNoFileFailsTheStart_data();
    void camerasJsonThatIsNoFileFailsTheStart();
    void refusedCamerasJsonIsMovedAsideByTheFirstSave();
    void linkThatComesToLeadToAFileIsTaken();
    void failedSaveAfterTheMoveKeepsTheChangeInMemory();
    void missingGo2rtcIsRetried();
    void reloadDuringTheBootstrapsStartLeavesItReady();
    void reloadRightAfterStartGetsTheServerThatRan();
    void bootstrapOutcomes_data();
    void bootstrapOutcomes();
    void missingPasswordsShowWhileTheServerStarts();
    void serverAnsweringLateClearsItsWarning();
    void credentialsInUrlsMoveBeforeTheDocumentIsPublished();
    void onboardingFlag();
    void recordingPreferenceIsFollowedOnlyBetweenBootstrapAndStop();
    void reloadRewritesTheConfigurationAndRestartsTheServer();
    void slowServerRestartIsNoRecordingFailure();
    void purgeFailureStillLeavesTheRuntimeUp();
    void activeCameraStoreIsOneSharedHolder();
    void privateFilesAndHostileCameras();
    void foreignServerOnTheApiPortGetsNoRequest();

private:
    std::unique_ptr<LocalRuntime> makeRuntime();
    void bootstrap(LocalRuntime& runtime);
    void stop(LocalRuntime& runtime);
    QString cameras() const { return OstrelPaths::path(QStringLiteral("cameras.json")); }
    QString yaml() const { return OstrelPaths::path(QStringLiteral("go2rtc.yaml")); }

    std::optional<TestHome> m_home;
    RtspTestCamera m_camera;
    FakeSecretStore m_secrets;
    EventBus m_bus;
    FrameFetchCoordinator m_coordinator;
    int m_onboardingShown = 0;
};

void TestLocalRuntime::initTestCase()
{
    // The program runs with umask 077 (set in main), which the ffmpegs it starts inherit: a
    // segment one of them finishes after its test has ended is created under it too.
    ::umask(077);
    m_home.emplace();
    QVERIFY(m_home->isValid());
    // The home is new: a go2rtc found now is one of the machine's (/usr/bin, PATH).
    if (!OstrelPaths::resolveBinary(QStringLiteral("go2rtc")).isEmpty())
        QSKIP("a go2rtc is installed on this machine");
    QVERIFY2(!m_camera.start().isEmpty(), qPrintable(m_camera.errorString()));
}

void TestLocalRuntime::init()
{
    m_onboardingShown = 0;
    AppSettings::create()->clear();
    QDir support(m_home->applicationSupport());
    for (const QString& name :
        support.entryList({ QStringLiteral("cameras.json*"), QStringLiteral("go2rtc.yaml") }, QDir::Files | QDir::System))
        QVERIFY(support.remove(name));
    QFile::remove(support.filePath(QStringLiteral("Binaries/go2rtc")));
    for (const QString& account : { QStringLiteral("cam"), QStringLiteral("a"), QStringLiteral("b") })
        QVERIFY(m_secrets.remove(RTSPCredentialStore::Service, account).ok());
}

void TestLocalRuntime::cleanup()
{
    qunsetenv("OSTREL_STANDIN_BIND_DELAY_MS");
}

std::unique_ptr<LocalRuntime> TestLocalRuntime::makeRuntime()
{
    auto runtime = std::make_unique<LocalRuntime>(
        LocalRuntime::Dependencies { &m_secrets, &m_bus, nullptr, nullptr, &m_coordinator });
    runtime->setOnboardingPresenter([this] { ++m_onboardingShown; });
    return runtime;
}

void TestLocalRuntime::bootstrap(LocalRuntime& runtime)
{
    QSignalSpy finished(&runtime, &LocalRuntime::bootstrapFinished);
    runtime.start();
    QVERIFY(finished.wait(30000));
}

void TestLocalRuntime::stop(LocalRuntime& runtime)
{
    bool stopped = false;
    runtime.stop(this, [&] { stopped = true; });
    QTRY_VERIFY_WITH_TIMEOUT(stopped, 60000);
}

void TestLocalRuntime::lockedDatabaseIsRetriedUntilItOpens()
{
    // Another program holds the database when Ostrel starts.
    QVERIFY(QDir().mkpath(m_home->applicationSupport()));
    const QString path = m_home->applicationSupport() + QStringLiteral("/ostrel.sqlite");
    auto holder = DatabaseConnection::open(path);
    QVERIFY2(holder.ok(), qPrintable(holder.errorText()));
    QVERIFY(holder.value()->execute(QStringLiteral("BEGIN EXCLUSIVE")).ok());
    QVERIFY(!Go2rtcStandIn::installInto(*m_home).isEmpty());

    // The user's cameras, which the start-up reads only once the database has opened.
    const QByteArray users = camerasJson({ { QStringLiteral("cam"), QStringLiteral("rtsp://127.0.0.1:1/x") } });
    QVERIFY(writeFile(cameras(), users));

    auto runtime = makeRuntime();
    runtime->setBootstrapRetryInterval(500);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("lock|busy")));
    bootstrap(*runtime);
    QVERIFY(!runtime->isReady());
    QVERIFY2(runtime->bootstrapError().contains(QStringLiteral("lock")), qPrintable(runtime->bootstrapError()));

    // A camera added meanwhile (the settings window is open) would put the empty document, with
    // it alone, over the user's cameras: the save is refused, and cameras.json stays as it was.
    const CameraConfig added = newCamera(QStringLiteral("porch"), QStringLiteral("Porch"), QStringLiteral("rtsp://127.0.0.1:1/y"));
    std::optional<CameraService::Outcome> outcome;
    runtime->cameraService()->add(
        added, std::nullopt, runtime.get(), [&](CameraService::Outcome result) { outcome = result; });
    QTRY_VERIFY(outcome);
    QCOMPARE(outcome->errorText(), CameraService::NotReadYetText);
    QCOMPARE(readFile(cameras()), users);

    // Once it lets go, the next attempt brings everything up, with the user's cameras.
    QVERIFY(holder.value()->execute(QStringLiteral("ROLLBACK")).ok());
    holder.value().reset();
    QTRY_VERIFY_WITH_TIMEOUT(runtime->isReady(), 30000);
    // Once the server answers (on a busy machine later than the start-up's own wait for it).
    QTRY_VERIFY_WITH_TIMEOUT(runtime->bootstrapError().isEmpty(), 30000);
    QCOMPARE(runtime->cameraService()->document().cameras.size(), 1);
    QCOMPARE(runtime->cameraService()->document().cameras.first().id, QStringLiteral("cam"));
    QVERIFY(runtime->go2rtcManager()->isRunning());
    QVERIFY(runtime->healthMonitor()->isRunning());
    stop(*runtime);
}

void TestLocalRuntime::unloadableCamerasJsonWaitsForTheFileToChange()
{
    QVERIFY(writeFile(cameras(), "{\"cameras\": ["));
    QVERIFY(!Go2rtcStandIn::installInto(*m_home).isEmpty());
    auto runtime = makeRuntime();
    runtime->setBootstrapRetryInterval(200);
    QSignalSpy finished(runtime.get(), &LocalRuntime::bootstrapFinished);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("cameras.json")));
    runtime->start();
    QVERIFY(finished.wait(30000));
    QVERIFY(!runtime->isReady());
    QVERIFY(!runtime->go2rtcManager()->isRunning());

    // Neither time nor the same bytes written again start it over.
    QVERIFY(writeFile(cameras(), "{\"cameras\": ["));
    QVERIFY(!finished.wait(1500));
    QCOMPARE(finished.count(), 1);

    // A repaired file does.
    QVERIFY(writeFile(cameras(), camerasJson({ { QStringLiteral("cam"), QStringLiteral("rtsp://127.0.0.1:1/x") } })));
    QTRY_VERIFY_WITH_TIMEOUT(runtime->isReady(), 30000);
    QCOMPARE(runtime->cameraService()->document().cameras.size(), 1);
    QVERIFY(runtime->go2rtcManager()->isRunning());
    stop(*runtime);
}

void TestLocalRuntime::fixSavedWhileTheBootstrapReadsIsTaken_data()
{
    // When the fix is saved: right after the worker has read the broken bytes (before they are
    // decoded and the failure is known), or once the worker is done but before the main thread
    // hears of the failure (before the file is watched).
    QTest::addColumn<bool>("duringTheLoad");
    QTest::newRow("right after the read") << true;
    QTest::newRow("before the failure reaches the main thread") << false;
}

void TestLocalRuntime::fixSavedWhileTheBootstrapReadsIsTaken()
{
    // The bootstrap has read a broken cameras.json, and the fix is saved before the failure has
    // reached the main thread: the fix is not taken for the broken file.
    QFETCH(bool, duringTheLoad);
    QVERIFY(QDir().mkpath(m_home->applicationSupport()));
    QVERIFY(writeFile(cameras(), "{\"cameras\": ["));
    QVERIFY(!Go2rtcStandIn::installInto(*m_home).isEmpty());
    const QByteArray fix = camerasJson({ { QStringLiteral("cam"), QStringLiteral("rtsp://127.0.0.1:1/x") } });
    auto runtime = makeRuntime();
    QSignalSpy finished(runtime.get(), &LocalRuntime::bootstrapFinished);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("cameras.json")));
    if (duringTheLoad) {
        // On the worker: a failed write shows as a runtime that never becomes ready.
        CameraConfigStore::setAfterReadForTests([path = cameras(), fix] { (void)writeFile(path, fix); });
    }
    runtime->start();
    // start() queues the bootstrap: run it now, let its worker read the file, and save the fix
    // before the main thread hears what the worker found.
    QCoreApplication::sendPostedEvents(runtime.get(), QEvent::MetaCall);
    QVERIFY(WorkerThreads::waitForDone(30000));
    CameraConfigStore::setAfterReadForTests({});
    QCOMPARE(finished.count(), 0);
    if (!duringTheLoad)
        QVERIFY(writeFile(cameras(), fix));
    QTRY_VERIFY_WITH_TIMEOUT(runtime->isReady(), 30000);
    QCOMPARE(finished.count(), 2);
    QCOMPARE(runtime->cameraService()->document().cameras.size(), 1);
    QVERIFY(runtime->go2rtcManager()->isRunning());
    stop(*runtime);
}

void TestLocalRuntime::camerasJsonThatIsNoFileFailsTheStart_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("reason");
    QTest::newRow("FIFO") << QStringLiteral("fifo") << QStringLiteral("FIFO");
    QTest::newRow("link to a character device") << QStringLiteral("device") << QStringLiteral("dispositivo");
    // Such links read as no file before: the first-run window opened over the user's synced
    // cameras, go2rtc started without them, and a save took the link's place.
    QTest::newRow("link that leads nowhere")
        << QStringLiteral("dangling") << QStringLiteral("ele é um link para “/nonexistent-sync/Ostrel/cameras.json”");
    QTest::newRow("link in a loop") << QStringLiteral("loop")
                                    << QStringLiteral("/cameras.json”, que não pôde ser seguido — os links formam um ciclo");
}

void TestLocalRuntime::camerasJsonThatIsNoFileFailsTheStart()
{
    // A FIFO held the bootstrap's worker in its open for good, and a link to /dev/zero grew its
    // read without end: the start now fails at once and says why, nothing is moved or copied,
    // the runtime stops when asked, and a real file put in its place is taken.
    QFETCH(QString, kind);
    QFETCH(QString, reason);
    QVERIFY(QDir().mkpath(m_home->applicationSupport()));
    const QByteArray native = QFile::encodeName(cameras());
    const QByteArray target = kind == QStringLiteral("device") ? QByteArray("/dev/zero")
        : kind == QStringLiteral("dangling")                   ? QByteArray("/nonexistent-sync/Ostrel/cameras.json")
                                                               : QByteArray("cameras.json");
    if (kind == QStringLiteral("fifo"))
        QCOMPARE(::mkfifo(native.constData(), 0600), 0);
    else
        QCOMPARE(::symlink(target.constData(), native.constData()), 0);
    QVERIFY(!Go2rtcStandIn::installInto(*m_home).isEmpty());
    auto runtime = makeRuntime();
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("cameras.json")));
    bootstrap(*runtime);
    QVERIFY(!runtime->isReady());
    QVERIFY(!runtime->hasCameraDocument());
    QVERIFY(!runtime->needsOnboarding());
    QCOMPARE(m_onboardingShown, 0);
    QVERIFY(!runtime->go2rtcManager()->isRunning());
    QVERIFY2(runtime->bootstrapError().contains(QStringLiteral("cameras.json"))
            && runtime->bootstrapError().contains(reason),
        qPrintable(runtime->bootstrapError()));
    struct stat info = {};
    QCOMPARE(::lstat(native.constData(), &info), 0);
    QVERIFY(kind == QStringLiteral("fifo") ? S_ISFIFO(info.st_mode) : S_ISLNK(info.st_mode));
    if (kind != QStringLiteral("fifo"))
        QCOMPARE(linkTarget(cameras()), target);
    QCOMPARE(QDir(m_home->applicationSupport())
                 .entryList({ QStringLiteral("cameras.json*") }, QDir::AllEntries | QDir::System | QDir::Hidden),
        QStringList { QStringLiteral("cameras.json") });

    // The user puts a file there: no restart of Ostrel needed.
    QVERIFY(QFile::remove(cameras()));
    QVERIFY(writeFile(cameras(), camerasJson({ { QStringLiteral("cam"), QStringLiteral("rtsp://127.0.0.1:1/x") } })));
    QTRY_VERIFY_WITH_TIMEOUT(runtime->isReady(), 30000);
    QCOMPARE(runtime->cameraService()->document().cameras.size(), 1);
    stop(*runtime);
}

void TestLocalRuntime::refusedCamerasJsonIsMovedAsideByTheFirstSave()
{
    // A 5 MiB cameras.json (a log written over it, a file copied by mistake) fails the start; a
    // camera added then, as the settings window adds it, became the whole file, and the 5 MiB were
    // gone. Now they are moved aside first, byte for byte, and the runtime takes the new file.
    QVERIFY(QDir().mkpath(m_home->applicationSupport()));
    QByteArray large(5 * 1024 * 1024, Qt::Uninitialized);
    for (qsizetype i = 0; i < large.size(); ++i)
        large.data()[i] = char((i * 7 + i / 1021) & 0xff);
    QVERIFY(writeFile(cameras(), large));
    QVERIFY(!Go2rtcStandIn::installInto(*m_home).isEmpty());
    auto runtime = makeRuntime();
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("cameras.json")));
    bootstrap(*runtime);
    QVERIFY(!runtime->isReady());
    QVERIFY2(
        runtime->bootstrapError().contains(QStringLiteral("grande demais")), qPrintable(runtime->bootstrapError()));

    const CameraConfig added = newCamera(QStringLiteral("cam"), QStringLiteral("Garagem"), QStringLiteral("rtsp://127.0.0.1:1/x"));
    QSignalSpy moved(runtime->cameraService(), &CameraService::fileMovedAside);
    std::optional<CameraService::Outcome> outcome;
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("cameras\\.json\\.unreadable-")));
    runtime->cameraService()->add(
        added, std::nullopt, runtime.get(), [&](CameraService::Outcome result) { outcome = result; });
    QTRY_VERIFY(outcome);
    QVERIFY2(outcome->ok(), qPrintable(outcome->errorText()));

    const QStringList aside
        = QDir(m_home->applicationSupport()).entryList({ QStringLiteral("cameras.json.unreadable-*") }, QDir::Files);
    QCOMPARE(aside.size(), 1);
    QCOMPARE(moved.count(), 1);
    QCOMPARE(moved.first().first().toString(), m_home->applicationSupport() + QLatin1Char('/') + aside.first());
    QVERIFY(readFile(m_home->applicationSupport() + QLatin1Char('/') + aside.first()) == large);
    QCOMPARE(CameraConfigStore::load().value().cameras.size(), 1);

    // The watch takes the file the save wrote: no restart of Ostrel needed.
    QTRY_VERIFY_WITH_TIMEOUT(runtime->isReady(), 30000);
    QCOMPARE(runtime->cameraService()->document().cameras.size(), 1);
    QTRY_VERIFY_WITH_TIMEOUT(runtime->bootstrapError().isEmpty(), 30000);
    QCOMPARE(moved.count(), 1);
    stop(*runtime);
}

void TestLocalRuntime::linkThatComesToLeadToAFileIsTaken()
{
    // cameras.json links into a synced folder that is mounted only after Ostrel started: nothing
    // changes in Ostrel's folder when it comes, yet the runtime takes the file once it is there.
    const QString synced = m_home->home() + QStringLiteral("/synced");
    QVERIFY(QDir().mkpath(m_home->applicationSupport()));
    QCOMPARE(::symlink(QFile::encodeName(synced + QStringLiteral("/cameras.json")).constData(),
                 QFile::encodeName(cameras()).constData()),
        0);
    QVERIFY(!Go2rtcStandIn::installInto(*m_home).isEmpty());
    auto runtime = makeRuntime();
    runtime->setBootstrapRetryInterval(300);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("cameras.json")));
    bootstrap(*runtime);
    QVERIFY(!runtime->isReady());
    QVERIFY2(runtime->bootstrapError().contains(QStringLiteral("ele é um link para “") + m_home->home()
            + QStringLiteral("/synced/cameras.json”, que não pôde ser seguido")),
        qPrintable(runtime->bootstrapError()));
    // The one look the failure queues for a fix saved while the file was read: taken now, so the
    // file below comes after it.
    QCoreApplication::sendPostedEvents(runtime.get(), QEvent::MetaCall);
    QVERIFY(!runtime->isReady());

    QVERIFY(QDir().mkpath(synced));
    QVERIFY(writeFile(synced + QStringLiteral("/cameras.json"),
        camerasJson({ { QStringLiteral("cam"), QStringLiteral("rtsp://127.0.0.1:1/x") } })));
    QTRY_VERIFY_WITH_TIMEOUT(runtime->isReady(), 30000);
    QCOMPARE(runtime->cameraService()->document().cameras.size(), 1);
    QVERIFY(QFileInfo(cameras()).isSymLink());
    stop(*runtime);
    QVERIFY(QDir(synced).removeRecursively());
}

void TestLocalRuntime::failedSaveAfterTheMoveKeepsTheChangeInMemory()
{
    // A FIFO at cameras.json fails the start, and a camera is added then. The FIFO went aside and
    // the disk refused the new file: the watch found nothing at cameras.json and started the
    // runtime with no cameras, over the camera added in memory.
    QVERIFY(QDir().mkpath(m_home->applicationSupport()));
    QCOMPARE(::mkfifo(QFile::encodeName(cameras()).constData(), 0600), 0);
    QVERIFY(!Go2rtcStandIn::installInto(*m_home).isEmpty());
    auto runtime = makeRuntime();
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("cameras.json")));
    bootstrap(*runtime);
    QVERIFY(!runtime->isReady());
    QList<QStringList> documents;
    connect(runtime->cameraService(), &CameraService::documentChanged, this, [&] {
        QStringList ids;
        for (const CameraConfig& camera : runtime->cameraService()->document().cameras)
            ids.append(camera.id);
        documents.append(ids);
    });

    std::optional<CameraService::Outcome> outcome;
    {
        // A disk that takes no more than a few bytes: the write fails also as root.
        FileSizeLimit limit(16);
        QVERIFY(limit.isActive());
        runtime->cameraService()->add(newCamera(QStringLiteral("cam"), QStringLiteral("Garagem"),
                                          QStringLiteral("rtsp://127.0.0.1:1/x")),
            std::nullopt, runtime.get(), [&](CameraService::Outcome result) { outcome = result; });
        QTRY_VERIFY(outcome);
    }
    QVERIFY(!outcome->ok());
    QVERIFY2(outcome->errorText().contains(QStringLiteral("continua no lugar")), qPrintable(outcome->errorText()));
    struct stat info = {};
    QCOMPARE(::lstat(QFile::encodeName(cameras()).constData(), &info), 0);
    QVERIFY(S_ISFIFO(info.st_mode));
    QCOMPARE(runtime->cameraService()->movedAsideFile(), QString());

    // The user then puts a good file in the FIFO's place, in one step, as an editor saves. The
    // watch reads it, and it reports the changes of the folder in their order: the failed save's
    // came first, and none of them was read as a new cameras.json.
    const QString edited = m_home->applicationSupport() + QStringLiteral("/edited.json");
    QVERIFY(writeFile(edited, camerasJson({ { QStringLiteral("yard"), QStringLiteral("rtsp://127.0.0.1:1/y") } })));
    QCOMPARE(::rename(QFile::encodeName(edited).constData(), QFile::encodeName(cameras()).constData()), 0);
    QTRY_VERIFY_WITH_TIMEOUT(runtime->isReady(), 30000);
    QCOMPARE(documents, (QList<QStringList> { { QStringLiteral("cam") }, { QStringLiteral("yard") } }));
    stop(*runtime);
}

void TestLocalRuntime::missingGo2rtcIsRetried()
{
    // The widget showed the camera online in the last run.
    QVERIFY(writeFile(cameras(), camerasJson({ { QStringLiteral("cam"), QStringLiteral("rtsp://127.0.0.1:1/x") } })));
    WidgetSnapshotStore::publish({ { QStringLiteral("cam"), QStringLiteral("cam"), QString(), true,
        QDateTime::currentDateTimeUtc(), std::nullopt } });
    auto runtime = makeRuntime();
    runtime->setBootstrapRetryInterval(300);
    QTest::ignoreMessage(QtWarningMsg, qUtf8Printable(binaryMissingText()));
    // Once, however often the bootstrap runs again: what is missing and where it was looked for.
    QTest::ignoreMessage(QtWarningMsg,
        QRegularExpression(QStringLiteral("^Ostrel: go2rtc não encontrado .*; procurado em: .*")
            + QRegularExpression::escape(m_home->applicationSupport() + QStringLiteral("/Binaries/go2rtc"))));
    QTest::failOnWarning(QRegularExpression(QStringLiteral("go2rtc não encontrado \\(")));
    bootstrap(*runtime);
    QCOMPARE(runtime->bootstrapError(), binaryMissingText());
    QVERIFY(!runtime->isReady());
    const auto payload = WidgetSnapshotStore::load();
    QCOMPARE(payload.cameras.size(), 1);
    QVERIFY(!payload.cameras.first().isOnline);
    QTest::qWait(1000);

    // The user installs it: no restart of Ostrel needed.
    QVERIFY(!Go2rtcStandIn::installInto(*m_home).isEmpty());
    QTRY_VERIFY_WITH_TIMEOUT(runtime->isReady(), 30000);
    // Once the server answers (on a busy machine later than the start-up's own wait for it).
    QTRY_VERIFY_WITH_TIMEOUT(runtime->bootstrapError().isEmpty() && runtime->go2rtcManager()->isApiReady(),
        TestServiceProcess::ReadyTimeoutMs);
    stop(*runtime);
}

void TestLocalRuntime::reloadDuringTheBootstrapsStartLeavesItReady()
{
    QVERIFY(writeFile(cameras(), camerasJson({ { QStringLiteral("cam"), QStringLiteral("rtsp://127.0.0.1:1/x") } })));
    QVERIFY(!Go2rtcStandIn::installInto(*m_home).isEmpty());
    auto runtime = makeRuntime();
    std::optional<LocalRuntime::Outcome> reloaded;
    // Right after the bootstrap published the document it starts go2rtc; the reload comes then.
    connect(runtime->cameraService(), &CameraService::documentChanged, this, [&] {
        QMetaObject::invokeMethod(
            this,
            [&] {
                if (!reloaded)
                    runtime->reloadGo2rtc(this, [&](LocalRuntime::Outcome outcome) { reloaded = outcome; });
            },
            Qt::QueuedConnection);
    });
    bootstrap(*runtime);
    // The reload restarts the server: on a busy machine that ends well after the bootstrap.
    QTRY_VERIFY_WITH_TIMEOUT(reloaded.has_value(), 60000);
    QVERIFY2(reloaded->ok(), qPrintable(reloaded->errorText()));
    QVERIFY2(runtime->isReady(), qPrintable(runtime->bootstrapError()));
    QVERIFY(runtime->go2rtcManager()->isRunning());
    stop(*runtime);
}

void TestLocalRuntime::reloadRightAfterStartGetsTheServerThatRan()
{
    QVERIFY(!Go2rtcStandIn::installInto(*m_home).isEmpty());
    auto runtime = makeRuntime();
    std::optional<LocalRuntime::Outcome> reloaded;
    QSignalSpy finished(runtime.get(), &LocalRuntime::bootstrapFinished);
    runtime->start();
    runtime->reloadGo2rtc(this, [&](LocalRuntime::Outcome outcome) { reloaded = outcome; });
    QVERIFY(finished.wait(30000));
    QTRY_VERIFY_WITH_TIMEOUT(reloaded.has_value(), 60000);
    QVERIFY2(reloaded->ok(), qPrintable(reloaded->errorText()));
    QVERIFY(runtime->isReady());
    stop(*runtime);
}

void TestLocalRuntime::bootstrapOutcomes_data()
{
    QTest::addColumn<QByteArray>("document"); // empty: no cameras.json
    QTest::addColumn<QString>("server"); // "stand-in", "silent" or "none"
    QTest::addColumn<bool>("ready");
    QTest::addColumn<QString>("error"); // "*" = any non-empty text
    QTest::addColumn<bool>("onboarding");
    QTest::addColumn<bool>("loopsRun");
    QTest::addColumn<QStringList>("recording");

    const QByteArray oneCamera = camerasJson({ { QStringLiteral("cam"), QStringLiteral("rtsp://127.0.0.1:1/none") } });
    QTest::newRow("no cameras.json") << QByteArray() << QStringLiteral("stand-in") << true << QString() << true << true
                                     << QStringList();
    QTest::newRow("invalid cameras.json") << QByteArray("{\"cameras\": [") << QStringLiteral("stand-in") << false
                                          << QStringLiteral("*") << false << false << QStringList();
    QTest::newRow("no go2rtc executable")
        << oneCamera << QStringLiteral("none") << false << binaryMissingText() << false << false << QStringList();
    // The cameras can be set up before go2rtc is there: the first-run window opens all the same.
    QTest::newRow("no go2rtc, no cameras.json")
        << QByteArray() << QStringLiteral("none") << false << binaryMissingText() << true << false << QStringList();
    QTest::newRow("server silent") << oneCamera << QStringLiteral("silent") << true << NotReadyText << false << true
                                   << QStringList { QStringLiteral("cam") };
    QTest::newRow("server up") << oneCamera << QStringLiteral("stand-in") << true << QString() << false << true
                               << QStringList { QStringLiteral("cam") };
}

void TestLocalRuntime::bootstrapOutcomes()
{
    QFETCH(QByteArray, document);
    QFETCH(QString, server);
    QFETCH(bool, ready);
    QFETCH(QString, error);
    QFETCH(bool, onboarding);
    QFETCH(bool, loopsRun);
    QFETCH(QStringList, recording);

    if (!document.isEmpty())
        QVERIFY(writeFile(cameras(), document));
    if (server == QStringLiteral("stand-in"))
        QVERIFY(!Go2rtcStandIn::installInto(*m_home).isEmpty());
    else if (server == QStringLiteral("silent"))
        QVERIFY(!m_home->installBinary(QStringLiteral("go2rtc"), SilentGo2rtc).isEmpty());

    auto runtime = makeRuntime();
    QCOMPARE(runtime->isReady(), false);
    bootstrap(*runtime);

    QCOMPARE(runtime->isReady(), ready);
    // On a busy machine the stand-in can answer after the start-up's own wait for it: the text
    // that it did not answer then stands until it does.
    const bool answers = ready && server == QStringLiteral("stand-in");
    if (answers)
        QTRY_VERIFY_WITH_TIMEOUT(runtime->go2rtcManager()->isApiReady(), TestServiceProcess::ReadyTimeoutMs);
    if (error == QStringLiteral("*"))
        QVERIFY(!runtime->bootstrapError().isEmpty());
    else if (answers)
        QTRY_COMPARE_WITH_TIMEOUT(runtime->bootstrapError(), error, 30000);
    else
        QCOMPARE(runtime->bootstrapError(), error);
    QCOMPARE(runtime->needsOnboarding(), onboarding);
    QCOMPARE(m_onboardingShown, onboarding ? 1 : 0);
    QCOMPARE(runtime->healthMonitor()->isRunning(), loopsRun);
    QCOMPARE(runtime->motionMonitor()->isRunning(), loopsRun);
    QStringList active = runtime->continuousRecorder()->activeCameraIds().values();
    QCOMPARE(active, recording);
    QCOMPARE(runtime->go2rtcManager()->isRunning(), ready);
    QCOMPARE(runtime->go2rtcManager()->isApiReady(), ready && server == QStringLiteral("stand-in"));

    if (document.isEmpty()) {
        // A first launch writes no cameras.json, and a configuration without streams.
        QVERIFY(!QFile::exists(cameras()));
        QVERIFY(!readFile(yaml()).contains("streams:"));
    } else {
        // The file is never rewritten; an unreadable one is kept aside besides.
        QCOMPARE(readFile(cameras()), document);
        const QStringList aside
            = QDir(m_home->applicationSupport()).entryList({ QStringLiteral("cameras.json.corrupt-*") });
        QCOMPARE(aside.size(), ready || server == QStringLiteral("none") ? 0 : 1);
    }
    if (ready) {
        // The first health check ran.
        QTRY_VERIFY_WITH_TIMEOUT(runtime->healthMonitor()->cameraStatuses().size() == (document.isEmpty() ? 0 : 1)
                || runtime->healthMonitor()->go2rtcOnline(),
            30000);
    }
    stop(*runtime);
    QVERIFY(!runtime->go2rtcManager()->isRunning());
    QVERIFY(!runtime->healthMonitor()->isRunning());
    QVERIFY(!runtime->motionMonitor()->isRunning());
    QVERIFY(runtime->continuousRecorder()->activeCameraIds().isEmpty());
}

void TestLocalRuntime::missingPasswordsShowWhileTheServerStarts()
{
    QVERIFY(writeFile(cameras(),
        camerasJson({ { QStringLiteral("a"), QStringLiteral("rtsp://127.0.0.1:1/a") },
                        { QStringLiteral("b"), QStringLiteral("rtsp://127.0.0.1:1/b") } },
            QStringLiteral("admin"))));
    QVERIFY(!Go2rtcStandIn::installInto(*m_home).isEmpty());
    // The server takes a moment to listen, so the text stays up during the wait.
    qputenv("OSTREL_STANDIN_BIND_DELAY_MS", "1500");

    auto runtime = makeRuntime();
    QSignalSpy errors(runtime.get(), &LocalRuntime::bootstrapErrorChanged);
    bootstrap(*runtime);
    const QString missing = QStringLiteral("Senha RTSP não encontrada para Câmera a, Câmera b. Abra Configurações → "
                                           "Câmeras e salve a senha novamente.");
    QVERIFY(runtime->isReady());
    // Replaced once the wait for the server is over: by nothing, or (a server slower than the
    // wait on a busy machine) by the not-ready warning until it answers.
    QTRY_VERIFY_WITH_TIMEOUT(runtime->go2rtcManager()->isApiReady(), TestServiceProcess::ReadyTimeoutMs);
    QTRY_COMPARE_WITH_TIMEOUT(runtime->bootstrapError(), QString(), 30000);
    QStringList shown;
    for (const QList<QVariant>& change : std::as_const(errors))
        shown.append(change.at(0).toString());
    if (shown.size() == 3 && shown.at(1) == NotReadyText)
        shown.removeAt(1);
    QCOMPARE(shown, (QStringList { missing, QString() }));
    QCOMPARE(LocalRuntime::missingCredentialsMessage({}),
        QStringLiteral("Senha RTSP não encontrada para . Abra "
                       "Configurações → Câmeras e salve a senha novamente."));
    stop(*runtime);
}

// A server slower than the start-up wait (a busy machine): the warning shows while nothing answers
// and goes once the API answers, without a reload.
void TestLocalRuntime::serverAnsweringLateClearsItsWarning()
{
    QVERIFY(writeFile(cameras(), camerasJson({ { QStringLiteral("cam"), QStringLiteral("rtsp://127.0.0.1:1/x") } })));
    QVERIFY(!Go2rtcStandIn::installInto(*m_home).isEmpty());
    qputenv("OSTREL_STANDIN_BIND_DELAY_MS", QByteArray::number(qint64(LocalRuntime::ReadyTimeout * 1000) + 3000));

    auto runtime = makeRuntime();
    bootstrap(*runtime);
    QVERIFY(runtime->isReady());
    // Unless the API answered during the purges already.
    if (!runtime->go2rtcManager()->isApiReady())
        QCOMPARE(runtime->bootstrapError(), NotReadyText);
    QTRY_VERIFY_WITH_TIMEOUT(runtime->go2rtcManager()->isApiReady(), TestServiceProcess::ReadyTimeoutMs);
    QCOMPARE(runtime->bootstrapError(), QString());
    QCOMPARE(runtime->go2rtcManager()->lastError(), QString());
    stop(*runtime);
}

void TestLocalRuntime::credentialsInUrlsMoveBeforeTheDocumentIsPublished()
{
    QVERIFY(writeFile(
        cameras(), camerasJson({ { QStringLiteral("cam"), QStringLiteral("rtsp://admin:s3cret@127.0.0.1:1/x") } })));
    QVERIFY(!Go2rtcStandIn::installInto(*m_home).isEmpty());
    auto runtime = makeRuntime();
    std::optional<CamerasDocument> firstPublished;
    connect(runtime->cameraService(), &CameraService::documentChanged, this, [&] {
        if (!firstPublished)
            firstPublished = runtime->cameraService()->document();
    });
    bootstrap(*runtime);
    QVERIFY(firstPublished);
    QCOMPARE(firstPublished->cameras.value(0).rtspURL, QStringLiteral("rtsp://127.0.0.1:1/x"));
    QCOMPARE(firstPublished->cameras.value(0).username, std::optional<QString>(QStringLiteral("admin")));
    QCOMPARE(m_secrets.item(RTSPCredentialStore::Service, QStringLiteral("cam")), std::optional<QByteArray>("s3cret"));
    QVERIFY(!readFile(cameras()).contains("s3cret"));
    QCOMPARE(CameraConfigStore::load().value(), *firstPublished);
    // go2rtc gets the password back in.
    QVERIFY(readFile(yaml()).contains("rtsp://admin:s3cret@127.0.0.1:1/x"));
    // Once the stand-in has answered (on a busy machine, after the start-up's own wait for it).
    QTRY_VERIFY_WITH_TIMEOUT(runtime->bootstrapError().isEmpty(), 30000);
    stop(*runtime);
}

void TestLocalRuntime::onboardingFlag()
{
    QVERIFY(!Go2rtcStandIn::installInto(*m_home).isEmpty());
    {
        // Skipped before, still no camera: no window.
        AppSettings::create()->setValue(SettingsKeys::OnboardingSkipped, true);
        auto runtime = makeRuntime();
        bootstrap(*runtime);
        QVERIFY(!runtime->needsOnboarding());
        QCOMPARE(m_onboardingShown, 0);
        // The empty grid's set-up button: flag cleared, window shown.
        runtime->requestOnboarding();
        QVERIFY(runtime->needsOnboarding());
        QCOMPARE(m_onboardingShown, 1);
        QCOMPARE(AppSettings::create()->value(SettingsKeys::OnboardingSkipped).toBool(), false);
        stop(*runtime);
    }
    {
        // A document with cameras clears a stored skip, and asks for nothing.
        AppSettings::create()->setValue(SettingsKeys::OnboardingSkipped, true);
        QVERIFY(
            writeFile(cameras(), camerasJson({ { QStringLiteral("cam"), QStringLiteral("rtsp://127.0.0.1:1/x") } })));
        auto runtime = makeRuntime();
        bootstrap(*runtime);
        QVERIFY(!runtime->needsOnboarding());
        QCOMPARE(AppSettings::create()->value(SettingsKeys::OnboardingSkipped).toBool(), false);
        AppSettings::create()->setValue(SettingsKeys::OnboardingSkipped, true);
        runtime->requestOnboarding();
        QVERIFY(!runtime->needsOnboarding());
        QCOMPARE(AppSettings::create()->value(SettingsKeys::OnboardingSkipped).toBool(), false);
        QCOMPARE(m_onboardingShown, 1);
        // The window sets it when it closes.
        QSignalSpy changed(runtime.get(), &LocalRuntime::needsOnboardingChanged);
        runtime->setNeedsOnboarding(true);
        runtime->setNeedsOnboarding(true);
        QCOMPARE(changed.count(), 1);
        stop(*runtime);
    }
}

void TestLocalRuntime::recordingPreferenceIsFollowedOnlyBetweenBootstrapAndStop()
{
    QVERIFY(writeFile(cameras(), camerasJson({ { QStringLiteral("cam"), QStringLiteral("rtsp://127.0.0.1:1/x") } })));
    QVERIFY(!Go2rtcStandIn::installInto(*m_home).isEmpty());
    auto runtime = makeRuntime();
    ContinuousRecorder* recorder = runtime->continuousRecorder();

    // Before the bootstrap has ended nothing reacts.
    RecordingRetention::setContinuousRecordingEnabled(true, m_bus);
    QCoreApplication::processEvents();
    QVERIFY(recorder->activeCameraIds().isEmpty());

    bootstrap(*runtime);
    QCOMPARE(recorder->activeCameraIds(), QSet<QString> { QStringLiteral("cam") });
    RecordingRetention::setContinuousRecordingEnabled(false, m_bus);
    QTRY_VERIFY(recorder->activeCameraIds().isEmpty());
    RecordingRetention::setContinuousRecordingEnabled(true, m_bus);
    QTRY_COMPARE(recorder->activeCameraIds(), QSet<QString> { QStringLiteral("cam") });

    stop(*runtime);
    QVERIFY(recorder->activeCameraIds().isEmpty());
    RecordingRetention::setContinuousRecordingEnabled(true, m_bus);
    QTest::qWait(100);
    QVERIFY(recorder->activeCameraIds().isEmpty());
}

void TestLocalRuntime::reloadRewritesTheConfigurationAndRestartsTheServer()
{
    QVERIFY(!Go2rtcStandIn::installInto(*m_home).isEmpty());
    auto runtime = makeRuntime();
    bootstrap(*runtime);
    QVERIFY(runtime->needsOnboarding());
    QVERIFY(runtime->continuousRecorder()->activeCameraIds().isEmpty());

    CameraConfig camera;
    camera.id = QStringLiteral("cam");
    camera.name = QStringLiteral("Garagem");
    camera.rtspURL = m_camera.url();
    QVERIFY(runtime->cameraService()->add(camera, std::nullopt).ok());
    QVERIFY(readFile(yaml()).contains("\"cam\": "));

    QSignalSpy api(runtime->go2rtcManager(), &Go2rtcProcessManager::isApiReadyChanged);
    std::optional<LocalRuntime::Outcome> outcome;
    runtime->reloadGo2rtc(this, [&](LocalRuntime::Outcome result) { outcome = result; });
    QTRY_VERIFY_WITH_TIMEOUT(outcome, 60000);
    QVERIFY2(outcome->ok(), qPrintable(outcome->errorText()));
    // The onboarding flag follows the new document at once.
    QVERIFY(!runtime->needsOnboarding());
    // The restarted server answers, then recording follows the document.
    QTRY_VERIFY_WITH_TIMEOUT(runtime->go2rtcManager()->isApiReady(), 60000);
    QTRY_COMPARE_WITH_TIMEOUT(
        runtime->continuousRecorder()->activeCameraIds(), QSet<QString> { QStringLiteral("cam") }, 30000);
    QVERIFY(runtime->bootstrapError().isEmpty());

    // A failing rewrite goes to the caller and leaves the server alone.
    QVERIFY(QFile::remove(yaml()));
    QVERIFY(QDir().mkpath(yaml()));
    outcome.reset();
    runtime->reloadGo2rtc(this, [&](LocalRuntime::Outcome result) { outcome = result; });
    QTRY_VERIFY_WITH_TIMEOUT(outcome, 60000);
    QVERIFY(!outcome->ok());
    QVERIFY(runtime->go2rtcManager()->isRunning());
    QVERIFY(QDir(yaml()).removeRecursively());

    // Without the executable the server stays stopped.
    QVERIFY(QFile::remove(m_home->applicationSupport() + QStringLiteral("/Binaries/go2rtc")));
    outcome.reset();
    runtime->reloadGo2rtc(this, [&](LocalRuntime::Outcome result) { outcome = result; });
    QTRY_VERIFY_WITH_TIMEOUT(outcome, 60000);
    QCOMPARE(outcome->errorText(), binaryMissingText());
    QVERIFY(!runtime->go2rtcManager()->isRunning());
    QVERIFY(runtime->isReady());
    stop(*runtime);
}

void TestLocalRuntime::slowServerRestartIsNoRecordingFailure()
{
    // "Reiniciar streaming" on a busy machine: the new go2rtc takes longer than the health
    // monitor's settling time to answer. The camera recorded and was online before. A check while
    // nothing answers shows the server and the camera offline (a server that does not answer
    // serves no camera); no recording failure is published, and recording and the camera's status
    // go on with the new server. The camera's id is this case's own (its recordings folder, its
    // events).
    QVERIFY(!Go2rtcStandIn::installInto(*m_home).isEmpty());
    CameraConfig camera;
    camera.id = QStringLiteral("slowrestart");
    camera.name = QStringLiteral("Garagem");
    camera.rtspURL = m_camera.url();
    auto runtime = makeRuntime();
    bootstrap(*runtime);
    QVERIFY(runtime->cameraService()->add(camera, std::nullopt).ok());
    std::optional<LocalRuntime::Outcome> outcome;
    runtime->reloadGo2rtc(this, [&](LocalRuntime::Outcome result) { outcome = result; });
    QTRY_VERIFY_WITH_TIMEOUT(outcome, 30000);
    QVERIFY2(outcome->ok(), qPrintable(outcome->errorText()));

    HealthMonitor* health = runtime->healthMonitor();
    auto status = [&] { return health->cameraStatuses().value(camera.id, CameraStatus::Disabled); };
    const QString folder = OstrelPaths::path(QStringLiteral("recordings/") + camera.id);
    auto recordingTokens = [&] {
        QSet<QString> tokens;
        for (const QFileInfo& file :
            QDir(folder).entryInfoList({ QStringLiteral(".seg-*") }, QDir::Files | QDir::Hidden)) {
            if (file.size() > 0)
                tokens.insert(file.fileName().section(QLatin1Char('-'), 1, 1));
        }
        return tokens;
    };
    QTRY_VERIFY_WITH_TIMEOUT(status() == CameraStatus::Online, 90000);
    QTRY_VERIFY_WITH_TIMEOUT(!recordingTokens().isEmpty(), 60000);
    const QSet<QString> before = recordingTokens();
    // The camera's events so far: on a busy machine its first check may have found it offline
    // (no frame yet from the new server), and the next one logged it online. Only the events of
    // the restart below are this case's.
    auto cameraEvents = [&] {
        health->waitForWrites();
        MediaRows::Snapshot database(m_home->applicationSupport() + QStringLiteral("/ostrel.sqlite"));
        QStringList events;
        for (const MediaRows::Event& event : MediaRows::events(database.db())) {
            if (event.cameraId == camera.id)
                events.append(event.type);
        }
        return events;
    };
    const qsizetype eventsBefore = cameraEvents().size();

    QStringList errors;
    connect(runtime->continuousRecorder(), &ContinuousRecorder::lastRecordingErrorsChanged, this,
        [&] { errors.append(runtime->continuousRecorder()->lastRecordingErrors().value(camera.id)); });
    QList<bool> serverOnline;
    connect(health, &HealthMonitor::go2rtcOnlineChanged, this, [&](bool online) { serverOnline.append(online); });
    // The new server answers only well past the settling time, and seconds before the supervisor's
    // patience for a starting server ends (its start-up grace, then two keep-alive passes).
    static_assert(HealthMonitor::RestartSettleMs + 5000 + 5000
        <= Go2rtcProcessManager::StartupGraceMs + Go2rtcProcessManager::KeepAliveIntervalMs);
    qputenv("OSTREL_STANDIN_BIND_DELAY_MS", QByteArray::number(HealthMonitor::RestartSettleMs + 5000));
    outcome.reset();
    runtime->reloadGo2rtc(this, [&](LocalRuntime::Outcome result) { outcome = result; });
    QTRY_VERIFY_WITH_TIMEOUT(outcome, 60000);
    // A check once the server has settled, while it does not answer yet: it counts.
    QTRY_VERIFY_WITH_TIMEOUT(runtime->go2rtcManager()->serverEpochAgeMs() >= HealthMonitor::RestartSettleMs + 500
            || runtime->go2rtcManager()->isApiReady(),
        60000);
    QVERIFY2(!runtime->go2rtcManager()->isApiReady(), "the new server answered before the check");
    bool downChecked = false;
    health->check(true, [&] { downChecked = true; });
    QTRY_VERIFY_WITH_TIMEOUT(downChecked, 60000);
    QVERIFY(serverOnline.contains(false));
    QCOMPARE(status(), CameraStatus::Offline);
    QTRY_VERIFY_WITH_TIMEOUT(runtime->go2rtcManager()->isApiReady(), 60000);

    // The new server records the camera again, and a check sees it online again.
    QTRY_VERIFY_WITH_TIMEOUT(!(recordingTokens() - before).isEmpty(), 90000);
    QTRY_VERIFY_WITH_TIMEOUT(status() == CameraStatus::Online, 90000);
    const QStringList events = cameraEvents();
    const QStringList expected { HealthMonitor::CameraOfflineEvent, HealthMonitor::CameraOnlineEvent };
    QVERIFY2(events.mid(eventsBefore) == expected,
        qPrintable(QStringLiteral("events (the first %1 before the restart): %2").arg(eventsBefore).arg(events.join(u' '))));
    QVERIFY2(errors.isEmpty(), qPrintable(errors.join(u'|')));
    stop(*runtime);
}

void TestLocalRuntime::purgeFailureStillLeavesTheRuntimeUp()
{
    auto db = AppDatabase::open();
    QVERIFY(db.ok());
    auto exec = [&](const char* sql) {
        return db.value()->inDatabase([&](DatabaseConnection& c) { return c.execute(QString::fromLatin1(sql)); });
    };
    // A library whose snapshots table has gone: the purge fails.
    QVERIFY(exec("ALTER TABLE snapshots RENAME TO snapshots_aside").ok());
    auto restore = qScopeGuard([&] { (void)exec("ALTER TABLE snapshots_aside RENAME TO snapshots"); });

    QVERIFY(writeFile(cameras(), camerasJson({ { QStringLiteral("cam"), QStringLiteral("rtsp://127.0.0.1:1/x") } })));
    QVERIFY(!Go2rtcStandIn::installInto(*m_home).isEmpty());
    AppSettings::create()->setValue(SettingsKeys::OnboardingSkipped, true);
    auto runtime = makeRuntime();
    bootstrap(*runtime);

    QVERIFY(runtime->bootstrapError().contains(QStringLiteral("snapshots")));
    QVERIFY(runtime->isReady());
    QVERIFY(runtime->go2rtcManager()->isRunning());
    QVERIFY(runtime->healthMonitor()->isRunning());
    QVERIFY(runtime->motionMonitor()->isRunning());
    // The onboarding flag was refreshed and the recording preference is followed.
    QCOMPARE(AppSettings::create()->value(SettingsKeys::OnboardingSkipped).toBool(), false);
    RecordingRetention::setContinuousRecordingEnabled(false, m_bus);
    QTRY_VERIFY(runtime->continuousRecorder()->activeCameraIds().isEmpty());
    RecordingRetention::setContinuousRecordingEnabled(true, m_bus);
    stop(*runtime);
}

void TestLocalRuntime::activeCameraStoreIsOneSharedHolder()
{
    // What this checks: the process has one store, it starts with no camera, and what one user
    // stores (the camera actions, the player) the others read (snapshot and clip requests without
    // a camera) until it is cleared. When it is set and cleared belongs to those users' tests.
    ActiveCameraStore& store = ActiveCameraStore::shared();
    QCOMPARE(&store, &ActiveCameraStore::shared());
    QVERIFY(!ActiveCameraStore::shared().cameraId().has_value());
    store.setCameraId(QStringLiteral("cam"));
    QCOMPARE(ActiveCameraStore::shared().cameraId(), std::optional<QString>(QStringLiteral("cam")));
    ActiveCameraStore::shared().setCameraId(std::nullopt);
    QVERIFY(!store.cameraId().has_value());
}

namespace {

unsigned modeOf(const QString& path)
{
    struct stat info = {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_mode & 07777 : 0;
}

}

// A data folder made by hand with 0755, files an older version left 0644, a secret store that
// refuses the password in a URL, an id that leads out of the media folders and a URL holding a
// control character, all in one start.
void TestLocalRuntime::privateFilesAndHostileCameras()
{
    const QString support = m_home->applicationSupport();
    const QFileDevice::Permissions open
        = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther;
    const QFileDevice::Permissions openFolder
        = open | QFileDevice::ExeOwner | QFileDevice::ExeGroup | QFileDevice::ExeOther;
    const QStringList folders = { support, support + QStringLiteral("/snapshots"), support + QStringLiteral("/clips"),
        support + QStringLiteral("/recordings"), support + QStringLiteral("/logs") };
    QVERIFY(OstrelPaths::ensureDirectories().ok());
    for (const QString& folder : folders)
        QVERIFY(QFile::setPermissions(folder, openFolder));

    const QByteArray document
        = camerasJson({ { QStringLiteral("cam"), QStringLiteral("rtsp://admin:s3cret@127.0.0.1:1/x") },
            { QStringLiteral("../x"), QStringLiteral("rtsp://127.0.0.1:1/x") },
            { QStringLiteral("ctl"), QStringLiteral("rtsp://127.0.0.1:1/a") + QChar(0x01) + QStringLiteral("b") } });
    QVERIFY(writeFile(cameras(), document));
    QVERIFY(QFile::setPermissions(cameras(), open));
    const QString log = support + QStringLiteral("/logs/go2rtc.log");
    QVERIFY(writeFile(log, "old log\n"));
    QVERIFY(QFile::setPermissions(log, open));
    const QString settingsFile = AppSettings::create()->fileName();
    QVERIFY(QFile::setPermissions(settingsFile, open));

    m_secrets.failWith(-25299, FakeSecretStore::Write);
    RecordingRetention::setContinuousRecordingEnabled(true, m_bus);
    QVERIFY(!Go2rtcStandIn::installInto(*m_home).isEmpty());
    auto runtime = makeRuntime();
    bootstrap(*runtime);
    m_secrets.failWith(0);

    // The refused password stays where it was, in a file only the user can read.
    QVERIFY(readFile(cameras()).contains("s3cret"));
    // The camera with the control character is left out of go2rtc.yaml, which still works for
    // the others, and the start says so (once the stand-in has answered: on a busy machine that can
    // be after the start-up's own wait for it, whose text stands until then).
    QVERIFY(runtime->isReady());
    QTRY_COMPARE_WITH_TIMEOUT(runtime->bootstrapError(),
        QStringLiteral("O endereço RTSP de Câmera ctl contém caracteres de controle (como uma quebra de linha) e foi "
                       "ignorado. Corrija-o em Configurações → Câmeras."),
        30000);
    QVERIFY(readFile(yaml()).contains("\"cam\": \"rtsp://admin:s3cret@127.0.0.1:1/x\""));
    QVERIFY(!readFile(yaml()).contains("ctl"));
    // The bad id stays in the document, but nothing works for it.
    QCOMPARE(runtime->cameraService()->document().cameras.size(), 3);
    QStringList running;
    for (const CameraConfig& camera : runtime->cameraService()->runtimeCameras())
        running << camera.id;
    QCOMPARE(running, QStringList({ QStringLiteral("cam"), QStringLiteral("ctl") }));
    QTRY_VERIFY(runtime->continuousRecorder()->activeCameraIds().contains(QStringLiteral("cam")));
    QVERIFY(!runtime->continuousRecorder()->activeCameraIds().contains(QStringLiteral("../x")));
    QTest::qWait(500);
    QVERIFY(!QFileInfo::exists(support + QStringLiteral("/x")));

    // Every file is the user's alone, every folder of ours 0700.
    for (const QString& folder : folders)
        QCOMPARE(modeOf(folder), 0700u);
    QStringList exposed;
    QDirIterator files(
        support, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot | QDir::System, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString path = files.next();
        if (path.startsWith(support + QStringLiteral("/Binaries")))
            continue; // the user's own programs
        if ((modeOf(path) & 077) != 0)
            exposed << QStringLiteral("%1 %2").arg(path).arg(modeOf(path), 0, 8);
    }
    QVERIFY2(exposed.isEmpty(), qPrintable(exposed.join(QLatin1Char('\n'))));
    QCOMPARE(modeOf(support + QStringLiteral("/ostrel.sqlite")), 0600u);
    QCOMPARE(modeOf(log), 0600u);
    QCOMPARE(modeOf(settingsFile), 0600u);

    RecordingRetention::setContinuousRecordingEnabled(false, m_bus);
    stop(*runtime);
}

void TestLocalRuntime::foreignServerOnTheApiPortGetsNoRequest()
{
    // Another program holds 127.0.0.1:1984 and answers like go2rtc would, frames included.
    FixedHttpServer foreign;
    QVERIFY(foreign.listen(1984));
    foreign.setAnswer(FixedHttpServer::response(200, QByteArray("\xFF\xD8\xFF\xD9", 4)));
    QVERIFY(writeFile(cameras(), camerasJson({ { QStringLiteral("cam"), m_camera.url() } })));
    QVERIFY(!Go2rtcStandIn::installInto(*m_home).isEmpty());

    auto runtime = makeRuntime();
    runtime->setBootstrapRetryInterval(60000);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("porta 1984")));
    bootstrap(*runtime);
    QVERIFY(!runtime->isReady());
    QVERIFY(runtime->bootstrapError().contains(QStringLiteral("1984")));

    // Whatever would ask go2rtc: a health check, a frame through the coordinator, a server
    // check and a frame of the hub's own client.
    bool checked = false;
    runtime->healthMonitor()->check(false, [&] { checked = true; });
    QTRY_VERIFY_WITH_TIMEOUT(checked, 10000);
    QVERIFY(!runtime->healthMonitor()->go2rtcOnline());
    std::optional<std::optional<QByteArray>> frame;
    m_coordinator.fetch(QStringLiteral("cam"), runtime->go2rtcClient(), 2.0, this,
        [&](std::optional<QByteArray> jpeg) { frame = jpeg; });
    std::optional<bool> up;
    runtime->go2rtcClient().isUp(this, [&](bool value) { up = value; });
    QTRY_VERIFY(frame.has_value() && up.has_value());
    QVERIFY(!frame->has_value());
    QVERIFY(!*up);
    // A few keep-alive periods for anything else that might ask.
    QTest::qWait(2 * Go2rtcProcessManager::KeepAliveIntervalMs);
    QCOMPARE(foreign.requestCount(), 0);
    stop(*runtime);
}

QTEST_GUILESS_MAIN(TestLocalRuntime)
#include "tst_localruntime.moc"
