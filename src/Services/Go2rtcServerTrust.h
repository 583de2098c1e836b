#pragma once

#include <QUrl>

// Whether the server on go2rtc's API port (127.0.0.1:1984) is ours. Another program, or another
// user's go2rtc, may hold that port; nothing of ours may then send it a request or read its
// answers (frames, server checks, player pages, HLS). The go2rtc supervisor is the one judge: it
// arms the gate when it is made and vouches for a server it launched or adopted for as long as it
// supervises it.
//
// Until a supervisor arms it (a tool or a test that talks to a server it started itself) the gate
// lets everything through. Only the supervised address is ever held back: a client pointed
// elsewhere is not the supervisor's business. Thread-safe.
namespace Go2rtcServerTrust {

// The supervisor exists: from now on the API port gets requests only while it vouches.
void arm();
// Set by the supervisor: the server on the API port is the one it started or adopted.
void setTrusted(bool trusted);

// Whether `host` (as QUrl::host() gives it) is one of the names of the supervised address that
// the gate knows: 127.0.0.1, localhost (any case) and ::1. Another loopback address (127.0.0.2)
// is not: a request to it is no request to the supervised server, and the gate does not judge it.
bool isServerHost(const QString& host);

// Whether a request to `url` may go out now.
bool allows(const QUrl& url);
// Whether anything may connect to the API port now (the TCP fall-back of the server check).
bool allowsApiPort();

}
