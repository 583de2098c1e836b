#pragma once

#include <Qt>

// Windows that are only ever closed (the welcome window, the sheets, the lightbox): a dialog for
// the window manager, with a title and a close button and no minimise or maximise buttons.
namespace DialogWindow {

inline constexpr Qt::WindowFlags Flags
    = Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint;

}
