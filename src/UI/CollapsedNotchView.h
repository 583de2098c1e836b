#pragma once

#include <functional>
#include <optional>

#include <QRegion>
#include <QWidget>

#include "Core/NotchViewModel.h"

// The collapsed strip's content: a small dark capsule hanging from the middle of the top edge with
// the logo mark and a status dot (green while streaming answers, red while it is offline), or, while an alert is present, a wider pill with an orange
// dot and the alert's text that acts on the alert when clicked. Hovering is the controller's job.
class CollapsedNotchView final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(CollapsedNotchView)

public:
    static constexpr QSize idleCapsuleSize { 172, 28 };
    static constexpr int topOffset = 3;
    static constexpr int pillMaxWidth = 280;
    static constexpr int pillHeight = 28;

    CollapsedNotchView(
        std::optional<NotchTransientAlert> alert, std::function<void()> onAlertTap, QWidget* parent = nullptr);

    void setAlert(std::optional<NotchTransientAlert> alert);
    const std::optional<NotchTransientAlert>& alert() const { return m_alert; }
    void setStreamingOnline(bool online);
    bool streamingOnline() const { return m_streamingOnline; }

    // Where the capsule or pill lies in a strip `width` wide.
    static QRect contentRect(const std::optional<NotchTransientAlert>& alert, int width);
    // The capsule's shape, for the window's input region.
    static QRegion contentRegion(const std::optional<NotchTransientAlert>& alert, int width);
    // The pill's single text line: the subtitle, or the title when the subtitle is empty.
    static QString pillText(const NotchTransientAlert& alert);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void updateAccessibility();

    std::optional<NotchTransientAlert> m_alert;
    std::function<void()> m_onAlertTap;
    bool m_pressedOnPill = false;
    bool m_streamingOnline = true;
};
