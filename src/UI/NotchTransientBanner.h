#pragma once

#include <functional>

#include <QWidget>

#include "Core/NotchViewModel.h"

// The alert banner floated over the top of the expanded panel: a motion glyph, the title and (when
// present) the subtitle on one line. A click anywhere on it runs the action.
class NotchTransientBanner final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(NotchTransientBanner)

public:
    NotchTransientBanner(NotchTransientAlert alert, std::function<void()> onTap, QWidget* parent = nullptr);

    const NotchTransientAlert& alert() const { return m_alert; }
    // Another alert in the same place: the texts change, the banner stays.
    void setAlert(NotchTransientAlert alert);

    // The banner's height for `width` (the title wraps, the subtitle keeps one line).
    int heightForWidth(int width) const override;
    bool hasHeightForWidth() const override { return true; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    QRect titleRect(int width) const;

    NotchTransientAlert m_alert;
    std::function<void()> m_onTap;
    bool m_pressed = false;
};
