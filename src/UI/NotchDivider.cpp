#include "NotchDivider.h"

#include <QPainter>

#include "UI/NotchTheme.h"

NotchDivider::NotchDivider(QWidget* parent)
    : QWidget(parent)
{
    setFixedWidth(1);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
}

void NotchDivider::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(QRect(0, 8, 1, std::max(0, height() - 16)), NotchTheme::divider());
}
