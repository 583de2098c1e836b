#include <QAbstractNativeEventFilter>
#include <QGuiApplication>
#include <QSignalSpy>
#include <QTest>

#include "Platform/X11KeyGrabber.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <xcb/xcb.h>

namespace {

// Counts the raw key presses of one keycode that reach the application's connection.
class PressCounter final : public QAbstractNativeEventFilter
{
public:
    explicit PressCounter(int keycode)
        : m_keycode(keycode)
    { }
    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override
    {
        if (type != "xcb_generic_event_t")
            return false;
        auto* event = static_cast<xcb_generic_event_t*>(message);
        if ((event->response_type & 0x7f) == XCB_KEY_PRESS
            && reinterpret_cast<xcb_key_press_event_t*>(event)->detail == m_keycode)
            ++presses;
        return false;
    }
    int presses = 0;

private:
    int m_keycode;
};

}

// Global shortcuts on a real X server (Xvfb), driven by XTest from a second connection, as a
// user's keyboard would be.
class TestX11KeyGrabber final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void pressAndReleaseFiresOnceOnRelease_data();
    void pressAndReleaseFiresOnceOnRelease();
    void heldKeyFiresOnce();
    void otherKeysAndModifiersDoNotFire();
    void changingAndClearingTheKey();
    void grabHeldByAnotherClientIsReported();
    void keysymTable();

private:
    void key(KeySym keysym, bool down);
    void tap(std::initializer_list<KeySym> modifiers, KeySym keysym);
    void setLock(KeySym lock, unsigned mask, bool on);

    Display* m_xtest = nullptr;
};

void TestX11KeyGrabber::initTestCase()
{
    QVERIFY2(QGuiApplication::platformName() == QStringLiteral("xcb"), "needs an X server (the XVFB test option)");
    m_xtest = XOpenDisplay(nullptr);
    QVERIFY(m_xtest);
    int event = 0, error = 0, major = 0, minor = 0;
    QVERIFY(XTestQueryExtension(m_xtest, &event, &error, &major, &minor));
}

void TestX11KeyGrabber::cleanupTestCase()
{
    if (m_xtest)
        XCloseDisplay(m_xtest);
}

void TestX11KeyGrabber::init()
{
    setLock(XK_Caps_Lock, LockMask, false);
    setLock(XK_Num_Lock, Mod2Mask, false);
}

void TestX11KeyGrabber::key(KeySym keysym, bool down)
{
    XTestFakeKeyEvent(m_xtest, XKeysymToKeycode(m_xtest, keysym), down ? True : False, CurrentTime);
    XFlush(m_xtest);
}

void TestX11KeyGrabber::tap(std::initializer_list<KeySym> modifiers, KeySym keysym)
{
    for (KeySym modifier : modifiers)
        key(modifier, true);
    key(keysym, true);
    key(keysym, false);
    for (KeySym modifier : modifiers)
        key(modifier, false);
}

void TestX11KeyGrabber::setLock(KeySym lock, unsigned mask, bool on)
{
    XkbStateRec state;
    XkbGetState(m_xtest, XkbUseCoreKbd, &state);
    if (bool(state.locked_mods & mask) != on) {
        key(lock, true);
        key(lock, false);
        XSync(m_xtest, False);
    }
}

void TestX11KeyGrabber::pressAndReleaseFiresOnceOnRelease_data()
{
    QTest::addColumn<int>("locks");
    QTest::newRow("no locks") << 0;
    QTest::newRow("CapsLock on") << 1;
    QTest::newRow("NumLock on") << 2;
    QTest::newRow("both on") << 3;
}

void TestX11KeyGrabber::pressAndReleaseFiresOnceOnRelease()
{
    QFETCH(int, locks);
    X11KeyGrabber grabber;
    QVERIFY(grabber.isAvailable());
    QVERIFY(grabber.setKey(QStringLiteral("ostrel.snapshot"), Qt::CTRL | Qt::ALT | Qt::Key_S).ok());
    setLock(XK_Caps_Lock, LockMask, locks & 1);
    setLock(XK_Num_Lock, Mod2Mask, locks & 2);
    QSignalSpy released(&grabber, &GlobalKeyGrabber::released);

    key(XK_Control_L, true);
    key(XK_Alt_L, true);
    key(XK_s, true);
    QTest::qWait(150);
    QCOMPARE(released.count(), 0); // not on the press
    key(XK_s, false);
    key(XK_Alt_L, false);
    key(XK_Control_L, false);
    QTRY_COMPARE(released.count(), 1);
    QCOMPARE(released.at(0).at(0).toString(), QStringLiteral("ostrel.snapshot"));
    QTest::qWait(150);
    QCOMPARE(released.count(), 1);
}

void TestX11KeyGrabber::heldKeyFiresOnce()
{
    X11KeyGrabber grabber;
    QVERIFY(grabber.hasDetectableAutoRepeat());
    QVERIFY(grabber.setKey(QStringLiteral("ostrel.clip"), Qt::CTRL | Qt::SHIFT | Qt::Key_F7).ok());
    // The server's own auto-repeat for the held key: a short delay and a fast rate.
    XkbSetAutoRepeatRate(m_xtest, XkbUseCoreKbd, 100, 20);
    XAutoRepeatOn(m_xtest);
    XSync(m_xtest, False);
    PressCounter counter(XKeysymToKeycode(m_xtest, XK_F7));
    qApp->installNativeEventFilter(&counter);
    QSignalSpy released(&grabber, &GlobalKeyGrabber::released);

    key(XK_Control_L, true);
    key(XK_Shift_L, true);
    key(XK_F7, true);
    QTest::qWait(700);
    key(XK_F7, false);
    key(XK_Shift_L, false);
    key(XK_Control_L, false);
    QTRY_COMPARE(released.count(), 1);
    QTest::qWait(200);
    qApp->removeNativeEventFilter(&counter);
    QVERIFY2(counter.presses > 3, qPrintable(QStringLiteral("the key repeated %1 times").arg(counter.presses)));
    QCOMPARE(released.count(), 1);
}

