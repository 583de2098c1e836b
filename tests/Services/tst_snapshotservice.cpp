// Runs in a network namespace of its own: the server check's fallback probes 127.0.0.1:1984 and
// the go2rtc stand-in listens on go2rtc's fixed ports.
#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTest>

#include "Config/OstrelPaths.h"
#include "Data/ScopedTimeZone.h"
#include "Services/MediaServiceHome.h"
#include "Services/SnapshotService.h"
#include "support/Go2rtcStandIn.h"
#include "support/RtspTestCamera.h"
#include "support/TestHome.h"

using Outcome = Result<SnapshotRecord, RuntimeError>;

namespace {

// Filler between a JPEG's first and last bytes, 3015 bytes in all. It is compared byte for byte
// and not decoded as a picture.
const QByteArray Jpeg
    = QByteArray::fromHex("ffd8ffe000104a464946000101") + QByteArray(3000, '\x5a') + QByteArray::fromHex("ffd9");

// Turns the callback of capture() into a return value by running the event loop for at most 30
// seconds. The callback writes to locals of this function, so a time-out ends the process through
// qFatal: returning would leave the callback with a dangling reference, and there would be no
// Outcome to return.
Outcome captureAndWait(SnapshotService& service, const QString& cameraId)
{
    QObject context;
    std::optional<Outcome> outcome;
    service.capture(cameraId, &context, [&outcome](Outcome result) { outcome = std::move(result); });
    if (!QTest::qWaitFor([&] { return outcome.has_value(); }, 30000))
        qFatal("the capture never answered");
    return *outcome;
}

// A missing payload, invalid JSON, a missing key and a value that is not a JSON string give an
// empty string, so a comparison with non-empty text fails in each of these cases.
QString payloadValue(const EventRecord& event, const QString& key)
{
    return QJsonDocument::fromJson(event.payload.value_or(QString()).toUtf8()).object().value(key).toString();
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeFile(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

}

class TestSnapshotService final : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls init() and cleanup() around each test function and each data row. The checks
    // on request counts, on row id 1 and on event totals rely on this fresh start.
    void init();
    void cleanup();

    void serverDownSendsNoFrameRequest();
    void noFrameLeavesNothing_data();
    void noFrameLeavesNothing();
    void storesTheServedFrameUnderAUtcName();
    void twoCapturesOfOneCameraAtOnce();
    void purgesOldMediaAfterwards();
    void aFailingPurgeStillStoresTheSnapshot();
    void aFailingInsertLeavesTheFileWithoutARow();
    void aFrameFromTheStandIn();
    void sharedDatabaseFailsThenRecovers();

private:
    MediaServiceHome m_env;

    QString snapshotsOf(const QString& camera) const
    {
        return m_env.home->applicationSupport() + QStringLiteral("/snapshots/") + camera;
    }
};

void TestSnapshotService::init()
{
    const QString failure = m_env.open();
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    // The default answer for the server check and the frame request alike. A test that needs
    // another one replaces it before it starts a capture.
    m_env.server->setAnswer(FixedHttpServer::response(200, Jpeg));
}

void TestSnapshotService::cleanup()
{
    m_env.close();
}

void TestSnapshotService::serverDownSendsNoFrameRequest()
{
    m_env.server->setAnswer({}); // accepts, never answers: the server check gives up
    SnapshotService service(m_env.client(), m_env.media());
    const Outcome outcome = captureAndWait(service, QStringLiteral("cam1"));
    QCOMPARE(outcome.error().kind(), RuntimeError::Kind::Go2rtcOffline);
    QCOMPARE(outcome.errorText(), QStringLiteral("O streaming está offline."));
    // Gives a frame request that was sent late the time to arrive, so that the list of targets
    // below would show it.
    QTest::qWait(200);
    QCOMPARE(m_env.server->targets(), QList<QByteArray>({ "/api" }));
    QVERIFY(!QFileInfo::exists(snapshotsOf(QStringLiteral("cam1"))));
    QCOMPARE(m_env.media().listSnapshots(std::nullopt, std::nullopt, 10)->size(), 0);
    QCOMPARE(m_env.events().size(), 0);
}

void TestSnapshotService::noFrameLeavesNothing_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QString>("cameraId");
    QTest::addColumn<bool>("frameAsked");

    QTest::newRow("404") << FixedHttpServer::response(404, "stream not found", "text/plain") << QStringLiteral("cam1")
                         << true;
    QTest::newRow("not a JPEG") << FixedHttpServer::response(200, "<html>garbage</html>", "text/html")
                                << QStringLiteral("cam1") << true;
    // The reverse of the row above: the body is the same JPEG as in a good answer, and the status
    // alone rejects it.
    QTest::newRow("500") << FixedHttpServer::response(500, Jpeg) << QStringLiteral("cam1") << true;
    // An id that is no camera id never reaches go2rtc nor a path.
    QTest::newRow("parent folder id") << FixedHttpServer::response(200, Jpeg) << QStringLiteral("..") << false;
    QTest::newRow("id with a slash") << FixedHttpServer::response(200, Jpeg) << QStringLiteral("../../x") << false;
}

