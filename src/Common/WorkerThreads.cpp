#include "WorkerThreads.h"

#include <algorithm>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>
#include <QThreadPool>

namespace WorkerThreads {

namespace {

QThreadPool* makePool(const char* name, int threads)
{
    auto* pool = new QThreadPool;
    pool->setObjectName(QString::fromLatin1(name));
    pool->setMaxThreadCount(threads);
    return pool;
}

// Made on first use and kept for the whole process. Like Qt's own pool, they are waited for as
// the application object goes (main() waits earlier, with a bound, before the objects the tasks
// use are destroyed).
struct Pools
{
    // The connection runs one block at a time; more threads only let a long scan and a row of
    // another kind wait side by side instead of one behind the other.
    QThreadPool* database = makePool("ostrel-database", 4);
    QThreadPool* probes = makePool("ostrel-probes", 4);
    QThreadPool* files = makePool("ostrel-files", std::max(2, QThread::idealThreadCount()));
    QThreadPool* secrets = makePool("ostrel-secrets", 2);
    // A live view converts one frame at a time (a newer one waits, replacing the one before), so
    // it never uses more than one thread: two let a second view playing at once (a pinned camera
    // beside the panel's player) go on side by side. Fixed, whatever the machine, so that live
    // video never takes every core from the rest.
    QThreadPool* frames = makePool("ostrel-frames", 2);
};

Pools& pools()
{
    static Pools* const all = [] {
        auto* made = new Pools;
        qAddPostRoutine([] { (void)waitForDone(); });
        return made;
    }();
    return *all;
}

}

QThreadPool& database()
{
    return *pools().database;
}

QThreadPool& probes()
{
    return *pools().probes;
}

QThreadPool& files()
{
    return *pools().files;
}

QThreadPool& secrets()
{
    return *pools().secrets;
}

QThreadPool& frames()
{
    return *pools().frames;
}

bool waitForDone(int msecs)
{
    const QDeadlineTimer deadline = msecs < 0 ? QDeadlineTimer(QDeadlineTimer::Forever) : QDeadlineTimer(msecs);
    bool idle = true;
    for (QThreadPool* pool : { pools().database, pools().probes, pools().files, pools().secrets, pools().frames })
        idle = pool->waitForDone(deadline.isForever() ? -1 : int(deadline.remainingTime())) && idle;
    return idle;
}

}
