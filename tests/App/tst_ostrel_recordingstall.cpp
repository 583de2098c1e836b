#include <algorithm>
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
#include "support/Go2rtcStandIn.h"
#include "support/RtspTestCamera.h"
#include "support/TestHome.h"

using namespace OstrelProgram;

// A camera that stops sending in the middle of a segment, in the ostrel program: the camera's
// process is stopped (SIGSTOP), its recording ffmpeg is ended, the failure is reported, and a new
// ffmpeg is started. Up to two minutes: ffmpeg is given a segment and a half to notice.
class TestOstrelRecordingStall final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void stalledCameraRestartsItsRecording();

private:
    std::optional<TestHome> m_home;
    RtspTestCamera m_camera;
    QProcess m_ostrel;
    QString m_go2rtc;
    QByteArray m_errorOutput;
};

void TestOstrelRecordingStall::initTestCase()
{
    m_home.emplace();
    QVERIFY(m_home->isValid());
    QVERIFY2(!m_camera.start().isEmpty(), qPrintable(m_camera.errorString()));
    m_go2rtc = Go2rtcStandIn::installInto(*m_home);
    QVERIFY(!m_go2rtc.isEmpty());
    const QJsonObject camera { { QStringLiteral("id"), QStringLiteral("garagem") },
        { QStringLiteral("name"), QStringLiteral("Garagem") }, { QStringLiteral("location"), QStringLiteral("Casa") },
        { QStringLiteral("icon"), QStringLiteral("car") }, { QStringLiteral("enabled"), true },
        { QStringLiteral("supportsPTZ"), false }, { QStringLiteral("rtspURL"), m_camera.url() } };
    const QJsonObject document { { QStringLiteral("settings"), QJsonObject() },
        { QStringLiteral("cameras"), QJsonArray { camera } } };
    QFile file(m_home->applicationSupport() + QStringLiteral("/cameras.json"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(QJsonDocument(document).toJson());
}

void TestOstrelRecordingStall::cleanupTestCase()
{
    if (m_camera.isRunning())
        ::kill(pid_t(m_camera.pid()), SIGCONT);
    OstrelProgram::kill(m_ostrel);
    if (m_home)
        killLeftovers(m_go2rtc, m_home->home(), 15000);
    m_camera.stop();
    m_home.reset();
}

void TestOstrelRecordingStall::stalledCameraRestartsItsRecording()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    m_ostrel.setProcessEnvironment(environment);
    connect(&m_ostrel, &QProcess::readyReadStandardError, this, [this] {
        const QByteArray bytes = m_ostrel.readAllStandardError();
        m_errorOutput.append(bytes);
        std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
    });
    m_ostrel.start(QStringLiteral(OSTREL_EXECUTABLE), {});
    QVERIFY2(m_ostrel.waitForStarted(), qPrintable(m_ostrel.errorString()));

    const QString folder = m_home->applicationSupport() + QStringLiteral("/recordings/garagem");
    auto recording = [&] { return processesUsing(folder); };
    // One look at the processes decides: what runs there changes from one moment to the next,
    // and a second look could see something else.
    qint64 first = 0;
    QVERIFY(QTest::qWaitFor(
        [&] {
            const QList<qint64> now = recording();
            first = now.size() == 1 ? now.first() : 0;
            return first != 0;
        },
        TestServiceProcess::ReadyTimeoutMs + 30000));
    // The camera's video flows into the open segment (ffmpeg has written some of it).
    auto segmentHasMedia = [&] {
        const QFileInfoList staging
            = QDir(folder).entryInfoList({ QStringLiteral(".seg-*.mp4") }, QDir::Files | QDir::Hidden);
        return std::any_of(staging.cbegin(), staging.cend(), [](const QFileInfo& file) { return file.size() > 0; });
    };
    QTRY_VERIFY_WITH_TIMEOUT(segmentHasMedia(), 60000);

    QCOMPARE(::kill(pid_t(m_camera.pid()), SIGSTOP), 0);
    // The failure is reported and a new ffmpeg takes over.
    QTRY_VERIFY_WITH_TIMEOUT(m_errorOutput.contains("Recording of camera garagem: Falha ao gravar segmento"), 110000);
    QTRY_VERIFY_WITH_TIMEOUT(!recording().isEmpty() && !recording().contains(first), 20000);
    QCOMPARE(::kill(pid_t(m_camera.pid()), SIGCONT), 0);

    QCOMPARE(::kill(pid_t(m_ostrel.processId()), SIGTERM), 0);
    QVERIFY(m_ostrel.waitForFinished(QuitLimitMs));
    QCOMPARE(m_ostrel.exitCode(), 0);
}

QTEST_GUILESS_MAIN(TestOstrelRecordingStall)
#include "tst_ostrel_recordingstall.moc"
