#include <csignal>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QScreen>
#include <QTest>

#include "App/OstrelProgram.h"
#include "support/Go2rtcStandIn.h"
#include "support/RtspTestCamera.h"
#include "support/TestHome.h"

namespace {

using OstrelProgram::xdotool;

// The X window id of the program's top-level window of this width ("520"; any height), or empty.
QString windowOfWidth(const QString& width)
{
    const QString out = OstrelProgram::windowTree();
    const QRegularExpression line(QStringLiteral(R"x((0x[0-9a-f]+) "Ostrel": \("ostrel" "Ostrel"\)\s+%1x\d+\+)x")
                                      .arg(QRegularExpression::escape(width)));
    const auto match = line.match(out);
    return match.hasMatch() ? match.captured(1) : QString();
}

QString panelGeometry()
{
    const QString out = OstrelProgram::windowTree();
    static const QRegularExpression line(
        QStringLiteral(R"x("Ostrel": \("ostrel" "Ostrel"\)\s+(920x520)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+))x"));
    const auto match = line.match(out);
    return match.hasMatch() ? match.captured(1) : QString();
}

// Presses keys at the keyboard, types text.
bool key(const QString& name)
{
    return xdotool({ QStringLiteral("key"), name });
}

bool type(const QString& text)
{
    return xdotool({ QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("15"), text });
}

void screenshot(const QString& name)
{
    const QString shot = QDir::currentPath() + QLatin1Char('/') + name + QStringLiteral(".png");
    QGuiApplication::primaryScreen()->grabWindow(0).save(shot);
    qInfo("screenshot: %s", qPrintable(shot));
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Waits for the first-run window, brings it to the front and answers its X window id (empty when it
// did not come).
QString activeWelcomeWindow()
{
    QString window;
    if (!QTest::qWaitFor([&] { return !(window = windowOfWidth(QStringLiteral("520"))).isEmpty(); }, OstrelProgram::StartLimitMs))
        return {};
    xdotool({ QStringLiteral("windowactivate"), QStringLiteral("--sync"), window });
    QTest::qWait(500);
    return window;
}

// The cameras of cameras.json.
QJsonArray savedCameras(const QString& path)
{
    return QJsonDocument::fromJson(readFile(path)).object().value(QStringLiteral("cameras")).toArray();
}

// From the ID field of the first-run window: Nome typed, then Escape inside the open "Ícone"
// drop-down. `shot` names a screenshot of the open drop-down (none when empty).
bool nameThenEscapeInTheIconDropDown(const QString& name, const QString& shot = {})
{
    if (!key(QStringLiteral("Tab")) || !type(name) || !key(QStringLiteral("Tab")) || !key(QStringLiteral("Tab"))
        || !key(QStringLiteral("F4")))
        return false;
    QTest::qWait(500);
    if (!shot.isEmpty())
        screenshot(shot);
    const bool pressed = key(QStringLiteral("Escape"));
    QTest::qWait(800);
    return pressed;
}

}

// A person's first start, the whole program on a virtual X server with a window manager: without
// go2rtc (below), and with it: no cameras.json, the first-run window opens by itself, the camera's RTSP URL with its password is
// typed at the keyboard, "Salvar e começar" tests and adds it, and the panel shows it. Nothing is
// written by hand.
class TestFirstRun final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void firstStartWithoutGo2rtc();
    void firstCameraWithoutEditingAnyFile();

private:
    std::optional<TestHome> m_home;
    RtspTestCamera m_camera;
    QProcess m_ostrel;
    QString m_requestLog;
};

void TestFirstRun::initTestCase()
{
    QVERIFY2(QGuiApplication::platformName() == QStringLiteral("xcb"), "needs a real X server");
    m_home.emplace();
    QVERIFY(m_home->isValid());
    QVERIFY2(!m_camera.start(0, QStringLiteral("admin"), QStringLiteral("secret")).isEmpty(),
        qPrintable(m_camera.errorString()));
    QVERIFY(!Go2rtcStandIn::installInto(*m_home).isEmpty());
    m_requestLog = m_home->home() + QStringLiteral("/go2rtc-requests.log");
    qputenv("OSTREL_STANDIN_REQUEST_LOG", m_requestLog.toUtf8());
}

void TestFirstRun::cleanupTestCase()
{
    OstrelProgram::kill(m_ostrel);
    m_camera.stop();
    m_home.reset();
}

// The first start of someone whose start script could not download go2rtc (no internet) and who
// installed none: the first-run window still opens, the log says what is missing and everywhere
// it was looked for (once), the strip's dot is not green. Escape inside the open "Ícone" drop-down
// closes only the drop-down; quitting Ostrel with the window open is not "Agora não", so the next
// start opens it again; a camera saved without go2rtc is kept and the window closes.
void TestFirstRun::firstStartWithoutGo2rtc()
{
    TestHome home;
    QVERIFY(home.isValid());
    const QString ostrelDir = QFileInfo(QStringLiteral(OSTREL_EXECUTABLE)).absolutePath();
    const QStringList places { ostrelDir + QStringLiteral("/Binaries/go2rtc"),
        QDir::cleanPath(ostrelDir + QStringLiteral("/../share/ostrel")) + QStringLiteral("/go2rtc"),
        home.applicationSupport() + QStringLiteral("/Binaries/go2rtc"),
        home.home() + QStringLiteral("/.local/bin/go2rtc"), QStringLiteral("/usr/local/bin/go2rtc"),
        QStringLiteral("/usr/bin/go2rtc") };
    for (const QString& place : places) {
        if (QFile::exists(place))
            QSKIP(qPrintable(QStringLiteral("a go2rtc is installed at %1").arg(place)));
    }
    const QString settings = OstrelProgram::settingsFile(home.home());
    const QString cameras = home.applicationSupport() + QStringLiteral("/cameras.json");
    QVERIFY(xdotool({ QStringLiteral("mousemove"), QStringLiteral("960"), QStringLiteral("800") }));

    QProcess ostrel;
    OstrelProgram::startCapturingErrors(ostrel, QStringLiteral("xcb"));
    QVERIFY2(ostrel.waitForStarted(), qPrintable(ostrel.errorString()));
    QString errors;
    const auto readErrors = [&] {
        errors += QString::fromUtf8(ostrel.readAllStandardError());
        return errors;
    };

    QString window;
    QTRY_VERIFY_WITH_TIMEOUT(!(window = windowOfWidth(QStringLiteral("520"))).isEmpty(), OstrelProgram::StartLimitMs);
    QTRY_VERIFY_WITH_TIMEOUT(readErrors().contains(QStringLiteral("go2rtc não encontrado")), OstrelProgram::StartLimitMs);
    for (const QString& place : places)
        QVERIFY2(errors.contains(place), qPrintable(place + QStringLiteral(" not named in: ") + errors));
    QVERIFY2(!errors.contains(QStringLiteral("Reinstale")), qPrintable(errors));
    // Places of this desktop only.
    for (const QString& foreign : { QStringLiteral("/opt/homebrew"), QStringLiteral("/Sites/") })
        QVERIFY2(!errors.contains(foreign), qPrintable(errors));
    // What a person reads says what to do on this system.
    QVERIFY2(errors.contains(QStringLiteral("scripts/fetch-go2rtc.sh"))
            && errors.contains(home.applicationSupport() + QStringLiteral("/Binaries/go2rtc")),
        qPrintable(errors));

    // The strip's dot (the capsule's middle, 3 px below the top) is the offline red, not green.
    QTest::qWait(500);
    const QImage strip = QGuiApplication::primaryScreen()->grabWindow(0, 874, 0, 172, 36).toImage();
    strip.save(QDir::currentPath() + QStringLiteral("/firstrun-no-go2rtc-strip.png"));
    const QColor dot = strip.pixelColor(970 - 874, 17);
    QVERIFY2(dot.red() > 150 && dot.green() < 120, qPrintable(dot.name()));

    // While the window is shown the top edge does not open the panel over it.
    QVERIFY(xdotool({ QStringLiteral("mousemove"), QStringLiteral("40"), QStringLiteral("0") }));
    QTest::qWait(1500);
    QVERIFY2(panelGeometry().isEmpty(), qPrintable(OstrelProgram::windowTree()));
    QVERIFY(xdotool({ QStringLiteral("mousemove"), QStringLiteral("960"), QStringLiteral("800") }));

    // Nome typed, then Escape inside the open "Ícone" drop-down: only the drop-down closes.
    QCOMPARE(activeWelcomeWindow(), window);
    screenshot(QStringLiteral("firstrun-no-go2rtc-1-window"));
    QVERIFY(nameThenEscapeInTheIconDropDown(QStringLiteral("Varanda"), QStringLiteral("firstrun-no-go2rtc-2-dropdown")));
    QCOMPARE(windowOfWidth(QStringLiteral("520")), window);
    screenshot(QStringLiteral("firstrun-no-go2rtc-3-after-escape"));
    QVERIFY(!readFile(settings).contains("onboardingSkipped=true"));

    // Quitting with the window open: not "Agora não".
    ::kill(pid_t(ostrel.processId()), SIGTERM);
    QVERIFY(ostrel.waitForFinished(OstrelProgram::QuitLimitMs));
    QCOMPARE(ostrel.exitStatus(), QProcess::NormalExit);
    QCOMPARE(readErrors().count(QStringLiteral("go2rtc não encontrado (")), 1);
    QVERIFY2(!readFile(settings).contains("onboardingSkipped=true"), readFile(settings).constData());

    // The next start opens it again. The same keys, then the URL: the camera keeps the name typed
    // before the drop-down, and is saved although streaming cannot start.
    errors.clear();
    OstrelProgram::startCapturingErrors(ostrel, QStringLiteral("xcb"));
    QVERIFY2(ostrel.waitForStarted(), qPrintable(ostrel.errorString()));
    QVERIFY(!activeWelcomeWindow().isEmpty());
    QVERIFY(nameThenEscapeInTheIconDropDown(QStringLiteral("Varanda")));
    QVERIFY(key(QStringLiteral("Tab")));
    QVERIFY(type(m_camera.credentialsURL()));
    QTest::qWait(300);
    screenshot(QStringLiteral("firstrun-no-go2rtc-4-typed"));
    QVERIFY(key(QStringLiteral("Return")));
    QTRY_VERIFY_WITH_TIMEOUT(windowOfWidth(QStringLiteral("520")).isEmpty(), 30000);
    const QJsonArray list = savedCameras(cameras);
    QCOMPARE(list.size(), 1);
    QCOMPARE(list.first().toObject().value(QStringLiteral("name")).toString(), QStringLiteral("Varanda"));
    QCOMPARE(ostrel.state(), QProcess::Running);

    ::kill(pid_t(ostrel.processId()), SIGTERM);
    QVERIFY(ostrel.waitForFinished(OstrelProgram::QuitLimitMs));
    QCOMPARE(readErrors().count(QStringLiteral("go2rtc não encontrado (")), 1);
}

void TestFirstRun::firstCameraWithoutEditingAnyFile()
{
    const QString cameras = m_home->applicationSupport() + QStringLiteral("/cameras.json");
    QVERIFY(!QFile::exists(cameras));
    xdotool({ QStringLiteral("mousemove"), QStringLiteral("960"), QStringLiteral("800") });
    OstrelProgram::start(m_ostrel, QStringLiteral("xcb"));
    QVERIFY2(m_ostrel.waitForStarted(), qPrintable(m_ostrel.errorString()));

    // The first-run window opens by itself, its ID field focused.
    const QString window = activeWelcomeWindow();
    QVERIFY(!window.isEmpty());
    // A dialog for the window manager, whose Motif hints ask for a title and a close button only
    // (no minimise or maximise button, no such functions). Openbox still draws its own iconify and
    // maximize buttons on every window (it lets no hint remove buttons); other managers follow them.
    QProcess xprop;
    xprop.start(QStringLiteral("xprop"),
        { QStringLiteral("-id"), window, QStringLiteral("_NET_WM_WINDOW_TYPE"),
            QStringLiteral("_NET_WM_ALLOWED_ACTIONS"), QStringLiteral("_MOTIF_WM_HINTS") });
    QVERIFY(xprop.waitForFinished(30000));
    const QString properties = QString::fromUtf8(xprop.readAllStandardOutput());
    QVERIFY2(properties.contains(QStringLiteral("_NET_WM_WINDOW_TYPE_DIALOG")), qPrintable(properties));
    QVERIFY2(properties.contains(QStringLiteral("_NET_WM_ACTION_CLOSE")), qPrintable(properties));
    QVERIFY2(!properties.contains(QStringLiteral("_NET_WM_ACTION_MAXIMIZE")), qPrintable(properties));
    const QStringList motif = properties.section(QStringLiteral("_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = "), 1)
                                  .section(QLatin1Char('\n'), 0, 0)
                                  .split(QStringLiteral(", "));
    QCOMPARE(motif.size(), 5);
    const uint functions = motif.at(1).toUInt(nullptr, 0);
    const uint decorations = motif.at(2).toUInt(nullptr, 0);
    constexpr uint minimize = 0x8, maximize = 0x10, close = 0x20; // functions
    constexpr uint minimizeButton = 0x20, maximizeButton = 0x40; // decorations
    QVERIFY(functions & close);
    QVERIFY(!(functions & (minimize | maximize)));
    QVERIFY(!(decorations & (minimizeButton | maximizeButton)));
    screenshot(QStringLiteral("firstrun-1-onboarding"));

    // ID stays "garagem"; Nome; Local; (Ícone); the URL with user and password in it; Return.
    QVERIFY(key(QStringLiteral("Tab")));
    QVERIFY(type(QStringLiteral("Garagem")));
    QVERIFY(key(QStringLiteral("Tab")));
    QVERIFY(type(QStringLiteral("Fundos")));
    QVERIFY(key(QStringLiteral("Tab")));
    QVERIFY(key(QStringLiteral("Tab")));
    QVERIFY(type(m_camera.credentialsURL()));
    QTest::qWait(300);
    screenshot(QStringLiteral("firstrun-2-typed"));
    QVERIFY(key(QStringLiteral("Return")));

    // Tested, added, the window closes.
    QTRY_VERIFY_WITH_TIMEOUT(windowOfWidth(QStringLiteral("520")).isEmpty(), 30000);
    const QJsonArray list = savedCameras(cameras);
    QCOMPARE(list.size(), 1);
    const QJsonObject camera = list.first().toObject();
    QCOMPARE(camera.value(QStringLiteral("id")).toString(), QStringLiteral("garagem"));
    QCOMPARE(camera.value(QStringLiteral("name")).toString(), QStringLiteral("Garagem"));
    QCOMPARE(camera.value(QStringLiteral("location")).toString(), QStringLiteral("Fundos"));
    QCOMPARE(camera.value(QStringLiteral("rtspURL")).toString(), m_camera.url());
    QCOMPARE(camera.value(QStringLiteral("username")).toString(), QStringLiteral("admin"));
    QVERIFY(!readFile(cameras).contains("secret"));
    QVERIFY(readFile(m_home->applicationSupport() + QStringLiteral("/go2rtc.yaml")).contains("garagem"));

    // The panel from the top edge shows the camera's frames.
    QVERIFY(xdotool({ QStringLiteral("mousemove"), QStringLiteral("40"), QStringLiteral("0") }));
    QTRY_COMPARE_WITH_TIMEOUT(panelGeometry(), QStringLiteral("920x520"), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(
        Go2rtcStandIn::requestLog(m_requestLog).filter(QStringLiteral("/api/frame.jpeg?src=garagem")).size() > 0,
        30000);
    QTest::qWait(4000);
    screenshot(QStringLiteral("firstrun-3-panel"));

    ::kill(pid_t(m_ostrel.processId()), SIGTERM);
    QVERIFY(m_ostrel.waitForFinished(OstrelProgram::QuitLimitMs));
    QCOMPARE(m_ostrel.exitStatus(), QProcess::NormalExit);
}

QTEST_MAIN(TestFirstRun)
#include "tst_firstrun.moc"
