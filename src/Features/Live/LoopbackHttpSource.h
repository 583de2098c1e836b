#pragma once

// A GStreamer source element for http:// on this machine's loopback address, which is where
// go2rtc serves HLS. It takes no other address: GStreamer then tries the next source for the URI.
//
// Every request is one connection of its own ("GET … HTTP/1.0", read to the end), run on the
// element's own streaming thread with a cancellable of its own. No thread, connection or handle
// is shared with another element, so stopping one element at any moment (a player closing while
// a segment is being fetched) cannot touch a request of another. Both of GStreamer's HTTP sources
// share state between elements, and both can end the program when players close and open at
// once (see HlsFetching).
//
// It connects directly, never through a proxy named in the environment. Limits on what it reads: 64 KiB of response head, 64 MiB of body, and 10 s without a byte
// (connecting included). Redirects are followed up to 5 times, to loopback addresses only.
namespace LoopbackHttpSource {

// The element's name in GStreamer's registry.
constexpr const char* ElementName = "ostrelloopbackhttpsrc";

// Registers the element in this process's registry, ranked above every other http source, the
// first time it is called. Needs GStreamer initialised. Returns whether it is registered.
bool registerElement();

// Requests made by elements of this kind in this process (each redirect counts).
int requestsMade();

}
