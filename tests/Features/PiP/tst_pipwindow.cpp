#include <QApplication>
#include <QDir>
#include <QProcess>
#include <QScreen>
#include <QSettings>
#include <QTest>

#include "Features/PiP/SilentSurface.h"
#include "Features/PiP/PiPManager.h"
#include "Features/PiP/PiPWindowController.h"
#include "Runtime/FakePowerPolicy.h"
#include "support/Screenshots.h"
#include "support/TestHome.h"

namespace {

QString run(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.start(program, arguments);
    process.waitForFinished(10000);
    return QString::fromLocal8Bit(process.readAllStandardOutput());
}

QString windowProperty(WId window, const QString& name)
{
    return run(QStringLiteral("xprop"), { QStringLiteral("-id"), QString::number(window), name });
}

// Window ids bottom to top, as the window manager stacks them.
QList<WId> stacking()
{
    const QString line
        = run(QStringLiteral("xprop"), { QStringLiteral("-root"), QStringLiteral("_NET_CLIENT_LIST_STACKING") });
    QList<WId> ids;
    for (const QString& part : line.section(QLatin1Char('#'), 1).split(QLatin1Char(','), Qt::SkipEmptyParts))
        ids.append(WId(part.trimmed().toULongLong(nullptr, 16)));
    return ids;
}

WId activeWindow()
{
    const QString line
        = run(QStringLiteral("xprop"), { QStringLiteral("-root"), QStringLiteral("_NET_ACTIVE_WINDOW") });
    return WId(line.section(QLatin1Char('#'), 1).trimmed().toULongLong(nullptr, 16));
}

// The managed (frame's client) window of a Qt window is its own id.
CameraConfig cameraConfig(const QString& id)
{
    CameraConfig camera;
    camera.id = id;
    camera.name = QStringLiteral("Câmera ") + id;
    return camera;
}

}

class TestPiPWindow final : public QObject
{
    Q_OBJECT

private slots:
    void floatsAboveWithoutTakingTheFocus();
};

void TestPiPWindow::floatsAboveWithoutTakingTheFocus()
{
    TestHome home;
    QSettings settings(home.home() + QStringLiteral("/pip.conf"), QSettings::IniFormat);
    FakePowerPolicy power;
    PiPManager manager(&power.policy, &settings, silentStreams(&power.policy));

    // The window the user works in.
    QWidget other;
    other.setWindowTitle(QStringLiteral("Outra janela"));
    QPalette palette = other.palette();
    palette.setColor(QPalette::Window, QColor(0x2d, 0x5f, 0x8a));
    other.setPalette(palette);
    other.setAutoFillBackground(true);
    other.setGeometry(200, 150, 1400, 800);
    other.show();
    other.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&other));
    QTRY_COMPARE(activeWindow(), other.winId());

    manager.present(cameraConfig(QStringLiteral("porch")));
    manager.present(cameraConfig(QStringLiteral("garage")));
    QWidget* porch = manager.controller(QStringLiteral("porch"))->window();
    QWidget* garage = manager.controller(QStringLiteral("garage"))->window();
    QVERIFY(QTest::qWaitForWindowExposed(porch));
    QVERIFY(QTest::qWaitForWindowExposed(garage));
    garage->setGeometry(porch->geometry().translated(-400, 0));

    // Above the normal window, on every desktop, no taskbar entry (a utility window).
    QTRY_VERIFY(stacking().indexOf(porch->winId()) > stacking().indexOf(other.winId()));
    QVERIFY(stacking().indexOf(garage->winId()) > stacking().indexOf(other.winId()));
    QVERIFY2(
        windowProperty(porch->winId(), QStringLiteral("_NET_WM_STATE")).contains(QStringLiteral("_NET_WM_STATE_ABOVE")),
        qPrintable(windowProperty(porch->winId(), QStringLiteral("_NET_WM_STATE"))));
    const QString desktop = windowProperty(porch->winId(), QStringLiteral("_NET_WM_DESKTOP"));
    QVERIFY2(desktop.contains(QStringLiteral("4294967295")), qPrintable(desktop));
    QVERIFY(windowProperty(porch->winId(), QStringLiteral("_NET_WM_WINDOW_TYPE")).contains(QStringLiteral("UTILITY")));
    // Opening them took no focus from the user's window.
    QCOMPARE(activeWindow(), other.winId());

    // A click on the picture leaves the focus where it was.
    const QPoint inside = porch->geometry().center();
    run(QStringLiteral("xdotool"),
        { QStringLiteral("mousemove"), QString::number(inside.x()), QString::number(inside.y()),
            QStringLiteral("click"), QStringLiteral("1") });
    QTest::qWait(300);
    QCOMPARE(activeWindow(), other.winId());

    Screenshots::save(QGuiApplication::primaryScreen()->grabWindow(0).toImage(), QStringLiteral("pip-two-windows"));

    manager.closeAll();
}

QTEST_MAIN(TestPiPWindow)
#include "tst_pipwindow.moc"
