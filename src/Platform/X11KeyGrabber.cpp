#include "X11KeyGrabber.h"

#include <QCoreApplication>
#include <QGuiApplication>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <xcb/xcb.h>

namespace {

// The modifiers a combination is made of; every other bit of an event's state is ignored.
constexpr uint16_t RelevantModifiers = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;

uint16_t x11Modifiers(Qt::KeyboardModifiers modifiers)
{
    uint16_t mask = 0;
    if (modifiers & Qt::ShiftModifier)
        mask |= ShiftMask;
    if (modifiers & Qt::ControlModifier)
        mask |= ControlMask;
    if (modifiers & Qt::AltModifier)
        mask |= Mod1Mask;
    if (modifiers & Qt::MetaModifier)
        mask |= Mod4Mask;
    return mask;
}

}

X11KeyGrabber::X11KeyGrabber(QObject* parent)
    : GlobalKeyGrabber(parent)
{
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!x11 || !x11->display() || !x11->connection())
        return;
    m_display = x11->display();
    m_connection = x11->connection();
    m_root = uint32_t(DefaultRootWindow(m_display));
    // NumLock is a modifier bit the keyboard map chooses (usually Mod2).
    m_numLockMask = uint16_t(XkbKeysymToModifiers(m_display, XK_Num_Lock));
    Bool supported = False;
    XkbSetDetectableAutoRepeat(m_display, True, &supported);
    XFlush(m_display);
    m_detectableAutoRepeat = supported;
    QCoreApplication::instance()->installNativeEventFilter(this);
}

X11KeyGrabber::~X11KeyGrabber()
{
    if (!m_connection)
        return;
    QCoreApplication::instance()->removeNativeEventFilter(this);
    for (const Grab& grab : std::as_const(m_grabs))
        ungrab(grab);
    xcb_flush(m_connection);
}

QList<uint16_t> X11KeyGrabber::lockVariants() const
{
    QList<uint16_t> variants { 0, LockMask };
    if (m_numLockMask && m_numLockMask != LockMask) {
        variants.append(m_numLockMask);
        variants.append(uint16_t(m_numLockMask | LockMask));
    }
    return variants;
}

void X11KeyGrabber::ungrab(const Grab& grab)
{
    for (uint16_t variant : lockVariants())
        xcb_ungrab_key(m_connection, grab.keycode, m_root, uint16_t(grab.modifiers | variant));
}

Result<void> X11KeyGrabber::setKey(const QString& name, QKeyCombination keys)
{
    if (m_grabs.contains(name)) {
        ungrab(m_grabs.take(name));
        xcb_flush(m_connection);
    }
    if (keys.key() == Qt::Key_unknown)
        return {};
    if (!m_connection)
        return Error(NoX11Text);

    const unsigned long keysym = keysymFor(keys.key());
    const KeyCode keycode = keysym ? XKeysymToKeycode(m_display, keysym) : 0;
    if (!keycode)
        return Error(UnsupportedKeyText);
    const Grab wanted { uint8_t(keycode), x11Modifiers(keys.keyboardModifiers()) };

    // Every variant is asked for, then each answer is checked: the server refuses a grab another
    // client holds with BadAccess.
    const QList<uint16_t> variants = lockVariants();
    QList<xcb_void_cookie_t> cookies;
    for (uint16_t variant : variants) {
        cookies.append(xcb_grab_key_checked(m_connection, 0, m_root, uint16_t(wanted.modifiers | variant),
            wanted.keycode, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
    }
    bool refused = false;
    bool taken = false;
    QList<uint16_t> granted;
    for (qsizetype i = 0; i < cookies.size(); ++i) {
        if (xcb_generic_error_t* error = xcb_request_check(m_connection, cookies.at(i))) {
            refused = true;
            taken = taken || error->error_code == XCB_ACCESS;
            free(error);
        } else {
            granted.append(variants.at(i));
        }
    }
    if (refused) {
        // Only our own grabs are let go; the other client's stay as they are.
        for (uint16_t variant : std::as_const(granted))
            xcb_ungrab_key(m_connection, wanted.keycode, m_root, uint16_t(wanted.modifiers | variant));
        xcb_flush(m_connection);
        return Error(taken ? TakenText : FailedText);
    }
    m_grabs.insert(name, wanted);
    return {};
}

bool X11KeyGrabber::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*)
{
    if (eventType != "xcb_generic_event_t" || m_grabs.isEmpty())
        return false;
    auto* event = static_cast<xcb_generic_event_t*>(message);
    const uint8_t type = event->response_type & 0x7f;
    if (type != XCB_KEY_PRESS && type != XCB_KEY_RELEASE)
        return false;
    auto* key = reinterpret_cast<xcb_key_press_event_t*>(event);
    if (key->event != m_root)
        return false;

    if (type == XCB_KEY_PRESS) {
        const uint16_t modifiers = key->state & RelevantModifiers;
        for (auto it = m_grabs.cbegin(); it != m_grabs.cend(); ++it) {
            if (it->keycode == key->detail && it->modifiers == modifiers) {
                // A repeated press of a held key only renews the record.
                m_pressed.insert(key->detail, it.key());
                return true;
            }
        }
        return false;
    }

    // The grab stays active until the key goes up, so the release reaches us whatever modifiers
    // were let go first.
    const auto pressed = m_pressed.find(key->detail);
    if (pressed == m_pressed.end())
        return false;
    const QString name = pressed.value();
    m_pressed.erase(pressed);
    if (m_grabs.contains(name))
        emit released(name);
    return true;
}

unsigned long X11KeyGrabber::keysymFor(Qt::Key key)
{
    if (key >= Qt::Key_A && key <= Qt::Key_Z)
        return XK_a + (key - Qt::Key_A);
    if (key >= Qt::Key_F1 && key <= Qt::Key_F35)
        return XK_F1 + (key - Qt::Key_F1);
    // Printable Latin-1: the keysym is the character's code.
    if (key >= Qt::Key_Space && key <= Qt::Key_ydiaeresis && !(key >= Qt::Key_A && key <= Qt::Key_Z))
        return unsigned(key);
    switch (key) {
    case Qt::Key_Escape:
        return XK_Escape;
    case Qt::Key_Tab:
        return XK_Tab;
    case Qt::Key_Backtab:
        return XK_ISO_Left_Tab;
    case Qt::Key_Backspace:
        return XK_BackSpace;
    case Qt::Key_Return:
        return XK_Return;
    case Qt::Key_Enter:
        return XK_KP_Enter;
    case Qt::Key_Insert:
        return XK_Insert;
    case Qt::Key_Delete:
        return XK_Delete;
    case Qt::Key_Pause:
        return XK_Pause;
    case Qt::Key_Print:
        return XK_Print;
    case Qt::Key_Home:
        return XK_Home;
    case Qt::Key_End:
        return XK_End;
    case Qt::Key_Left:
        return XK_Left;
    case Qt::Key_Up:
        return XK_Up;
    case Qt::Key_Right:
        return XK_Right;
    case Qt::Key_Down:
        return XK_Down;
    case Qt::Key_PageUp:
        return XK_Page_Up;
    case Qt::Key_PageDown:
        return XK_Page_Down;
    default:
        return 0;
    }
}
