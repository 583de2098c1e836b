#include "OrphanFiles.h"

#include <algorithm>

#include "Common/ChildProcess.h"
#include "Common/QuitDeadline.h"
#include "Runtime/OwnProcesses.h"
#include "Services/ContextCallback.h"

namespace OrphanFiles {

Writers Writers::under(const QString& folder)
{
    Writers writers;
    writers.m_written = OwnProcesses::filesWrittenUnder(folder);
    return writers;
}

bool Writers::mayStillBeWritten(const QFileInfo& file, const QDateTime& now) const
{
    const qint64 age = file.lastModified().secsTo(now);
    if (age < SettleSeconds)
        return true;
    if (!m_written) {
        const qint64 grace = std::chrono::duration_cast<std::chrono::seconds>(ChildProcess::OrphanFinishGrace).count();
        return age < grace + SettleSeconds;
    }
    return m_written->contains(file.canonicalFilePath());
}

SettlingScan::SettlingScan(std::function<Work()> prepare, std::function<void(const Counts&)> report, QObject* parent)
    : QObject(parent)
    , m_prepare(std::move(prepare))
    , m_report(std::move(report))
    , m_pool(new QThreadPool(this))
{
    m_pool->setMaxThreadCount(1);
    m_later.setSingleShot(true);
    connect(&m_later, &QTimer::timeout, this, &SettlingScan::run);
}

SettlingScan::~SettlingScan()
{
    stop();
    // A scan under way ends at once: its ffprobe is ended as the scan is told to stop, and a quit
    // cuts the database's waits short. One that takes longer is let go with its thread rather than
    // waited for without a bound by the pool's destructor, and at a quit no longer than the quit's
    // bound allows: the work holds only its own copies, and the process ends with it at the latest
    // (its ffprobe with it).
    if (!m_pool->waitForDone(QuitDeadline::waitWithinBound(EndWaitMs)))
        m_pool->setParent(nullptr);
}

void SettlingScan::stop()
{
    m_stopping->store(true);
    m_later.stop();
    m_again = false;
}

void SettlingScan::start()
{
    if (m_stopping->load())
        return;
    if (m_running) {
        m_again = true;
        return;
    }
    m_later.stop();
    m_waitMs = FirstWaitMs;
    run();
}

void SettlingScan::run()
{
    m_running = true;
    const ContextCallback<Counts> done(this, [this](Counts counts) {
        m_running = false;
        m_report(counts);
        if (m_stopping->load())
            return;
        if (std::exchange(m_again, false)) {
            start();
            return;
        }
        if (counts.deferred > 0) {
            m_later.start(m_waitMs);
            m_waitMs = std::min(m_waitMs * 2, LongestWaitMs);
        }
    });
    m_pool->start([work = m_prepare(), stopping = m_stopping, done] { done(work(*stopping)); });
}

}
