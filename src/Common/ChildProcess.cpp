#include "ChildProcess.h"

#include <fcntl.h>
#include <mutex>
#include <sys/prctl.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QMutex>
#include <QProcess>

namespace ChildProcess {

namespace {

// The read end of a pipe whose write end this program alone holds, open for as long as it runs:
// every guard polls its copy of the read end and sees end-of-file once the program has ended.
// Both ends are close-on-exec; a guard's copy is kept across its exec (see finishWithParent).
int lifeReadEnd()
{
    static int readEnd = -1;
    static std::once_flag once;
    std::call_once(once, [] {
        int ends[2] = { -1, -1 };
        if (::pipe2(ends, O_CLOEXEC) == 0)
            readEnd = ends[0]; // the write end stays open until the program ends
    });
    return readEnd;
}

}

void endWithParent(QProcess& process, int signal)
{
    const pid_t parent = ::getpid();
    // Runs in the child after fork: only async-signal-safe calls.
    process.setChildProcessModifier([parent, signal] {
        ::prctl(PR_SET_PDEATHSIG, signal);
        // The parent may have died between fork and prctl: then no signal would ever come.
        if (::getppid() != parent)
            ::_exit(127);
    });
}

std::optional<QString> guardStartFailure(int exitCode, const QByteArray& errorOutput)
{
    static const QByteArray Marker = "ostrel-child-guard: cannot run: ";
    if (exitCode != 127 || !errorOutput.startsWith(Marker))
        return std::nullopt;
    return QString::fromLocal8Bit(errorOutput.mid(Marker.size()).trimmed());
}

namespace {

QMutex s_guardMutex;
QString s_guardForTests;

}

void setGuardProgram(const QString& path)
{
    QMutexLocker lock(&s_guardMutex);
    s_guardForTests = path;
}

QString guardProgram()
{
    {
        QMutexLocker lock(&s_guardMutex);
        if (!s_guardForTests.isEmpty()) {
            const QFileInfo named(s_guardForTests);
            return named.isExecutable() ? named.absoluteFilePath() : QString();
        }
    }
    // Only where Ostrel itself lies: beside its executable (the build tree puts it there), in the
    // installed layout next to it, and under the prefix it was built to be installed in.
    static const QString found = [] {
        QStringList places;
        if (QCoreApplication::instance()) {
            const QDir executableFolder(QCoreApplication::applicationDirPath());
            places << executableFolder.absoluteFilePath(QStringLiteral("ostrel-child-guard"))
                   << executableFolder.absoluteFilePath(QStringLiteral("../lib/ostrel/ostrel-child-guard"));
        }
#ifdef OSTREL_CHILD_GUARD_INSTALLED_PATH
        places << QStringLiteral(OSTREL_CHILD_GUARD_INSTALLED_PATH);
#endif
        for (const QString& place : std::as_const(places)) {
            if (QFileInfo(place).isExecutable())
                return QFileInfo(place).absoluteFilePath();
        }
        return QString();
    }();
    return found;
}

void finishWithParent(QProcess& process, std::chrono::milliseconds grace)
{
    // A program that cannot be run is left to QProcess, which says why in its own words.
    if (!QFileInfo(process.program()).isExecutable()) {
        endWithParent(process, SIGTERM);
        return;
    }
    const QString guard = guardProgram();
    const int life = lifeReadEnd();
    if (guard.isEmpty() || life < 0) {
        static std::once_flag warned;
        std::call_once(warned,
            [] { qWarning("ostrel-child-guard is missing: a recording cut off by the program's end may be lost"); });
        endWithParent(process, SIGTERM);
        return;
    }
    QStringList arguments { QString::number(life), QString::number(qint64(std::max<qint64>(0, grace.count()))),
        process.program() };
    arguments += process.arguments();
    process.setProgram(guard);
    process.setArguments(arguments);
    // Runs in the child after fork: only async-signal-safe calls. The guard keeps its copy of the
    // read end across exec; the write end closes there.
    process.setChildProcessModifier([life] { ::fcntl(life, F_SETFD, 0); });
}
}
