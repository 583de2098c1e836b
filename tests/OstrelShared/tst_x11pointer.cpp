#include <QElapsedTimer>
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

// A device's motion, as a mouse makes it (XTest, from a connection of the test's own), to (x, y)
// and straight back where the pointer was: raw motion comes of it, but a position query sees the
// pointer where it was before and after.
void wiggleAsAMouse(int x, int y)
{
    Display* display = XOpenDisplay(nullptr);
    Window root = 0;
    Window child = 0;
    int rootX = 0;
    int rootY = 0;
    int windowX = 0;
    int windowY = 0;
    unsigned int mask = 0;
    XQueryPointer(display, DefaultRootWindow(display), &root, &child, &rootX, &rootY, &windowX, &windowY, &mask);
    XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
    XTestFakeMotionEvent(display, -1, rootX, rootY, CurrentTime);
    XSync(display, False);
    XCloseDisplay(display);
}

}

// Whether the pointer moved, as the panel's poll asks it every 120 ms: a still pointer says no,
// a device's motion says yes through its raw motion, a warp (no raw motion) through the position
// query a few calls later.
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
        // Heard through raw motion alone: the pointer is back where it was, so the position
        // queries see nothing, and a yes that a rest gave (a call that came late on a busy
        // machine) does not count. Such a yes also takes the motion's yes along, so the wiggle
        // is tried again then.
        auto yesFromRawMotion = [&motion] {
            for (int attempt = 0; attempt < 10; ++attempt) {
                wiggleAsAMouse(700, 10);
                for (int i = 0; i < 8; ++i) {
                    QElapsedTimer sinceCall;
                    sinceCall.start();
                    QTest::qWait(X11Pointer::Motion::RestMs / 4);
                    const bool moved = motion.movedSinceLastCall();
                    if (sinceCall.elapsed() >= X11Pointer::Motion::RestMs / 2)
                        break; // maybe a rest's yes: try again
                    if (moved)
                        return true;
                }
            }
            return false;
        };
        QVERIFY(yesFromRawMotion());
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
