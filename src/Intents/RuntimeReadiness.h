#pragma once

#include <functional>

#include <QObject>
#include <QPointer>

class LocalRuntime;

// Holds calls that arrive while the runtime hub is still starting (a call that launched the
// application comes before cameras.json is read) until its bootstrap has ended, or a time limit
// has passed. The hub counts as started once it is ready, has published a start-up error, or has
// announced the end of its bootstrap; before a hub is set, it has not started.
//
// Whether a call about cameras can be answered truly is a separate fact: only once cameras.json
// has been read (canServeCameras()). A bootstrap can end without it (the database locked by
// another program, cameras.json unreadable); such calls are then refused with NotReadyText rather
// than answered from the empty default document.
class RuntimeReadiness final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(RuntimeReadiness)

public:
    // A slow or busy machine may take long to start go2rtc; held calls still get their answer
    // before the 25-s default reply timeout of D-Bus callers (gdbus, QDBus).
    static constexpr int DefaultWaitMs = 20000;
    static inline const QString NotReadyText
        = QStringLiteral("O Ostrel ainda está iniciando… Tente de novo em alguns segundos.");

    explicit RuntimeReadiness(LocalRuntime* runtime = nullptr, QObject* parent = nullptr);

    // The hub to follow; set once, when the application has made it.
    void setRuntime(LocalRuntime* runtime);

    bool isStarted() const;
    // Whether the hub has read cameras.json.
    bool canServeCameras() const;
    // NotReadyText, followed by the hub's start-up error when it has one (the reason it waits).
    QString notReadyText() const;

    // Runs `then` on the main thread once the hub has started, or after `waitMs` (whichever comes
    // first); at once (on a later turn) when it already has. Not at all when `context` is gone.
    void whenStarted(QObject* context, std::function<void()> then, int waitMs = DefaultWaitMs);

signals:
    void started();

private:
    QPointer<LocalRuntime> m_runtime;
    bool m_bootstrapEnded = false;
};
