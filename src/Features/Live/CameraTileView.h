#pragma once

#include <functional>
#include <memory>

#include <QWidget>

#include "Services/LiveGridTile.h"

class QMenu;

// One camera of the live grid: its last frame (or a symbol for the kind of place while there is
// none), a dark gradient along the bottom and over it the status dot, the name and the location;
// rounded corners of 12 with a 1-pixel outline. A click opens the player; the context menu offers
// "Abrir player" and, when the grid gives a pin action, "Fixar (PiP)". It draws only its tile.
class CameraTileView final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(CameraTileView)

public:
    static constexpr int CornerRadius = 12;
    static constexpr int CaptionInset = 10;

    // `onPin` empty: no "Fixar (PiP)" item.
    CameraTileView(
        LiveGridTile tile, std::function<void()> onSelect, std::function<void()> onPin = {}, QWidget* parent = nullptr);

    const LiveGridTile& tile() const { return m_tile; }
    void setTile(LiveGridTile tile);
    void setActions(std::function<void()> onSelect, std::function<void()> onPin);

    // The placeholder's symbol for a camera icon key (exact, case-sensitive).
    static QString placeholderSymbol(const QString& icon);

    // The context menu as it would open now (the caller owns it).
    std::unique_ptr<QMenu> createContextMenu();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    LiveGridTile m_tile;
    std::function<void()> m_onSelect;
    std::function<void()> m_onPin;
    bool m_pressed = false;
};
