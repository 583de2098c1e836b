#pragma once

#include <QString>
#include <QtGlobal>

// What this user's own processes are doing, read from /proc. The supervisor uses it instead of
// matching command lines: a pattern on the command line also hits an editor or a `tail` that
// merely mentions the executable's path, and someone else's server on the port must never be
// taken for ours. Both calls read files only; run them off the UI thread.
namespace OwnProcesses {

// Sends SIGTERM to every process of the current (real) user, other than this one, whose
// /proc/<pid>/exe is `executable` (after resolving links). Returns how many were signalled.
int terminateInstancesOf(const QString& executable);

// Whether every socket listening on TCP `port` (IPv4 and IPv6) belongs to the current user,
// and there is at least one. An unreadable socket table counts as "not ours".
bool listenersAreOurs(quint16 port);

}
