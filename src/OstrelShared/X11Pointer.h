#pragma once

#include <optional>

struct _XDisplay;

// The pointer as the X server sees it, for windows whose drag the window manager carries out:
// while it does, the pointer is grabbed and the window hears nothing of the buttons.
namespace X11Pointer {

// Whether a pointer button is held now; nothing away from X11.
std::optional<bool> buttonHeld();

// Tells whether the pointer has moved, without asking the X server each time: a connection of its
// own listens to the pointer's raw motion (XInput 2.2, delivered to the root window whatever window
// is under the pointer and whoever grabs it) and is only read, never waited on, when asked. Nobody
// watches that connection's socket, so motion wakes no thread; a pointer at rest costs nothing.
// A pointer moved by a program (a warp) makes no raw motion and goes unnoticed here.
class Motion
{
public:
    // Connects to the application's display; not valid away from X11 or without XInput 2.2.
    Motion();
    ~Motion();
    Motion(const Motion&) = delete;
    Motion& operator=(const Motion&) = delete;

    bool isValid() const { return m_display != nullptr; }
    // True when the pointer moved since the last call, on the first call, and whenever it cannot
    // tell (not valid). Reads only what has already arrived.
    bool movedSinceLastCall();

private:
    ::_XDisplay* m_display = nullptr;
    int m_opcode = 0;
    bool m_first = true;
};

}
