#include "ExpandedNotchView.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "UI/NotchTheme.h"
#include "Core/NotchViewModel.h"
#include "UI/NotchDivider.h"
#include "UI/NotchHeaderView.h"

namespace {
const QString DropAreaId = QStringLiteral("drop-area");
const QString LiveGridId = QStringLiteral("live-grid");
}

ExpandedNotchView::ExpandedNotchView(NotchViewModel* viewModel, QWidget* parent)
    : QWidget(parent)
    , m_viewModel(viewModel)
{
    setAttribute(Qt::WA_TranslucentBackground);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    m_header = new NotchHeaderView(this);
    column->addWidget(m_header);

    auto* rowHolder = new QWidget(this);
    m_row = new QHBoxLayout(rowHolder);
    m_row->setContentsMargins(16, 8, 16, 16);
    m_row->setSpacing(0);
    column->addWidget(rowHolder, 1);

    rebuildRow();
    connect(viewModel, &NotchViewModel::modulesChanged, this, &ExpandedNotchView::rebuildRow);
}

int ExpandedNotchView::dividerCount() const
{
    return findChildren<NotchDivider*>().size();
}

void ExpandedNotchView::rebuildRow()
{
    if (!m_viewModel)
        return;
    QWidget* holder = m_row->parentWidget();
    // Take everything out of the row; dividers are made anew, module views kept by id.
    while (QLayoutItem* item = m_row->takeAt(0)) {
        if (auto* divider = qobject_cast<NotchDivider*>(item->widget()))
            divider->deleteLater();
        delete item;
    }
    QHash<QString, QWidget*> kept;
    QStringList order;
    const NotchModuleList modules = m_viewModel->modules();
    for (int i = 0; i < modules.size(); ++i) {
        const auto& module = modules.at(i);
        const QString id = module->id();
        if (kept.contains(id))
            continue;
        // A module's content keeps clear of the rule between it and its neighbour.
        if (i > 0) {
            m_row->addSpacing(dividerGap);
            m_row->addWidget(new NotchDivider(holder));
            m_row->addSpacing(dividerGap);
        }
        QWidget* view = m_moduleViews.take(id);
        if (!view)
            view = module->makeView(holder);
        view->setParent(holder);
        if (id == DropAreaId) {
            view->setMaximumWidth(dropAreaMaxWidth);
            view->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
        } else {
            view->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
        }
        // The grid takes what the others leave.
        m_row->addWidget(view, id == LiveGridId ? 1 : 0);
        view->show();
        kept.insert(id, view);
        order.append(id);
    }
    for (QWidget* gone : std::as_const(m_moduleViews))
        gone->deleteLater();
    m_moduleViews = kept;
    m_order = order;
}

void ExpandedNotchView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath shape;
    shape.addRoundedRect(box, cornerRadius, cornerRadius);
    painter.fillPath(shape, NotchTheme::panelFill());
    painter.setPen(QPen(NotchTheme::panelStroke(), 1));
    painter.drawPath(shape);
}
