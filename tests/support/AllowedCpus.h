#pragma once

#include <sched.h>

#include <QList>

// The CPUs this process may run on (what taskset, a container's cpuset or a CI runner allows), in
// ascending order. Tests that pin themselves or a child take CPUs from here, never by number: a
// runner whose CPUs are 6 and 7 refuses CPU 0.
namespace AllowedCpus {

inline QList<int> list()
{
    QList<int> cpus;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0)
        return cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &set))
            cpus.append(cpu);
    }
    return cpus;
}

// Pins this process (and what it starts later) to the first `count` CPUs it may run on, or to all of
// them when it may run on fewer. Returns the CPUs it now runs on; empty when the system refused.
inline QList<int> pinToFirst(int count)
{
    const QList<int> cpus = list().mid(0, count);
    if (cpus.isEmpty())
        return {};
    cpu_set_t set;
    CPU_ZERO(&set);
    for (const int cpu : cpus)
        CPU_SET(cpu, &set);
    return ::sched_setaffinity(0, sizeof set, &set) == 0 ? cpus : QList<int> {};
}

}
