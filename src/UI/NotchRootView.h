#pragma once

#include <QPointer>
#include <QRegion>
#include <QWidget>

class CollapsedNotchView;
class ExpandedNotchView;
class NotchTransientBanner;
class NotchViewModel;
class QPropertyAnimation;

// Everything the panel shows: the collapsed strip or the expanded panel, whichever the view model
// says, and while expanded the alert banner floated over the top. Each expansion builds a new
// expanded panel (and new module views); each collapse discards it.
class NotchRootView final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(NotchRootView)

public:
    static constexpr int bannerTop = 44;
    static constexpr int bannerSideInset = 16;

    explicit NotchRootView(NotchViewModel* viewModel, QWidget* parent = nullptr);

    CollapsedNotchView* collapsedView() const { return m_collapsed; }
    ExpandedNotchView* expandedView() const { return m_expanded; }
    NotchTransientBanner* banner() const;

    // The part of a strip of `size` that is drawn and takes clicks while collapsed.
    QRegion collapsedHitRegion(const QSize& size) const;

signals:
    // The capsule changed size (an alert came or went).
    void collapsedShapeChanged();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void showBase();
    void updateBanner();
    void placeBanner(bool animated, bool leaving = false);

    QPointer<NotchViewModel> m_viewModel;
    CollapsedNotchView* m_collapsed = nullptr;
    ExpandedNotchView* m_expanded = nullptr;
    QPointer<NotchTransientBanner> m_banner;
};
