#pragma once

class QObject;

// GStreamer's video sink warns "A lot of buffers are being dropped." every few seconds while a busy
// machine shows a video late, and Qt passes each one on as a warning of "qt.multimedia.player".
// One such line per player says all there is to say: a filter in front of the message handler lets
// through one of them for each player made, and drops the rest. Every other message passes.
//
// Qt's warning does not name the player it comes from, so the filter keeps a turn for each live
// player that has not yet been heard: a warning takes one, and a player's turn goes with it when
// it is destroyed. However many players come and go, the terminal never hears the warning more
// often than players were made, nor twice from one player while it is the only one.
namespace PlayerWarnings {

// Puts the filter in front of the message handler. Called once at start-up, before any other
// thread runs (main()); a later call does nothing.
void install();

// A media player has been made: it may say its first such warning. Forgotten when it is
// destroyed. Installs the filter when that has not been done yet.
void playerMade(QObject* player);

}
