#include <csignal>
#include <functional>

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QScreen>
#include <QTest>

#include "App/OstrelProgram.h"
#include "App/PanelShots.h"
#include "support/FakeNotificationServer.h"
#include "support/Go2rtcStandIn.h"
#include "support/RtspTestCamera.h"
#include "support/TestHome.h"

namespace {

using OstrelProgram::StartLimitMs;
using OstrelProgram::xdotool;

// How long the program, the X server and the window manager may take to answer a pointer move or
// a desktop switch: on a busy machine each of them waits its turn for a CPU.
constexpr int AnswerLimitMs = 30000;

bool movePointer(int x, int y)
{
    return xdotool({ QStringLiteral("mousemove"), QString::number(x), QString::number(y) });
}

// The pointer over the open panel, then away from it: the panel closes after that.
bool overThePanelAndAway()
{
    if (!movePointer(960, 300))
        return false;
    QTest::qWait(300);
    return movePointer(960, 900);
}

// The program's windows titled "Ostrel" as the X server has them: id and geometry ("1920x36+0+0").
// Popup menus of the panel carry its title too.
QList<std::pair<QString, QString>> ostrelWindows()
{
    const QString out = OstrelProgram::windowTree();
    static const QRegularExpression line(QStringLiteral(
        R"x((0x[0-9a-f]+) "Ostrel": \("ostrel" "Ostrel"\)\s+(\d+x\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+))x"));
    QList<std::pair<QString, QString>> windows;
    for (auto it = line.globalMatch(out); it.hasNext();) {
        const auto match = it.next();
        windows.append({ match.captured(1),
            match.captured(2) + QLatin1Char('+') + match.captured(3) + QLatin1Char('+') + match.captured(4) });
    }
    return windows;
}

// The panel window: the one that is the strip or the expanded panel.
std::pair<QString, QString> panelWindow()
{
    for (const auto& window : ostrelWindows()) {
        if (window.second.startsWith(QStringLiteral("1920x36+")) || window.second.startsWith(QStringLiteral("920x520+")))
            return window;
    }
    return {};
}

QString panelGeometry()
{
    return panelWindow().second;
}

// Waits until `condition` holds once. A window is remade when its first live player makes it an
// OpenGL one, so a lookup right after a match may briefly find no window: the match itself counts,
// not a second look (as QTRY_VERIFY would take).
bool becomesTrue(const std::function<bool()>& condition, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QTest::qWait(50);
    }
    return true;
}

bool waitForPanelGeometry(const QString& geometry, int timeoutMs)
{
    return becomesTrue([&] { return panelGeometry() == geometry; }, timeoutMs);
}

QString run(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.start(program, arguments);
    process.waitForFinished(30000);
    return QString::fromUtf8(process.readAllStandardOutput());
}

// Windows straight on the root with no name, no class and no window inside, at this geometry
// ("920x520+500+0"): a still copy of the screen left behind (the window manager's frame around the
// panel has no name either, but holds the panel).
int stillCopiesAt(const QString& geometry)
{
    const QString children = run(QStringLiteral("xwininfo"), { QStringLiteral("-root"), QStringLiteral("-children") });
    const QRegularExpression line(QStringLiteral(R"x((0x[0-9a-f]+) \(has no name\): \(\)\s+)x")
        + QRegularExpression::escape(geometry) + QStringLiteral(R"x(\s)x"));
    int count = 0;
    for (auto it = line.globalMatch(children); it.hasNext();) {
        const QString id = it.next().captured(1);
        if (run(QStringLiteral("xwininfo"), { QStringLiteral("-id"), id, QStringLiteral("-children") })
                .contains(QStringLiteral("0 children")))
            ++count;
    }
    return count;
}

// The panel window's X id ("0x1200007"), or empty.
QString panelWindowId()
{
    return panelWindow().first;
}

// Whether the window and all its ancestors (the window manager's frame) are mapped.
bool isViewable(const QString& window)
{
    return run(QStringLiteral("xwininfo"), { QStringLiteral("-id"), window })
        .contains(QStringLiteral("Map State: IsViewable"));
}

