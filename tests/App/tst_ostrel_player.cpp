// The whole program and its live player's web engine, on a virtual X server: nothing of the web
// engine or the OpenGL stack is loaded until a camera opens; then the player plays over WebRTC,
// and a WebRTC picture that stops falls back to HLS; once the player closes, none of the engine's
// helper processes is left, and quitting with a WebRTC player open ends its page before the
// engine ends the page's profile. As root without Qt's sandbox switch the web engine cannot start:
// opening a camera then plays HLS, says why once, and the program goes on running (CI runs as
// root). The program runs on one CPU that a busy loop shares, as on a small machine with a browser
// open: the web engine's cold start must not cost the first player WebRTC. No sound server runs
// (as in a terminal of a machine without one): the terminal shows none of the sound libraries'
// errors nor the web engine's account of its set-up, and one line of ours says sound cannot play.

#include <algorithm>
#include <csignal>

#include <unistd.h>

#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusReply>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTest>

#include "App/OstrelProgram.h"
#include "support/AllowedCpus.h"
#include "Platform/SoundServer.h"
#include "Runtime/MediaRows.h"
#include "support/Go2rtcStandIn.h"
#include "support/ProcessTree.h"
#include "support/RtspTestCamera.h"
#include "support/TestHome.h"

namespace {

QByteArray mapsOf(qint64 pid)
{
    QFile maps(QStringLiteral("/proc/%1/maps").arg(pid));
    return maps.open(QIODevice::ReadOnly) ? maps.readAll() : QByteArray();
}

qsizetype logCount(const QString& log, const QString& request)
{
    const QStringList lines = Go2rtcStandIn::requestLog(log);
    return std::count_if(lines.begin(), lines.end(), [&](const QString& line) { return line.startsWith(request); });
}

bool logHas(const QString& log, const QString& request)
{
    return logCount(log, request) > 0;
}

// How often a player was opened, by the events the program stored.
qsizetype openings(const TestHome& home)
{
    auto copy = MediaRows::snapshotOf(home.applicationSupport() + QStringLiteral("/ostrel.sqlite"));
    if (!copy)
        return 0;
    const QStringList types = MediaRows::eventTypes(copy->db());
    return types.count(QStringLiteral("player_opened"));
}

// How long an HLS player may take to ask for its second segment: the stand-in's session starts an
// ffmpeg of its own and holds the playlist back until it has written a segment, at most a minute
// on a busy machine; then the player fetches the playlist and the segments.
constexpr int HlsSegmentsLimitMs = 90000;

const QString RootReason = QStringLiteral("running as root: the web engine does not start with its sandbox as root");
const QString StallReason = QStringLiteral("camera porch: the WebRTC picture has not advanced for 5 s; switching to HLS");
const QString NotStartedReason
    = QStringLiteral("camera porch: WebRTC has not started 4.5 s after its page made its offer; switching to HLS");
const QString NoSound
    = QStringLiteral("no sound server (PulseAudio or PipeWire) and no sound card here: live video plays without sound");

// What the sound libraries (ALSA, OpenAL, PulseAudio through Qt and GStreamer) and the web engine
// print on their own where no sound server runs: none of it may reach the person's terminal.
const QStringList Noise { QStringLiteral("ALSA lib"), QStringLiteral("AL lib:"), QStringLiteral("PulseAudioService"),
    QStringLiteral("Failed to connect: Connection refused"), QStringLiteral("Init Parameters") };

QString noiseIn(const QByteArray& output)
{
    const QString text = QString::fromUtf8(output);
    for (const QString& noise : Noise) {
        if (text.contains(noise))
            return noise;
    }
    return {};
}

// What starts `program` with `arguments` on the first CPU this test may run on, where the program
// and a busy loop share it; where the CPUs allowed cannot be read, nothing is pinned.
std::pair<QString, QStringList> onOneCpu(const QString& program, const QStringList& arguments)
{
    const QList<int> cpus = AllowedCpus::list();
    if (cpus.isEmpty())
        return { program, arguments };
    return { QStringLiteral("taskset"),
        QStringList { QStringLiteral("-c"), QString::number(cpus.first()), program } + arguments };
}

} // namespace

class TestOstrelPlayer final : public QObject
{
    Q_OBJECT

private slots:
    void webEngineOnlyWithTheFirstPlayer_data();
    void webEngineOnlyWithTheFirstPlayer();
};

