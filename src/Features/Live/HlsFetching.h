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
// switch stops one. So no libsoup at all: GStreamer's curl source (curlhttpsrc) fetches HTTP, and
// the HLS demuxer that fetches through a source element (hlsdemux) reads the playlist, so every
// HLS request goes through curl.
//
// curlhttpsrc has a hazard of its own. All its elements share one transfer thread, started when
// the first element leaves NULL and stopped when the last returns to it. The stop waits for the
// thread without holding the lock; an element that starts in that moment starts a second thread,
// whose transfer handle and thread the first stop then frees (SIGSEGV in free() on a thread named
// "taskN"; once in about 6,000 closings). hlsdemux starts and ends such elements several times a
// second, and a closing player ends its last while the next one starts its first. So one idle
// curlhttpsrc stays ready for the rest of the process: the shared thread is started once and is
// never stopped while the program runs.
namespace HlsFetching {

// Ranks souphttpsrc and hlsdemux2 below curlhttpsrc and hlsdemux in this process's GStreamer
// registry and readies the idle curl source that keeps the shared transfer thread running, the
// first time it is called; call it before the first HLS player. Where the curl plug-in or hlsdemux
// is missing (gstreamer1.0-plugins-bad) nothing changes, and why is logged once. Main thread.
void avoidLibsoup();

// Whether HLS is fetched without libsoup in this process (avoidLibsoup() has done its part).
bool usesCurl();

}
