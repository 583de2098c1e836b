#pragma once

#include <functional>

#include <QHash>
#include <QKeySequence>
#include <QObject>
#include <QPointer>
#include <QStringList>

#include "Common/Result.h"

class GlobalKeyGrabber;

// The three named global shortcuts. None has a key until the user records one in the General
// settings tab; a recorded key is kept in the application settings under the shortcut's name
// ("ostrel.toggleGrid", "ostrel.snapshot", "ostrel.clip") as portable key-sequence text, and
// taken again at the next launch.
//
// configure() installs the key-up handlers once per process; a later call does nothing. A handler
// runs when the recorded key is released: it queues its action on the main thread and returns at
// once, so several presses start several independent actions.
//
// Main thread only.
class HotkeyManager final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(HotkeyManager)

public:
    static inline const QString ToggleGrid = QStringLiteral("ostrel.toggleGrid");
    static inline const QString Snapshot = QStringLiteral("ostrel.snapshot");
    static inline const QString Clip = QStringLiteral("ostrel.clip");
    static QStringList names() { return { ToggleGrid, Snapshot, Clip }; }

    // What the three shortcuts do: the camera actions' toggleGrid(), and takeSnapshot() and
    // takeClip() with no camera.
    struct Handlers
    {
        std::function<void()> toggleGrid;
        std::function<void()> snapshot;
        std::function<void()> clip;
    };

    // `grabber` holds the keys on the desktop; it is not owned.
    explicit HotkeyManager(GlobalKeyGrabber* grabber, QObject* parent = nullptr);

    // The application's instance, for the shell and the General tab; set once by the entry.
    static HotkeyManager* shared();
    static void setShared(HotkeyManager* manager);

    bool didRegister() const { return m_didRegister; }
    // Installs the handlers (first call only) and takes every recorded key.
    void configure(Handlers handlers);

    // The recorded key of `name`, empty when none.
    QKeySequence shortcut(const QString& name) const;
    // Records `keys` for `name` (an empty sequence clears it) and takes it at once once the
    // handlers are installed. The failure, if the key cannot be taken, is also kept as grabError.
    Result<void> setShortcut(const QString& name, const QKeySequence& keys);
    // Why the recorded key of `name` is not working, empty when it is (or when none is recorded).
    QString grabError(const QString& name) const { return m_grabErrors.value(name); }

signals:
    void shortcutChanged(const QString& name);
    void grabErrorChanged(const QString& name, const QString& error);

private:
    Result<void> grab(const QString& name);
    void keyReleased(const QString& name);

    QPointer<GlobalKeyGrabber> m_grabber;
    bool m_didRegister = false;
    QHash<QString, std::function<void()>> m_handlers;
    QHash<QString, QString> m_grabErrors;
};
