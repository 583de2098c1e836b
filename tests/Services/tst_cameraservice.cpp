#include <cerrno>
#include <cstring>
#include <optional>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>

#include "Config/CameraConfigStore.h"
#include "Config/CamerasDocumentCodec.h"
#include "Config/FocusFilterState.h"
#include "Config/OstrelPaths.h"
#include "Data/AppDatabase.h"
#include "Platform/FakeSecretStore.h"
#include "Runtime/MediaRows.h"
#include "Services/CameraService.h"
#include "support/FileSizeLimit.h"
#include "support/TestHome.h"

using OptionalText = std::optional<QString>;

namespace {

// How long a case waits for the outcome of a window form, which crosses the service's worker
// thread and writes two files: only a guard against a hang, far past what a busy machine takes
// (a machine writing much else can hold the writes for seconds).
constexpr int OutcomeDeadlineMs = 60000;

CameraConfig camera(
    const QString& id, const QString& url = QStringLiteral("rtsp://10.0.0.5/stream"), bool enabled = true)
{
    CameraConfig config;
    config.id = id;
    config.name = QStringLiteral("Câmera ") + id;
    config.icon = QStringLiteral("camera");
    config.enabled = enabled;
    config.rtspURL = url;
    return config;
}

PrivacySchedule schedule(const QString& id, bool disableCameras, const QStringList& cameraIds = {})
{
    PrivacySchedule s;
    s.id = id;
    s.name = id;
    s.enabled = true;
    s.weekdays = { 1, 2, 3, 4, 5, 6, 7 };
    // Equal ends: the whole day, so the schedule is active whenever the test runs.
    s.startMinute = 0;
    s.endMinute = 0;
    s.disableCameras = disableCameras;
    s.muteAlerts = !disableCameras;
    s.cameraIds = cameraIds;
    return s;
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QStringList ids(const QList<CameraConfig>& cameras)
{
    QStringList list;
    for (const CameraConfig& c : cameras)
        list.append(c.id + (c.enabled ? QStringLiteral("+") : QStringLiteral("-")));
    return list;
}

}

class TestCameraService final : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void addRefusesBadIds_data();
    void addRefusesBadIds();
    void addAcceptsAnIdThatDiffersOnlyInCase();
    void addMovesUrlCredentialsAndWritesBothFiles();
    void addStoresTheGivenPasswordOverTheUrls();
    void addStopsWhenTheStoreRefusesThePassword();
    void addKeepsTheCameraInMemoryWhenTheSaveFails();
    void updateReplacesInPlaceOrAppendsAndLogs();
    void updateWithoutPasswordKeepsTheStoredOne();
    void updateRefusesABadId();
    void removeCameraDropsThePasswordOnlyAfterTheDocumentWasWritten();
    void schedulesAreUpsertedAndRemoved();
    void saveReconcilesRecordingOnlyAfterBothFiles();
    void windowFormsWriteTheDocumentAsItIsWhenTheyEnd();
    void runtimeCameras_data();
    void runtimeCameras();
    void focusPauseLeavesEnabledCamerasAlone();
    void runtimeCamerasLeaveOutBadAndRepeatedIds();
    void refusedFileIsMovedAsideByEverySave_data();
    void refusedFileIsMovedAsideByEverySave();
    void refusedFileThatCannotBeMovedIsNeverReplaced();
    void refusedFileChangedSinceIsLeftToBeRead();
    void refusedFileGoesBackWhenTheWriteFails_data();
    void refusedFileGoesBackWhenTheWriteFails();
    void fileNotReadYetIsNeverReplaced();

private:
    // A FIFO at cameras.json, refused by a load as the runtime hub's start-up would: the service
    // is told so.
    void refuseAFifo();
    QStringList movedAside() const
    {
        return QDir(m_home->applicationSupport())
            .entryList({ QStringLiteral("cameras.json.unreadable-*") }, QDir::AllEntries | QDir::System);
    }

    QString camerasPath() const { return OstrelPaths::path(QStringLiteral("cameras.json")); }
    QString yamlPath() const { return OstrelPaths::path(QStringLiteral("go2rtc.yaml")); }
    // Makes cameras.json unwritable: a folder where the file should be.
    void blockCamerasJson() const { QVERIFY(QDir().mkpath(camerasPath())); }

    std::optional<TestHome> m_home;
    std::optional<FakeSecretStore> m_secrets;
    std::shared_ptr<DatabaseQueue> m_db;
    std::unique_ptr<CameraService> m_service;
};

void TestCameraService::init()
{
    m_home.emplace();
    QVERIFY(m_home->isValid());
    m_secrets.emplace();
    auto db = AppDatabase::openFile(m_home->home() + QStringLiteral("/media.sqlite"));
    QVERIFY(db.ok());
    m_db = db.value();
    m_service = std::make_unique<CameraService>(
        RTSPCredentialStore(*m_secrets), CamerasDocument::empty(), MediaRepository(m_db));
}

