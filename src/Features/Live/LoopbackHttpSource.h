#pragma once

// A GStreamer source element for http:// on this machine's loopback address, which is where
// go2rtc serves HLS. It takes every URI with an http or https scheme (in any case, however
// malformed the rest), ranked above GStreamer's own http sources, so none of those is ever chosen
// in this process; what it fetches is decided at each request (redirects included): plain http to
// 127.0.0.1, localhost or ::1 (the names the go2rtc trust gate knows) on a port a socket can have,
// and go2rtc's port only while Go2rtcServerTrust vouches for the server there. Any other request,
// and a URI that names no host, ends with an error on the bus, without a connection.
//
// Every request is one connection of its own ("GET … HTTP/1.0", the request target as the URI
// writes it), run on the element's own streaming thread with a cancellable of its own. No thread,
// connection or handle is shared with another element, so stopping one element at any moment (a
// player closing while a segment is being fetched) cannot touch a request of another. Both of
// GStreamer's HTTP sources share state between elements, and both can end the program when players
// close and open at once (see HlsFetching).
//
// It connects directly, never through a proxy named in the environment. The answer is read by
// HttpAnswerReader, as LoopbackHttp reads go2rtc's API (its head limit and refusals; chunked
// bodies are decoded), with 64 MiB of body at most, 10 s without a byte (connecting included) and
// 30 s for the whole answer; the error says which of the two ended it. Redirects are followed up to 5 times, under the same rules.
namespace LoopbackHttpSource {

// The element's name in GStreamer's registry.
constexpr const char* ElementName = "ostrelloopbackhttpsrc";

// Registers the element in this process's registry, ranked above every other http source, the
// first time it is called. Needs GStreamer initialised. Returns whether it is registered.
bool registerElement();

// Requests made by elements of this kind in this process (each redirect counts).
int requestsMade();

}
