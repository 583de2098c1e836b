#pragma once

#include <QImage>
#include <QWidget>

// An image shown whole: scaled down (never up) to fit the view with its proportions kept, centred.
// Unlike a label with a pixmap, a view smaller than the image shows all of it, not a cut-out.
class FittedImageView final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(FittedImageView)

public:
    explicit FittedImageView(QWidget* parent = nullptr);

    void setImage(const QImage& image);
    bool hasImage() const { return !m_image.isNull(); }
    // Where the image is drawn, in the view's coordinates (empty without an image).
    QRect imageRect() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QImage m_image;
};
