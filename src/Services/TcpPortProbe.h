#pragma once

#include <QtGlobal>

// A blocking TCP connect to 127.0.0.1:<port>, bounded by 0.4-second socket time-outs. It
// answers whether anything accepts connections there; it sends nothing. Run it off the UI
// thread: it can hold its caller for up to the time-out.
namespace TcpPortProbe {

inline constexpr int TimeoutMicroseconds = 400000;

bool isListening(quint16 port);

}
