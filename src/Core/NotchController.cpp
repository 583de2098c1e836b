#include "NotchController.h"

#include <QGuiApplication>
#include <QScreen>

#include "Common/EventBus.h"
#include "Core/NotchPanel.h"
#include "Core/NotchViewModel.h"
#include "Modules/ModuleRegistry.h"

NotchController::NotchController(
    NotchViewModel* viewModel, EventBus* bus, NotchEnvironment environment, QObject* parent)
    : QObject(parent)
    , m_viewModel(viewModel)
    , m_environment(std::move(environment))
{
    m_panel = new NotchPanel(viewModel);
    m_panel->setHoverHandler([self = QPointer<NotchController>(this)](bool entered) {
        if (self)
            self->hoverChanged(entered);
    });
    if (const auto screen = m_environment.mainScreenFrame())
        m_panel->setFrame(collapsedFrame(*screen), false);
    // Without a pointer nothing can hover; the panel opens only when asked (shortcut, bus, tray).
    if (m_environment.hasPointer)
        startHoverPolling();

    observeScreens();
    if (bus) {
        connect(bus, &EventBus::posted, this, [this](const QString& name, const QVariantMap&) {
            if (name == EventNames::NotchModulesDidChange)
                modulesPreferenceChanged();
        });
    }
}

NotchController::~NotchController()
{
    m_hoverPollTimer.cancel();
    if (m_collapseWorkItem)
        m_collapseWorkItem->cancel();
    if (m_resizeWorkItem)
        m_resizeWorkItem->cancel();
    delete m_panel;
}

void NotchController::observeScreens()
{
    auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    if (!app)
        return;
    auto watch = [this](QScreen* screen) {
        connect(screen, &QScreen::geometryChanged, this, &NotchController::screenParametersChanged);
    };
    const QList<QScreen*> screens = QGuiApplication::screens();
    for (QScreen* screen : screens)
        watch(screen);
    connect(app, &QGuiApplication::screenAdded, this, [this, watch](QScreen* screen) {
        watch(screen);
        screenParametersChanged();
    });
    connect(app, &QGuiApplication::screenRemoved, this, [this] {
        // The removed screen is still listed while this runs: place on the next turn.
        m_environment.scheduler->schedule(0, this, [this] { screenParametersChanged(); });
    });
    connect(app, &QGuiApplication::primaryScreenChanged, this, &NotchController::screenParametersChanged);
}

QRect NotchController::collapsedFrame(const QRect& screen)
{
    return QRect(screen.x(), screen.y(), screen.width(), NotchViewModel::collapsedHitHeight);
}

QRect NotchController::expandedFrame(const QRect& screen)
{
    const QSize size = NotchViewModel::expandedSize;
    return QRect(screen.x() + (screen.width() - size.width()) / 2, screen.y(), size.width(), size.height());
}

bool NotchController::isInTopBand(const QPoint& pointer, const QRect& screen)
{
    // In the desktop's bottom-left geometry the band is maxY - 36 <= y <= maxY + 4 and
    // minX <= x <= maxX; with Qt's origin at the top left the top edge is screen.y().
    const int top = screen.y();
    return pointer.y() >= top - bandAboveTop && pointer.y() <= top + NotchViewModel::collapsedHitHeight
        && pointer.x() >= screen.x() && pointer.x() <= screen.x() + screen.width();
}

void NotchController::startHoverPolling()
{
    m_hoverPollTimer.cancel();
    m_hoverPollTimer = m_environment.scheduler->repeat(hoverPollInterval, this, [this] { pollMouseHover(); });
}

bool NotchController::isMouseInTopStrip() const
{
    const auto screen = m_environment.mainScreenFrame();
    if (!screen)
        return false;
    return isInTopBand(m_environment.pointerPosition(), *screen);
}

void NotchController::setHeldCollapsed(bool held)
{
    m_heldCollapsed = held;
    if (held) {
        scheduleCollapse();
    } else {
        // The poll stood still while held; from here the usual rule: a pointer resting in the band
        // has to leave and come back.
        m_pointerMustLeave = false;
        syncPointerAfterCollapse();
    }
}

void NotchController::collapseForWindow()
{
    m_pointerMustLeave = true;
    scheduleCollapse();
}