// The fixed answer also serves the server check, so the 404 and 500 rows expect the check to take
// an error status as a sign of a running server: the failure is CaptureFailed, not Go2rtcOffline.
void TestSnapshotService::noFrameLeavesNothing()
{
    QFETCH(QByteArray, answer);
    QFETCH(QString, cameraId);
    QFETCH(bool, frameAsked);
    m_env.server->setAnswer(answer);
    SnapshotService service(m_env.client(), m_env.media());
    const Outcome outcome = captureAndWait(service, cameraId);
    QCOMPARE(outcome.error().kind(), RuntimeError::Kind::CaptureFailed);
    QCOMPARE(outcome.errorText(), QStringLiteral("Não foi possível capturar o frame da câmera."));
    // Two requests are the server check and the frame request. With a bad camera id only the check
    // is sent.
    QCOMPARE(m_env.server->requestCount(), frameAsked ? 2 : 1);
    // QDir lists a missing folder as empty, so this holds whether or not the snapshots folder
    // exists, and fails if a camera folder was left in it.
    QCOMPARE(QDir(m_env.home->applicationSupport() + QStringLiteral("/snapshots"))
                 .entryList(QDir::NoDotAndDotDot | QDir::AllEntries),
        QStringList());
    QCOMPARE(m_env.media().listSnapshots(std::nullopt, std::nullopt, 10)->size(), 0);
    QCOMPARE(m_env.events().size(), 0);
}

void TestSnapshotService::storesTheServedFrameUnderAUtcName()
{
    // Fourteen hours ahead of UTC: a local stamp would show another hour, usually another day.
    ScopedTimeZone tz("Pacific/Kiritimati");
    SnapshotService service(m_env.client(), m_env.media());
    const QDateTime before = QDateTime::currentDateTimeUtc();
    const Outcome outcome = captureAndWait(service, QStringLiteral("cam1"));
    const QDateTime after = QDateTime::currentDateTimeUtc();
    QVERIFY2(outcome.ok(), qPrintable(outcome.errorText()));
    const SnapshotRecord& record = outcome.value();

    const auto match
        = QRegularExpression(QStringLiteral("^snapshots/cam1/(\\d{8}-\\d{6})-[0-9a-f]{6}\\.jpg$")).match(record.path);
    QVERIFY2(match.hasMatch(), qPrintable(record.path));
    // The name carries no zone, so the text is first read as local time. setTimeSpec() then
    // relabels the same digits as UTC without converting them: 12:00 stays 12:00.
    QDateTime stamp = QDateTime::fromString(match.captured(1), QStringLiteral("yyyyMMdd-HHmmss"));
    stamp.setTimeSpec(Qt::UTC);
    // The name has whole seconds, so the lower bound loses its milliseconds. A capture at
    // 12:00:00.900 is named 12:00:00, which lies before a start of 12:00:00.700 but not before
    // 12:00:00.000.
    QVERIFY2(stamp >= before.addMSecs(-before.time().msec()) && stamp <= after, qPrintable(match.captured(1)));
    QVERIFY(record.createdAt >= stamp && record.createdAt <= after);

    // The file holds the served bytes unchanged, and the row is what came back.
    QCOMPARE(readFile(m_env.home->applicationSupport() + QLatin1Char('/') + record.path), Jpeg);
    QCOMPARE(record.cameraId, QStringLiteral("cam1"));
    QCOMPARE(record.id, std::optional<qint64>(1));
    const auto rows = m_env.media().listSnapshots(std::nullopt, std::nullopt, 10);
    QCOMPARE(rows->size(), 1);
    QCOMPARE(rows->first(), record);

    const auto logged = m_env.events();
    QCOMPARE(logged.size(), 1);
    QCOMPARE(logged[0].type, QStringLiteral("snapshot_taken"));
    QCOMPARE(logged[0].cameraId, std::optional<QString>(QStringLiteral("cam1")));
    // The id is stored as JSON text; payloadValue() would give an empty string for a JSON number.
    QCOMPARE(payloadValue(logged[0], QStringLiteral("snapshot_id")), QString::number(*record.id));

    // Nothing else was left in the folder (no temporary file).
    QCOMPARE(QDir(snapshotsOf(QStringLiteral("cam1"))).entryList(QDir::Files | QDir::Hidden).size(), 1);
}

