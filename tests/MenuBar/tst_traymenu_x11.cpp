#include <QApplication>
#include <QPointer>
#include <QWidget>
#include <QDir>
#include <QMenu>
#include <QProcess>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTest>

#include "Common/EventBus.h"
#include "MenuBar/MenuBarController.h"
#include "Platform/FakeSecretStore.h"
#include "Runtime/LocalRuntime.h"
#include "Services/CameraService.h"
#include "Services/FrameFetchCoordinator.h"
#include "support/TestHome.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

// The tray icon in a real XEmbed tray (trayer) on a real X server with a window manager: the icon
// docks, a click opens the menu rebuilt with the current cameras. Screenshots of both.
class TestTrayMenuX11 final : public QObject
{
    Q_OBJECT

private slots:
    void iconDocksAndItsMenuOpens();
};

void TestTrayMenuX11::iconDocksAndItsMenuOpens()
{
    TestHome home;
    QProcess tray;
    tray.start(QStringLiteral("trayer"),
        { QStringLiteral("--edge"), QStringLiteral("top"), QStringLiteral("--align"), QStringLiteral("right"),
            QStringLiteral("--widthtype"), QStringLiteral("pixel"), QStringLiteral("--width"), QStringLiteral("120"),
            QStringLiteral("--heighttype"), QStringLiteral("pixel"), QStringLiteral("--height"), QStringLiteral("32"),
            QStringLiteral("--tint"), QStringLiteral("0x303030"), QStringLiteral("--transparent"),
            QStringLiteral("true"), QStringLiteral("--alpha"), QStringLiteral("0") });
    if (!tray.waitForStarted())
        QSKIP("trayer is not installed (scripts/deps.sh installs it)");
    // trayer's start: a program of its own, slow on a busy machine.
    QTRY_VERIFY_WITH_TIMEOUT(QSystemTrayIcon::isSystemTrayAvailable(), 30000);

    FakeSecretStore secrets;
    EventBus bus;
    FrameFetchCoordinator coordinator;
    LocalRuntime runtime(LocalRuntime::Dependencies { &secrets, &bus, nullptr, nullptr, &coordinator });
    CamerasDocument document;
    for (const auto& [id, name] : { std::pair { "garagem", "Garagem" }, std::pair { "sala", "Sala" } }) {
        CameraConfig camera;
        camera.id = QString::fromLatin1(id);
        camera.name = QString::fromLatin1(name);
        camera.enabled = true;
        document.cameras.append(camera);
    }
    runtime.cameraService()->setDocument(document);
    MenuBarController controller(&runtime, {});
    controller.applyVisibilityPreference();
    QVERIFY(!controller.reportedMissingTray());
    QSystemTrayIcon* item = controller.statusItem();
    QVERIFY(item);
    QTRY_VERIFY_WITH_TIMEOUT(item->geometry().isValid() && !item->geometry().isEmpty(), 30000);
    // Qt's XEmbed icon is a widget docked into the tray's window; its place on the screen comes
    // from X (geometry() is relative to the tray here).
    // (Qt may replace that widget while the tray settles: look it up once things are quiet.)
    QTest::qWait(500);
    QPointer<QWidget> docked;
    for (QWidget* widget : QApplication::allWidgets()) {
        if (QByteArray(widget->metaObject()->className()) == "QSystemTrayIconSys" && widget->isVisible())
            docked = widget;
    }
    QVERIFY(docked);
    Display* display = XOpenDisplay(nullptr);
    QVERIFY(display);
    Window child = 0;
    int x = 0, y = 0;
    XTranslateCoordinates(display, Window(docked->winId()), DefaultRootWindow(display), 0, 0, &x, &y, &child);
    const QRect icon(x, y, docked->width(), docked->height());
    QScreen* screen = QGuiApplication::primaryScreen();
    const QString bar = QDir::currentPath() + QStringLiteral("/tray-icon-x11.png");
    QVERIFY(screen->grabWindow(0, icon.x() - 90, 0, 120, 32).save(bar));

    // A click on the icon opens the menu, rebuilt from the document of this moment.
    document.cameras[1].name = QStringLiteral("Sala de estar");
    runtime.cameraService()->setDocument(document);
    XTestFakeMotionEvent(display, -1, icon.center().x(), icon.center().y(), CurrentTime);
    XTestFakeButtonEvent(display, 3, True, CurrentTime);
    XTestFakeButtonEvent(display, 3, False, CurrentTime);
    XFlush(display);
    QMenu* menu = controller.menu();
    QTRY_VERIFY_WITH_TIMEOUT(menu->isVisible(), 5000);
    QMenu* cameras = menu->actions().at(2)->menu();
    QVERIFY(cameras);
    QCOMPARE(cameras->actions().at(1)->text(), QStringLiteral("Sala de estar"));
    QTest::qWait(300);
    const QRect shown = menu->geometry().united(icon);
    const QString open = QDir::currentPath() + QStringLiteral("/tray-menu-x11.png");
    QVERIFY(screen->grabWindow(0, shown.x() - 10, 0, shown.width() + 20, shown.bottom() + 10).save(open));
    qInfo("screenshots: %s %s", qPrintable(bar), qPrintable(open));
    menu->hide();
    XCloseDisplay(display);
    tray.terminate();
    tray.waitForFinished(3000);
}

QTEST_MAIN(TestTrayMenuX11)
#include "tst_traymenu_x11.moc"
