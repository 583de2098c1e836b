#include <csignal>
#include <optional>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTest>

#include "App/OstrelProgram.h"
#include "Runtime/MediaRows.h"
#include "support/Go2rtcStandIn.h"
#include "support/MediaProbe.h"
#include "support/RtspTestCamera.h"
#include "support/TestHome.h"

using namespace OstrelProgram;

// The whole program killed with SIGKILL in the middle of a segment while two cameras record, and
// started again, at once or once the killed program's ffmpeg has ended: the segment each ffmpeg
// had open is finished (ffmpeg is asked once to end when the program is gone), and the next start
// gives it its row. Headless, with the RTSP test camera behind the go2rtc stand-in, in a network
// namespace and on a session bus of its own. About a minute and a half per kill point.
class TestOstrelCrash final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();
    void killedProgramKeepsTheOpenSegments_data();
    void killedProgramKeepsTheOpenSegments();

private:
    QList<RecordingRecord> rows() const;
    QStringList stagingFiles(const QString& cameraId) const;

    RtspTestCamera m_camera;
    std::optional<TestHome> m_home;
    QProcess m_ostrel;
    QString m_go2rtc;
};

namespace {
const QStringList Cameras { QStringLiteral("frente"), QStringLiteral("fundos") };
}

void TestOstrelCrash::initTestCase()
{
    QVERIFY2(!m_camera.start().isEmpty(), qPrintable(m_camera.errorString()));
}

void TestOstrelCrash::init()
{
    m_home.emplace();
    QVERIFY(m_home->isValid());
    m_go2rtc = Go2rtcStandIn::installInto(*m_home);
    QVERIFY(!m_go2rtc.isEmpty());
    QJsonArray cameras;
    for (const QString& id : Cameras) {
        cameras.append(QJsonObject { { QStringLiteral("id"), id }, { QStringLiteral("name"), id },
            { QStringLiteral("location"), QStringLiteral("Casa") }, { QStringLiteral("icon"), QStringLiteral("video") },
            { QStringLiteral("enabled"), true }, { QStringLiteral("supportsPTZ"), false },
            { QStringLiteral("rtspURL"), m_camera.url() } });
    }
    QFile file(m_home->applicationSupport() + QStringLiteral("/cameras.json"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(QJsonDocument(
        QJsonObject { { QStringLiteral("settings"), QJsonObject() }, { QStringLiteral("cameras"), cameras } })
                   .toJson());
}

void TestOstrelCrash::cleanup()
{
    OstrelProgram::kill(m_ostrel);
    if (m_home)
        killLeftovers(m_go2rtc, m_home->home(), 15000);
    m_home.reset();
}

void TestOstrelCrash::cleanupTestCase()
{
    m_camera.stop();
}

QList<RecordingRecord> TestOstrelCrash::rows() const
{
    return MediaRows::recordingsOf(m_home->applicationSupport() + QStringLiteral("/ostrel.sqlite"));
}

QStringList TestOstrelCrash::stagingFiles(const QString& cameraId) const
{
    const QDir folder(m_home->applicationSupport() + QStringLiteral("/recordings/") + cameraId);
    QStringList written;
    for (const QFileInfo& file : folder.entryInfoList({ QStringLiteral(".seg-*") }, QDir::Files | QDir::Hidden)) {
        if (file.size() > 0)
            written.append(file.fileName());
    }
    return written;
}

void TestOstrelCrash::killedProgramKeepsTheOpenSegments_data()
{
    QTest::addColumn<int>("killAtMs"); // into the first segment
    // Started again as soon as the killed program is gone, while its ffmpeg may still be
    // finishing its files and its go2rtc still listening; or once nothing writes there any more.
    QTest::addColumn<bool>("restartAtOnce");
    QTest::newRow("10 s into the segment, started again at once") << 10000 << true;
    QTest::newRow("45 s into the segment, started again after ffmpeg") << 45000 << false;
}

void TestOstrelCrash::killedProgramKeepsTheOpenSegments()
{
    QFETCH(int, killAtMs);
    QFETCH(bool, restartAtOnce);
    start(m_ostrel, QStringLiteral("offscreen"));
    QVERIFY2(m_ostrel.waitForStarted(), qPrintable(m_ostrel.errorString()));
    // Both cameras record: their first segments have media.
    QTRY_VERIFY_WITH_TIMEOUT(!stagingFiles(Cameras.at(0)).isEmpty() && !stagingFiles(Cameras.at(1)).isEmpty(), 90000);
    QTest::qWait(killAtMs);
    QVERIFY(rows().isEmpty());
    QCOMPARE(::kill(pid_t(m_ostrel.processId()), SIGKILL), 0);
    QVERIFY(m_ostrel.waitForFinished(TeardownLimitMs));

    if (!restartAtOnce) {
        const QString recordings = m_home->applicationSupport() + QStringLiteral("/recordings");
        QTRY_VERIFY_WITH_TIMEOUT(processesUsing(recordings).isEmpty(), 60000);
    }
    start(m_ostrel, QStringLiteral("offscreen"));
    QVERIFY2(m_ostrel.waitForStarted(), qPrintable(m_ostrel.errorString()));

    // Each camera's interrupted segment gets its row, and plays for about as long as it recorded.
    auto interrupted = [&](const QString& cameraId) -> std::optional<RecordingRecord> {
        for (const RecordingRecord& row : rows()) {
            if (row.cameraId == cameraId && row.startedAt.msecsTo(row.endedAt) >= killAtMs - 5000)
                return row;
        }
        return std::nullopt;
    };
    for (const QString& cameraId : Cameras) {
        QTRY_VERIFY_WITH_TIMEOUT(interrupted(cameraId).has_value(), 120000);
        const RecordingRecord row = *interrupted(cameraId);
        const double seconds = MediaProbe::durationSeconds(m_home->applicationSupport() + QLatin1Char('/') + row.path);
        qInfo("%s: %s, %.3f s of media", qPrintable(cameraId), qPrintable(row.path), seconds);
        QVERIFY2(seconds >= killAtMs / 1000.0 - 5.0 && seconds < 62.0, qPrintable(QString::number(seconds)));
    }

    QCOMPARE(::kill(pid_t(m_ostrel.processId()), SIGTERM), 0);
    QVERIFY(m_ostrel.waitForFinished(QuitLimitMs));
}

QTEST_GUILESS_MAIN(TestOstrelCrash)
#include "tst_ostrel_crash.moc"
