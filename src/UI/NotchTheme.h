#pragma once

#include <QColor>

// The fixed palette of the panel at the top edge and of everything drawn inside it (strip, alert
// banner, expanded panel, grid, tiles, player). The values do not follow the desktop's light or
// dark style: the panel is always dark. Each colour is its own constant, even where two share a
// value (panelStroke and secondaryFill), so that changing one never changes the other.
//
// Every accessor returns a process-wide value made once on first use (a function-local static,
// so two first uses at the same moment are safe); any thread may read them.
namespace NotchTheme {

// #0A0D0F at alpha 0.97: the expanded panel, the strip's capsules, the player screen.
QColor panelFill();
// White at 0.08: 1-pixel outlines of the panel, capsules, banner, tiles, player, drop-area items.
QColor panelStroke();
// White at 0.08: fills behind icon buttons, the banner, tile and player controls.
QColor secondaryFill();
// #8EE3A9: logo outline, streaming indicator and other accents of the grid and tiles.
QColor accent();
// #63E69D: logo lens, the strip's idle dot, the banner's motion icon.
QColor accentBright();
// #F5F7F7: titles and main text.
QColor primaryText();
// White at 0.55: secondary text and the glyphs of the header's icon buttons.
QColor secondaryText();
// White at 0.1: the vertical rule between panel modules.
QColor divider();

}

// The desktop's named colours that single views use beside the theme ("the system's orange"), in
// the dark variant, since they are drawn on the dark panel.
namespace SystemColors {

QColor orange();
QColor red();
// `color` with its alpha replaced by `opacity` (0..1).
QColor withOpacity(QColor color, double opacity);

}
