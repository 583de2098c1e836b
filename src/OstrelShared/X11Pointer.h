#pragma once

#include <optional>
#include <utility>

#include <QElapsedTimer>

class QTimer;
struct _XDisplay;

// The pointer as the X server sees it, for windows whose drag the window manager carries out:
// while it does, the pointer is grabbed and the window hears nothing of the buttons.
namespace X11Pointer {

// Whether a pointer button is held now; nothing away from X11.
std::optional<bool> buttonHeld();

// Tells whether the pointer has moved, without waiting on the X server each time: a connection of
// its own listens to the pointer's raw motion (XInput 2.2, delivered to the root window whatever
// window is under the pointer and whoever grabs it), and every QueryEvery calls sends a position
// query whose answer is read at the next call, so a pointer moved without raw motion (a program's
// warp) is seen within QueryEvery + 1 calls. (A query each call would wake the X server each
// time, which on a busy machine often takes the processor from the caller.) That connection is
// only read, never waited on: nobody watches its socket, so neither motion nor the answers wake
// any thread. While no call comes for a second (the poll
// rests), what has arrived is read once a second; the first call after such a rest says "moved",
// since a query sent that long ago tells nothing of now.
class Motion
{
public:
    // Connects to the application's display; not valid away from X11 or without XInput 2.2.
    Motion();
    ~Motion();
    Motion(const Motion&) = delete;
    Motion& operator=(const Motion&) = delete;

    // A pause between calls longer than this (the poll ticks every 120 ms) is a rest.
    static constexpr int RestMs = 200;
    static constexpr int QueryEvery = 4;

    bool isValid() const { return m_display != nullptr; }
    // True when the pointer moved since the last call, on the first call, and whenever it cannot
    // tell (not valid). Reads only what has already arrived.
    bool movedSinceLastCall();

private:
    // Reads what has arrived: raw motion, and the answer to the pending query.
    void drain();

    ::_XDisplay* m_display = nullptr;
    int m_opcode = 0;
    // Raw motion, or an answer unlike the one before, since the last call.
    bool m_moved = true;
    QElapsedTimer m_sinceLastCall;
    int m_calls = 0;
    // The pending position query (an XCB sequence number), and the last answer.
    std::optional<unsigned int> m_query;
    std::optional<std::pair<int, int>> m_answer;
    QTimer* m_idleDrain = nullptr;
};

}