// Both captures start before the event loop runs again, so they overlap in one service. The
// outcomes are listed in the order in which they finish.
void TestSnapshotService::twoCapturesOfOneCameraAtOnce()
{
    SnapshotService service(m_env.client(), m_env.media());
    QObject context;
    QList<Outcome> outcomes;
    for (int i = 0; i < 2; ++i)
        service.capture(QStringLiteral("cam1"), &context, [&outcomes](Outcome result) { outcomes << result; });
    QTRY_COMPARE_WITH_TIMEOUT(outcomes.size(), 2, 15000);
    QVERIFY(outcomes[0].ok() && outcomes[1].ok());
    // Both names can carry the same second, so the digits after the stamp must keep them apart.
    QVERIFY(outcomes[0]->path != outcomes[1]->path);
    QVERIFY(outcomes[0]->id != outcomes[1]->id);
    QCOMPARE(QDir(snapshotsOf(QStringLiteral("cam1"))).entryList(QDir::Files).size(), 2);
}

// Ages on both sides of the limit: media of 31 days goes, a snapshot of 29 days stays. The clip
// belongs to another camera, so the purge after a capture of cam1 must reach beyond cam1 and
// beyond snapshots.
void TestSnapshotService::purgesOldMediaAfterwards()
{
    const QString support = m_env.home->applicationSupport();
    const QDateTime now = QDateTime::currentDateTime();
    QVERIFY(writeFile(support + QStringLiteral("/snapshots/cam1/old.jpg"), Jpeg));
    QVERIFY(writeFile(support + QStringLiteral("/snapshots/cam1/young.jpg"), Jpeg));
    QVERIFY(writeFile(support + QStringLiteral("/clips/cam2/old.mp4"), "mp4"));
    // The age comes from the row, not from the file, which was written just now.
    QVERIFY(m_env.media()
                .insertSnapshot({ std::nullopt, QStringLiteral("cam1"), QStringLiteral("snapshots/cam1/old.jpg"),
                    now.addDays(-31) })
                .ok());
    QVERIFY(m_env.media()
                .insertSnapshot({ std::nullopt, QStringLiteral("cam1"), QStringLiteral("snapshots/cam1/young.jpg"),
                    now.addDays(-29) })
                .ok());
    QVERIFY(m_env.media()
                .insertClip({ std::nullopt, QStringLiteral("cam2"), QStringLiteral("clips/cam2/old.mp4"), 15,
                    now.addDays(-31) })
                .ok());

    SnapshotService service(m_env.client(), m_env.media());
    const Outcome outcome = captureAndWait(service, QStringLiteral("cam1"));
    QVERIFY2(outcome.ok(), qPrintable(outcome.errorText()));

    // Looked at right after the answer, without a wait: the purge has to be finished when the
    // callback runs.
    QVERIFY(!QFileInfo::exists(support + QStringLiteral("/snapshots/cam1/old.jpg")));
    QVERIFY(!QFileInfo::exists(support + QStringLiteral("/clips/cam2/old.mp4")));
    QVERIFY(QFileInfo::exists(support + QStringLiteral("/snapshots/cam1/young.jpg")));
    QCOMPARE(m_env.media().listSnapshots(std::nullopt, std::nullopt, 10)->size(), 2);
    QCOMPARE(m_env.media().listClips(std::nullopt, std::nullopt, 10)->size(), 0);
}

void TestSnapshotService::aFailingPurgeStillStoresTheSnapshot()
{
    QVERIFY(m_env.queue
                ->write([](DatabaseConnection& db) {
                    return db.execute(QStringLiteral("CREATE TRIGGER keep_snapshots BEFORE DELETE ON snapshots "
                                                     "BEGIN SELECT RAISE(ABORT, 'deleting is blocked'); END"));
                })
                .ok());
    // SQLite runs the trigger once for each deleted row. Without a row old enough to delete, it
    // would not fire and the purge would succeed.
    QVERIFY(m_env.media()
                .insertSnapshot({ std::nullopt, QStringLiteral("cam1"), QStringLiteral("snapshots/cam1/old.jpg"),
                    QDateTime::currentDateTime().addDays(-40) })
                .ok());

    SnapshotService service(m_env.client(), m_env.media());
    const Outcome outcome = captureAndWait(service, QStringLiteral("cam1"));
    QVERIFY2(outcome.ok(), qPrintable(outcome.errorText()));
    QVERIFY(QFileInfo::exists(m_env.home->applicationSupport() + QLatin1Char('/') + outcome->path));

    // The purge follows the stored snapshot, hence this order. Its failure is logged with the
    // trigger's text and does not change the outcome.
    const auto logged = m_env.events();
    QCOMPARE(logged.size(), 2);
    QCOMPARE(logged[0].type, QStringLiteral("snapshot_taken"));
    QCOMPARE(logged[1].type, QStringLiteral("purge_failed"));
    QVERIFY2(payloadValue(logged[1], QStringLiteral("error")).contains(QStringLiteral("deleting is blocked")),
        qPrintable(logged[1].payload.value_or(QString())));
}

