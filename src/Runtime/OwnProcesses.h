#pragma once

#include <optional>

#include <QSet>
#include <QString>
#include <QtGlobal>

// What this user's own processes are doing, read from /proc. The supervisor uses it instead of
// matching command lines: a pattern on the command line also hits an editor or a `tail` that
// merely mentions the executable's path, and no program other than our go2rtc (another user's,
// or any other of this user's) must ever be taken for our server. All calls read files only;
// run them off the UI thread.
namespace OwnProcesses {

// Whether process `pid` runs `executable` (a canonical path): its /proc/<pid>/exe is that path,
// or that path marked " (deleted)" when `acceptReplaced` (the file was replaced on disk, say
// by an upgrade, while the process ran).
bool runs(qint64 pid, const QString& executable, bool acceptReplaced);

// Sends SIGTERM to every process of the current (real) user, other than this one, that runs
// `executable` (after resolving links), also from a since replaced file. Returns how many were
// signalled.
int terminateInstancesOf(const QString& executable);

struct PortListener
{
    enum class Kind {
        // Nothing listens on the port (or nothing listed in the socket tables).
        None,
        // Every listening socket is held by a process of this user running the executable,
        // from the file as it is now on disk.
        OurExecutable,
        // Anything else: another program, another user's, a replaced go2rtc, an unreadable
        // socket table or a socket whose process could not be found.
        Other,
    };
    Kind kind = Kind::None;
    // The process holding the port when kind is OurExecutable; else 0.
    qint64 pid = 0;
};

// Who listens on TCP `port` of 127.0.0.1/any (IPv4 and IPv6), judged against `executable`.
// Reads /proc/net/tcp, /proc/net/tcp6 and the descriptors of this user's processes.
PortListener listenerOn(quint16 port, const QString& executable);

// The files under `folder` (canonical paths) that a process of this user, this one included, holds
// open for writing; nothing when that cannot be read (no /proc).
std::optional<QSet<QString>> filesWrittenUnder(const QString& folder);

// How many times the socket tables were read so far (each of /proc/net/tcp and tcp6 counts):
// the keep-alive of a healthy child must not read them.
int socketTableReads();

}
