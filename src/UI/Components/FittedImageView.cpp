#include "FittedImageView.h"

#include <QPainter>

FittedImageView::FittedImageView(QWidget* parent)
    : QWidget(parent)
{
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

void FittedImageView::setImage(const QImage& image)
{
    m_image = image;
    updateGeometry();
    update();
}

QRect FittedImageView::imageRect() const
{
    if (m_image.isNull())
        return {};
    const QSizeF natural = m_image.deviceIndependentSize();
    QSizeF fitted = natural;
    if (fitted.width() > width() || fitted.height() > height())
        fitted = natural.scaled(QSizeF(size()), Qt::KeepAspectRatio);
    const QPointF origin((width() - fitted.width()) / 2, (height() - fitted.height()) / 2);
    return QRectF(origin, fitted).toRect();
}

QSize FittedImageView::sizeHint() const
{
    return m_image.isNull() ? QSize(0, 0) : m_image.deviceIndependentSize().toSize();
}

QSize FittedImageView::minimumSizeHint() const
{
    return m_image.isNull() ? QSize(0, 0) : QSize(120, 80);
}

void FittedImageView::paintEvent(QPaintEvent*)
{
    if (m_image.isNull())
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(imageRect(), m_image);
}