// A top-level window with this title is on the X server (a picture-in-picture window).
bool hasWindowTitled(const QString& title)
{
    return OstrelProgram::windowTree().contains(QLatin1Char('"') + title + QStringLiteral("\": (\"ostrel\""));
}

QImage grabPanel()
{
    return PanelShots::grab(QRect(500, 0, 920, 520));
}

// The cameras of the widget's payload file.
QJsonArray widgetCameras(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(file.readAll()).object().value(QStringLiteral("cameras")).toArray();
}

QJsonObject camera(const QString& id, const QString& name, const QString& url)
{
    return { { QStringLiteral("id"), id }, { QStringLiteral("name"), name },
        { QStringLiteral("location"), QStringLiteral("Casa") }, { QStringLiteral("icon"), QStringLiteral("camera") },
        { QStringLiteral("enabled"), true }, { QStringLiteral("supportsPTZ"), false },
        { QStringLiteral("rtspURL"), url } };
}

}

// The whole program on a virtual X server with a window manager: the strip at start, the panel
// from the top edge with two cameras from the go2rtc stand-in, closing after the pointer leaves,
// "xdg-open ostrel://grid" through the desktop entry and the running instance, a second start
// without a link, and SIGTERM with the widget's payload it leaves behind.
class TestPanelProgram final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void stripPanelLinkAndQuit();

private:
    std::optional<TestHome> m_home;
    RtspTestCamera m_camera;
    FakeNotificationServer m_notifications;
    QProcess m_ostrel;
    QByteArray m_ostrelErrors;
    QString m_requestLog;
};

void TestPanelProgram::initTestCase()
{
    QVERIFY2(QGuiApplication::platformName() == QStringLiteral("xcb"), "needs a real X server");
    m_home.emplace();
    QVERIFY(m_home->isValid());
    QVERIFY2(!m_camera.start().isEmpty(), qPrintable(m_camera.errorString()));
    QVERIFY(!Go2rtcStandIn::installInto(*m_home).isEmpty());
    const QJsonObject document { { QStringLiteral("settings"), QJsonObject() },
        { QStringLiteral("cameras"),
            QJsonArray { camera(QStringLiteral("porch"), QStringLiteral("Varanda"), m_camera.url()),
                camera(QStringLiteral("garagem"), QStringLiteral("Garagem"), m_camera.url()) } } };
    QFile file(m_home->applicationSupport() + QStringLiteral("/cameras.json"));
    QVERIFY(QDir().mkpath(m_home->applicationSupport()));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(QJsonDocument(document).toJson());
    file.close();

    // The desktop entry as the start command installs it, pointing at this build.
    const QString apps = m_home->home() + QStringLiteral("/.local/share/applications");
    QVERIFY(QDir().mkpath(apps));
    QFile source(QStringLiteral(OSTREL_DESKTOP_FILE));
    QVERIFY(source.open(QIODevice::ReadOnly));
    QString entry = QString::fromUtf8(source.readAll());
    entry.replace(QStringLiteral("Exec=ostrel "), QStringLiteral("Exec=%1 ").arg(QStringLiteral(OSTREL_EXECUTABLE)));
    QFile installed(apps + QStringLiteral("/ostrel.desktop"));
    QVERIFY(installed.open(QIODevice::WriteOnly));
    installed.write(entry.toUtf8());
    installed.close();
    QCOMPARE(
        QProcess::execute(QStringLiteral("xdg-mime"),
            { QStringLiteral("default"), QStringLiteral("ostrel.desktop"), QStringLiteral("x-scheme-handler/ostrel") }),
        0);

    QVERIFY2(m_notifications.start(), qPrintable(m_notifications.errorString()));
    m_requestLog = m_home->home() + QStringLiteral("/go2rtc-requests.log");
    qputenv("OSTREL_STANDIN_REQUEST_LOG", m_requestLog.toUtf8());
}

void TestPanelProgram::cleanupTestCase()
{
    OstrelProgram::kill(m_ostrel);
    m_camera.stop();
    m_home.reset();
}

