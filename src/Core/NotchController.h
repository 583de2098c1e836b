#pragma once

#include <optional>

#include <QObject>
#include <QPointer>
#include <QRect>

#include "Core/NotchScheduler.h"
#include "Modules/NotchModule.h"

class EventBus;
class NotchPanel;
#include "Core/NotchViewModel.h"

// Owns the panel window at the top edge of the main screen and decides when it opens and closes:
// a 0.12 s poll of the pointer opens it when the pointer reaches the top edge anywhere across the
// screen, the window's own enter/leave keeps it open while the pointer is over it and closes it a
// little after the pointer leaves, and other parts open or close it on request.
//
// Opening switches the views on the next turn of the event loop and gives the window its expanded
// frame right after, in that turn: the window grows with the open panel already built, laid out
// and drawn (NotchPanel), never as a large window over black. Closing switches the views after
// 0.18 s and shrinks the window 0.32 s later, so the views' change plays inside the still-large
// window. Only the controller writes the view model's expansion state.
//
// States (expansion, window, transitioning, pending):
//   Collapsed        collapsed  strip     no   nothing
//   Opening          collapsed  as it was yes  the switch, then the growth, on the next turn
//   Expanded         expanded   expanded  no   nothing
//   Collapse pending expanded   expanded  no   collapse step within 0.18 s
//   Closing          collapsed  expanded  yes  shrink step within 0.32 s
//
// Main thread only; one instance for the life of the process.
class NotchController final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(NotchController)

public:
    static constexpr double collapseDelay = 0.18;
    static constexpr double collapseResizeDelay = 0.32;
    static constexpr double hoverPollInterval = 0.12;
    // How far above the top edge the band reaches: counts when another screen is arranged above.
    static constexpr int bandAboveTop = 4;

    // `bus`: where "ostrelNotchModulesDidChange" arrives (none: no module rebuilds).
    NotchController(NotchViewModel* viewModel, EventBus* bus = nullptr,
        NotchEnvironment environment = NotchEnvironment::system(), QObject* parent = nullptr);
    ~NotchController() override;

    NotchViewModel* viewModel() const { return m_viewModel; }
    NotchPanel* panel() const { return m_panel; }

    // Opens the panel when it is collapsed and not in a transition.
    void expand();
    // Asks for the panel to close after collapseDelay; does nothing while already collapsed.
    void scheduleCollapse();
    // Drops a pending collapse or shrink and ends a transition.
    void cancelPendingCollapse();

    // While held (the first-run window is shown), the panel closes and the pointer at the top edge
    // or over the strip does not open it, so it never covers that window; an explicit request (a
    // link, the tray, a shortcut) still opens it.
    void setHeldCollapsed(bool held);
    bool isHeldCollapsed() const { return m_heldCollapsed; }

    // A window of ours opens or takes the keyboard (the settings window from the panel's gear, a
    // sheet, the welcome window): the panel floats above every ordinary window, so it closes rather
    // than cover it. The pointer may still rest on the panel, inside the top band: neither that nor
    // the window's enter opens it again until the pointer has left the band; an explicit request
    // (a link, the tray, a shortcut) still opens it.
    void collapseForWindow();

    // The window's enter (true) and leave (false).
    void hoverChanged(bool entered);
    // The screens changed: the window gets the frame of the current state again.
    void screenParametersChanged();
    // The drop-area switch changed: the module list is built anew.
    void modulesPreferenceChanged();
    // What builds the module list then; ModuleRegistry::makeDefaultModules() when not set.
    void setModuleFactory(std::function<NotchModuleList()> factory) { m_moduleFactory = std::move(factory); }

    bool isTransitioning() const { return m_isTransitioning; }
    bool pointerInTopStrip() const { return m_pointerInTopStrip; }

    // Geometry in Qt's coordinates (origin top left, y down).
    static QRect collapsedFrame(const QRect& screen);
    static QRect expandedFrame(const QRect& screen);
    // The band from 36 px below the screen's top edge to 4 px above it, across its whole width,
    // every bound inclusive.
    static bool isInTopBand(const QPoint& pointer, const QRect& screen);

private:
    void startHoverPolling();
    void pollMouseHover();
    bool isMouseInTopStrip() const;
    void syncPointerAfterCollapse();
    void collapseStep();
    void shrinkStep();
    void applyFrame(bool expanded);
    void observeScreens();

    QPointer<NotchViewModel> m_viewModel;
    NotchEnvironment m_environment;
    NotchPanel* m_panel = nullptr;
    std::optional<DelayedWork> m_collapseWorkItem;
    std::optional<DelayedWork> m_resizeWorkItem;
    DelayedWork m_hoverPollTimer;
    bool m_pointerInTopStrip = false;
    bool m_isTransitioning = false;
    bool m_heldCollapsed = false;
    // Set by collapseForWindow() until the poll sees the pointer outside the band.
    bool m_pointerMustLeave = false;
    std::function<NotchModuleList()> m_moduleFactory;
};
