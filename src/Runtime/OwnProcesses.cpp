#include "OwnProcesses.h"

#include <csignal>
#include <sys/types.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace OwnProcesses {

namespace {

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

enum class Ownership { NoListener, Ours, NotOurs };

// Looks at one of /proc/net/tcp and /proc/net/tcp6. Columns: sl, local_address (hex address
// ":" hex port), rem_address, st (0A = LISTEN), tx_queue:rx_queue, tr:tm->when, retrnsmt, uid, ...
Ownership scanSocketTable(const QString& path, quint16 port, uid_t ours)
{
    QFile table(path);
    if (!table.open(QIODevice::ReadOnly))
        return Ownership::NotOurs;
    const QByteArray listening = "0A";
    Ownership result = Ownership::NoListener;
    const QList<QByteArray> lines = table.readAll().split('\n');
    for (qsizetype i = 1; i < lines.size(); ++i) { // line 0 is the header
        const QList<QByteArray> fields = lines.at(i).simplified().split(' ');
        if (fields.size() < 8 || fields.at(3) != listening)
            continue;
        const QByteArray local = fields.at(1);
        bool ok = false;
        const uint localPort = local.mid(local.lastIndexOf(':') + 1).toUInt(&ok, 16);
        if (!ok || localPort != port)
            continue;
        const qint64 uid = fields.at(7).toLongLong(&ok);
        if (!ok || uid != qint64(ours))
            return Ownership::NotOurs;
        result = Ownership::Ours;
    }
    return result;
}

}

int terminateInstancesOf(const QString& executable)
{
    const QString target = QFileInfo(executable).canonicalFilePath();
    if (target.isEmpty())
        return 0;
    const qint64 ourUid = ::getuid();
    const QString ownPid = QString::number(::getpid());
    int signalled = 0;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& pid : entries) {
        bool numeric = false;
        const qint64 number = pid.toLongLong(&numeric);
        if (!numeric || pid == ownPid)
            continue;
        if (realUidOf(pid) != ourUid)
            continue;
        // An unreadable link (another user's process, a kernel thread) gives an empty target.
        if (QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(pid)) != target)
            continue;
        if (::kill(pid_t(number), SIGTERM) == 0)
            ++signalled;
    }
    return signalled;
}

bool listenersAreOurs(quint16 port)
{
    const uid_t ours = ::getuid();
    const Ownership v4 = scanSocketTable(QStringLiteral("/proc/net/tcp"), port, ours);
    if (v4 == Ownership::NotOurs)
        return false;
    // A system without IPv6 has no tcp6 table; that alone says nothing against us.
    const Ownership v6 = QFile::exists(QStringLiteral("/proc/net/tcp6"))
        ? scanSocketTable(QStringLiteral("/proc/net/tcp6"), port, ours)
        : Ownership::NoListener;
    if (v6 == Ownership::NotOurs)
        return false;
    return v4 == Ownership::Ours || v6 == Ownership::Ours;
}

}
