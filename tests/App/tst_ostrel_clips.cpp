#include <csignal>

#include <algorithm>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSet>
#include <QTest>

#include "App/OstrelProgram.h"
#include "Data/ClipRecord.h"
#include "Runtime/MediaRows.h"
#include "Runtime/OrphanFiles.h"
#include "Services/ClipService.h"
#include "support/Go2rtcStandIn.h"
#include "support/MediaProbe.h"
#include "support/RtspTestCamera.h"
#include "support/TestHome.h"

using namespace OstrelProgram;

// Clips being recorded when the program ends: an orderly quit (SIGTERM, as the tray's "Encerrar"
// and Ctrl+Q take the same path) ends them early and waits a bounded time for each to be stored
// with its row, here with an ffmpeg slower to finish than that; after a kill, the next start
// indexes what the clips' ffmpeg finished. Either way no clip file is left without a row. The RTSP test camera behind the go2rtc stand-in, a session bus and network namespace of its own.
class TestOstrelClips final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void quitDuringClips_data();
    void quitDuringClips();

private:
    QStringList clipFiles() const;
    QSet<QString> clipRows() const;
    void startOstrel();
    void takeClips(int count, qsizetype total);

    std::optional<TestHome> m_home;
    RtspTestCamera m_camera;
    QProcess m_ostrel;
    QString m_go2rtc;
    QString m_slowSwitch;
    QString m_slowEnds;
};

namespace {

// How long after its stop request the slow ffmpeg ends: past the longest quit the test accepts (so
// a quit that waited for it fails), past the time a finished file takes to settle for the next
// start's scan, and within the time its guard gives it.
constexpr int SlowFinishSeconds = (ClipService::FinishWaitMs + QuitSlackMs) / 1000 + 4;
static_assert(SlowFinishSeconds > OrphanFiles::SettleSeconds);

}

void TestOstrelClips::initTestCase()
{
    m_home.emplace();
    QVERIFY2(!m_camera.start(0).isEmpty(), qPrintable(m_camera.errorString()));
    m_go2rtc = Go2rtcStandIn::installInto(*m_home);
    QVERIFY(!m_go2rtc.isEmpty());
    m_slowSwitch = m_home->home() + QStringLiteral("/slow-ffmpeg");
    m_slowEnds = m_home->home() + QStringLiteral("/slow-ffmpeg-ends");
    QVERIFY(!m_home->installBinary(QStringLiteral("ffmpeg"),
                       slowFinishingFfmpeg(m_slowSwitch, m_slowEnds, SlowFinishSeconds))
                 .isEmpty());
    const QJsonObject camera { { QStringLiteral("id"), QStringLiteral("garagem") },
        { QStringLiteral("name"), QStringLiteral("Garagem") }, { QStringLiteral("location"), QStringLiteral("Casa") },
        { QStringLiteral("icon"), QStringLiteral("car") },
        { QStringLiteral("enabled"), true }, { QStringLiteral("supportsPTZ"), false },
        { QStringLiteral("rtspURL"), m_camera.url() } };
    QVERIFY(OstrelProgram::writeOneCamera(m_home->applicationSupport(), camera));
    // Recording off: only the clips write into the media folders.
    QProcess::execute(QStringLiteral("sh"),
        { QStringLiteral("-c"),
            QStringLiteral("mkdir -p \"$XDG_CONFIG_HOME/Ostrel\" && printf '[General]\\nostrel.continuousRecordingEnabled=false\\n' "
                           "> \"$XDG_CONFIG_HOME/Ostrel/Ostrel.conf\"") });
}

void TestOstrelClips::cleanupTestCase()
{
    OstrelProgram::kill(m_ostrel);
    if (m_home)
        killLeftovers(m_go2rtc, m_home->home(), 15000);
    m_camera.stop();
    m_home.reset();
}

QStringList TestOstrelClips::clipFiles() const
{
    return QDir(m_home->applicationSupport() + QStringLiteral("/clips/garagem")).entryList(QDir::Files, QDir::Name);
}

QSet<QString> TestOstrelClips::clipRows() const
{
    QSet<QString> paths;
    auto copy = MediaRows::snapshotOf(m_home->applicationSupport() + QStringLiteral("/ostrel.sqlite"));
    if (!copy)
        return paths;
    (void)copy->db().read([&](DatabaseConnection& db) {
        return db.forEachRow(QStringLiteral("SELECT * FROM clips"), {}, [&](const SqlRow& row) -> Result<void> {
            if (auto clip = ClipRecord::fromRow(row))
                paths.insert(QFileInfo(clip->path).fileName());
            return Result<void>::success();
        });
    });
    return paths;
}

void TestOstrelClips::startOstrel()
{
    OstrelProgram::start(m_ostrel, QStringLiteral("offscreen"));
    QVERIFY2(m_ostrel.waitForStarted(), qPrintable(m_ostrel.errorString()));
    QTRY_VERIFY_WITH_TIMEOUT(QDBusConnection::sessionBus()
                                 .interface()
                                 ->isServiceRegistered(QStringLiteral("app.ostrel.Ostrel"))
                                 .value(),
        15000);
}

