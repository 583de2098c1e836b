#include <ctime>
#include <memory>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTest>

#include "Common/AppSettings.h"
#include "Common/EventBus.h"
#include "Common/SettingsKeys.h"
#include "Config/OstrelPaths.h"
#include "Data/AppDatabase.h"
#include "Data/DatabaseQueue.h"
#include "Data/MediaRepository.h"
#include "Runtime/ContinuousRecorder.h"
#include "Runtime/FakePowerPolicy.h"
#include "Services/FixedHttpServer.h"
#include "Services/RecordingRetention.h"
#include "support/TestHome.h"

Q_DECLARE_METATYPE(CameraConfig)

namespace {

CameraConfig camera(const QString& id, bool enabled = true, const QString& url = QStringLiteral("rtsp://cam.invalid/s"))
{
    CameraConfig config;
    config.id = id;
    config.name = id;
    config.enabled = enabled;
    config.rtspURL = url;
    return config;
}

QSet<QString> ids(std::initializer_list<const char*> names)
{
    QSet<QString> set;
    for (const char* name : names)
        set.insert(QString::fromLatin1(name));
    return set;
}

// An ffmpeg stand-in: writes `size` bytes to its output (the last argument), says `error` on its
// standard error and exits with `status`.
QByteArray fakeFfmpeg(int size, int status, const QByteArray& error = {})
{
    return "#!/bin/sh\nfor last; do :; done\n"
           "head -c "
        + QByteArray::number(size)
        + " /dev/zero > \"$last\"\n"
          "printf '%s' '"
        + error
        + "' >&2\n"
          "exit "
        + QByteArray::number(status) + "\n";
}

// A recorder over real parts: the go2rtc client against a fixed HTTP server, the segment recorder
// with the ffmpeg the test chooses, a real database file and the power policy over fake sources.
class Fixture
{
public:
    explicit Fixture(const TestHome& home, const QString& ffmpeg = QString())
    {
        server.listen();
        server.setAnswer(FixedHttpServer::response(200, "{}", "application/json"));
        queue = AppDatabase::openFile(home.home() + QStringLiteral("/recorder-%1.sqlite").arg(++s_files)).value();
        FfmpegRecorder::Options options;
        options.resolveBinary = [ffmpeg](const QString&) { return ffmpeg; };
        ContinuousRecorder::Dependencies deps { Go2rtcClient(server.baseURL()), MediaRepository(queue),
            FfmpegSegmentRecorder(options), &power.policy, [this] { return cameras; }, [this] { return nextTime(); } };
        recorder = std::make_unique<ContinuousRecorder>(std::move(deps));
    }

    QDateTime nextTime()
    {
        // The scripted times, then a minute and more apart for the segments that follow.
        if (!times.isEmpty())
            m_last = times.takeFirst();
        else if (m_last.isValid())
            m_last = m_last.addSecs(100);
        else
            return QDateTime::currentDateTimeUtc();
        return m_last;
    }

    int apiRequests() const
    {
        int count = 0;
        for (const QByteArray& target : server.targets())
            count += target.startsWith("/api") && !target.contains("frame") ? 1 : 0;
        return count;
    }

    QList<RecordingRecord> rows() const
    {
        auto listed = MediaRepository(queue).listRecordings(std::nullopt, std::nullopt, -1);
        return listed ? listed.value() : QList<RecordingRecord>();
    }

    FixedHttpServer server;
    std::shared_ptr<DatabaseQueue> queue;
    FakePowerPolicy power;
    QList<CameraConfig> cameras;
    QList<QDateTime> times;
    std::unique_ptr<ContinuousRecorder> recorder;

private:
    QDateTime m_last;
    static inline int s_files = 0;
};

}

class TestContinuousRecorder final : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void reconcile_data();
    void reconcile();
    void repeatedReconcileKeepsTheLoops();
    void switchedOffStopsEveryLoop();
    void storedSegment_data();
    void storedSegment();
    void failingSegmentsPublishTheirError();
    void noNewSegmentWhileLocked();
    void reconcilePurgesOldRecordings();

private:
    TestHome m_home;
    EventBus m_bus;
};

void TestContinuousRecorder::init()
{
    AppSettings::create()->clear();
    QVERIFY(OstrelPaths::ensureDirectories().ok());
}

void TestContinuousRecorder::reconcile_data()
{
    QTest::addColumn<QList<CameraConfig>>("cameras");
    QTest::addColumn<QSet<QString>>("active");

    QTest::newRow("enabled with a URL") << QList<CameraConfig> { camera(QStringLiteral("a")) } << ids({ "a" });
    QTest::newRow("disabled or paused") << QList<CameraConfig> { camera(QStringLiteral("a"), false) } << ids({});
    QTest::newRow("empty URL") << QList<CameraConfig> { camera(QStringLiteral("a"), true, QString()) } << ids({});
    QTest::newRow("blank URL") << QList<CameraConfig> { camera(QStringLiteral("a"), true, QStringLiteral(" \n\t ")) }
                               << ids({});
    QTest::newRow("repeated id") << QList<CameraConfig> { camera(QStringLiteral("a")), camera(QStringLiteral("a")) }
                                 << ids({ "a" });
    QTest::newRow("mixed") << QList<CameraConfig> { camera(QStringLiteral("a")), camera(QStringLiteral("b"), false),
        camera(QStringLiteral("c")), camera(QStringLiteral("d"), true, QStringLiteral("  ")) }
                           << ids({ "a", "c" });
    QTest::newRow("no cameras") << QList<CameraConfig>() << ids({});
}

