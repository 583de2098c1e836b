#pragma once

// GStreamer's video sink warns "A lot of buffers are being dropped." every few seconds while a busy
// machine shows a video late, and Qt passes each one on as a warning of "qt.multimedia.player".
// One such line per player says all there is to say: a filter in front of the message handler lets
// the first one after each new player through and drops the rest. Every other message passes.
namespace PlayerWarnings {

// A media player has been made: its first such warning is shown. The first call puts the filter
// in place (on the main thread); messages may then come from any thread.
void playerMade();

}
