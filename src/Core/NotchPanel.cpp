#include "NotchPanel.h"

#include <QEnterEvent>
#include <QVBoxLayout>

#include "UI/NotchRootView.h"

NotchPanel::NotchPanel(NotchViewModel* viewModel, QWidget* parent)
    : QWidget(parent,
        Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus
            | Qt::NoDropShadowWindowHint)
{
    setObjectName(QStringLiteral("NotchPanel"));
    setWindowTitle(QStringLiteral("Ostrel"));
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_X11DoNotAcceptFocus);
    setMouseTracking(true);
    resize(920, 520);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    m_rootView = new NotchRootView(viewModel, this);
    layout->addWidget(m_rootView);
    connect(m_rootView, &NotchRootView::collapsedShapeChanged, this, &NotchPanel::updateInputRegion);
}

void NotchPanel::setFrame(const QRect& frame, bool expandedShape)
{
    m_expandedShape = expandedShape;
    setGeometry(frame);
    updateInputRegion();
    update();
}

void NotchPanel::updateInputRegion()
{
    if (m_expandedShape) {
        clearMask();
        return;
    }
    // The strip: only the capsule (or the alert pill) is drawn and takes clicks.
    const QRegion region = m_rootView->collapsedHitRegion(size());
    if (region.isEmpty())
        clearMask();
    else
        setMask(region);
}

void NotchPanel::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    updateInputRegion();
}

void NotchPanel::enterEvent(QEnterEvent* event)
{
    QWidget::enterEvent(event);
    if (m_onHoverChange)
        m_onHoverChange(true);
}

void NotchPanel::leaveEvent(QEvent* event)
{
    QWidget::leaveEvent(event);
    if (m_onHoverChange)
        m_onHoverChange(false);
}
