// The panel at the top edge, on a real X server with a window manager.
//
// 1. Idle: the collapsed panel (strip window, 0.12 s hover poll) for 60 s with the pointer still,
//    in this process and nothing else running: its CPU share of one core.
// 2. The whole program collapsed for 60 s with the pointer still and no camera (the runtime hub,
//    its go2rtc keep-alive and health loop on the go2rtc stand-in): the same share, so the runtime's
//    own work shows apart from the panel's.
// 3. Opening: from the pointer reaching the top edge (XTest through xdotool; the time of that call
//    counts) to the first paint of the expanded panel, over 20 openings: median and worst.
//
//     cmake --build build --target bench_panel
//     xvfb-run -a -s "-screen 0 1920x1080x24" tests/support/run-with-window-manager.sh \
//         tests/support/run-in-netns.sh tests/support/run-with-session-bus.sh build/bench/bench_panel

#include <cstdio>

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QScreen>
#include <QTimer>

#include "Common/EventBus.h"
#include "Core/NotchController.h"
#include "Core/NotchPanel.h"
#include "Core/NotchViewModel.h"
#include "Modules/ModuleRegistry.h"
#include "UI/ExpandedNotchView.h"
#include "support/Go2rtcStandIn.h"
#include "support/TestHome.h"

#include "BenchSupport.h"

namespace {

using namespace BenchSupport;

constexpr int IdleSeconds = 60;
constexpr int Openings = 20;

// Runs the event loop, idle, for `ms` (a nested loop that sleeps until its timers fire, so the
// measurement does not count a polling loop of its own).
void spinFor(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

bool movePointer(int x, int y)
{
    return QProcess::execute(
               QStringLiteral("xdotool"), { QStringLiteral("mousemove"), QString::number(x), QString::number(y) })
        == 0;
}

// Notes the moment the expanded panel first paints.
class FirstPaint final : public QObject
{
public:
    qint64 at = -1;
    QElapsedTimer* clock = nullptr;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Paint && at < 0 && qobject_cast<ExpandedNotchView*>(watched))
            at = clock->nsecsElapsed();
        return false;
    }
};

double share(double cpuSeconds, double wallSeconds)
{
    return 100.0 * cpuSeconds / wallSeconds;
}

}

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    if (QGuiApplication::platformName() != QStringLiteral("xcb")) {
        std::fprintf(stderr, "needs a real X server (xvfb-run)\n");
        return 1;
    }
    TestHome home;
    const qint64 self = QCoreApplication::applicationPid();
    const QRect screen = QGuiApplication::primaryScreen()->geometry();

    EventBus bus;
    NotchViewModel model(
        ModuleRegistry::makeDefaultModules({ nullptr, &bus, nullptr }), &bus, NotchScheduler::systemScheduler());
    NotchController controller(&model, &bus);
    controller.panel()->show();
    movePointer(screen.center().x(), 800);
    spinFor(2000);

    // 1. The collapsed panel alone.
    const double before = processCpuSeconds(self);
    QElapsedTimer wall;
    wall.start();
    spinFor(IdleSeconds * 1000);
    const double panelShare = share(processCpuSeconds(self) - before, wall.elapsed() / 1000.0);
    std::printf("collapsed panel, pointer still, %d s: %.3f %% of one core\n", IdleSeconds, panelShare);

    // 3. Openings (before the program starts, so nothing else competes).
    QList<double> latencies;
    FirstPaint painted;
    QElapsedTimer clock;
    clock.start();
    painted.clock = &clock;
    app.installEventFilter(&painted);
    for (int i = 0; i < Openings; ++i) {
        movePointer(screen.center().x(), 800);
        spinUntil([&] { return controller.panel()->geometry() == NotchController::collapsedFrame(screen); }, 3000);
        spinFor(300);
        painted.at = -1;
        const int x = (i * 97) % screen.width();
        const qint64 start = clock.nsecsElapsed();
        movePointer(x, 0);
        if (!spinUntil([&] { return painted.at >= 0; }, 2000)) {
            std::printf("opening %d: no paint within 2 s\n", i);
            continue;
        }
        latencies.append((painted.at - start) / 1e6);
        // Over the panel and away, so it closes.
        movePointer(screen.center().x(), 300);
        spinFor(150);
    }
    app.removeEventFilter(&painted);
    std::sort(latencies.begin(), latencies.end());
    if (!latencies.isEmpty()) {
        std::printf(
            "pointer at the edge -> expanded panel's first paint, %lld openings: median %.1f ms, worst %.1f ms\n",
            qlonglong(latencies.size()), median(latencies), latencies.last());
    }
    movePointer(screen.center().x(), 800);
    spinFor(1000);

    // 2. The whole program, collapsed, no camera, on the go2rtc stand-in.
    Go2rtcStandIn::installInto(home);
    QProcess ostrel;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    ostrel.setProcessEnvironment(environment);
    ostrel.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    ostrel.start(QStringLiteral(OSTREL_EXECUTABLE), {});
    if (!ostrel.waitForStarted()) {
        std::printf("ostrel did not start\n");
        return 1;
    }
    spinFor(10000);
    const double programBefore = processCpuSeconds(ostrel.processId());
    wall.restart();
    spinFor(IdleSeconds * 1000);
    const double programShare = share(processCpuSeconds(ostrel.processId()) - programBefore, wall.elapsed() / 1000.0);
    std::printf("ostrel program collapsed, no camera, %d s: %.3f %% of one core (runtime: about %.3f %%)\n",
        IdleSeconds, programShare, programShare - panelShare);
    ostrel.terminate();
    ostrel.waitForFinished(15000);
    return 0;
}