void TestPanelProgram::stripPanelLinkAndQuit()
{
    QVERIFY(movePointer(960, 800));
    OstrelProgram::startWatchingErrors(m_ostrel, QStringLiteral("xcb"), &m_ostrelErrors);
    QVERIFY2(m_ostrel.waitForStarted(), qPrintable(m_ostrel.errorString()));

    // Right after launch: the strip across the whole top edge.
    QTRY_COMPARE_WITH_TIMEOUT(panelGeometry(), QStringLiteral("1920x36+0+0"), StartLimitMs);

    // The top edge far from the middle opens the panel; the grid fetches both cameras' frames.
    QVERIFY(movePointer(40, 0));
    QTRY_COMPARE_WITH_TIMEOUT(panelGeometry(), QStringLiteral("920x520+500+0"), AnswerLimitMs);
    auto fetched = [&](const QString& id) {
        const QStringList lines = Go2rtcStandIn::requestLog(m_requestLog);
        return std::any_of(lines.begin(), lines.end(),
            [&](const QString& line) { return line.contains(QStringLiteral("/api/frame.jpeg?src=") + id); });
    };
    QTRY_VERIFY_WITH_TIMEOUT(fetched(QStringLiteral("porch")) && fetched(QStringLiteral("garagem")), 30000);
    // Long enough for the first answers (the stand-in starts its reader on the first request).
    QTest::qWait(4000);
    const QString shot = QDir::currentPath() + QStringLiteral("/panel-program-two-cameras.png");
    QGuiApplication::primaryScreen()->grabWindow(0, 500, 0, 920, 520).save(shot);
    qInfo("screenshot: %s", qPrintable(shot));

    // Over the panel and away: back to the strip.
    QVERIFY(overThePanelAndAway());
    QTRY_COMPARE_WITH_TIMEOUT(panelGeometry(), QStringLiteral("1920x36+0+0"), AnswerLimitMs);

    // A link through the desktop: a second start hands it over and leaves; the panel opens.
    QProcess open;
    open.setProcessEnvironment(m_ostrel.processEnvironment());
    open.start(QStringLiteral("xdg-open"), { QStringLiteral("ostrel://grid") });
    QVERIFY(open.waitForFinished(StartLimitMs));
    QCOMPARE(open.exitCode(), 0);
    QVERIFY(waitForPanelGeometry(QStringLiteral("920x520+500+0"), 30000));
    QCOMPARE(m_ostrel.state(), QProcess::Running);

    // "ostrel" typed again, without a link: the second start hands over and leaves, and the
    // running Ostrel shows its panel.
    QVERIFY(overThePanelAndAway());
    QTRY_COMPARE_WITH_TIMEOUT(panelGeometry(), QStringLiteral("1920x36+0+0"), AnswerLimitMs);
    QProcess second;
    second.setProcessEnvironment(m_ostrel.processEnvironment());
    second.setProcessChannelMode(QProcess::ForwardedChannels);
    second.start(QStringLiteral(OSTREL_EXECUTABLE), {});
    QVERIFY(second.waitForFinished(StartLimitMs));
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.exitCode(), 0);
    QVERIFY(waitForPanelGeometry(QStringLiteral("920x520+500+0"), 30000));
    QCOMPARE(m_ostrel.state(), QProcess::Running);

    QVERIFY(overThePanelAndAway());
    QTRY_COMPARE_WITH_TIMEOUT(panelGeometry(), QStringLiteral("1920x36+0+0"), AnswerLimitMs);

    // On every desktop: after a switch to the second one the strip is still there and opens.
    const QString panel = panelWindowId();
    QVERIFY(!panel.isEmpty());
    QVERIFY(run(QStringLiteral("xprop"), { QStringLiteral("-id"), panel, QStringLiteral("_NET_WM_DESKTOP") })
                .contains(QStringLiteral("4294967295")));
    QVERIFY(xdotool({ QStringLiteral("set_desktop"), QStringLiteral("1") }));
    QTRY_COMPARE_WITH_TIMEOUT(run(QStringLiteral("xdotool"), { QStringLiteral("get_desktop") }).trimmed(),
        QStringLiteral("1"), AnswerLimitMs);
    QTRY_VERIFY_WITH_TIMEOUT(isViewable(panel), AnswerLimitMs);
    QVERIFY(movePointer(1800, 0));
    QTRY_COMPARE_WITH_TIMEOUT(panelGeometry(), QStringLiteral("920x520+500+0"), AnswerLimitMs);
    QVERIFY(isViewable(panel));
    QVERIFY(overThePanelAndAway());
    QTRY_COMPARE_WITH_TIMEOUT(panelGeometry(), QStringLiteral("1920x36+0+0"), AnswerLimitMs);
    QVERIFY(xdotool({ QStringLiteral("set_desktop"), QStringLiteral("0") }));

    // The tile menu keeps the panel open while it shows, and its action runs: "Fixar (PiP)" on the
    // second tile floats that camera.
    QVERIFY(movePointer(960, 0));
    QTRY_COMPARE_WITH_TIMEOUT(panelGeometry(), QStringLiteral("920x520+500+0"), AnswerLimitMs);
    QVERIFY(movePointer(876, 400));
    QTest::qWait(300);
    QVERIFY(xdotool({ QStringLiteral("click"), QStringLiteral("3") }));
    QTest::qWait(1200); // several times the collapse delay
    QCOMPARE(panelGeometry(), QStringLiteral("920x520+500+0"));
    const QString menuShot = QDir::currentPath() + QStringLiteral("/panel-program-tile-menu.png");
    QGuiApplication::primaryScreen()->grabWindow(0, 500, 0, 920, 560).save(menuShot);
    qInfo("screenshot: %s", qPrintable(menuShot));
    // The menu opens at the pointer: its second item lies about 32 pixels below it.
    QVERIFY(movePointer(930, 432));
    QTest::qWait(300);
    QVERIFY(xdotool({ QStringLiteral("click"), QStringLiteral("1") }));
    QVERIFY(becomesTrue([] { return hasWindowTitled(QStringLiteral("Garagem")); }, 30000));
    QTest::qWait(500);
    QCOMPARE(panelGeometry(), QStringLiteral("920x520+500+0"));
    QVERIFY(movePointer(960, 900));
    // The new window's web engine is starting meanwhile: seconds of the program's time on a busy
    // machine before the panel sees the pointer gone.
    QTRY_COMPARE_WITH_TIMEOUT(panelGeometry(), QStringLiteral("1920x36+0+0"), 30000);

    // Motion: the strip's pill and a desktop notification; "Abrir câmera" on it opens the panel. The
    // picture changes until the notification comes (the motion monitor's first frames are only its
    // baselines).
    auto motionNotification = [&]() -> QJsonObject {
        for (const QJsonObject& call : m_notifications.calls(QStringLiteral("Notify"))) {
            if (call.value(QStringLiteral("summary")).toString() == QStringLiteral("Movimento detectado"))
                return call;
        }
        return {};
    };
    QVERIFY(OstrelProgram::changePictureUntil(m_camera, [&] { return !motionNotification().isEmpty(); }, 60000));
    const QString pill = QDir::currentPath() + QStringLiteral("/panel-program-alert-pill.png");
    QTest::qWait(300);
    QGuiApplication::primaryScreen()->grabWindow(0, 660, 0, 600, 40).save(pill);
    qInfo("screenshot: %s", qPrintable(pill));
    // Along the rest of the top edge nothing of the pill shows (the pill is at most 280 wide,
    // centred): the desktop's black everywhere beside it.
    const QImage strip = QGuiApplication::primaryScreen()->grabWindow(0, 0, 0, 1920, 40).toImage();
    strip.save(QDir::currentPath() + QStringLiteral("/panel-program-alert-strip.png"));
    int strays = 0;
    for (int y = 0; y < strip.height(); ++y) {
        for (int x = 0; x < strip.width(); ++x)
            strays += (x < 960 - 150 || x > 960 + 150) && qGray(strip.pixel(x, y)) > 24 ? 1 : 0;
    }
    QCOMPARE(strays, 0);
    const uint id = uint(motionNotification().value(QStringLiteral("id")).toInt());
    QVERIFY(m_notifications.invokeAction(id, QStringLiteral("OPEN_CAMERA")));
    QVERIFY(waitForPanelGeometry(QStringLiteral("920x520+500+0"), 30000));
    // From the moment the grown window is first drawn (on a busy machine the program may not have
    // got to it when the X server gives it its new size) the grid and the player's frame stay drawn:
    // the panel is never a black box while the player (and its web view) comes up, also while its
    // window is remade as an OpenGL one for the first web view.
    const QRect panelArea(500, 0, 920, 520);
    QVERIFY(PanelShots::becomesDrawn(panelArea, 0.2, AnswerLimitMs));
    const double leastDrawn
        = PanelShots::leastDrawnWhile(panelArea, 3000, QStringLiteral("panel-program-opened-from-notification"));
    QVERIFY2(leastDrawn > 0.2, qPrintable(QString::number(leastDrawn)));
    // What covered the panel while its window was remade is gone once the new one has been drawn.
    QTRY_COMPARE_WITH_TIMEOUT(stillCopiesAt(QStringLiteral("920x520+500+0")), 0, 15000);

    // "Abrir player" from a tile's menu: with the player closed (a click on the dimmed backdrop),
    // the second tile's menu opens its player.
    QVERIFY(movePointer(520, 300));
    QTest::qWait(300);
    QVERIFY(xdotool({ QStringLiteral("click"), QStringLiteral("1") }));
    QTest::qWait(500);
    auto streamRequests = [&](const QString& id) {
        const QStringList lines = Go2rtcStandIn::requestLog(m_requestLog);
        return std::count_if(lines.begin(), lines.end(), [&](const QString& line) {
            return (line.contains(QStringLiteral("/api/webrtc?src=")) || line.contains(QStringLiteral("/api/stream.m3u8?src=")))
                && line.contains(QStringLiteral("src=") + id);
        });
    };
    const auto before = streamRequests(QStringLiteral("garagem"));
    QVERIFY(movePointer(876, 400));
    QTest::qWait(300);
    QVERIFY(xdotool({ QStringLiteral("click"), QStringLiteral("3") }));
    QTest::qWait(1200);
    QCOMPARE(panelGeometry(), QStringLiteral("920x520+500+0"));
    QVERIFY(movePointer(930, 411));
    QTest::qWait(300);
    QVERIFY(xdotool({ QStringLiteral("click"), QStringLiteral("1") }));
    QTRY_VERIFY_WITH_TIMEOUT(streamRequests(QStringLiteral("garagem")) > before, 15000);
    QCOMPARE(panelGeometry(), QStringLiteral("920x520+500+0"));
    QTest::qWait(1500);
    const QString fromMenu = QDir::currentPath() + QStringLiteral("/panel-program-player-from-tile-menu.png");
    grabPanel().save(fromMenu);
    qInfo("screenshot: %s", qPrintable(fromMenu));

    // The widget's payload shows the cameras the grid saw online.
    const QString payload = m_home->applicationSupport() + QStringLiteral("/WidgetShare/widget-payload.json");
    auto onlineInPayload = [&] {
        int online = 0;
        for (const QJsonValue& entry : widgetCameras(payload))
            online += entry.toObject().value(QStringLiteral("isOnline")).toBool() ? 1 : 0;
        return online;
    };
    QTRY_VERIFY_WITH_TIMEOUT(onlineInPayload() > 0, 15000);

    // SIGTERM: the runtime stops in order and the program ends cleanly. What the program does
    // itself ends within 20 s; the system's teardown of the process (which held a web engine)
    // follows, slow on a busy machine.
    ::kill(pid_t(m_ostrel.processId()), SIGTERM);
    QVERIFY(OstrelProgram::quitDone(m_ostrelErrors, 20000));
    QVERIFY(OstrelProgram::ended(m_ostrel));
    QCOMPARE(m_ostrel.exitStatus(), QProcess::NormalExit);
    QCOMPARE(m_ostrel.exitCode(), 0);

    // Ostrel is gone: the widget no longer reads "Online" for any camera.
    QCOMPARE(widgetCameras(payload).size(), 2);
    QCOMPARE(onlineInPayload(), 0);
}

QTEST_MAIN(TestPanelProgram)
#include "tst_panelprogram.moc"