void TestOstrelClips::takeClips(int count, qsizetype total)
{
    // Asked without waiting for the answers (each comes when its clip is stored).
    for (int i = 0; i < count; ++i) {
        QDBusMessage message = QDBusMessage::createMethodCall(QStringLiteral("app.ostrel.Ostrel"),
            QStringLiteral("/app/ostrel/Ostrel"), QStringLiteral("app.ostrel.Ostrel"), QStringLiteral("TakeClip"));
        message.setArguments({ QStringLiteral("garagem") });
        (void)QDBusConnection::sessionBus().asyncCall(message, 90000);
    }
    // Every clip's ffmpeg has written media.
    QTRY_VERIFY_WITH_TIMEOUT(clipFiles().size() == total && std::ranges::all_of(clipFiles(), [&](const QString& name) {
        return QFileInfo(m_home->applicationSupport() + QStringLiteral("/clips/garagem/") + name).size() > 20000;
    }),
        30000);
}

void TestOstrelClips::quitDuringClips_data()
{
    QTest::addColumn<bool>("killed");
    QTest::newRow("orderly quit") << false;
    QTest::newRow("killed, indexed at the next start") << true;
}

void TestOstrelClips::quitDuringClips()
{
    QFETCH(bool, killed);
    const qsizetype before = clipFiles().size();
    startOstrel();
    takeClips(3, before + 3);

    if (!killed) {
        // The quit waits a bounded time for the captures. These ffmpeg end well after that: the
        // program must have waited the whole bound, no longer, and left before any of them ended.
        QVERIFY(QFile(m_slowSwitch).open(QIODevice::WriteOnly));
        QElapsedTimer quitting;
        quitting.start();
        QCOMPARE(::kill(pid_t(m_ostrel.processId()), SIGTERM), 0);
        QVERIFY(m_ostrel.waitForFinished(60000));
        const qint64 quitMs = quitting.elapsed();
        const int endedBeforeQuit = linesIn(m_slowEnds);
        qInfo("quit took %lld ms", quitMs);
        QCOMPARE(m_ostrel.exitStatus(), QProcess::NormalExit);
        QCOMPARE(m_ostrel.exitCode(), 0);
        // The program's wait is a coarse timer, which may end up to 5 % early.
        QVERIFY2(quitMs >= ClipService::FinishWaitMs * 95 / 100, "the quit did not wait for the clips to finish");
        QVERIFY2(quitMs <= ClipService::FinishWaitMs + QuitSlackMs, "the quit waited for the clips past its bound");
        QVERIFY2(endedBeforeQuit == 0, "the quit waited for the clips to end");
        QVERIFY(QFile::remove(m_slowSwitch));
        // Each clip finished after the program had gone gets its row from the next start's scan.
        QTRY_VERIFY_WITH_TIMEOUT(
            processesUsing(m_home->applicationSupport() + QStringLiteral("/clips")).isEmpty(), 60000);
        QCOMPARE(linesIn(m_slowEnds), 3);
        QFile::remove(m_slowEnds);
        killLeftovers(m_go2rtc, m_home->applicationSupport() + QStringLiteral("/clips"), 10000);
        if (clipRows().size() != clipFiles().size()) {
            startOstrel();
            QTRY_VERIFY_WITH_TIMEOUT(clipRows().size() == clipFiles().size(), 120000);
            QCOMPARE(::kill(pid_t(m_ostrel.processId()), SIGTERM), 0);
            QVERIFY(m_ostrel.waitForFinished(QuitLimitMs));
        }
    } else {
        QCOMPARE(::kill(pid_t(m_ostrel.processId()), SIGKILL), 0);
        QVERIFY(m_ostrel.waitForFinished(TeardownLimitMs));
        // The clips' ffmpeg get SIGTERM as the program dies. The kernel sends it once for each of
        // the program's threads that ends, and ffmpeg abandons a file's index on a second signal:
        // such a file does not play, and the next start removes it rather than index it.
        killLeftovers(m_go2rtc, m_home->applicationSupport() + QStringLiteral("/clips"), 10000);
        // Each is looked at once nobody writes it and it has settled: the scan looks again until then.
        startOstrel();
        QTRY_VERIFY_WITH_TIMEOUT(clipRows().size() == clipFiles().size(), 120000);
        QCOMPARE(::kill(pid_t(m_ostrel.processId()), SIGTERM), 0);
        QVERIFY(m_ostrel.waitForFinished(QuitLimitMs));
    }
    killLeftovers(m_go2rtc, m_home->home(), 10000);

    // Any clip file left has its row, and every row's file plays. After an orderly quit that is
    // every clip; after a kill, those that ffmpeg could close (see above).
    const QStringList files = clipFiles();
    if (!killed)
        QCOMPARE(files.size(), before + 3);
    QVERIFY(files.size() >= before);
    QCOMPARE(clipRows(), QSet<QString>(files.cbegin(), files.cend()));
    for (const QString& name : files) {
        const double seconds
            = MediaProbe::durationSeconds(m_home->applicationSupport() + QStringLiteral("/clips/garagem/") + name);
        qInfo("%s: %.2f s", qPrintable(name), seconds);
        QVERIFY2(seconds > 1 && seconds < 15, qPrintable(name));
    }
}

QTEST_GUILESS_MAIN(TestOstrelClips)
#include "tst_ostrel_clips.moc"