void TestCameraService::cleanup()
{
    m_service.reset();
    m_db.reset();
    m_secrets.reset();
    m_home.reset();
}

void TestCameraService::refuseAFifo()
{
    QVERIFY(QDir().mkpath(m_home->applicationSupport()));
    QCOMPARE(::mkfifo(QFile::encodeName(camerasPath()).constData(), 0600), 0);
    QByteArray fingerprint;
    bool refused = false;
    QVERIFY(!CameraConfigStore::load(&fingerprint, &refused).ok());
    QVERIFY(refused);
    m_service->setFileState(CameraService::FileState::Refused, fingerprint);
}

namespace {

bool isFifo(const QString& path)
{
    struct stat info = {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 && S_ISFIFO(info.st_mode);
}

}

void TestCameraService::addRefusesBadIds_data()
{
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("text");
    QTest::newRow("empty") << QString() << QStringLiteral("ID da câmera é obrigatório.");
    QTest::newRow("blanks") << QStringLiteral(" \t\n ") << QStringLiteral("ID da câmera é obrigatório.");
    QTest::newRow("taken") << QStringLiteral("garage") << QStringLiteral("Já existe uma câmera com esse ID.");
    QTest::newRow("surrounding blank") << QStringLiteral(" porch")
                                       << QStringLiteral("O ID da câmera só pode conter letras sem acento, números, "
                                                         "ponto (.), sublinhado (_) e hífen (-).");
    QTest::newRow("path") << QStringLiteral("../etc")
                          << QStringLiteral("O ID da câmera só pode conter letras sem "
                                            "acento, números, ponto (.), sublinhado (_) "
                                            "e hífen (-).");
    QTest::newRow("leading dot") << QStringLiteral(".hidden")
                                 << QStringLiteral("O ID da câmera não pode começar com ponto.");
}

void TestCameraService::addRefusesBadIds()
{
    QFETCH(QString, id);
    QFETCH(QString, text);
    QVERIFY(m_service->add(camera(QStringLiteral("garage")), std::nullopt).ok());
    const QByteArray cameras = readFile(camerasPath());
    const QByteArray yaml = readFile(yamlPath());
    const CamerasDocument before = m_service->document();
    m_secrets->clearOperations();

    const auto outcome = m_service->add(camera(id, QStringLiteral("rtsp://u:p@10.0.0.9/s")), QStringLiteral("pw"));
    QVERIFY(!outcome.ok());
    QCOMPARE(outcome.error().kind(), RuntimeError::Kind::CaptureFailed);
    QCOMPARE(outcome.errorText(), text);
    QCOMPARE(m_service->document(), before);
    QVERIFY(m_secrets->operations().isEmpty());
    QCOMPARE(readFile(camerasPath()), cameras);
    QCOMPARE(readFile(yamlPath()), yaml);
}

void TestCameraService::addAcceptsAnIdThatDiffersOnlyInCase()
{
    QVERIFY(m_service->add(camera(QStringLiteral("garage")), std::nullopt).ok());
    QVERIFY(m_service->add(camera(QStringLiteral("Garage")), std::nullopt).ok());
    QCOMPARE(
        ids(m_service->document().cameras), (QStringList { QStringLiteral("garage+"), QStringLiteral("Garage+") }));
}

void TestCameraService::addMovesUrlCredentialsAndWritesBothFiles()
{
    QSignalSpy changed(m_service.get(), &CameraService::documentChanged);
    const auto outcome = m_service->add(
        camera(QStringLiteral("porch"), QStringLiteral("rtsp://admin:s3cr%40t@10.0.0.7:554/live")), std::nullopt);
    QVERIFY2(outcome.ok(), qPrintable(outcome.errorText()));
    QCOMPARE(changed.count(), 1);

    const CameraConfig stored = m_service->document().cameras.value(0);
    QCOMPARE(stored.rtspURL, QStringLiteral("rtsp://10.0.0.7:554/live"));
    QCOMPARE(stored.username, OptionalText(QStringLiteral("admin")));
    QCOMPARE(
        m_secrets->item(RTSPCredentialStore::Service, QStringLiteral("porch")), std::optional<QByteArray>("s3cr@t"));

    auto onDisk = CameraConfigStore::load();
    QVERIFY(onDisk.ok());
    QCOMPARE(onDisk.value(), m_service->document());
    QVERIFY(!readFile(camerasPath()).contains("s3cr"));
    // The stream goes to go2rtc.yaml with the password composed in; go2rtc serves it only after a reload.
    QVERIFY(readFile(yamlPath()).contains("\"porch\": \"rtsp://admin:s3cr%40t@10.0.0.7:554/live\""));
}

void TestCameraService::addStoresTheGivenPasswordOverTheUrls()
{
    QVERIFY(m_service
                ->add(camera(QStringLiteral("porch"), QStringLiteral("rtsp://admin:fromurl@10.0.0.7/live")),
                    QStringLiteral("given"))
                .ok());
    QCOMPARE(
        m_secrets->item(RTSPCredentialStore::Service, QStringLiteral("porch")), std::optional<QByteArray>("given"));

    // An empty password removes the stored one.
    QVERIFY(m_service->update(camera(QStringLiteral("porch")), QString()).ok());
    QCOMPARE(m_secrets->item(RTSPCredentialStore::Service, QStringLiteral("porch")), std::nullopt);
}

void TestCameraService::addStopsWhenTheStoreRefusesThePassword()
{
    m_secrets->failWith(-25308, FakeSecretStore::Write);
    const auto outcome = m_service->add(
        camera(QStringLiteral("porch"), QStringLiteral("rtsp://admin:pw@10.0.0.7/live")), std::nullopt);
    QVERIFY(!outcome.ok());
    QCOMPARE(outcome.errorText(), QStringLiteral("Erro no cofre de senhas do sistema (-25308)"));
    QVERIFY(m_service->document().cameras.isEmpty());
    QVERIFY(!QFile::exists(camerasPath()));
}

void TestCameraService::addKeepsTheCameraInMemoryWhenTheSaveFails()
{
    blockCamerasJson();
    QVERIFY(!QFile::exists(yamlPath()));
    const auto outcome = m_service->add(camera(QStringLiteral("porch")), std::nullopt);
    QVERIFY(!outcome.ok());
    QVERIFY(!outcome.errorText().isEmpty());
    QCOMPARE(ids(m_service->document().cameras), QStringList { QStringLiteral("porch+") });
    // cameras.json failed first, so go2rtc.yaml was not written either.
    QVERIFY(!QFile::exists(yamlPath()));
}

void TestCameraService::updateReplacesInPlaceOrAppendsAndLogs()
{
    QVERIFY(m_service->add(camera(QStringLiteral("a")), std::nullopt).ok());
    QVERIFY(m_service->add(camera(QStringLiteral("b")), std::nullopt).ok());
    QVERIFY(m_service->add(camera(QStringLiteral("c")), std::nullopt).ok());

    CameraConfig renamed = camera(QStringLiteral("b"), QStringLiteral("rtsp://10.0.0.8/other"), false);
    renamed.name = QStringLiteral("Quintal");
    QVERIFY(m_service->update(renamed, std::nullopt).ok());
    QVERIFY(m_service->update(camera(QStringLiteral("d")), std::nullopt).ok());

    QCOMPARE(ids(m_service->document().cameras),
        (QStringList { QStringLiteral("a+"), QStringLiteral("b-"), QStringLiteral("c+"), QStringLiteral("d+") }));
    QCOMPARE(m_service->document().cameras.at(1).name, QStringLiteral("Quintal"));
    QCOMPARE(CameraConfigStore::load().value(), m_service->document());
    QCOMPARE(MediaRows::events(*m_db),
        (QList<MediaRows::Event> { { QStringLiteral("camera_updated"), QStringLiteral("b") },
            { QStringLiteral("camera_updated"), QStringLiteral("d") } }));
}

void TestCameraService::updateWithoutPasswordKeepsTheStoredOne()
{
    QVERIFY(m_service->add(camera(QStringLiteral("a")), QStringLiteral("first")).ok());
    QVERIFY(m_service->update(camera(QStringLiteral("a")), std::nullopt).ok());
    QCOMPARE(m_secrets->item(RTSPCredentialStore::Service, QStringLiteral("a")), std::optional<QByteArray>("first"));
    // ... unless the URL carries one.
    QVERIFY(
        m_service->update(camera(QStringLiteral("a"), QStringLiteral("rtsp://u:second@10.0.0.5/stream")), std::nullopt)
            .ok());
    QCOMPARE(m_secrets->item(RTSPCredentialStore::Service, QStringLiteral("a")), std::optional<QByteArray>("second"));
    QCOMPARE(m_service->document().cameras.at(0).rtspURL, QStringLiteral("rtsp://10.0.0.5/stream"));

    m_secrets->failWith(5, FakeSecretStore::Write);
    const auto refused
        = m_service->update(camera(QStringLiteral("a"), QStringLiteral("rtsp://10.0.0.6/x")), QStringLiteral("third"));
    QCOMPARE(refused.errorText(), QStringLiteral("Erro no cofre de senhas do sistema (5)"));
    QCOMPARE(m_service->document().cameras.at(0).rtspURL, QStringLiteral("rtsp://10.0.0.5/stream"));
}

void TestCameraService::updateRefusesABadId()
{
    const auto outcome = m_service->update(camera(QStringLiteral("a b")), QStringLiteral("pw"));
    QVERIFY(!outcome.ok());
    QCOMPARE(outcome.error().kind(), RuntimeError::Kind::CaptureFailed);
    QVERIFY(m_service->document().cameras.isEmpty());
    QCOMPARE(m_secrets->itemCount(), 0);
    QVERIFY(MediaRows::events(*m_db).isEmpty());
}

void TestCameraService::removeCameraDropsThePasswordOnlyAfterTheDocumentWasWritten()
{
    QVERIFY(m_service->add(camera(QStringLiteral("a")), QStringLiteral("pa")).ok());
    QVERIFY(m_service->add(camera(QStringLiteral("b")), QStringLiteral("pb")).ok());

    // cameras.json cannot be written: it still lists the camera, so its password stays.
    QVERIFY(QFile::remove(camerasPath()));
    blockCamerasJson();
    QVERIFY(!m_service->removeCamera(QStringLiteral("a")).ok());
    QCOMPARE(ids(m_service->document().cameras), QStringList { QStringLiteral("b+") });
    QCOMPARE(m_secrets->item(RTSPCredentialStore::Service, QStringLiteral("a")), std::optional<QByteArray>("pa"));

    QVERIFY(QDir(camerasPath()).removeRecursively());
    QVERIFY(m_service->removeCamera(QStringLiteral("a")).ok());
    QCOMPARE(m_secrets->item(RTSPCredentialStore::Service, QStringLiteral("a")), std::nullopt);
    QCOMPARE(m_secrets->item(RTSPCredentialStore::Service, QStringLiteral("b")), std::optional<QByteArray>("pb"));
    QCOMPARE(CameraConfigStore::load().value().cameras.size(), 1);
    QVERIFY(!readFile(yamlPath()).contains("  a:"));
}

void TestCameraService::schedulesAreUpsertedAndRemoved()
{
    QVERIFY(m_service->upsertPrivacySchedule(schedule(QStringLiteral("night"), true)).ok());
    QVERIFY(m_service->upsertPrivacySchedule(schedule(QStringLiteral("lunch"), false)).ok());
    PrivacySchedule night = schedule(QStringLiteral("night"), false);
    night.name = QStringLiteral("Noite");
    QVERIFY(m_service->upsertPrivacySchedule(night).ok());

    const auto& schedules = m_service->document().settings.privacySchedules;
    QCOMPARE(schedules.size(), 2);
    QCOMPARE(schedules.at(0).name, QStringLiteral("Noite"));
    QCOMPARE(schedules.at(1).id, QStringLiteral("lunch"));
    QCOMPARE(CameraConfigStore::load().value(), m_service->document());

    // Removing an id nobody has still saves both files.
    QVERIFY(QFile::remove(camerasPath()));
    QVERIFY(QFile::remove(yamlPath()));
    QVERIFY(m_service->removePrivacySchedule(QStringLiteral("nobody")).ok());
    QVERIFY(QFile::exists(camerasPath()));
    QVERIFY(QFile::exists(yamlPath()));
    QCOMPARE(m_service->document().settings.privacySchedules.size(), 2);

    QVERIFY(m_service->removePrivacySchedule(QStringLiteral("night")).ok());
    QCOMPARE(m_service->document().settings.privacySchedules.size(), 1);
    QCOMPARE(CameraConfigStore::load().value().settings.privacySchedules.size(), 1);
}

void TestCameraService::saveReconcilesRecordingOnlyAfterBothFiles()
{
    int reconciles = 0;
    m_service->setRecordingReconciler([&] { ++reconciles; });
    QVERIFY(m_service->save().ok());
    QCOMPARE(reconciles, 1);

    // go2rtc.yaml cannot be written: cameras.json is, the recorder is not asked.
    QVERIFY(QFile::remove(yamlPath()));
    QVERIFY(QDir().mkpath(yamlPath()));
    QVERIFY(QFile::remove(camerasPath()));
    QVERIFY(!m_service->save().ok());
    QVERIFY(QFile::exists(camerasPath()));
    QCOMPARE(reconciles, 1);
}

void TestCameraService::windowFormsWriteTheDocumentAsItIsWhenTheyEnd()
{
    QObject context;
    std::optional<CameraService::Outcome> outcome;
    const auto done = [&](CameraService::Outcome result) { outcome = result; };
    // The outcome once it came (the caller waits for it first).
    const auto take = [&] {
        const CameraService::Outcome result = *outcome;
        outcome.reset();
        return result;
    };

    // An add: the URL's credentials go to the store, both files are written.
    m_service->add(camera(QStringLiteral("porch"), QStringLiteral("rtsp://admin:pw@10.0.0.7/live")), std::nullopt,
        &context, done);
    QTRY_VERIFY_WITH_TIMEOUT(outcome, OutcomeDeadlineMs);
    QVERIFY(take().ok());
    QCOMPARE(m_secrets->item(RTSPCredentialStore::Service, QStringLiteral("porch")), std::optional<QByteArray>("pw"));
    QVERIFY(readFile(yamlPath()).contains("\"porch\": \"rtsp://admin:pw@10.0.0.7/live\""));

    // A save whose go2rtc.yaml was rendered for cameras that changed meanwhile renders it again.
    m_service->save(&context, done);
    QVERIFY(m_service->add(camera(QStringLiteral("garage")), std::nullopt).ok());
    QTRY_VERIFY_WITH_TIMEOUT(outcome, OutcomeDeadlineMs);
    QVERIFY(take().ok());
    QVERIFY(readFile(yamlPath()).contains("\"garage\""));
    QCOMPARE(CameraConfigStore::load().value(), m_service->document());

    // A refused password: nothing changes.
    m_secrets->failWith(-25308, FakeSecretStore::Write);
    m_service->add(camera(QStringLiteral("yard")), QStringLiteral("x"), &context, done);
    QTRY_VERIFY_WITH_TIMEOUT(outcome, OutcomeDeadlineMs);
    const CameraService::Outcome refused = take();
    QCOMPARE(refused.errorText(), QStringLiteral("Erro no cofre de senhas do sistema (-25308)"));
    QCOMPARE(ids(m_service->document().cameras), (QStringList { QStringLiteral("porch+"), QStringLiteral("garage+") }));
    m_secrets->failWith(0);

    // A removal: the camera leaves the document at once, its password once cameras.json is written.
    m_service->removeCamera(QStringLiteral("porch"), &context, done);
    QCOMPARE(ids(m_service->document().cameras), QStringList { QStringLiteral("garage+") });
    QTRY_VERIFY_WITH_TIMEOUT(outcome, OutcomeDeadlineMs);
    QVERIFY(take().ok());
    QCOMPARE(m_secrets->item(RTSPCredentialStore::Service, QStringLiteral("porch")), std::nullopt);
    QVERIFY(!readFile(yamlPath()).contains("porch"));
}

void TestCameraService::runtimeCameras_data()
{
    QTest::addColumn<bool>("focusPause");
    QTest::addColumn<QList<PrivacySchedule>>("schedules");
    QTest::addColumn<QStringList>("expected");

    const QList<PrivacySchedule> none;
    PrivacySchedule off = schedule(QStringLiteral("off"), true);
    off.enabled = false;
    PrivacySchedule sunday = schedule(QStringLiteral("sunday"), true);
    sunday.weekdays = {}; // never active

    QTest::newRow("nothing pauses") << false << none
                                    << QStringList { QStringLiteral("a+"), QStringLiteral("b+"),
                                           QStringLiteral("off-") };
    QTest::newRow("focus pause") << true << none
                                 << QStringList { QStringLiteral("a-"), QStringLiteral("b-"), QStringLiteral("off-") };
    QTest::newRow("schedule naming b")
        << false << QList<PrivacySchedule> { schedule(QStringLiteral("s"), true, { QStringLiteral("b") }) }
        << QStringList { QStringLiteral("a+"), QStringLiteral("b-"), QStringLiteral("off-") };
    QTest::newRow("schedule naming B")
        << false << QList<PrivacySchedule> { schedule(QStringLiteral("s"), true, { QStringLiteral("B") }) }
        << QStringList { QStringLiteral("a+"), QStringLiteral("b+"), QStringLiteral("off-") };
    QTest::newRow("schedule for all") << false << QList<PrivacySchedule> { schedule(QStringLiteral("s"), true) }
                                      << QStringList { QStringLiteral("a-"), QStringLiteral("b-"),
                                             QStringLiteral("off-") };
    QTest::newRow("switched-off schedule")
        << false << QList<PrivacySchedule> { off }
        << QStringList { QStringLiteral("a+"), QStringLiteral("b+"), QStringLiteral("off-") };
    QTest::newRow("inactive schedule") << false << QList<PrivacySchedule> { sunday }
                                       << QStringList { QStringLiteral("a+"), QStringLiteral("b+"),
                                              QStringLiteral("off-") };
    QTest::newRow("mute-only schedule") << false << QList<PrivacySchedule> { schedule(QStringLiteral("mute"), false) }
                                        << QStringList { QStringLiteral("a+"), QStringLiteral("b+"),
                                               QStringLiteral("off-") };
}

void TestCameraService::runtimeCameras()
{
    QFETCH(bool, focusPause);
    QFETCH(QList<PrivacySchedule>, schedules);
    QFETCH(QStringList, expected);

    CamerasDocument document;
    document.cameras = { camera(QStringLiteral("a")), camera(QStringLiteral("b")),
        camera(QStringLiteral("off"), QStringLiteral("rtsp://10.0.0.5/stream"), false) };
    document.settings.privacySchedules = schedules;
    m_service->setDocument(document);
    FocusFilterState::setPauseCameras(focusPause);

    const QList<CameraConfig> runtime = m_service->runtimeCameras();
    QCOMPARE(ids(runtime), expected);
    // Only `enabled` changes.
    for (qsizetype i = 0; i < runtime.size(); ++i) {
        CameraConfig original = document.cameras.at(i);
        original.enabled = runtime.at(i).enabled;
        QCOMPARE(runtime.at(i), original);
    }
}

void TestCameraService::focusPauseLeavesEnabledCamerasAlone()
{
    CamerasDocument document;
    document.cameras = { camera(QStringLiteral("a")),
        camera(QStringLiteral("off"), QStringLiteral("rtsp://x/y"), false), camera(QStringLiteral("b")) };
    m_service->setDocument(document);
    FocusFilterState::setPauseCameras(true);
    QCOMPARE(ids(m_service->enabledCameras()), (QStringList { QStringLiteral("a+"), QStringLiteral("b+") }));
    // The flag is read at every call: switching it back shows at once.
    FocusFilterState::setPauseCameras(false);
    QCOMPARE(ids(m_service->runtimeCameras()),
        (QStringList { QStringLiteral("a+"), QStringLiteral("off-"), QStringLiteral("b+") }));
}

// A hand-edited cameras.json may hold an id that fails the check or one id twice: the document
// keeps them, where the user can mend them, but nothing that drives work (monitors, recorder,
// grid) gets them; of a repeated id only the first camera runs.
void TestCameraService::runtimeCamerasLeaveOutBadAndRepeatedIds()
{
    CamerasDocument document;
    CameraConfig twin = camera(QStringLiteral("twin"));
    twin.name = QStringLiteral("second twin");
    document.cameras = { camera(QStringLiteral("../x")), camera(QStringLiteral("twin")), camera(QStringLiteral("a b")),
        twin, camera(QStringLiteral("ok")), camera(QString()) };
    m_service->setDocument(document);
    FocusFilterState::setPauseCameras(false);

    const QList<CameraConfig> runtime = m_service->runtimeCameras();
    QCOMPARE(ids(runtime), QStringList({ QStringLiteral("twin+"), QStringLiteral("ok+") }));
    QCOMPARE(runtime.at(0), document.cameras.at(1));
    QCOMPARE(m_service->document().cameras.size(), 6);
}

void TestCameraService::refusedFileIsMovedAsideByEverySave_data()
{
    // Every way the document reaches cameras.json: the plain forms, and those of the windows.
    QTest::addColumn<QString>("how");
    QTest::newRow("save") << QStringLiteral("save");
    QTest::newRow("add") << QStringLiteral("add");
    QTest::newRow("add from a window") << QStringLiteral("add window");
    QTest::newRow("update from a window") << QStringLiteral("update window");
    QTest::newRow("removal from a window") << QStringLiteral("remove window");
    QTest::newRow("schedule from a window") << QStringLiteral("schedule window");
    QTest::newRow("save from a window") << QStringLiteral("save window");
}

void TestCameraService::refusedFileIsMovedAsideByEverySave()
{
    QFETCH(QString, how);
    refuseAFifo();
    QSignalSpy movedSpy(m_service.get(), &CameraService::fileMovedAside);
    QObject context;
    std::optional<CameraService::Outcome> outcome;
    const auto done = [&](CameraService::Outcome result) { outcome = result; };
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("cameras\\.json\\.unreadable-")));
    if (how == QStringLiteral("save"))
        outcome = m_service->save();
    else if (how == QStringLiteral("add"))
        outcome = m_service->add(camera(QStringLiteral("porch")), std::nullopt);
    else if (how == QStringLiteral("add window"))
        m_service->add(camera(QStringLiteral("porch")), std::nullopt, &context, done);
    else if (how == QStringLiteral("update window"))
        m_service->update(camera(QStringLiteral("porch")), std::nullopt, &context, done);
    else if (how == QStringLiteral("remove window"))
        m_service->removeCamera(QStringLiteral("porch"), &context, done);
    else if (how == QStringLiteral("schedule window"))
        m_service->upsertPrivacySchedule(schedule(QStringLiteral("night"), false), &context, done);
    else
        m_service->save(&context, done);
    QTRY_VERIFY_WITH_TIMEOUT(outcome, OutcomeDeadlineMs);
    QVERIFY2(outcome->ok(), qPrintable(outcome->errorText()));

    // The FIFO is beside, as it was; cameras.json holds the document.
    const QStringList aside = movedAside();
    QCOMPARE(aside.size(), 1);
    const QString asidePath = m_home->applicationSupport() + QLatin1Char('/') + aside.first();
    QVERIFY(isFifo(asidePath));
    QCOMPARE(movedSpy.count(), 1);
    QCOMPARE(movedSpy.first().first().toString(), asidePath);
    QCOMPARE(m_service->movedAsideFile(), asidePath);
    QCOMPARE(CameraConfigStore::load().value(), m_service->document());
    QVERIFY(QFile::exists(yamlPath()));
    QCOMPARE(m_service->fileState(), CameraService::FileState::Taken);

    // The file is the document's now: the next save replaces it, and nothing more is moved.
    QVERIFY(m_service->add(camera(QStringLiteral("garage")), std::nullopt).ok());
    QCOMPARE(CameraConfigStore::load().value(), m_service->document());
    QCOMPARE(movedAside(), aside);
    QCOMPARE(movedSpy.count(), 1);
}

