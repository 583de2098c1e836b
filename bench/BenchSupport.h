#pragma once

// Small helpers the benchmarks share: waiting on the event loop, medians, a process's CPU time.

#include <algorithm>
#include <cstdio>
#include <functional>

#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QHash>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QTimer>

#include "support/ProcessTree.h"

namespace BenchSupport {

using ProcessTree::withDescendants;

// The longest stretch the UI thread was busy while measuring: a 1 ms timer on it, and the largest
// gap between its ticks (less the millisecond itself).
class UiStretchMeter
{
public:
    UiStretchMeter()
    {
        m_heartbeat.setTimerType(Qt::PreciseTimer);
        QObject::connect(&m_heartbeat, &QTimer::timeout, &m_heartbeat, [this] {
            const qint64 now = m_beat.nsecsElapsed();
            m_longest = std::max(m_longest, double(now - m_lastBeat) / 1e6 - 1.0);
            m_lastBeat = now;
        });
    }
    void start()
    {
        m_beat.start();
        m_lastBeat = 0;
        m_heartbeat.start(1);
    }
    void stop() { m_heartbeat.stop(); }
    // In milliseconds, over every start() … stop() so far.
    double longest() const { return m_longest; }

private:
    QTimer m_heartbeat;
    QElapsedTimer m_beat;
    qint64 m_lastBeat = 0;
    double m_longest = 0;
};

// Runs the event loop until `done` says so or `timeoutMs` has passed.
inline bool spinUntil(const std::function<bool()>& done, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
    }
    return true;
}

inline double median(QList<double> values)
{
    std::sort(values.begin(), values.end());
    return values.isEmpty() ? 0.0 : values.at(values.size() / 2);
}

// utime + stime of a process, in seconds; -1 once it is gone.
inline double processCpuSeconds(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray line = stat.readAll();
    // Fields after the command name, which is in parentheses and may hold blanks.
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return -1;
    return double(fields.at(11).toLongLong() + fields.at(12).toLongLong()) / double(::sysconf(_SC_CLK_TCK));
}

// A "Name: value kB" field of /proc/<pid>/<file> (status, smaps_rollup) in MiB; -1 once the
// process is gone.
inline double procFieldMiB(qint64 pid, const char* file, const QByteArray& field)
{
    QFile proc(QStringLiteral("/proc/%1/%2").arg(pid).arg(QLatin1String(file)));
    if (!proc.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray prefix = field + ':';
    for (const QByteArray& line : proc.readAll().split('\n')) {
        if (line.startsWith(prefix))
            return line.mid(prefix.size()).trimmed().split(' ').value(0).toDouble() / 1024.0;
    }
    return -1;
}

// One thread of a process: its name (comm), its context switches (voluntary + involuntary: each
// is a time it was woken or put off the CPU) and its CPU time in seconds.
struct ThreadUsage
{
    QByteArray name;
    qint64 switches = 0;
    double cpuSeconds = 0;
};

// Every thread of a process now, by thread id; empty once it is gone.
inline QHash<qint64, ThreadUsage> threadUsage(qint64 pid)
{
    QHash<qint64, ThreadUsage> threads;
    const QStringList tids
        = QDir(QStringLiteral("/proc/%1/task").arg(pid)).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& tid : tids) {
        const QString base = QStringLiteral("/proc/%1/task/%2/").arg(pid).arg(tid);
        QFile status(base + QStringLiteral("status"));
        if (!status.open(QIODevice::ReadOnly))
            continue;
        ThreadUsage usage;
        for (const QByteArray& line : status.readAll().split('\n')) {
            if (line.startsWith("Name:"))
                usage.name = line.mid(5).trimmed();
            else if (line.startsWith("voluntary_ctxt_switches:") || line.startsWith("nonvoluntary_ctxt_switches:"))
                usage.switches += line.mid(line.indexOf(':') + 1).trimmed().toLongLong();
        }
        QFile stat(base + QStringLiteral("stat"));
        if (stat.open(QIODevice::ReadOnly)) {
            const QByteArray line = stat.readAll();
            const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
            if (fields.size() >= 13)
                usage.cpuSeconds
                    = double(fields.at(11).toLongLong() + fields.at(12).toLongLong()) / double(::sysconf(_SC_CLK_TCK));
        }
        threads.insert(tid.toLongLong(), usage);
    }
    return threads;
}

// The memory map of a process (/proc/<pid>/maps); empty once it is gone.
inline QByteArray maps(qint64 pid)
{
    QFile file(QStringLiteral("/proc/%1/maps").arg(pid));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Waits up to 60 s, looking every half second, for the live player's page in program `pid`: the
// web engine loaded and its renderer running. Says so when it does not come.
inline bool waitForLivePage(qint64 pid)
{
    QElapsedTimer clock;
    clock.start();
    while (!(maps(pid).contains("libQt6WebEngineCore")
        && ProcessTree::countOfType(ProcessTree::webEngineHelpers(pid), "renderer") > 0)) {
        if (clock.elapsed() > 60000) {
            std::printf("the player's page did not come up within 60 s\n");
            return false;
        }
        QEventLoop pause;
        QTimer::singleShot(500, &pause, &QEventLoop::quit);
        pause.exec();
    }
    return true;
}

// Resident memory of a process in MiB; -1 once it is gone.
inline double residentMiB(qint64 pid)
{
    return procFieldMiB(pid, "status", "VmRSS");
}

// Writes a camera document with `count` cameras "cam1" … "camN", all reading `url`.
inline bool writeCameras(const QString& path, const QString& url, int count)
{
    QJsonArray cameras;
    for (int i = 1; i <= count; ++i) {
        const QString id = QStringLiteral("cam%1").arg(i);
        cameras.append(QJsonObject { { QStringLiteral("id"), id }, { QStringLiteral("name"), id },
            { QStringLiteral("location"), QString() }, { QStringLiteral("icon"), QStringLiteral("camera") },
            { QStringLiteral("enabled"), true }, { QStringLiteral("supportsPTZ"), false },
            { QStringLiteral("rtspURL"), url } });
    }
    const QJsonObject document { { QStringLiteral("settings"), QJsonObject() },
        { QStringLiteral("cameras"), cameras } };
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(QJsonDocument(document).toJson()) > 0;
}

}
