#pragma once

#include <optional>

// The pointer as the X server sees it, for windows whose drag the window manager carries out:
// while it does, the pointer is grabbed and the window hears nothing of the buttons.
namespace X11Pointer {

// Whether a pointer button is held now; nothing away from X11.
std::optional<bool> buttonHeld();

}
