#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusReply>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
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
#include "support/Go2rtcStandIn.h"
#include "support/RtspTestCamera.h"
#include "support/TestHome.h"

namespace {

using OstrelProgram::xdotool;

QString run(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.start(program, arguments);
    process.waitForFinished(30000);
    return QString::fromUtf8(process.readAllStandardOutput());
}

bool movePointer(const QPoint& point)
{
    return xdotool({ QStringLiteral("mousemove"), QString::number(point.x()), QString::number(point.y()) });
}

// X window ids compared as numbers: xprop and xwininfo print them differently padded.
quint64 windowNumber(const QString& id)
{
    return id.mid(2).toULongLong(nullptr, 16);
}

QString property(const QString& window, const QString& name)
{
    return run(QStringLiteral("xprop"), { QStringLiteral("-id"), window, name });
}

// The windows a root property lists ("window id # 0x..., 0x..."), in its order.
QList<quint64> rootWindowList(const QString& name)
{
    QList<quint64> windows;
    const QString out = run(QStringLiteral("xprop"), { QStringLiteral("-root"), name });
    static const QRegularExpression id(QStringLiteral("0x[0-9a-f]+"));
    for (auto it = id.globalMatch(out.section(QLatin1Char('#'), 1)); it.hasNext();)
        windows.append(windowNumber(it.next().captured(0)));
    return windows;
}

quint64 activeWindow()
{
    const QList<quint64> active = rootWindowList(QStringLiteral("_NET_ACTIVE_WINDOW"));
    return active.isEmpty() ? 0 : active.first();
}

// Where a window is on the screen, with the window manager's frame when it has one, and whether it
// is shown.
struct Placement
{
    QRect frame;
    bool viewable = false;
};

Placement placementOf(quint64 window)
{
    const QString id = QStringLiteral("0x%1").arg(window, 0, 16);
    const QString info = run(QStringLiteral("xwininfo"), { QStringLiteral("-id"), id });
    const auto number = [&](const QString& label) {
        const QRegularExpression line(QRegularExpression::escape(label) + QStringLiteral(":\\s+(-?\\d+)"));
        return line.match(info).captured(1).toInt();
    };
    // The frame's extents as the window manager announces them: left, right, top, bottom.
    QList<int> extents;
    const QString frame = property(id, QStringLiteral("_NET_FRAME_EXTENTS")).section(QLatin1Char('='), 1);
    for (const QString& value : frame.split(QLatin1Char(','), Qt::SkipEmptyParts))
        extents.append(value.trimmed().toInt());
    if (extents.size() != 4)
        extents = { 0, 0, 0, 0 };
    Placement placement;
    placement.frame
        = QRect(number(QStringLiteral("Absolute upper-left X")), number(QStringLiteral("Absolute upper-left Y")),
            number(QStringLiteral("Width")), number(QStringLiteral("Height")))
              .adjusted(-extents[0], -extents[2], extents[1], extents[3]);
    placement.viewable = info.contains(QStringLiteral("Map State: IsViewable"));
    return placement;
}

// The program's top-level windows the window manager manages, bottom to top, with their type
// ("_NET_WM_WINDOW_TYPE_NORMAL", ...).
QList<std::pair<quint64, QString>> managedWindowsOf(qint64 pid)
{
    QList<std::pair<quint64, QString>> windows;
    for (quint64 window : rootWindowList(QStringLiteral("_NET_CLIENT_LIST_STACKING"))) {
        const QString id = QStringLiteral("0x%1").arg(window, 0, 16);
        const QString properties = run(QStringLiteral("xprop"),
            { QStringLiteral("-id"), id, QStringLiteral("_NET_WM_PID"), QStringLiteral("_NET_WM_WINDOW_TYPE") });
        if (!properties.contains(QStringLiteral("_NET_WM_PID(CARDINAL) = %1\n").arg(pid)))
            continue;
        static const QRegularExpression type(QStringLiteral("_NET_WM_WINDOW_TYPE_[A-Z_]+"));
        windows.append({ window, type.match(properties).captured(0) });
    }
    return windows;
}

// The program's first window of this type, or 0.
quint64 windowOfType(qint64 pid, const QString& wanted)
{
    for (const auto& [window, type] : managedWindowsOf(pid)) {
        if (type == wanted)
            return window;
    }
    return 0;
}

// The settings window: the program's one normal window (the panel and picture-in-picture windows
// are utility windows, the welcome window and the sheets dialogs).
quint64 settingsWindow(qint64 pid)
{
    return windowOfType(pid, QStringLiteral("_NET_WM_WINDOW_TYPE_NORMAL"));
}

// A tooltip of the program's on the screen: a shown window of the tooltip type near `point`.
// Tooltips bypass the window manager, so they are direct children of the root window.
std::optional<QRect> tooltipNear(const QPoint& point)
{
    const QString tree = run(QStringLiteral("xwininfo"), { QStringLiteral("-root"), QStringLiteral("-children") });
    static const QRegularExpression line(QStringLiteral(R"x((0x[0-9a-f]+) .*\("ostrel" "Ostrel"\))x"));
    for (auto it = line.globalMatch(tree); it.hasNext();) {
        const QString id = it.next().captured(1);
        if (!property(id, QStringLiteral("_NET_WM_WINDOW_TYPE"))
                 .contains(QStringLiteral("_NET_WM_WINDOW_TYPE_TOOLTIP")))
            continue;
        const Placement placement = placementOf(windowNumber(id));
        // Qt puts a tooltip just below and beside the pointer.
        if (placement.viewable && placement.frame.adjusted(-48, -48, 48, 48).contains(point))
            return placement.frame;
    }
    return std::nullopt;
}

// Rests the pointer on `point` until a tooltip shows beside it, as a hand does: moved there again by
// a pixel now and then (Qt starts a tooltip's wait on a move over the control, and the control may
// have been made only after the pointer arrived: the panel builds its views as it opens).
std::optional<QRect> hoverForTooltip(const QPoint& point)
{
    QDeadlineTimer deadline(30000);
    for (int step = 0; !deadline.hasExpired(); ++step) {
        if (!movePointer(point + QPoint(step % 2, 0)))
            return std::nullopt;
        std::optional<QRect> tip;
        if (QTest::qWaitFor([&] { return (tip = tooltipNear(point)).has_value(); }, 3000))
            return tip;
    }
    return std::nullopt;
}

void saveScreen(const QRect& area, const QString& name)
{
    const QString shot = QDir::currentPath() + QLatin1Char('/') + name + QStringLiteral(".png");
    QGuiApplication::primaryScreen()->grabWindow(0, area.x(), area.y(), area.width(), area.height()).save(shot);
    qInfo("screenshot: %s", qPrintable(shot));
}

QString panelGeometry()
{
    static const QRegularExpression line(
        QStringLiteral(R"x("Ostrel": \("ostrel" "Ostrel"\)\s+(1920x36|920x520)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+))x"));
    const auto match = line.match(OstrelProgram::windowTree());
    return match.hasMatch()
        ? match.captured(1) + QLatin1Char('+') + match.captured(2) + QLatin1Char('+') + match.captured(3)
        : QString();
}

const QString Strip = QStringLiteral("1920x36+0+0");
const QString Expanded = QStringLiteral("920x520+500+0");
// The header's gear on the open panel (its right edge 16 px in from the panel's, 28 px round, 10
// px left of the collapse button; 14 px below the top).
const QPoint Gear(1352, 28);

// The pointer from below to the top edge until the panel is open. The panel's poll must see the
// pointer outside the top band first (after one of our windows took the keyboard, a pointer that
// never left does not reopen it). xdotool warps the pointer, which makes no motion events: the poll
// learns of a warp from a position query every few ticks, so the pointer stays below for a couple
// of seconds, and on a busy machine the whole is tried again until the panel opens.
bool openPanelFromTheTopEdge()
{
    QDeadlineTimer deadline(45000);
    QStringList seen;
    while (!deadline.hasExpired()) {
        if (!movePointer({ 960, 900 }))
            return false;
        QTest::qWait(2000);
        if (!movePointer({ 960, 0 }))
            return false;
        if (QTest::qWaitFor(
                [&seen] {
                    const QString geometry = panelGeometry();
                    if (seen.isEmpty() || seen.constLast() != geometry)
                        seen.append(geometry);
                    return geometry == Expanded;
                },
                3000))
            return true;
    }
    // What the panel did meanwhile, and where the pointer and the focus are.
    qWarning("panel not opened: it went %s; pointer %s; active window 0x%llx",
        qPrintable(seen.join(QStringLiteral(" > "))),
        qPrintable(run(QStringLiteral("xdotool"), { QStringLiteral("getmouselocation") }).trimmed()), activeWindow());
    return false;
}

// The windows stacked above `window` that overlap it on the screen.
QList<quint64> windowsCovering(quint64 window)
{
    const QList<quint64> stacking = rootWindowList(QStringLiteral("_NET_CLIENT_LIST_STACKING"));
    const QRect frame = placementOf(window).frame;
    QList<quint64> covering;
    for (qsizetype i = stacking.indexOf(window) + 1; i > 0 && i < stacking.size(); ++i) {
        const Placement above = placementOf(stacking.at(i));
        if (above.viewable && above.frame.intersects(frame))
            covering.append(stacking.at(i));
    }
    return covering;
}

QString describeCovering(quint64 window)
{
    QStringList lines;
    for (quint64 other : windowsCovering(window))
        lines.append(QStringLiteral("0x%1 at %2,%3 %4x%5")
                         .arg(other, 0, 16)
                         .arg(placementOf(other).frame.x())
                         .arg(placementOf(other).frame.y())
                         .arg(placementOf(other).frame.width())
                         .arg(placementOf(other).frame.height()));
    return lines.join(QStringLiteral("; "));
}

// A window of another program that has the keyboard, as on any desktop.
class OtherProgram
{
public:
    OtherProgram()
    {
        m_process.start(QStringLiteral("xmessage"),
            { QStringLiteral("-title"), QStringLiteral("outro-programa"), QStringLiteral("-geometry"),
                QStringLiteral("600x400+700+300"), QStringLiteral("outro programa") });
    }
    ~OtherProgram()
    {
        m_process.kill();
        m_process.waitForFinished(3000);
    }

