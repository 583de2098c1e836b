#pragma once

#include <functional>
#include <memory>

#include <QDateTime>
#include <QObject>
#include <QPoint>
#include <QRect>

#include <optional>

// A delayed piece of work that can be cancelled. A cancelled item stays a valid value (it just never
// runs); copies share the cancellation.
class DelayedWork
{
public:
    DelayedWork() = default;
    explicit DelayedWork(std::shared_ptr<bool> cancelled)
        : m_cancelled(std::move(cancelled))
    { }

    bool isValid() const { return m_cancelled != nullptr; }
    void cancel()
    {
        if (m_cancelled)
            *m_cancelled = true;
    }
    bool isCancelled() const { return m_cancelled && *m_cancelled; }

private:
    std::shared_ptr<bool> m_cancelled;
};

// Time for the panel: the current moment, delayed work and a repeating tick. The application uses
// Qt's timers (systemScheduler()); tests use a virtual clock they advance by hand.
class NotchScheduler
{
public:
    virtual ~NotchScheduler() = default;

    virtual QDateTime now() const = 0;
    // Runs `work` on `context`'s thread `seconds` from now (0: on a later turn of the event loop),
    // unless the item was cancelled or `context` destroyed first.
    virtual DelayedWork schedule(double seconds, QObject* context, std::function<void()> work) = 0;
    // Runs `tick` every `seconds` until the returned item is cancelled or `context` is destroyed.
    virtual DelayedWork repeat(double seconds, QObject* context, std::function<void()> tick) = 0;

    // The process's scheduler over QTimer, shared by every panel object.
    static std::shared_ptr<NotchScheduler> systemScheduler();
};

// What the panel reads of the desktop: the main screen's frame (logical pixels, origin at the top
// left; none without a screen), the pointer position, and time.
struct NotchEnvironment
{
    std::function<std::optional<QRect>()> mainScreenFrame;
    std::function<QPoint()> pointerPosition;
    std::shared_ptr<NotchScheduler> scheduler;
    // False on a platform without a pointer (offscreen, minimal), where Qt reads the pointer as
    // (0,0), inside the top-edge band: the panel then never opens by hovering and is not polled.
    bool hasPointer = true;

    // QGuiApplication::primaryScreen(), QCursor::pos() and Qt's timers.
    static NotchEnvironment system();
};
