#pragma once

// How GStreamer, behind the HLS media player, fetches the playlist and its segments.
//
// Left to itself, GStreamer 1.22 fetches HLS through libsoup (souphttpsrc for the playlist,
// hlsdemux2's own libsoup session for the rest). Debian 12's libsoup 3.2 crashes the whole program
// when a player is torn down while one of its requests is still running: the request is
// cancelled on the media player's side while libsoup's own thread closes the response stream of a
// message whose I/O state is already gone (SIGSEGV in libsoup-3.0). Closing a player 0–6 s after it
// started hit it about once in a hundred closings on a busy machine. A teardown cannot wait that
// out: stopping the player is what cancels the request, and every close, collapse and camera
// switch stops one.
//
// GStreamer's curl source (curlhttpsrc) is no way out. All its elements share one transfer thread
// and one curl handle, which other threads change while the thread runs a transfer: closing
// players crashed the program in curl about once in 3,000–6,000 closings. (One of its races is
// plain: the shared thread is stopped when the last element ends, without the lock, and an element
// starting in that moment gets its new thread freed under it.)
//
// So HLS is fetched by a source of our own, LoopbackHttpSource: go2rtc is on the loopback address,
// and each of its elements makes its requests on its own connection and thread, so one ending
// cannot touch another. It takes every http:// and https:// URI (fetching only go2rtc's), so
// neither libsoup's nor curl's source is ever made. hlsdemux (not hlsdemux2, which fetches with
// libsoup by itself) reads the playlist and asks the source for every part; hlsdemux keeps the
// source it made first for every later part, which is why no other source may ever take a part.
// souphttpsrc and hlsdemux2 are ranked below the others.
namespace HlsFetching {

// Registers LoopbackHttpSource and ranks souphttpsrc and hlsdemux2 below hlsdemux and the other
// sources, the first time it is called; call it before the first HLS player. Where hlsdemux is missing (gstreamer1.0-plugins-bad) nothing is ranked, and why is
// logged once. Main thread.
void prepare();

// Whether HLS is fetched by LoopbackHttpSource through hlsdemux in this process (prepare() has
// done its part).
bool fetchesItself();

}