    // Waits for its window and gives it the focus; false when it did not come.
    bool activate()
    {
        if (m_window.isEmpty()) {
            const bool mapped = QTest::qWaitFor(
                [&] {
                    m_window = run(QStringLiteral("xdotool"),
                        { QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"),
                            QStringLiteral("^outro-programa$") })
                                   .section(QLatin1Char('\n'), 0, 0);
                    return !m_window.isEmpty();
                },
                20000);
            if (!mapped)
                return false;
        }
        xdotool({ QStringLiteral("windowactivate"), QStringLiteral("--sync"), m_window });
        return QTest::qWaitFor([&] { return activeWindow() == m_window.toULongLong(); }, 10000);
    }

private:
    QProcess m_process;
    QString m_window;
};

QJsonObject porchCamera(const QString& url)
{
    return { { QStringLiteral("id"), QStringLiteral("porch") }, { QStringLiteral("name"), QStringLiteral("Varanda") },
        { QStringLiteral("location"), QStringLiteral("Casa") }, { QStringLiteral("icon"), QStringLiteral("camera") },
        { QStringLiteral("enabled"), true }, { QStringLiteral("supportsPTZ"), false },
        { QStringLiteral("rtspURL"), url } };
}

}

// The whole program on a virtual X server with openbox. The panel never becomes the active window:
// its tooltips, the player's and the picture-in-picture window's still show after a hover. A window
// opened from the panel (the settings window from the gear, the welcome window from the empty grid)
// is not covered by the panel, which floats above ordinary windows, and takes the keyboard from the
// program that had it; the panel opened on purpose over such a window (its global shortcut) stays.
class TestPanelWindows final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void tooltipsOnThePanelThePlayerAndPictureInPicture();
    void settingsWindowFromTheGear();
    void welcomeWindowFromTheEmptyGrid();