void TestSnapshotService::aFailingInsertLeavesTheFileWithoutARow()
{
    QVERIFY(m_env.queue
                ->write([](DatabaseConnection& db) {
                    return db.execute(QStringLiteral("CREATE TRIGGER no_snapshots BEFORE INSERT ON snapshots "
                                                     "BEGIN SELECT RAISE(ABORT, 'inserting is blocked'); END"));
                })
                .ok());
    SnapshotService service(m_env.client(), m_env.media());
    const Outcome outcome = captureAndWait(service, QStringLiteral("cam1"));
    QVERIFY(!outcome.ok());
    QVERIFY2(outcome.errorText().contains(QStringLiteral("inserting is blocked")), qPrintable(outcome.errorText()));
    // The JPEG written before the failed insert is kept, and without a row there is no
    // snapshot_taken event either.
    QCOMPARE(QDir(snapshotsOf(QStringLiteral("cam1"))).entryList(QDir::Files).size(), 1);
    QCOMPARE(m_env.events().size(), 0);
}

void TestSnapshotService::aFrameFromTheStandIn()
{
    RtspTestCamera camera;
    Go2rtcStandIn go2rtc;
    const QString failure = go2rtc.startWithCamera(
        camera, QStringLiteral("front"), m_env.home->home() + QStringLiteral("/go2rtc.yaml"));
    QVERIFY2(failure.isEmpty(), qPrintable(failure));

    // The stand-in's first frame waits for its reader to reach the camera, which on a busy machine
    // takes longer than the client's time limit; the service is tested on a server that has served.
    QObject context;
    bool served = false;
    // The client is a temporary that is gone at the end of this statement, so the request has to
    // live on without it. Its limit of 60 seconds equals the wait below.
    Go2rtcClient(QUrl(go2rtc.apiURL()), 60.0).fetchFrame(QStringLiteral("front"), std::nullopt, &context,
        [&](std::optional<QByteArray> jpeg) { served = jpeg.has_value(); });
    QTRY_VERIFY_WITH_TIMEOUT(served, 60000);

    // The client the application uses: go2rtc's own address.
    SnapshotService service(Go2rtcClient(), m_env.media());
    const Outcome outcome = captureAndWait(service, QStringLiteral("front"));
    QVERIFY2(outcome.ok(), qPrintable(outcome.errorText()));
    // Unlike the bytes in Jpeg, this file must decode; a null image has the size 0 by 0.
    const QImage image(m_env.home->applicationSupport() + QLatin1Char('/') + outcome->path);
    QCOMPARE(image.size(), QSize(320, 240));

    // A camera go2rtc does not serve: no frame, no folder.
    const Outcome unknown = captureAndWait(service, QStringLiteral("back"));
    QCOMPARE(unknown.errorText(), QStringLiteral("Não foi possível capturar o frame da câmera."));
    QVERIFY(!QFileInfo::exists(snapshotsOf(QStringLiteral("back"))));
}

void TestSnapshotService::sharedDatabaseFailsThenRecovers()
{
    // The only case here on the process's shared database: it opens in this test's home.

    qputenv("XDG_DATA_HOME", QFile::encodeName(m_env.home->home() + QStringLiteral("/shared-data")));
    // Asked for after XDG_DATA_HOME is set, because the path depends on it.
    const QString support = OstrelPaths::applicationSupport();
    QVERIFY(QDir().mkpath(support + QStringLiteral("/ostrel.sqlite"))); // a folder where the file belongs

    SnapshotService service(m_env.client()); // no repository: the shared database
    const Outcome failed = captureAndWait(service, QStringLiteral("cam1"));
    QVERIFY(!failed.ok());
    QVERIFY2(failed.errorText().startsWith(QStringLiteral("Failed to open the Ostrel database: ")),
        qPrintable(failed.errorText()));
    // The JPEG was written before the insert failed; it stays, unindexed.
    QCOMPARE(QDir(support + QStringLiteral("/snapshots/cam1")).entryList(QDir::Files).size(), 1);

    QVERIFY(QDir().rmdir(support + QStringLiteral("/ostrel.sqlite")));
    // The same service object tries again, so a failed opening must not be remembered.
    const Outcome stored = captureAndWait(service, QStringLiteral("cam1"));
    QVERIFY2(stored.ok(), qPrintable(stored.errorText()));
    // A repository without arguments reads the shared database. The one row belongs to the second
    // capture; the first JPEG has none.
    QCOMPARE(MediaRepository().listSnapshots(std::nullopt, std::nullopt, 10)->size(), 1);
}

QTEST_GUILESS_MAIN(TestSnapshotService)
#include "tst_snapshotservice.moc"