void TestX11KeyGrabber::otherKeysAndModifiersDoNotFire()
{
    X11KeyGrabber grabber;
    QVERIFY(grabber.setKey(QStringLiteral("ostrel.toggleGrid"), Qt::CTRL | Qt::ALT | Qt::Key_G).ok());
    QSignalSpy released(&grabber, &GlobalKeyGrabber::released);
    tap({ XK_Control_L }, XK_g);
    tap({ XK_Control_L, XK_Alt_L, XK_Shift_L }, XK_g);
    tap({ XK_Control_L, XK_Alt_L }, XK_h);
    QTest::qWait(300);
    QCOMPARE(released.count(), 0);
    tap({ XK_Control_L, XK_Alt_L }, XK_g);
    QTRY_COMPARE(released.count(), 1);
}

void TestX11KeyGrabber::changingAndClearingTheKey()
{
    X11KeyGrabber grabber;
    QSignalSpy released(&grabber, &GlobalKeyGrabber::released);
    QVERIFY(grabber.setKey(QStringLiteral("ostrel.toggleGrid"), Qt::CTRL | Qt::ALT | Qt::Key_J).ok());
    QVERIFY(grabber.setKey(QStringLiteral("ostrel.toggleGrid"), Qt::CTRL | Qt::ALT | Qt::Key_K).ok());
    tap({ XK_Control_L, XK_Alt_L }, XK_j);
    tap({ XK_Control_L, XK_Alt_L }, XK_k);
    QTRY_COMPARE(released.count(), 1);
    QVERIFY(grabber.setKey(QStringLiteral("ostrel.toggleGrid"), QKeyCombination(Qt::Key_unknown)).ok());
    tap({ XK_Control_L, XK_Alt_L }, XK_k);
    QTest::qWait(300);
    QCOMPARE(released.count(), 1);

    // Both keys are free again: another client takes them without an error.
    static int errors = 0;
    errors = 0;
    Display* other = XOpenDisplay(nullptr);
    QVERIFY(other);
    auto* previous = XSetErrorHandler([](Display*, XErrorEvent*) -> int {
        ++errors;
        return 0;
    });
    for (KeySym keysym : { XK_j, XK_k })
        XGrabKey(other, XKeysymToKeycode(other, keysym), ControlMask | Mod1Mask, DefaultRootWindow(other), False,
            GrabModeAsync, GrabModeAsync);
    XSync(other, False);
    XSetErrorHandler(previous);
    XCloseDisplay(other);
    QCOMPARE(errors, 0);
}

void TestX11KeyGrabber::grabHeldByAnotherClientIsReported()
{
    Display* other = XOpenDisplay(nullptr);
    QVERIFY(other);
    XGrabKey(other, XKeysymToKeycode(other, XK_p), ControlMask | Mod1Mask, DefaultRootWindow(other), False,
        GrabModeAsync, GrabModeAsync);
    XSync(other, False);

    X11KeyGrabber grabber;
    const Result<void> taken = grabber.setKey(QStringLiteral("ostrel.snapshot"), Qt::CTRL | Qt::ALT | Qt::Key_P);
    QVERIFY(!taken.ok());
    QCOMPARE(taken.errorText(), X11KeyGrabber::TakenText);
    // The other client keeps its key; ours fires nothing for it.
    QSignalSpy released(&grabber, &GlobalKeyGrabber::released);
    tap({ XK_Control_L, XK_Alt_L }, XK_p);
    QTest::qWait(300);
    QCOMPARE(released.count(), 0);

    XCloseDisplay(other);
    QTest::qWait(100);
    QVERIFY(grabber.setKey(QStringLiteral("ostrel.snapshot"), Qt::CTRL | Qt::ALT | Qt::Key_P).ok());
}

void TestX11KeyGrabber::keysymTable()
{
    QCOMPARE(X11KeyGrabber::keysymFor(Qt::Key_A), XK_a);
    QCOMPARE(X11KeyGrabber::keysymFor(Qt::Key_Z), XK_z);
    QCOMPARE(X11KeyGrabber::keysymFor(Qt::Key_5), XK_5);
    QCOMPARE(X11KeyGrabber::keysymFor(Qt::Key_Comma), XK_comma);
    QCOMPARE(X11KeyGrabber::keysymFor(Qt::Key_F12), XK_F12);
    QCOMPARE(X11KeyGrabber::keysymFor(Qt::Key_Space), XK_space);
    QCOMPARE(X11KeyGrabber::keysymFor(Qt::Key_PageDown), XK_Page_Down);
    QCOMPARE(X11KeyGrabber::keysymFor(Qt::Key_Control), 0UL);
    QCOMPARE(X11KeyGrabber::keysymFor(Qt::Key_VolumeUp), 0UL);
}

QTEST_MAIN(TestX11KeyGrabber)
#include "tst_x11keygrabber.moc"
