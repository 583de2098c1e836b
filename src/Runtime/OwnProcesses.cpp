#include "OwnProcesses.h"

#include <atomic>
#include <climits>
#include <csignal>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

namespace OwnProcesses {

namespace {

std::atomic_int s_tableReads { 0 };

const QByteArray DeletedSuffix = " (deleted)";

// The real uid on the "Uid:" line of /proc/<pid>/status, or -1.
qint64 realUidOf(const QString& pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    // /proc files report a size of 0, so they are read whole rather than tested for their end.
    const QList<QByteArray> lines = status.readAll().split('\n');
    for (const QByteArray& line : lines) {
        if (!line.startsWith("Uid:"))
            continue;
        const QList<QByteArray> fields = line.mid(4).simplified().split(' ');
        bool ok = false;
        const qint64 uid = fields.value(0).toLongLong(&ok);
        return ok ? uid : -1;
    }
    return -1;
}

// The raw target of a /proc link: QFile::symLinkTarget would resolve it further and lose the
// kernel's " (deleted)" mark.
QByteArray linkTarget(const QByteArray& link)
{
    char buffer[PATH_MAX + 64];
    const ssize_t length = ::readlink(link.constData(), buffer, sizeof buffer);
    if (length <= 0 || size_t(length) >= sizeof buffer)
        return {};
    return QByteArray(buffer, length);
}

QByteArray exeOf(qint64 pid)
{
    return linkTarget("/proc/" + QByteArray::number(pid) + "/exe");
}

// The processes of this user other than this one, by number.
QList<qint64> ownProcesses()
{
    const qint64 ourUid = ::getuid();
    const qint64 ownPid = ::getpid();
    QList<qint64> pids;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& entry : entries) {
        bool numeric = false;
        const qint64 pid = entry.toLongLong(&numeric);
        if (numeric && pid != ownPid && realUidOf(entry) == ourUid)
            pids.append(pid);
    }
    return pids;
}

// The socket inodes listening on `port` in one of /proc/net/tcp and /proc/net/tcp6, with their
// owners' uids. Columns: sl, local_address (hex address ":" hex port), rem_address, st (0A =
// LISTEN), tx_queue:rx_queue, tr:tm->when, retrnsmt, uid, timeout, inode, ...
// False when the table cannot be read.
bool scanSocketTable(const QString& path, quint16 port, QList<std::pair<QByteArray, qint64>>& listeners)
{
    ++s_tableReads;
    QFile table(path);
    if (!table.open(QIODevice::ReadOnly))
        return false;
    const QList<QByteArray> lines = table.readAll().split('\n');
    for (qsizetype i = 1; i < lines.size(); ++i) { // line 0 is the header
        const QList<QByteArray> fields = lines.at(i).simplified().split(' ');
        if (fields.size() < 10 || fields.at(3) != "0A")
            continue;
        const QByteArray local = fields.at(1);
        bool ok = false;
        const uint localPort = local.mid(local.lastIndexOf(':') + 1).toUInt(&ok, 16);
        if (!ok || localPort != port)
            continue;
        const qint64 uid = fields.at(7).toLongLong(&ok);
        listeners.append({ fields.at(9), ok ? uid : -1 });
    }
    return true;
}

// The process of `candidates` that holds the socket with `inode`, or 0.
qint64 holderOf(const QByteArray& inode, const QList<qint64>& candidates)
{
    const QByteArray wanted = "socket:[" + inode + ']';
    for (qint64 pid : candidates) {
        const QByteArray folder = "/proc/" + QByteArray::number(pid) + "/fd/";
        const QStringList fds = QDir(QFile::decodeName(folder)).entryList(QDir::Files | QDir::System);
        for (const QString& fd : fds) {
            if (linkTarget(folder + QFile::encodeName(fd)) == wanted)
                return pid;
        }
    }
    return 0;
}

}

