#include <csignal>

#include <QDir>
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

}

// A person's first start, the whole program on a virtual X server with a window manager: no
// cameras.json, the first-run window opens by itself, the camera's RTSP URL with its password is
// typed at the keyboard, "Salvar e começar" tests and adds it, and the panel shows it. Nothing is
// written by hand.
class TestFirstRun final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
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

void TestFirstRun::firstCameraWithoutEditingAnyFile()
{
    const QString cameras = m_home->applicationSupport() + QStringLiteral("/cameras.json");
    QVERIFY(!QFile::exists(cameras));
    xdotool({ QStringLiteral("mousemove"), QStringLiteral("960"), QStringLiteral("800") });
    OstrelProgram::start(m_ostrel, QStringLiteral("xcb"));
    QVERIFY2(m_ostrel.waitForStarted(), qPrintable(m_ostrel.errorString()));

    // The first-run window opens by itself, its ID field focused.
    QString window;
    QTRY_VERIFY_WITH_TIMEOUT(!(window = windowOfWidth(QStringLiteral("520"))).isEmpty(), 30000);
    QVERIFY(xdotool({ QStringLiteral("windowactivate"), QStringLiteral("--sync"), window }));
    // A dialog for the window manager, whose Motif hints ask for a title and a close button only
    // (no minimise or maximise button, no such functions). Openbox still draws its own iconify and
    // maximize buttons on every window (it lets no hint remove buttons); other managers follow them.
    QProcess xprop;
    xprop.start(QStringLiteral("xprop"),
        { QStringLiteral("-id"), window, QStringLiteral("_NET_WM_WINDOW_TYPE"),
            QStringLiteral("_NET_WM_ALLOWED_ACTIONS"), QStringLiteral("_MOTIF_WM_HINTS") });
    QVERIFY(xprop.waitForFinished(5000));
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
    QTest::qWait(500);
    screenshot(QStringLiteral("firstrun-1-onboarding"));

    // ID stays "garagem"; Nome; Local; (Ícone); the URL with user and password in it; Return.
    const auto type = [](const QString& text) {
        return xdotool({ QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("15"), text });
    };
    const auto key = [](const QString& name) { return xdotool({ QStringLiteral("key"), name }); };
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
    const QJsonArray list
        = QJsonDocument::fromJson(readFile(cameras)).object().value(QStringLiteral("cameras")).toArray();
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
    QTRY_COMPARE_WITH_TIMEOUT(panelGeometry(), QStringLiteral("920x520"), 5000);
    QTRY_VERIFY_WITH_TIMEOUT(
        Go2rtcStandIn::requestLog(m_requestLog).filter(QStringLiteral("/api/frame.jpeg?src=garagem")).size() > 0,
        30000);
    QTest::qWait(4000);
    screenshot(QStringLiteral("firstrun-3-panel"));

    ::kill(pid_t(m_ostrel.processId()), SIGTERM);
    QVERIFY(m_ostrel.waitForFinished(20000));
    QCOMPARE(m_ostrel.exitStatus(), QProcess::NormalExit);
}

QTEST_MAIN(TestFirstRun)
#include "tst_firstrun.moc"