private:
    void startProgram(const TestHome& home);
    void endProgram(const TestHome& home);

    std::optional<TestHome> m_home;
    RtspTestCamera m_camera;
    QProcess m_ostrel;
};

void TestPanelWindows::initTestCase()
{
    QVERIFY2(QGuiApplication::platformName() == QStringLiteral("xcb"), "needs a real X server");
    m_home.emplace();
    QVERIFY(m_home->isValid());
    QVERIFY2(!m_camera.start().isEmpty(), qPrintable(m_camera.errorString()));
    QVERIFY(!Go2rtcStandIn::installInto(*m_home).isEmpty());
    QVERIFY(QDir().mkpath(m_home->applicationSupport()));
    QFile document(m_home->applicationSupport() + QStringLiteral("/cameras.json"));
    QVERIFY(document.open(QIODevice::WriteOnly));
    document.write(QJsonDocument(QJsonObject { { QStringLiteral("settings"), QJsonObject() },
                                     { QStringLiteral("cameras"), QJsonArray { porchCamera(m_camera.url()) } } })
                       .toJson());
    document.close();
    // The shortcut that opens the panel (none is set by default).
    const QString settingsFile = OstrelProgram::settingsFile(m_home->home());
    QVERIFY(QDir().mkpath(QFileInfo(settingsFile).absolutePath()));
    QFile settings(settingsFile);
    QVERIFY(settings.open(QIODevice::WriteOnly));
    settings.write("[General]\nostrel.toggleGrid=Ctrl+Shift+F8\n");
    settings.close();
    startProgram(*m_home);
}

