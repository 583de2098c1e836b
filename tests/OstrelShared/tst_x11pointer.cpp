#include <QGuiApplication>
#include <QProcess>
#include <QTest>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include "OstrelShared/X11Pointer.h"

namespace {

// A program's warp (xdotool moves the pointer with XWarpPointer): no raw motion comes of it.
bool warp(int x, int y)
{
    return QProcess::execute(
               QStringLiteral("xdotool"), { QStringLiteral("mousemove"), QString::number(x), QString::number(y) })
        == 0;
}

// A device's motion, as a mouse makes it (XTest, from a connection of the test's own).
void moveAsAMouse(int x, int y)
{
    Display* display = XOpenDisplay(nullptr);
    XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
    XSync(display, False);
    XCloseDisplay(display);
}

}

// Whether the pointer moved, as the panel's poll asks it every 120 ms: a still pointer says no,
// a device's motion says yes at the next call, a warp (no raw motion) at the call after.
class TestX11Pointer final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY2(QGuiApplication::platformName() == QStringLiteral("xcb"), "needs a real X server");
        QVERIFY2(warp(600, 600), "xdotool is missing");
    }

    void stillMovedAndWarped()
    {
        X11Pointer::Motion motion;
        QVERIFY(motion.isValid());
        // The poll's rhythm: calls closer together than a rest.
        auto call = [&motion] {
            QTest::qWait(X11Pointer::Motion::RestMs / 4);
            return motion.movedSinceLastCall();
        };
        QVERIFY(motion.movedSinceLastCall()); // the first call cannot tell
        // At rest the calls say no, call after call. A busy machine may hold the test longer than a
        // rest between two calls, and that call rightly says yes: so the pointer counts as still
        // once three calls in a row said no, within a generous number of calls.
        auto settles = [&call] {
            int noInARow = 0;
            for (int i = 0; i < 60 && noInARow < 3; ++i)
                noInARow = call() ? 0 : noInARow + 1;
            return noInARow == 3;
        };
        QVERIFY(settles());

        // The index of the first call of `calls` that says yes, or -1.
        auto firstYes = [&call](int calls) {
            for (int i = 0; i < calls; ++i) {
                if (call())
                    return i;
            }
            return -1;
        };
        moveAsAMouse(700, 10);
        // The raw motion is on its way: a call soon says yes (the next one, unless the machine is
        // slow); the call after may say yes too (the query sent before the move answers with the
        // new position); then the pointer is still again.
        QVERIFY(firstYes(40) >= 0);
        QVERIFY(settles());

        QVERIFY(warp(300, 300));
        // Seen through the position query, a few calls later.
        QVERIFY(firstYes(40) >= 0);
        QVERIFY(settles());

        // After a rest the first call says yes, whatever happened meanwhile.
        QTest::qWait(X11Pointer::Motion::RestMs * 2);
        QVERIFY(motion.movedSinceLastCall());
    }
};

QTEST_MAIN(TestX11Pointer)
#include "tst_x11pointer.moc"
