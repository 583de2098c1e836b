#pragma once

#include <QWidget>

class QPainter;

// The logo mark: a small video camera on a dark rounded square, drawn from vector shapes at any
// size (18 in the panel header, 14 and 12 in the collapsed strip).
class OstrelMark final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(OstrelMark)

public:
    explicit OstrelMark(qreal size, QWidget* parent = nullptr);

    qreal markSize() const { return m_size; }
    // The stroke width at side length `size`: 0.08 x size, never below 1.2.
    static qreal lineWidth(qreal size);
    // Draws the mark with its top-left corner at `origin`.
    static void paint(QPainter& painter, const QPointF& origin, qreal size);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    qreal m_size;
};
