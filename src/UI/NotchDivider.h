#pragma once

#include <QWidget>

// The vertical rule between two panel modules: 1 px wide, 8 px short of the row's top and bottom.
class NotchDivider final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(NotchDivider)

public:
    explicit NotchDivider(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};
