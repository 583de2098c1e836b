#include "NotchRootView.h"

#include <QPropertyAnimation>
#include <QResizeEvent>

#include "Core/NotchViewModel.h"
#include "UI/CollapsedNotchView.h"
#include "UI/ExpandedNotchView.h"
#include "UI/NotchTransientBanner.h"

namespace {
constexpr int bannerAnimationMs = 200;
constexpr int expansionAnimationMs = 220;
}

NotchRootView::NotchRootView(NotchViewModel* viewModel, QWidget* parent)
    : QWidget(parent)
    , m_viewModel(viewModel)
{
    setAttribute(Qt::WA_TranslucentBackground);
    showBase();
    connect(viewModel, &NotchViewModel::expansionChanged, this, [this] {
        showBase();
        updateBanner();
    });
    connect(viewModel, &NotchViewModel::streamingOnlineChanged, this, [this](bool online) {
        if (m_collapsed)
            m_collapsed->setStreamingOnline(online);
    });
    connect(viewModel, &NotchViewModel::transientAlertChanged, this, [this] {
        if (m_collapsed) {
            m_collapsed->setAlert(m_viewModel->transientAlert());
            emit collapsedShapeChanged();
        }
        updateBanner();
    });
}

NotchTransientBanner* NotchRootView::banner() const
{
    return m_banner;
}

QRegion NotchRootView::collapsedHitRegion(const QSize& size) const
{
    return CollapsedNotchView::contentRegion(m_viewModel ? m_viewModel->transientAlert() : std::nullopt, size.width());
}

void NotchRootView::showBase()
{
    if (!m_viewModel)
        return;
    const bool expanded = m_viewModel->expansion() == NotchExpansionState::Expanded;
    if (expanded && !m_expanded) {
        delete m_collapsed;
        m_collapsed = nullptr;
        m_expanded = new ExpandedNotchView(m_viewModel, this);
        // While the window is still the strip, the panel is built at its own size: the window grows
        // to it right after (NotchController), and the views are never laid out for the strip.
        m_expanded->setGeometry(height() > NotchViewModel::collapsedHitHeight
                ? rect()
                : QRect(QPoint(), NotchViewModel::expandedSize));
        m_expanded->show();
        // The panel fades in as it opens (seen where the desktop composites windows).
        if (QWidget* window = this->window(); window && window->isWindow()) {
            auto* fade = new QPropertyAnimation(window, "windowOpacity", this);
            fade->setDuration(expansionAnimationMs);
            fade->setStartValue(0.0);
            fade->setEndValue(1.0);
            fade->setEasingCurve(QEasingCurve::InOutQuad);
            fade->start(QAbstractAnimation::DeleteWhenStopped);
        }
    } else if (!expanded && !m_collapsed) {
        delete m_expanded;
        m_expanded = nullptr;
        QPointer<NotchViewModel> model = m_viewModel;
        m_collapsed = new CollapsedNotchView(
            m_viewModel->transientAlert(),
            [model] {
                if (model)
                    model->handleTransientAlertTap();
            },
            this);
        m_collapsed->setStreamingOnline(m_viewModel->streamingOnline());
        m_collapsed->setGeometry(rect());
        m_collapsed->show();
        emit collapsedShapeChanged();
    }
    if (m_banner)
        m_banner->raise();
}

void NotchRootView::updateBanner()
{
    const bool expanded = m_viewModel && m_viewModel->expansion() == NotchExpansionState::Expanded;
    const auto& alert = m_viewModel ? m_viewModel->transientAlert() : std::nullopt;
    if (expanded && alert) {
        if (m_banner) {
            m_banner->setAlert(*alert);
            placeBanner(false);
            return;
        }
        QPointer<NotchViewModel> model = m_viewModel;
        m_banner = new NotchTransientBanner(
            *alert,
            [model] {
                if (model)
                    model->handleTransientAlertTap();
            },
            this);
        m_banner->show();
        m_banner->raise();
        placeBanner(true);
        return;
    }
    if (!m_banner)
        return;
    if (!expanded) {
        // Leaves together with the expanded panel.
        delete m_banner;
        return;
    }
    placeBanner(true, true);
}

void NotchRootView::placeBanner(bool animated, bool leaving)
{
    if (!m_banner)
        return;
    // Over the expanded panel, which has its own size already while the window is still the strip.
    const int width = std::max(0, (m_expanded ? m_expanded->width() : this->width()) - 2 * bannerSideInset);
    const int height = m_banner->heightForWidth(width);
    const QRect target(bannerSideInset, bannerTop, width, height);
    const QRect above = target.translated(0, -(bannerTop + height));
    if (!animated) {
        m_banner->setGeometry(target);
        return;
    }
    // Slides down from the top edge to enter; slides back up to leave.
    auto* slide = new QPropertyAnimation(m_banner, "geometry", m_banner);
    slide->setDuration(bannerAnimationMs);
    slide->setEasingCurve(QEasingCurve::InOutQuad);
    slide->setStartValue(leaving ? target : above);
    slide->setEndValue(leaving ? above : target);
    if (leaving) {
        QPointer<NotchTransientBanner> banner = m_banner;
        m_banner = nullptr;
        connect(slide, &QPropertyAnimation::finished, banner, [banner] {
            if (banner)
                banner->deleteLater();
        });
    } else {
        m_banner->setGeometry(above);
    }
    slide->start(QAbstractAnimation::DeleteWhenStopped);
}

void NotchRootView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    if (m_expanded)
        m_expanded->setGeometry(rect());
    if (m_collapsed)
        m_collapsed->setGeometry(rect());
    placeBanner(false);
}