void NotchController::pollMouseHover()
{
    if (!m_viewModel || m_viewModel->expansion() != NotchExpansionState::Collapsed || m_heldCollapsed)
        return;
    if (!isMouseInTopStrip()) {
        m_pointerInTopStrip = false;
        m_pointerMustLeave = false;
        return;
    }
    // Closing for one of our windows: the pointer left resting on the panel does not reopen it.
    if (m_pointerMustLeave) {
        m_pointerInTopStrip = true;
        return;
    }
    // Acts on arrival only; while closing, a pointer in the band reopens even if it never left.
    if (m_pointerInTopStrip && !m_isTransitioning)
        return;
    m_pointerInTopStrip = true;
    cancelPendingCollapse();
    expand();
}

void NotchController::hoverChanged(bool entered)
{
    if (!m_environment.hasPointer)
        return;
    if (entered) {
        // Closing for one of our windows with the pointer still on the panel: an enter before it
        // has left the band does not keep the panel open over that window.
        if (m_pointerMustLeave)
            return;
        cancelPendingCollapse();
        if (m_viewModel && m_viewModel->expansion() == NotchExpansionState::Collapsed && !m_heldCollapsed)
            expand();
    } else {
        scheduleCollapse();
    }
}

void NotchController::expand()
{
    if (!m_viewModel || m_viewModel->expansion() != NotchExpansionState::Collapsed || m_isTransitioning)
        return;
    // Asked for (a link, the tray, a shortcut): from here on the usual hover rules hold.
    m_pointerMustLeave = false;
    m_isTransitioning = true;
    m_environment.scheduler->schedule(0, this, [this] {
        // The views first, then the window: it grows with the open panel built, laid out and handed
        // to the X server as a picture, never as a large window over black while the UI thread is
        // held before its first paint (the web engine starting, a busy machine).
        if (m_viewModel && m_viewModel->expansion() != NotchExpansionState::Expanded)
            m_viewModel->setExpansion(NotchExpansionState::Expanded);
        applyFrame(true);
        m_isTransitioning = false;
    });
}

void NotchController::scheduleCollapse()
{
    // Nothing to close. Leaving the still-large window while it closes must not cancel the shrink
    // (that would leave an invisible 920 x 520 window catching clicks).
    if (!m_viewModel || m_viewModel->expansion() == NotchExpansionState::Collapsed)
        return;
    if (m_collapseWorkItem)
        m_collapseWorkItem->cancel();
    if (m_resizeWorkItem)
        m_resizeWorkItem->cancel();
    m_collapseWorkItem = m_environment.scheduler->schedule(collapseDelay, this, [this] { collapseStep(); });
}

void NotchController::collapseStep()
{
    if (!m_viewModel || m_viewModel->expansion() != NotchExpansionState::Expanded)
        return;
    m_isTransitioning = true;
    m_viewModel->setExpansion(NotchExpansionState::Collapsed);
    m_resizeWorkItem = m_environment.scheduler->schedule(collapseResizeDelay, this, [this] { shrinkStep(); });
}

void NotchController::shrinkStep()
{
    if (m_viewModel && m_viewModel->expansion() == NotchExpansionState::Collapsed) {
        applyFrame(false);
        m_isTransitioning = false;
        syncPointerAfterCollapse();
    } else {
        m_isTransitioning = false;
    }
}

void NotchController::syncPointerAfterCollapse()
{
    // A pointer resting in the band when the strip returns must leave and come back to reopen.
    m_pointerInTopStrip = isMouseInTopStrip();
}

void NotchController::cancelPendingCollapse()
{
    if (m_collapseWorkItem)
        m_collapseWorkItem->cancel();
    if (m_resizeWorkItem)
        m_resizeWorkItem->cancel();
    m_collapseWorkItem.reset();
    m_resizeWorkItem.reset();
    m_isTransitioning = false;
}

void NotchController::applyFrame(bool expanded)
{
    const auto screen = m_environment.mainScreenFrame();
    if (!screen)
        return;
    m_panel->setFrame(expanded ? expandedFrame(*screen) : collapsedFrame(*screen), expanded);
}

void NotchController::screenParametersChanged()
{
    // The window's shape, not the views' state: while closing the window is still the large one.
    applyFrame(m_panel->isExpandedShape());
}

void NotchController::modulesPreferenceChanged()
{
    if (m_viewModel)
        m_viewModel->setModules(m_moduleFactory ? m_moduleFactory() : ModuleRegistry::makeDefaultModules());
}
