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
#include "support/FakeNotificationServer.h"
#include "support/Go2rtcStandIn.h"
#include "support/RtspTestCamera.h"
#include "support/TestHome.h"

namespace {

using OstrelProgram::xdotool;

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

// The program's panel window as the X server has it ("1920x36+0+0"), or empty.
QString panelGeometry()
{
    const QString out = OstrelProgram::windowTree();
    static const QRegularExpression line(
        QStringLiteral(R"x("Ostrel": \("ostrel" "Ostrel"\)\s+(\d+x\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+))x"));
    const auto match = line.match(out);
    if (!match.hasMatch())
        return {};
    return match.captured(1) + QLatin1Char('+') + match.captured(2) + QLatin1Char('+') + match.captured(3);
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
    OstrelProgram::start(m_ostrel, QStringLiteral("xcb"));
    QVERIFY2(m_ostrel.waitForStarted(), qPrintable(m_ostrel.errorString()));

    // Right after launch: the strip across the whole top edge.
    QTRY_COMPARE_WITH_TIMEOUT(panelGeometry(), QStringLiteral("1920x36+0+0"), 20000);

    // The top edge far from the middle opens the panel; the grid fetches both cameras' frames.
    QVERIFY(movePointer(40, 0));
    QTRY_COMPARE_WITH_TIMEOUT(panelGeometry(), QStringLiteral("920x520+500+0"), 5000);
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
    QTRY_COMPARE_WITH_TIMEOUT(panelGeometry(), QStringLiteral("1920x36+0+0"), 5000);

    // A link through the desktop: a second start hands it over and leaves; the panel opens.
    QProcess open;
    open.setProcessEnvironment(m_ostrel.processEnvironment());
    open.start(QStringLiteral("xdg-open"), { QStringLiteral("ostrel://grid") });
    QVERIFY(open.waitForFinished(20000));
    QCOMPARE(open.exitCode(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(panelGeometry(), QStringLiteral("920x520+500+0"), 10000);
    QCOMPARE(m_ostrel.state(), QProcess::Running);

    // "ostrel" typed again, without a link: the second start hands over and leaves, and the
    // running Ostrel shows its panel.
    QVERIFY(overThePanelAndAway());
    QTRY_COMPARE_WITH_TIMEOUT(panelGeometry(), QStringLiteral("1920x36+0+0"), 5000);
    QProcess second;
    second.setProcessEnvironment(m_ostrel.processEnvironment());
    second.setProcessChannelMode(QProcess::ForwardedChannels);
    second.start(QStringLiteral(OSTREL_EXECUTABLE), {});
    QVERIFY(second.waitForFinished(20000));
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.exitCode(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(panelGeometry(), QStringLiteral("920x520+500+0"), 10000);
    QCOMPARE(m_ostrel.state(), QProcess::Running);

    // Motion: the strip's pill and a desktop notification; "Abrir câmera" on it opens the panel.
    QVERIFY(overThePanelAndAway());
    QTRY_COMPARE_WITH_TIMEOUT(panelGeometry(), QStringLiteral("1920x36+0+0"), 5000);
    m_camera.changePicture();
    auto motionNotification = [&]() -> QJsonObject {
        for (const QJsonObject& call : m_notifications.calls(QStringLiteral("Notify"))) {
            if (call.value(QStringLiteral("summary")).toString() == QStringLiteral("Movimento detectado"))
                return call;
        }
        return {};
    };
    QTRY_VERIFY_WITH_TIMEOUT(!motionNotification().isEmpty(), 30000);
    const QString pill = QDir::currentPath() + QStringLiteral("/panel-program-alert-pill.png");
    QGuiApplication::primaryScreen()->grabWindow(0, 660, 0, 600, 40).save(pill);
    qInfo("screenshot: %s", qPrintable(pill));
    const uint id = uint(motionNotification().value(QStringLiteral("id")).toInt());
    QVERIFY(m_notifications.invokeAction(id, QStringLiteral("OPEN_CAMERA")));
    QTRY_COMPARE_WITH_TIMEOUT(panelGeometry(), QStringLiteral("920x520+500+0"), 10000);
    QTest::qWait(500);
    const QString opened = QDir::currentPath() + QStringLiteral("/panel-program-opened-from-notification.png");
    QGuiApplication::primaryScreen()->grabWindow(0, 500, 0, 920, 520).save(opened);
    qInfo("screenshot: %s", qPrintable(opened));

    // The widget's payload shows the cameras the grid saw online.
    const QString payload = m_home->applicationSupport() + QStringLiteral("/WidgetShare/widget-payload.json");
    auto onlineInPayload = [&] {
        int online = 0;
        for (const QJsonValue& entry : widgetCameras(payload))
            online += entry.toObject().value(QStringLiteral("isOnline")).toBool() ? 1 : 0;
        return online;
    };
    QTRY_VERIFY_WITH_TIMEOUT(onlineInPayload() > 0, 15000);

    // SIGTERM: the runtime stops in order and the program ends cleanly.
    ::kill(pid_t(m_ostrel.processId()), SIGTERM);
    QVERIFY(m_ostrel.waitForFinished(20000));
    QCOMPARE(m_ostrel.exitStatus(), QProcess::NormalExit);
    QCOMPARE(m_ostrel.exitCode(), 0);

    // Ostrel is gone: the widget no longer reads "Online" for any camera.
    QCOMPARE(widgetCameras(payload).size(), 2);
    QCOMPARE(onlineInPayload(), 0);
}

QTEST_MAIN(TestPanelProgram)
#include "tst_panelprogram.moc"
