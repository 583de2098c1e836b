#pragma once

// The C library keeps memory that was freed for later use instead of giving it back to the system.
// After something large is released (a player with its decoders and buffers, the grid's frames)
// the heap is trimmed a little later, once the parts freed on other threads are freed too.
namespace HeapTrim {

constexpr int DefaultDelayMs = 10000;

// Trims the heap `delayMs` from now; a later call within that time moves the one trim later.
// Main thread only; does nothing before the application object exists.
void soon(int delayMs = DefaultDelayMs);

}