void TestPanelWindows::startProgram(const TestHome& home)
{
    QVERIFY(movePointer({ 960, 800 }));
    OstrelProgram::start(m_ostrel, QStringLiteral("xcb"));
    QVERIFY2(m_ostrel.waitForStarted(), qPrintable(m_ostrel.errorString()));
    QTRY_COMPARE_WITH_TIMEOUT(panelGeometry(), Strip, 30000);
    if (QFile::exists(home.applicationSupport() + QStringLiteral("/Binaries/go2rtc")))
        QTRY_VERIFY_WITH_TIMEOUT(OstrelProgram::apiListens(), 30000);
}

void TestPanelWindows::endProgram(const TestHome& home)
{
    OstrelProgram::kill(m_ostrel);
    OstrelProgram::killLeftovers(home.applicationSupport() + QStringLiteral("/Binaries/go2rtc"), home.home(), 3000);
}

void TestPanelWindows::cleanupTestCase()
{
    if (m_home)
        endProgram(*m_home);
    m_camera.stop();
    m_home.reset();
}

void TestPanelWindows::tooltipsOnThePanelThePlayerAndPictureInPicture()
{
    // The gear's "Ajustes" on the open panel.
    QVERIFY(openPanelFromTheTopEdge());
    std::optional<QRect> tip = hoverForTooltip(Gear);
    QVERIFY(tip.has_value());
    saveScreen(tip->united(QRect(Gear - QPoint(20, 20), QSize(40, 40))).adjusted(-8, -8, 8, 8),
        QStringLiteral("panel-windows-gear-tooltip"));
    QCOMPARE(panelGeometry(), Expanded);
    // The pointer on the tooltip, which floats over the panel, is still on the panel: its views
    // stay (the panel's closing would show as a black box in the picture).
    QVERIFY(movePointer(tip->center()));
    const double leastDrawn = PanelShots::leastDrawnWhile(
        QRect(500, 0, 920, 520), 1500, QStringLiteral("panel-windows-pointer-on-the-tooltip"));
    QVERIFY2(leastDrawn > 0.5, qPrintable(QString::number(leastDrawn)));
    QCOMPARE(panelGeometry(), Expanded);

    // The player of the camera (as a link opens it), its talk button: "Talk-back indisponível" or
    // "Segure para falar". The header's round buttons are 30 px, 6 apart, the last 14 px in from
    // the player's right edge: mute, talk, pin, snapshot, clip, close.
    QDBusInterface app(QStringLiteral("app.ostrel.Ostrel"), QStringLiteral("/app/ostrel/Ostrel"),
        QStringLiteral("app.ostrel.Ostrel"), QDBusConnection::sessionBus());
    const QDBusReply<void> shown = app.call(QStringLiteral("ShowCamera"), QStringLiteral("porch"));
    QVERIFY2(shown.isValid(), qPrintable(shown.error().message()));
    QTest::qWait(3000);
    saveScreen(QRect(500, 0, 920, 520), QStringLiteral("panel-windows-player"));
    const QPoint talk(1018, 96);
    QVERIFY((tip = hoverForTooltip(talk)).has_value());
    saveScreen(tip->united(QRect(talk - QPoint(20, 20), QSize(40, 40))).adjusted(-8, -8, 8, 8),
        QStringLiteral("panel-windows-talk-tooltip"));
    QCOMPARE(panelGeometry(), Expanded);

    // Pinned: the picture-in-picture window, its close button (11 px symbols on 23 px circles,
    // 8 px in from the top and right edges) shows "Fechar".
    const QPoint pin(1054, 96);
    QVERIFY(movePointer(pin));
    QTest::qWait(300);
    QVERIFY(xdotool({ QStringLiteral("click"), QStringLiteral("1") }));
    // The shown picture-in-picture window, if any: found anew at each call, since its first web
    // view makes Qt remake its native window (a new window id at the same place).
    const auto visiblePip = [] {
        return run(QStringLiteral("xdotool"),
            { QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"),
                QStringLiteral("^Varanda$") })
            .section(QLatin1Char('\n'), 0, 0)
            .toULongLong();
    };
    // Waited for by the clock: the window comes once the player has moved into it, which a busy
    // machine makes slow.
    QVERIFY2(QTest::qWaitFor([&] { return visiblePip() != 0; }, 60000),
        "no picture-in-picture window after the pin button was clicked");
    QTest::qWait(1500);
    // Where it is: read from a window that is still there when asked (the one found may have been
    // remade meanwhile, on a busy machine well after it first showed).
    QRect pipFrame;
    QVERIFY2(QTest::qWaitFor(
                 [&] {
                     const quint64 pip = visiblePip();
                     const Placement placement = pip != 0 ? placementOf(pip) : Placement {};
                     pipFrame = placement.viewable ? placement.frame : QRect();
                     return !pipFrame.isEmpty();
                 },
                 60000),
        "the picture-in-picture window has no place on the screen");
    const QPoint close(pipFrame.right() - 8 - 11, pipFrame.top() + 8 + 11);
    QVERIFY((tip = hoverForTooltip(close)).has_value());
    saveScreen(tip->united(pipFrame).adjusted(-8, -8, 8, 8), QStringLiteral("panel-windows-pip-tooltip"));
    QVERIFY(xdotool({ QStringLiteral("click"), QStringLiteral("1") }));
    QTRY_VERIFY_WITH_TIMEOUT(visiblePip() == 0, 10000);
}