void TestCameraService::refusedFileThatCannotBeMovedIsNeverReplaced()
{
    refuseAFifo();
    // A folder where nothing can be renamed: root renames through any folder mode, so a read-only
    // mount of the folder, in a mount namespace of this thread's own, plays that part.
    const QByteArray folder = QFile::encodeName(m_home->applicationSupport());
    if (::geteuid() != 0) {
        QVERIFY(QFile::setPermissions(m_home->applicationSupport(), QFileDevice::ReadOwner | QFileDevice::ExeOwner));
    } else {
        QVERIFY2(::unshare(CLONE_NEWNS) == 0, strerror(errno));
        QVERIFY(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0);
        QVERIFY(::mount(folder.constData(), folder.constData(), nullptr, MS_BIND, nullptr) == 0);
        QVERIFY2(::mount(nullptr, folder.constData(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0,
            strerror(errno));
    }
    QSignalSpy movedSpy(m_service.get(), &CameraService::fileMovedAside);
    const auto outcome = m_service->add(camera(QStringLiteral("porch")), std::nullopt);
    if (::geteuid() != 0)
        QFile::setPermissions(
            m_home->applicationSupport(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    else
        QCOMPARE(::umount2(folder.constData(), MNT_DETACH), 0);

    QVERIFY(!outcome.ok());
    QVERIFY2(outcome.errorText().startsWith(QStringLiteral("Não foi possível guardar à parte o arquivo cameras.json"))
            && outcome.errorText().contains(QStringLiteral("Nada foi salvo")),
        qPrintable(outcome.errorText()));
    QVERIFY(isFifo(camerasPath()));
    QCOMPARE(movedAside(), QStringList());
    QCOMPARE(movedSpy.count(), 0);
    QVERIFY(!QFile::exists(yamlPath()));
    // The change stays in memory, and the next save, once the folder can be written, moves the
    // FIFO aside as before.
    QCOMPARE(m_service->fileState(), CameraService::FileState::Refused);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("cameras\\.json\\.unreadable-")));
    QVERIFY(m_service->save().ok());
    QCOMPARE(movedAside().size(), 1);
    QCOMPARE(CameraConfigStore::load().value().cameras.size(), 1);
}

void TestCameraService::refusedFileChangedSinceIsLeftToBeRead()
{
    refuseAFifo();
    QSignalSpy changedSpy(m_service.get(), &CameraService::refusedFileMayHaveChanged);
    // The user puts a good file in its place before the program has read it again.
    QVERIFY(QFile::remove(camerasPath()));
    CamerasDocument mended = CamerasDocument::empty();
    mended.cameras << camera(QStringLiteral("garage"));
    QVERIFY(CameraConfigStore::save(mended).ok());
    const QByteArray fixed = readFile(camerasPath());

    const auto outcome = m_service->add(camera(QStringLiteral("porch")), std::nullopt);
    QVERIFY(!outcome.ok());
    QVERIFY2(outcome.errorText().contains(QStringLiteral("mudou")), qPrintable(outcome.errorText()));
    QCOMPARE(readFile(camerasPath()), fixed);
    QCOMPARE(movedAside(), QStringList());
    QCOMPARE(changedSpy.count(), 1);

    // Removed altogether: nothing to keep, and the save writes the file.
    QVERIFY(QFile::remove(camerasPath()));
    QVERIFY(m_service->save().ok());
    QCOMPARE(CameraConfigStore::load().value(), m_service->document());
    QCOMPARE(movedAside(), QStringList());
}

void TestCameraService::refusedFileGoesBackWhenTheWriteFails_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("add") << QStringLiteral("add");
    QTest::newRow("add from a window") << QStringLiteral("add window");
    QTest::newRow("update from a window") << QStringLiteral("update window");
}

void TestCameraService::refusedFileGoesBackWhenTheWriteFails()
{
    // The refused FIFO was moved aside and the disk then refused the new cameras.json: the path was
    // left empty, and the runtime's watch read that as "no cameras", over the change in memory.
    QFETCH(QString, how);
    refuseAFifo();
    QSignalSpy movedSpy(m_service.get(), &CameraService::fileMovedAside);
    QSignalSpy changedSpy(m_service.get(), &CameraService::refusedFileMayHaveChanged);
    QObject context;
    std::optional<CameraService::Outcome> outcome;
    {
        // A disk that takes no more than a few bytes: the write fails also as root.
        FileSizeLimit limit(16);
        QVERIFY(limit.isActive());
        const auto done = [&](CameraService::Outcome result) { outcome = result; };
        if (how == QStringLiteral("add"))
            outcome = m_service->add(camera(QStringLiteral("porch")), std::nullopt);
        else if (how == QStringLiteral("add window"))
            m_service->add(camera(QStringLiteral("porch")), std::nullopt, &context, done);
        else
            m_service->update(camera(QStringLiteral("porch")), std::nullopt, &context, done);
        QTRY_VERIFY_WITH_TIMEOUT(outcome, OutcomeDeadlineMs);
    }
    QVERIFY(!outcome->ok());
    QVERIFY2(outcome->errorText().startsWith(QStringLiteral("Não foi possível gravar o arquivo cameras.json"))
            && outcome->errorText().endsWith(
                QStringLiteral(". O cameras.json que o Ostrel não conseguiu ler continua no lugar.")),
        qPrintable(outcome->errorText()));
    // The FIFO is back where it was, nothing is beside it, and nothing was said to be moved.
    QVERIFY(isFifo(camerasPath()));
    QCOMPARE(movedAside(), QStringList());
    QCOMPARE(movedSpy.count(), 0);
    QCOMPARE(changedSpy.count(), 0);
    QCOMPARE(m_service->movedAsideFile(), QString());
    QVERIFY(!QFile::exists(yamlPath()));
    // The change stays in memory, and the file is still the one refused: the next save, once the
    // disk takes it, moves it aside and writes the change.
    QCOMPARE(ids(m_service->document().cameras), QStringList { QStringLiteral("porch+") });
    QCOMPARE(m_service->fileState(), CameraService::FileState::Refused);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("cameras\\.json\\.unreadable-")));
    QVERIFY(m_service->save().ok());
    QCOMPARE(movedAside().size(), 1);
    QVERIFY(isFifo(m_home->applicationSupport() + QLatin1Char('/') + movedAside().first()));
    QCOMPARE(CameraConfigStore::load().value(), m_service->document());
    QCOMPARE(movedSpy.count(), 1);
}

