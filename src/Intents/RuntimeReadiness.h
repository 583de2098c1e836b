#pragma once

#include <functional>

#include <QObject>
#include <QPointer>

class LocalRuntime;

// Holds calls that arrive while the runtime hub is still starting (a call that launched the
// application comes before cameras.json is read) until its bootstrap has ended, or a time limit
// has passed. The hub counts as started once it is ready, has published a start-up error, or has
// announced the end of its bootstrap; before a hub is set, it has not started.
class RuntimeReadiness final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(RuntimeReadiness)

public:
    static constexpr int DefaultWaitMs = 10000;

    explicit RuntimeReadiness(LocalRuntime* runtime = nullptr, QObject* parent = nullptr);

    // The hub to follow; set once, when the application has made it.
    void setRuntime(LocalRuntime* runtime);

    bool isStarted() const;
    // Runs `then` on the main thread once the hub has started, or after `waitMs` (whichever comes
    // first); at once (on a later turn) when it already has. Not at all when `context` is gone.
    void whenStarted(QObject* context, std::function<void()> then, int waitMs = DefaultWaitMs);

signals:
    void started();

private:
    QPointer<LocalRuntime> m_runtime;
    bool m_bootstrapEnded = false;
};