void TestContinuousRecorder::reconcile()
{
    QFETCH(QList<CameraConfig>, cameras);
    QFETCH(QSet<QString>, active);

    Fixture f(m_home);
    f.cameras = cameras;
    QSignalSpy changed(f.recorder.get(), &ContinuousRecorder::activeCameraIdsChanged);
    f.recorder->reconcile();
    QCOMPARE(f.recorder->activeCameraIds(), active);
    QCOMPARE(changed.size(), active.isEmpty() ? 0 : 1);
    // One server check per loop on its first pass.
    QTRY_COMPARE(f.apiRequests(), int(active.size()));
}

void TestContinuousRecorder::repeatedReconcileKeepsTheLoops()
{
    // No ffmpeg at all: every segment fails at once and each loop backs off for 3 seconds.
    Fixture f(m_home);
    f.cameras = { camera(QStringLiteral("a")), camera(QStringLiteral("b")) };
    f.recorder->reconcile();
    f.recorder->reconcile();
    QCOMPARE(f.recorder->activeCameraIds(), ids({ "a", "b" }));
    QTRY_COMPARE(f.recorder->lastRecordingErrors().size(), 2);
    QCOMPARE(f.recorder->lastRecordingErrors().value(QStringLiteral("a")),
        QStringLiteral("Não foi possível gravar o clipe. Reinstale o Ostrel."));
    QCOMPARE(f.apiRequests(), 2);
    QVERIFY(f.rows().isEmpty());

    // Camera b removed from the document: its loop ends, its id and its error go.
    f.cameras = { camera(QStringLiteral("a")) };
    QSignalSpy errors(f.recorder.get(), &ContinuousRecorder::lastRecordingErrorsChanged);
    f.recorder->reconcile();
    QCOMPARE(f.recorder->activeCameraIds(), ids({ "a" }));
    QTRY_VERIFY(!f.recorder->lastRecordingErrors().contains(QStringLiteral("b")));
    QVERIFY(f.recorder->lastRecordingErrors().contains(QStringLiteral("a")));
    // a keeps its loop: its next attempt comes after its back-off, not now.
    QCOMPARE(f.apiRequests(), 2);
}

void TestContinuousRecorder::switchedOffStopsEveryLoop()
{
    Fixture f(m_home);
    f.cameras = { camera(QStringLiteral("a")) };
    f.recorder->reconcile();
    QCOMPARE(f.recorder->activeCameraIds(), ids({ "a" }));

    EventBus bus;
    QSignalSpy posted(&bus, &EventBus::posted);
    RecordingRetention::setContinuousRecordingEnabled(false, bus);
    QCOMPARE(posted.size(), 1);
    f.recorder->reconcile();
    QVERIFY(f.recorder->activeCameraIds().isEmpty());

    // Switched on again: a new loop.
    RecordingRetention::setContinuousRecordingEnabled(true, bus);
    f.recorder->reconcile();
    QCOMPARE(f.recorder->activeCameraIds(), ids({ "a" }));
    f.recorder->stop();
    QVERIFY(f.recorder->activeCameraIds().isEmpty());
}

void TestContinuousRecorder::storedSegment_data()
{
    QTest::addColumn<QDateTime>("start");
    QTest::addColumn<int>("lengthMs");
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<int>("duration");

    // Times ahead of now, so the retention purge after each segment keeps the rows.
    const int year = QDate::currentDate().year() + 1;
    const QString y = QString::number(year);
    const QDateTime newYear(QDate(year, 12, 31), QTime(23, 59, 58), Qt::UTC);
    QTest::newRow("59.5 s") << newYear << 59500 << QStringLiteral("seg-") + y + QStringLiteral("1231-235958.mp4") << 60;
    QTest::newRow("0.3 s") << QDateTime(QDate(year, 7, 1), QTime(8, 0, 0), Qt::UTC) << 300
                           << QStringLiteral("seg-") + y + QStringLiteral("0701-080000.mp4") << 1;
    QTest::newRow("60.4 s") << QDateTime(QDate(year, 7, 1), QTime(8, 0, 5), Qt::UTC) << 60400
                            << QStringLiteral("seg-") + y + QStringLiteral("0701-080005.mp4") << 60;
}

