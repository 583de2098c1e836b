#include <csignal>
#include <optional>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>

#include "App/OstrelProgram.h"
#include "Runtime/HealthMonitor.h"
#include "Runtime/MediaRows.h"
#include "support/Go2rtcStandIn.h"
#include "support/RtspTestCamera.h"
#include "support/TestHome.h"

// The ostrel program end to end, headless: a real RTSP camera behind the go2rtc stand-in, the
// Secret Service and a session bus of its own, in a network namespace of its own (go2rtc's fixed
// ports). One camera is recorded in the product's 60-second segments, so this test takes a little
// over a minute: it waits for the first segment's file and then for its row.
class TestOstrel final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void runsRecordsDetectsSupervisesAndStops();

private:
    // The media database as the running program has written it so far.
    std::optional<MediaRows::Snapshot> database() const;

    std::optional<TestHome> m_home;
    RtspTestCamera m_camera;
    QProcess m_ostrel;
    QString m_go2rtc;
};

void TestOstrel::initTestCase()
{
    m_home.emplace();
    QVERIFY(m_home->isValid());
    QVERIFY2(!m_camera.start(0, QStringLiteral("admin"), QStringLiteral("s3cret")).isEmpty(),
        qPrintable(m_camera.errorString()));
    m_go2rtc = Go2rtcStandIn::installInto(*m_home);
    QVERIFY(!m_go2rtc.isEmpty());

    // One camera, its credentials still in the URL as a user might have written it.
    const QJsonObject camera { { QStringLiteral("id"), QStringLiteral("garagem") },
        { QStringLiteral("name"), QStringLiteral("Garagem") }, { QStringLiteral("location"), QStringLiteral("Casa") },
        { QStringLiteral("icon"), QStringLiteral("car") }, { QStringLiteral("enabled"), true },
        { QStringLiteral("supportsPTZ"), false }, { QStringLiteral("rtspURL"), m_camera.credentialsURL() } };
    const QJsonObject document { { QStringLiteral("settings"), QJsonObject() },
        { QStringLiteral("cameras"), QJsonArray { camera } } };
    QFile file(m_home->applicationSupport() + QStringLiteral("/cameras.json"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(QJsonDocument(document).toJson());
    // The go2rtc the program starts logs what it is asked (the program passes its environment on).
    qputenv("OSTREL_STANDIN_REQUEST_LOG", QFile::encodeName(m_home->home() + QStringLiteral("/go2rtc-requests.log")));
}

void TestOstrel::cleanupTestCase()
{
    OstrelProgram::kill(m_ostrel);
    // A recording's ffmpeg ends on its own once go2rtc has gone; wait for it before the home goes.
    if (m_home)
        OstrelProgram::killLeftovers(m_go2rtc, m_home->home(), 15000);
    m_camera.stop();
    m_home.reset();
}

std::optional<MediaRows::Snapshot> TestOstrel::database() const
{
    return MediaRows::snapshotOf(m_home->applicationSupport() + QStringLiteral("/ostrel.sqlite"));
}

void TestOstrel::runsRecordsDetectsSupervisesAndStops()
{
    OstrelProgram::start(m_ostrel, QStringLiteral("offscreen"));
    QVERIFY2(m_ostrel.waitForStarted(), qPrintable(m_ostrel.errorString()));

    // go2rtc is supervised, the camera answers the health check.
    auto healthOnline = [&] {
        auto db = database();
        return db && MediaRows::healthOf(db->db(), QStringLiteral("garagem")) == QStringLiteral("online")
            && MediaRows::healthOf(db->db(), QStringLiteral("__go2rtc__")) == QStringLiteral("online");
    };
    // go2rtc's start and its first frame of the camera take long on a busy machine; a health check
    // that found no frame yet is followed by the next one a check interval later.
    QTRY_VERIFY_WITH_TIMEOUT(healthOnline(), TestServiceProcess::ReadyTimeoutMs + 2 * HealthMonitor::CheckIntervalMs);
    QCOMPARE(OstrelProgram::processesOf(m_go2rtc).size(), 1);
    // The password went to the Secret Service; cameras.json keeps the URL without it.
    QFile cameras(m_home->applicationSupport() + QStringLiteral("/cameras.json"));
    QVERIFY(cameras.open(QIODevice::ReadOnly));
    const QByteArray camerasText = cameras.readAll();
    QVERIFY(!camerasText.contains("s3cret"));
    QVERIFY(camerasText.contains("\"username\": \"admin\""));

    // Motion: the picture changes, an event follows. The monitor's first frame, whenever its first
    // requests get one, is only its baseline: the picture changes until the event comes.
    auto motionLogged = [&] {
        auto db = database();
        return db && MediaRows::eventTypes(db->db()).contains(QStringLiteral("motion_detected"));
    };
    QVERIFY(OstrelProgram::changePictureUntil(m_camera, motionLogged, 60000));

    // From here on the program only watches (its panel collapsed): what it asks go2rtc is counted
    // until the first recording is stored and at least ten frames have been asked for, however
    // long the motion took to come.
    const QString requestLog = m_home->home() + QStringLiteral("/go2rtc-requests.log");
    const qsizetype requestsBefore = Go2rtcStandIn::requestLog(requestLog).size();
    const QRegularExpression frameRequest(QStringLiteral("^GET /api/frame\\.jpeg\\?"));
    auto framesAsked = [&] {
        return Go2rtcStandIn::requestLog(requestLog).mid(requestsBefore).filter(frameRequest).size();
    };

    // Continuous recording: ffmpeg writes the first segment, which gets its name and row once the 60
    // seconds are over.
    const QDir recordings(m_home->applicationSupport() + QStringLiteral("/recordings/garagem"));
    QTRY_VERIFY_WITH_TIMEOUT(
        !recordings.entryList({ QStringLiteral(".seg-*.mp4") }, QDir::Files | QDir::Hidden).isEmpty(), 60000);
    auto segmentStored = [&] {
        auto db = database();
        return db && MediaRows::count(db->db(), QStringLiteral("recordings")) >= 1;
    };
    QTRY_VERIFY_WITH_TIMEOUT(segmentStored(), 90000);
    QTRY_VERIFY_WITH_TIMEOUT(framesAsked() >= 10, 60000);

    // Whether go2rtc answers is asked before each motion pass and each health check, each of which
    // then asks for a frame; the keep-alive takes those fresh answers as its own instead of asking
    // every 3 s as well.
    const QStringList requests = Go2rtcStandIn::requestLog(requestLog).mid(requestsBefore);
    const qsizetype serverChecks = requests.count(QStringLiteral("GET /api"));
    const qsizetype frames = requests.filter(frameRequest).size();
    qInfo("while recording: %lld server checks, %lld frame requests", qlonglong(serverChecks), qlonglong(frames));
    // (Asked every 3 s on top, the checks come to about 1.6 times the frames.)
    QVERIFY2(serverChecks * 4 <= frames * 5 + 8, qPrintable(requests.join(QLatin1Char('\n'))));

    // The supervisor relaunches a server that died.
    const QList<qint64> before = OstrelProgram::processesOf(m_go2rtc);
    QCOMPARE(before.size(), 1);
    QCOMPARE(::kill(pid_t(before.first()), SIGKILL), 0);
    QTRY_VERIFY_WITH_TIMEOUT(OstrelProgram::processesOf(m_go2rtc).size() == 1
            && OstrelProgram::processesOf(m_go2rtc) != before && OstrelProgram::apiListens(),
        Go2rtcProcessManager::FirstRelaunchDelayMs + TestServiceProcess::ReadyTimeoutMs);

    // SIGTERM: a clean exit, with go2rtc ended.
    QCOMPARE(::kill(pid_t(m_ostrel.processId()), SIGTERM), 0);
    QVERIFY(m_ostrel.waitForFinished(OstrelProgram::QuitLimitMs));
    QCOMPARE(m_ostrel.exitStatus(), QProcess::NormalExit);
    QCOMPARE(m_ostrel.exitCode(), 0);
    QVERIFY(OstrelProgram::processesOf(m_go2rtc).isEmpty());
    QVERIFY(!OstrelProgram::apiListens());
}

QTEST_GUILESS_MAIN(TestOstrel)
#include "tst_ostrel.moc"