void TestCameraService::fileNotReadYetIsNeverReplaced()
{
    // The start-up has not read cameras.json (the database was locked before it): the empty
    // document here is not the user's, and a save must not put it over the user's cameras.
    CamerasDocument users = CamerasDocument::empty();
    users.cameras << camera(QStringLiteral("garage"));
    QVERIFY(CameraConfigStore::save(users).ok());
    const QByteArray before = readFile(camerasPath());
    m_service->setFileState(CameraService::FileState::NotReadYet);

    QObject context;
    std::optional<CameraService::Outcome> outcome;
    m_service->add(camera(QStringLiteral("porch")), std::nullopt, &context,
        [&](CameraService::Outcome result) { outcome = result; });
    QTRY_VERIFY_WITH_TIMEOUT(outcome, OutcomeDeadlineMs);
    QVERIFY(!outcome->ok());
    QCOMPARE(outcome->errorText(), CameraService::NotReadYetText);
    QCOMPARE(readFile(camerasPath()), before);
    QVERIFY(!QFile::exists(yamlPath()));

    // Where there is no file, there is nothing to lose: the save writes one, and owns it from then on.
    QVERIFY(QFile::remove(camerasPath()));
    QVERIFY(m_service->save().ok());
    QCOMPARE(CameraConfigStore::load().value(), m_service->document());
    QCOMPARE(m_service->fileState(), CameraService::FileState::Taken);
    QVERIFY(m_service->add(camera(QStringLiteral("yard")), std::nullopt).ok());
    QCOMPARE(CameraConfigStore::load().value().cameras.size(), 2);
}

QTEST_GUILESS_MAIN(TestCameraService)
#include "tst_cameraservice.moc"
