#pragma once

// The C library keeps memory that was freed for later use instead of giving it back to the system.
// After something large is released (a player with its decoders and buffers, the grid's frames)
// the heap is trimmed a little later, once the parts freed on other threads are freed too.
namespace HeapTrim {

constexpr int DefaultDelayMs = 10000;
// Blocks from this size up (a decoded video frame, a frame converted for the screen) get memory of
// their own, given back to the system as soon as they are freed.
constexpr int OwnMappingBytes = 512 * 1024;

// Called once at start-up, before any thread starts. Without it the C library raises that size
// after the first such block is freed, and then keeps up to twice a frame's size free in every
// thread's heap (the decoder's and the player's threads), which no trim gives back.
void mapLargeBlocks();

// Trims the heap `delayMs` from now; a later call within that time moves the one trim later.
// Main thread only; does nothing before the application object exists.
void soon(int delayMs = DefaultDelayMs);

}
