#pragma once

#include <QHash>
#include <QPointer>
#include <QWidget>

class NotchHeaderView;
class NotchViewModel;
class QHBoxLayout;

// The expanded panel: the header and, below it, the modules side by side with dividers between
// them, on a dark rounded background. Module views are kept by module id, so adding or removing the
// drop area leaves the grid's view (and its open player) in place.
class ExpandedNotchView final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ExpandedNotchView)

public:
    static constexpr int cornerRadius = 28;
    static constexpr int dropAreaMaxWidth = 168;
    // Room on each side of a divider, so no module's content touches it.
    static constexpr int dividerGap = 12;

    explicit ExpandedNotchView(NotchViewModel* viewModel, QWidget* parent = nullptr);

    NotchHeaderView* header() const { return m_header; }
    // The module views in row order, by module id.
    QWidget* moduleView(const QString& id) const { return m_moduleViews.value(id); }
    QStringList moduleOrder() const { return m_order; }
    int dividerCount() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void rebuildRow();

    QPointer<NotchViewModel> m_viewModel;
    NotchHeaderView* m_header = nullptr;
    QHBoxLayout* m_row = nullptr;
    QHash<QString, QWidget*> m_moduleViews;
    QStringList m_order;
};
