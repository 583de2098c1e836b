#pragma once

#include <cstdint>

#include <QAbstractNativeEventFilter>
#include <QHash>
#include <QList>

#include "Platform/GlobalKeyGrabber.h"

struct _XDisplay;
struct xcb_connection_t;

// Global shortcuts on an X11 desktop, over the application's own X connection.
//
// A combination is grabbed on the root window with XGrabKey, once as it is and once with each of
// CapsLock and NumLock (and both) added, since the server matches the modifier state exactly and
// those two locks are usually on or off by chance. Key events arrive through a native event filter
// on Qt's connection. A name fires when its key is released after a press that matched; XKB's
// detectable auto-repeat is switched on, so a held key sends repeated presses and a single release
// rather than press/release pairs, and fires once.
//
// A grab the server refuses (another client holds the same key and modifiers) is found at once by
// a checked request and reported as a failure of setKey.
class X11KeyGrabber final : public GlobalKeyGrabber, public QAbstractNativeEventFilter
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(X11KeyGrabber)

public:
    static inline const QString TakenText = QStringLiteral("Outro programa já usa este atalho.");
    static inline const QString NoX11Text
        = QStringLiteral("Atalhos globais precisam de uma sessão X11; nesta sessão eles não funcionam.");
    static inline const QString UnsupportedKeyText
        = QStringLiteral("Esta tecla não pode ser usada como atalho global.");
    static inline const QString FailedText = QStringLiteral("O servidor X recusou o atalho.");

    // Uses the X connection of the running QGuiApplication; without one (another platform plugin)
    // every setKey fails with NoX11Text.
    explicit X11KeyGrabber(QObject* parent = nullptr);
    ~X11KeyGrabber() override;

    bool isAvailable() const { return m_connection != nullptr; }
    // Whether the server agreed to send one release for a held key.
    bool hasDetectableAutoRepeat() const { return m_detectableAutoRepeat; }

    Result<void> setKey(const QString& name, QKeyCombination keys) override;

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

    // The X keysym for a Qt key, 0 when there is none we grab.
    static unsigned long keysymFor(Qt::Key key);

private:
    struct Grab
    {
        uint8_t keycode = 0;
        uint16_t modifiers = 0;
    };

    void ungrab(const Grab& grab);
    QList<uint16_t> lockVariants() const;

    _XDisplay* m_display = nullptr;
    xcb_connection_t* m_connection = nullptr;
    uint32_t m_root = 0;
    uint16_t m_numLockMask = 0;
    bool m_detectableAutoRepeat = false;
    QHash<QString, Grab> m_grabs;
    // Keycodes whose matching press was seen and whose release has not come yet, with the name.
    QHash<uint8_t, QString> m_pressed;
};