void TestPanelWindows::settingsWindowFromTheGear()
{
    OtherProgram other;
    QVERIFY(other.activate());

    // The gear opens the settings window: the panel gets out of its way, and it has the keyboard.
    QVERIFY(openPanelFromTheTopEdge());
    QVERIFY(movePointer(Gear));
    QTest::qWait(300);
    QVERIFY(xdotool({ QStringLiteral("click"), QStringLiteral("1") }));
    quint64 settings = 0;
    QTRY_VERIFY_WITH_TIMEOUT((settings = settingsWindow(m_ostrel.processId())) != 0, 20000);
    QTRY_VERIFY_WITH_TIMEOUT(placementOf(settings).viewable, 20000);
    QTRY_COMPARE_WITH_TIMEOUT(activeWindow(), settings, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(panelGeometry(), Strip, 10000);
    QVERIFY2(windowsCovering(settings).isEmpty(), qPrintable(describeCovering(settings)));
    // The pointer resting where the gear was does not bring the panel back over it.
    QTest::qWait(1000);
    QCOMPARE(panelGeometry(), Strip);
    saveScreen(QRect(0, 0, 1920, 1080), QStringLiteral("panel-windows-settings-from-gear"));

    // Behind the other program's window, the gear brings the open one back to the front.
    QVERIFY(other.activate());
    QVERIFY(openPanelFromTheTopEdge());
    QVERIFY(movePointer(Gear));
    QTest::qWait(300);
    QVERIFY(xdotool({ QStringLiteral("click"), QStringLiteral("1") }));
    QTRY_COMPARE_WITH_TIMEOUT(activeWindow(), settings, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(panelGeometry(), Strip, 10000);
    QTRY_VERIFY2_WITH_TIMEOUT(windowsCovering(settings).isEmpty(), qPrintable(describeCovering(settings)), 10000);
    QCOMPARE(settingsWindow(m_ostrel.processId()), settings);
    saveScreen(QRect(0, 0, 1920, 1080), QStringLiteral("panel-windows-settings-fronted"));

    // The shortcut opens the panel over it on purpose, also when held a while (its key grab takes
    // the keyboard from the settings window until the key is let go).
    QVERIFY(movePointer({ 200, 900 }));
    QVERIFY(xdotool({ QStringLiteral("keydown"), QStringLiteral("ctrl+shift+F8") }));
    QTest::qWait(1000);
    QVERIFY(xdotool({ QStringLiteral("keyup"), QStringLiteral("ctrl+shift+F8") }));
    QTRY_COMPARE_WITH_TIMEOUT(panelGeometry(), Expanded, 10000);
    QTest::qWait(1500); // several times the collapse delay
    QCOMPARE(panelGeometry(), Expanded);
    QCOMPARE(activeWindow(), settings);
    QVERIFY(xdotool({ QStringLiteral("key"), QStringLiteral("ctrl+shift+F8") }));
    QTRY_COMPARE_WITH_TIMEOUT(panelGeometry(), Strip, 10000);

    // Closed (Alt+F4, openbox's own key), so the next case starts without it.
    QVERIFY(xdotool({ QStringLiteral("key"), QStringLiteral("alt+F4") }));
    QTRY_VERIFY_WITH_TIMEOUT(settingsWindow(m_ostrel.processId()) == 0, 10000);
}

// Someone who chose "Agora não" earlier opens the empty panel and clicks "Configurar câmera".
void TestPanelWindows::welcomeWindowFromTheEmptyGrid()
{
    endProgram(*m_home);
    TestHome home;
    QVERIFY(home.isValid());
    QVERIFY(!Go2rtcStandIn::installInto(home).isEmpty());
    const QString settingsFile = OstrelProgram::settingsFile(home.home());
    QVERIFY(QDir().mkpath(QFileInfo(settingsFile).absolutePath()));
    QFile file(settingsFile);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("[General]\nostrel.onboardingSkipped=true\n");
    file.close();
    OtherProgram other;
    startProgram(home);
    auto end = qScopeGuard([&] { endProgram(home); });
    QVERIFY(other.activate());

    QVERIFY(openPanelFromTheTopEdge());
    // The empty grid's button, in the middle of the grid's column.
    const QPoint setUp(862, 325);
    QVERIFY(movePointer(setUp));
    QTest::qWait(300);
    QVERIFY(xdotool({ QStringLiteral("click"), QStringLiteral("1") }));
    quint64 welcome = 0;
    QTRY_VERIFY_WITH_TIMEOUT(
        (welcome = windowOfType(m_ostrel.processId(), QStringLiteral("_NET_WM_WINDOW_TYPE_DIALOG"))) != 0, 20000);
    QTRY_VERIFY_WITH_TIMEOUT(placementOf(welcome).viewable, 20000);
    QTRY_COMPARE_WITH_TIMEOUT(activeWindow(), welcome, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(panelGeometry(), Strip, 10000);
    QVERIFY2(windowsCovering(welcome).isEmpty(), qPrintable(describeCovering(welcome)));
    saveScreen(QRect(0, 0, 1920, 1080), QStringLiteral("panel-windows-welcome-from-empty-grid"));
}
QTEST_MAIN(TestPanelWindows)
#include "tst_panelwindows.moc"