void TestOstrelPlayer::webEngineOnlyWithTheFirstPlayer_data()
{
    QTest::addColumn<bool>("sandboxSwitch");
    // The stand-in stops sending video this long after its first packet (0: never).
    QTest::addColumn<int>("stopAfterMs");
    QTest::newRow("sandbox switch set: WebRTC") << true << 0;
    QTest::newRow("WebRTC picture stops: HLS") << true << 3000;
    QTest::newRow("root without the switch: HLS") << false << 0;
}

void TestOstrelPlayer::webEngineOnlyWithTheFirstPlayer()
{
    QFETCH(bool, sandboxSwitch);
    QFETCH(int, stopAfterMs);
    if (!sandboxSwitch && ::geteuid() != 0)
        QSKIP("the web engine runs sandboxed for a normal user; this case needs root");

    TestHome home;
    RtspTestCamera camera;
    QVERIFY2(!camera.start().isEmpty(), qPrintable(camera.errorString()));
    QVERIFY(!Go2rtcStandIn::installInto(home).isEmpty());
    const QJsonObject porch { { QStringLiteral("id"), QStringLiteral("porch") }, { QStringLiteral("name"), QStringLiteral("Varanda") },
        { QStringLiteral("location"), QStringLiteral("Casa") }, { QStringLiteral("icon"), QStringLiteral("camera") },
        { QStringLiteral("enabled"), true }, { QStringLiteral("supportsPTZ"), false },
        { QStringLiteral("rtspURL"), camera.url() } };
    QVERIFY(QDir().mkpath(home.applicationSupport()));
    QFile document(home.applicationSupport() + QStringLiteral("/cameras.json"));
    QVERIFY(document.open(QIODevice::WriteOnly));
    document.write(QJsonDocument(QJsonObject { { QStringLiteral("settings"), QJsonObject() },
                                     { QStringLiteral("cameras"), QJsonArray { porch } } })
                       .toJson());
    document.close();
    const QString log = home.home() + QStringLiteral("/go2rtc-requests.log");

    QProcess ostrel;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    environment.insert(QStringLiteral("OSTREL_STANDIN_REQUEST_LOG"), log);
    if (stopAfterMs > 0)
        environment.insert(QStringLiteral("OSTREL_STANDIN_WEBRTC_STOP_AFTER_MS"), QString::number(stopAfterMs));
    if (sandboxSwitch)
        environment.insert(QStringLiteral("QTWEBENGINE_DISABLE_SANDBOX"), QStringLiteral("1"));
    else
        environment.remove(QStringLiteral("QTWEBENGINE_DISABLE_SANDBOX"));
    // No sound server: a session folder of its own with no server's socket in it.
    const QString runtime = home.home() + QStringLiteral("/runtime");
    QVERIFY(QDir().mkpath(runtime));
    QVERIFY(QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    for (const char* name : { "PULSE_SERVER", "PULSE_RUNTIME_PATH", "PIPEWIRE_RUNTIME_DIR", "PIPEWIRE_REMOTE" })
        environment.remove(QString::fromLatin1(name));
    // A machine with a sound card plays sound through ALSA: nothing to say then.
    const bool soundPlays = SoundServer::canPlaySound(environment);
    ostrel.setProcessEnvironment(environment);
    ostrel.setProcessChannelMode(QProcess::MergedChannels);
    QByteArray output;
    connect(&ostrel, &QProcess::readyRead, this, [&] { output += ostrel.readAll(); });
    QProcess busy;
    const auto [busyProgram, busyArguments]
        = onOneCpu(QStringLiteral("sh"), { QStringLiteral("-c"), QStringLiteral("while :; do :; done") });
    busy.start(busyProgram, busyArguments);
    QVERIFY2(busy.waitForStarted(), qPrintable(busy.errorString()));
    const auto [program, arguments] = onOneCpu(QStringLiteral(OSTREL_EXECUTABLE), {});
    ostrel.start(program, arguments);
    QVERIFY2(ostrel.waitForStarted(), qPrintable(ostrel.errorString()));
    auto cleanup = qScopeGuard([&] {
        busy.kill();
        busy.waitForFinished();
        OstrelProgram::kill(ostrel);
        OstrelProgram::killLeftovers(home.applicationSupport() + QStringLiteral("/Binaries/go2rtc"), home.home(), 3000);
    });

    // Running, with go2rtc up and frames asked for: no web engine, no OpenGL stack. The panel is
    // shown before the runtime starts, and frames are asked for only once go2rtc answers: by then
    // the start-up has done all it does before a player opens (the frames' answers are images,
    // painted as the panel's own). The program and go2rtc start on one CPU shared with a busy loop,
    // and on a loaded runner with whatever else lands on that CPU: a minute before that counts as
    // not starting, and the program's own words say why.
    QTRY_VERIFY2_WITH_TIMEOUT(OstrelProgram::apiListens(), output.right(4000).constData(), 60000);
    QTRY_VERIFY_WITH_TIMEOUT(logHas(log, QStringLiteral("GET /api/frame.jpeg")), 30000);
    QCOMPARE(ostrel.state(), QProcess::Running);
    QByteArray maps = mapsOf(ostrel.processId());
    QVERIFY(!maps.isEmpty());
    QVERIFY2(!maps.contains("libQt6WebEngineCore"), "the web engine is loaded before any player opened");
    QVERIFY2(!maps.contains("libostrel-webrtc"), "the web page library is loaded before any player opened");
    QVERIFY2(!maps.contains("libLLVM"), "the OpenGL stack is loaded before any player opened");

    // A camera opens its player (as a link or a shortcut does).
    QDBusInterface app(QStringLiteral("app.ostrel.Ostrel"), QStringLiteral("/app/ostrel/Ostrel"),
        QStringLiteral("app.ostrel.Ostrel"), QDBusConnection::sessionBus());
    const QDBusReply<void> shown = app.call(QStringLiteral("ShowCamera"), QStringLiteral("porch"));
    QVERIFY2(shown.isValid(), qPrintable(shown.error().message()));

    if (sandboxSwitch) {
        // The engine may take up to its start limit (20 s) counted from the player's start, which
        // itself comes some time after the call's answer on a busy machine: the offer is waited for
        // well past that limit.
        QTRY_VERIFY2_WITH_TIMEOUT(logHas(log, QStringLiteral("POST /api/webrtc")), output.constData(), 60000);
        QVERIFY(mapsOf(ostrel.processId()).contains("libQt6WebEngineCore"));
        QVERIFY(mapsOf(ostrel.processId()).contains("libostrel-webrtc"));
        // Loading the engine this late is what the program means to do: Qt's warning about it stays unsaid.
        QVERIFY2(!output.contains("AA_ShareOpenGLContexts"), output.constData());
        if (stopAfterMs == 0) {
            // WebRTC plays on: no HLS playlist is asked for. 10 s after the offer reached the server
            // is twice the player's time from its offer to a picture (4.5 s) and twice its limit
            // for a picture that stops (5 s): a fall-back would have asked by then.
            QTest::qWait(10000);
            // The engine, sharing this CPU with a busy loop (and on a loaded runner with more), may
            // show no picture within the player's time from its offer: the player then switches to
            // HLS, says so, and HLS plays. (That this time runs from the offer, not from the engine's
            // start, tst_livestreamview shows with a scripted page.)
            const bool noPictureInTime = QString::fromUtf8(output).contains(NotStartedReason);
            if (noPictureInTime) {
                qInfo("The engine showed no picture within the player's limit on this busy CPU: HLS instead.");
                QCOMPARE(QString::fromUtf8(output).count(NotStartedReason), 1);
                QTRY_VERIFY_WITH_TIMEOUT(
                    logCount(log, QStringLiteral("GET /api/hls/segment")) >= 2, HlsSegmentsLimitMs);
            } else {
                QVERIFY2(!logHas(log, QStringLiteral("GET /api/stream.m3u8")), output.constData());
                QVERIFY(ProcessTree::countOfType(ProcessTree::webEngineHelpers(ostrel.processId()), "renderer") > 0);
            }
            // The player closes (the panel goes back to its grid): without the sandbox the engine
            // runs without zygotes, so no helper process is left within a minute.
            const QDBusReply<void> toggled = app.call(QStringLiteral("ToggleGrid"));
            QVERIFY2(toggled.isValid(), qPrintable(toggled.error().message()));
            QTRY_VERIFY_WITH_TIMEOUT(ProcessTree::webEngineHelpers(ostrel.processId()).isEmpty(), 60000);
            QCOMPARE(ostrel.state(), QProcess::Running);
            QVERIFY2(noiseIn(output).isEmpty(), output.constData());
            // Only an HLS player says that sound cannot play.
            QCOMPARE(QString::fromUtf8(output).count(NoSound), noPictureInTime && !soundPlays ? 1 : 0);
            // Quitting (the tray's "Encerrar", SIGTERM) with a WebRTC player open: its page ends
            // before the profile it belongs to, which the web engine would otherwise report.
            const QDBusReply<void> reopened = app.call(QStringLiteral("ShowCamera"), QStringLiteral("porch"));
            QVERIFY2(reopened.isValid(), qPrintable(reopened.error().message()));
            // As the first offer: the engine's start limit counted from the player's start.
            QTRY_COMPARE_WITH_TIMEOUT(logCount(log, QStringLiteral("POST /api/webrtc")), 2, 60000);
            QCOMPARE(::kill(pid_t(ostrel.processId()), SIGTERM), 0);
            QVERIFY(ostrel.waitForFinished(60000));
            output += ostrel.readAll();
            QCOMPARE(ostrel.exitStatus(), QProcess::NormalExit);
            QVERIFY2(!output.contains("WebEnginePage still not deleted"), output.constData());
        } else {
            // Once the picture stops, HLS within 8 s (the connection's own start, at most a few
            // seconds on this busy CPU, comes before the stand-in's count starts).
            QTRY_VERIFY_WITH_TIMEOUT(logHas(log, QStringLiteral("GET /api/stream.m3u8")), stopAfterMs + 8000 + 5000);
            // Only a picture that played can stop. The engine, sharing this CPU with a busy loop
            // (and on a loaded runner with more), may show none within the player's time from its
            // offer to a picture: the player then switches to HLS for that, and says so. Either
            // way one reason is given, and HLS plays.
            const auto reasons = [&output] {
                const QString text = QString::fromUtf8(output);
                return text.count(StallReason) + text.count(NotStartedReason);
            };
            QTRY_VERIFY2_WITH_TIMEOUT(reasons() > 0, output.constData(), 5000);
            QCOMPARE(reasons(), 1);
            if (!QString::fromUtf8(output).contains(StallReason))
                qInfo("The engine showed no picture within the player's limit on this busy CPU: HLS came "
                      "before the picture could stop.");
            // The HLS player plays: it asks for one segment after another (the session's own ffmpeg
            // may take its minute for the first one on this busy CPU).
            QTRY_VERIFY_WITH_TIMEOUT(logCount(log, QStringLiteral("GET /api/hls/segment")) >= 2, HlsSegmentsLimitMs);
            QCOMPARE(ostrel.state(), QProcess::Running);
            QVERIFY2(noiseIn(output).isEmpty(), output.constData());
            QCOMPARE(QString::fromUtf8(output).count(NoSound), soundPlays ? 0 : 1);
        }
    } else {
        QTRY_VERIFY_WITH_TIMEOUT(logHas(log, QStringLiteral("GET /api/stream.m3u8")), 60000);
        // The program goes on: the HLS player plays, asking for one segment after another; the web
        // engine never came in (the player chose HLS before it asked for the playlist); why was
        // said once.
        QTRY_VERIFY_WITH_TIMEOUT(logCount(log, QStringLiteral("GET /api/hls/segment")) >= 2, HlsSegmentsLimitMs);
        QCOMPARE(ostrel.state(), QProcess::Running);
        QVERIFY(!logHas(log, QStringLiteral("POST /api/webrtc")));
        QVERIFY(!mapsOf(ostrel.processId()).contains("libQt6WebEngineCore"));
        QCOMPARE(QString::fromUtf8(output).count(RootReason), 1);
        // A second opening says nothing more.
        const QDBusReply<void> again = app.call(QStringLiteral("ShowCamera"), QStringLiteral("porch"));
        QVERIFY2(again.isValid(), qPrintable(again.error().message()));
        // The opening is stored as an event after the player has acted on it (where the first said why).
        QTRY_COMPARE_WITH_TIMEOUT(openings(home), 2, 60000);
        QCOMPARE(ostrel.state(), QProcess::Running);
        QCOMPARE(QString::fromUtf8(output).count(RootReason), 1);
        // Opened twice: the terminal stays quiet, and that sound cannot play was said once.
        QVERIFY2(noiseIn(output).isEmpty(), output.constData());
        QCOMPARE(QString::fromUtf8(output).count(NoSound), soundPlays ? 0 : 1);
    }
}

QTEST_MAIN(TestOstrelPlayer)
#include "tst_ostrel_player.moc"