void TestContinuousRecorder::storedSegment()
{
    QFETCH(QDateTime, start);
    QFETCH(int, lengthMs);
    QFETCH(QString, fileName);
    QFETCH(int, duration);

    // Named in UTC whatever the local zone: here it is already the next day.
    const QByteArray savedTz = qgetenv("TZ");
    qputenv("TZ", "Pacific/Kiritimati");
    tzset();
    const auto restoreTz = qScopeGuard([savedTz] {
        savedTz.isNull() ? qunsetenv("TZ") : qputenv("TZ", savedTz);
        tzset();
    });

    const QString ffmpeg = m_home.installBinary(QStringLiteral("ffmpeg"), fakeFfmpeg(2048, 0));
    Fixture f(m_home, ffmpeg);
    f.cameras = { camera(QStringLiteral("garagem")) };
    f.times = { start, start.addMSecs(lengthMs) };
    f.recorder->reconcile();
    QTRY_VERIFY(!f.rows().isEmpty());
    f.recorder->stop();

    const RecordingRecord row = f.rows().first();
    QVERIFY(row.id);
    QCOMPARE(row.cameraId, QStringLiteral("garagem"));
    QCOMPARE(row.path, QStringLiteral("recordings/garagem/") + fileName);
    QCOMPARE(row.startedAt, start);
    QCOMPARE(row.endedAt, start.addMSecs(lengthMs));
    QCOMPARE(row.durationSeconds, duration);
    QCOMPARE(row.byteSize, 2048);
    QCOMPARE(QFileInfo(m_home.applicationSupport() + QLatin1Char('/') + row.path).size(), 2048);
    QVERIFY(f.recorder->lastRecordingErrors().isEmpty());
    // The loop leaves after its current segment.
    QTRY_COMPARE(f.recorder->findChildren<QObject*>(QString(), Qt::FindDirectChildrenOnly).size(), 0);
}

void TestContinuousRecorder::failingSegmentsPublishTheirError()
{
    const QString ffmpeg = m_home.installBinary(QStringLiteral("ffmpeg"), fakeFfmpeg(100, 1, "  boom \n"));
    Fixture f(m_home, ffmpeg);
    f.cameras = { camera(QStringLiteral("sala")) };
    QSignalSpy errors(f.recorder.get(), &ContinuousRecorder::lastRecordingErrorsChanged);
    f.recorder->reconcile();
    QTRY_COMPARE(f.recorder->lastRecordingErrors().value(QStringLiteral("sala")),
        QStringLiteral("Falha ao gravar segmento: boom"));
    // The camera stays in the loop; nothing was stored and nothing is left on disk.
    QCOMPARE(f.recorder->activeCameraIds(), ids({ "sala" }));
    QVERIFY(f.rows().isEmpty());
    QCOMPARE(QDir(OstrelPaths::path(QStringLiteral("recordings/sala"))).entryList(QDir::Files), QStringList());
    f.recorder->stop();
    QTRY_VERIFY(f.recorder->lastRecordingErrors().isEmpty());
}

void TestContinuousRecorder::noNewSegmentWhileLocked()
{
    Fixture f(m_home);
    f.power.lock->announce(true);
    QTRY_VERIFY(f.power.policy.isScreenLocked());
    f.cameras = { camera(QStringLiteral("a")) };
    f.recorder->reconcile();
    QCOMPARE(f.recorder->activeCameraIds(), ids({ "a" }));
    QTest::qWait(500);
    // The loop polls the lock without asking the server or starting ffmpeg.
    QCOMPARE(f.apiRequests(), 0);

    f.power.lock->announce(false);
    QTRY_COMPARE_WITH_TIMEOUT(f.apiRequests(), 1, 3000);

    // With pause-on-lock off the lock does not matter.
    f.recorder->stop();
    AppSettings::create()->setValue(SettingsKeys::PauseOnLockEnabled, false);
    f.power.lock->announce(true);
    QTRY_VERIFY(f.power.policy.isScreenLocked());
    f.recorder->reconcile();
    QTRY_COMPARE(f.apiRequests(), 2);
}

void TestContinuousRecorder::reconcilePurgesOldRecordings()
{
    Fixture f(m_home);
    RecordingRetention::setRetentionDays(7);
    const QString relative = QStringLiteral("recordings/old/seg-20200101-000000.mp4");
    QVERIFY(QDir().mkpath(OstrelPaths::path(QStringLiteral("recordings/old"))));
    QFile file(OstrelPaths::path(relative));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    RecordingRecord old;
    old.cameraId = QStringLiteral("old");
    old.path = relative;
    old.startedAt = QDateTime::currentDateTimeUtc().addDays(-30);
    old.endedAt = old.startedAt.addSecs(60);
    old.durationSeconds = 60;
    QVERIFY(MediaRepository(f.queue).insertRecording(old).ok());
    RecordingRecord recent = old;
    recent.path = QStringLiteral("recordings/old/seg-recent.mp4");
    recent.startedAt = QDateTime::currentDateTimeUtc().addDays(-1);
    recent.endedAt = recent.startedAt.addSecs(60);
    QVERIFY(MediaRepository(f.queue).insertRecording(recent).ok());

    f.recorder->reconcile();
    QTRY_COMPARE(f.rows().size(), 1);
    QCOMPARE(f.rows().first().path, recent.path);
    QVERIFY(!QFileInfo::exists(OstrelPaths::path(relative)));
}

QTEST_GUILESS_MAIN(TestContinuousRecorder)
#include "tst_continuousrecorder.moc"
