#include "NotchScheduler.h"

#include <limits>

#include <QCursor>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QTimer>

#include "OstrelShared/X11Pointer.h"

namespace {

class QtNotchScheduler final : public NotchScheduler
{
public:
    QDateTime now() const override { return QDateTime::currentDateTimeUtc(); }

    DelayedWork schedule(double seconds, QObject* context, std::function<void()> work) override
    {
        auto cancelled = std::make_shared<bool>(false);
        QTimer::singleShot(std::chrono::milliseconds(qRound64(seconds * 1000.0)), Qt::PreciseTimer, context,
            [cancelled, work = std::move(work)] {
                if (!*cancelled)
                    work();
            });
        return DelayedWork(cancelled);
    }

    DelayedWork repeat(double seconds, QObject* context, std::function<void()> tick) override
    {
        auto cancelled = std::make_shared<bool>(false);
        // A coarse timer: the poll needs no precision and may be batched with other wake-ups.
        auto* timer = new QTimer(context);
        timer->setTimerType(Qt::CoarseTimer);
        timer->setInterval(std::chrono::milliseconds(qRound64(seconds * 1000.0)));
        QObject::connect(timer, &QTimer::timeout, context, [timer, cancelled, tick = std::move(tick)] {
            if (*cancelled) {
                timer->stop();
                timer->deleteLater();
                return;
            }
            tick();
        });
        timer->start();
        return DelayedWork(cancelled);
    }
};

}

std::shared_ptr<NotchScheduler> NotchScheduler::systemScheduler()
{
    static const std::shared_ptr<NotchScheduler> scheduler = std::make_shared<QtNotchScheduler>();
    return scheduler;
}

NotchEnvironment NotchEnvironment::system()
{
    NotchEnvironment environment;
    environment.mainScreenFrame = []() -> std::optional<QRect> {
        const QScreen* screen = QGuiApplication::primaryScreen();
        if (!screen)
            return std::nullopt;
        return screen->geometry();
    };
    const QString platform = QGuiApplication::platformName();
    environment.hasPointer = platform != QLatin1String("offscreen") && platform != QLatin1String("minimal");
    if (environment.hasPointer && platform == QLatin1String("xcb")) {
        // Asking X for the pointer is a round trip that wakes this thread and Qt's event reader
        // at every poll; a pointer that has not moved is where it was last asked.
        auto motion = std::make_shared<X11Pointer::Motion>();
        auto last = std::make_shared<std::optional<QPoint>>();
        environment.pointerPosition = [motion, last] {
            if (motion->movedSinceLastCall() || !*last)
                *last = QCursor::pos();
            return **last;
        };
    } else if (environment.hasPointer) {
        environment.pointerPosition = [] { return QCursor::pos(); };
    } else {
        environment.pointerPosition
            = [] { return QPoint(std::numeric_limits<int>::min() / 2, std::numeric_limits<int>::min() / 2); };
    }
    environment.scheduler = NotchScheduler::systemScheduler();
    return environment;
}