bool runs(qint64 pid, const QString& executable, bool acceptReplaced)
{
    const QByteArray target = QFile::encodeName(executable);
    if (target.isEmpty())
        return false;
    const QByteArray exe = exeOf(pid);
    return exe == target || (acceptReplaced && exe == target + DeletedSuffix);
}

int terminateInstancesOf(const QString& executable)
{
    const QString target = QFileInfo(executable).canonicalFilePath();
    if (target.isEmpty())
        return 0;
    int signalled = 0;
    // An unreadable link (another user's process, a kernel thread) gives an empty target.
    for (qint64 pid : ownProcesses()) {
        if (runs(pid, target, true) && ::kill(pid_t(pid), SIGTERM) == 0)
            ++signalled;
    }
    return signalled;
}

PortListener listenerOn(quint16 port, const QString& executable)
{
    QList<std::pair<QByteArray, qint64>> listeners;
    if (!scanSocketTable(QStringLiteral("/proc/net/tcp"), port, listeners))
        return { PortListener::Kind::Other, 0 };
    // A system without IPv6 has no tcp6 table; that alone says nothing against us.
    if (QFile::exists(QStringLiteral("/proc/net/tcp6"))
        && !scanSocketTable(QStringLiteral("/proc/net/tcp6"), port, listeners))
        return { PortListener::Kind::Other, 0 };
    if (listeners.isEmpty())
        return { PortListener::Kind::None, 0 };

    const QString target = QFileInfo(executable).canonicalFilePath();
    const qint64 ourUid = ::getuid();
    if (target.isEmpty())
        return { PortListener::Kind::Other, 0 };
    const QList<qint64> candidates = ownProcesses();
    qint64 holder = 0;
    for (const auto& [inode, uid] : std::as_const(listeners)) {
        if (uid != ourUid)
            return { PortListener::Kind::Other, 0 };
        const qint64 pid = holderOf(inode, candidates);
        // A replaced go2rtc is ours to end but never to adopt: it may not be the version the
        // configuration was written for.
        if (pid == 0 || !runs(pid, target, false))
            return { PortListener::Kind::Other, 0 };
        holder = pid;
    }
    return { PortListener::Kind::OurExecutable, holder };
}

std::optional<QSet<QString>> filesWrittenUnder(const QString& folder)
{
    const QByteArray root = QFile::encodeName(QFileInfo(folder).canonicalFilePath());
    // Without our own descriptors nothing can be told.
    if (root.isEmpty() || !QFileInfo::exists(QStringLiteral("/proc/self/fd")))
        return std::nullopt;
    const QByteArray prefix = root + '/';
    QList<qint64> pids = ownProcesses();
    pids.append(::getpid());
    QSet<QString> written;
    for (qint64 pid : std::as_const(pids)) {
        const QByteArray process = "/proc/" + QByteArray::number(pid);
        const QStringList fds = QDir(QFile::decodeName(process + "/fd")).entryList(QDir::Files | QDir::System);
        for (const QString& fd : fds) {
            const QByteArray target = linkTarget(process + "/fd/" + QFile::encodeName(fd));
            if (!target.startsWith(prefix) || target.endsWith(DeletedSuffix))
                continue;
            // "flags:\t0100001": octal open flags; a descriptor open for reading only (a player,
            // a probe) writes nothing.
            QFile info(QFile::decodeName(process + "/fdinfo/" + QFile::encodeName(fd)));
            if (!info.open(QIODevice::ReadOnly))
                continue;
            bool writes = true;
            for (const QByteArray& line : info.readAll().split('\n')) {
                if (!line.startsWith("flags:"))
                    continue;
                bool ok = false;
                const uint flags = line.mid(6).trimmed().toUInt(&ok, 8);
                writes = !ok || (flags & O_ACCMODE) != O_RDONLY;
                break;
            }
            if (writes)
                written.insert(QFile::decodeName(target));
        }
    }
    return written;
}

int socketTableReads()
{
    return s_tableReads.load();
}

}
