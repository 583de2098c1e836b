#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

#include <QDateTime>
#include <QFileInfo>
#include <QObject>
#include <QSet>
#include <QString>
#include <QThreadPool>
#include <QTimer>

// What the two orphan scans share (recording segments, clips): a media file left without a row by
// a program that was killed is judged (indexed when it plays, removed when it does not) only once
// nobody writes it any more. An ffmpeg of that program may still be finishing it for up to the
// guard's grace (ChildProcess::OrphanFinishGrace): a read blocked on a silent source ends only at
// ffmpeg's own read time-out, and moving a minute's index to the front takes long on a busy
// machine.
namespace OrphanFiles {

// A file changed this recently is left for a later look, whoever wrote it.
constexpr int SettleSeconds = 10;

// Who writes the files under one folder, as seen at one moment.
class Writers
{
public:
    // Reads /proc: the files under `folder` that a process of this user holds open for writing.
    static Writers under(const QString& folder);

    // Whether `file` must be left alone for now: a process of this user writes it, or it changed
    // within SettleSeconds before `now`. Where the writers cannot be seen (no /proc), a file
    // changed within the guard's grace and the settle time counts as still written.
    bool mayStillBeWritten(const QFileInfo& file, const QDateTime& now) const;

private:
    std::optional<QSet<QString>> m_written;
};

struct Counts
{
    int indexed = 0;
    int removed = 0;
    // Files that may still be written: left for a later scan.
    int deferred = 0;
    // Files nothing could be learnt of (the tool that reads them failed): kept for a later start,
    // and why.
    int kept = 0;
    QString keptWhy;
};

// Runs one scan at a time on a thread of its own (a scan waits on ffprobe for each file and may walk
// long: it holds no thread that rows and lists need) and looks again, later and later, while a
// scan left files for later. `prepare` runs on this object's thread before each scan and returns
// the work (what it must know of the running program is read there, before the rows; the work
// keeps its own copies, as it may outlive this object); `report` gets each scan's counts on this
// object's thread. The work stops once `stopping` is set (stop(): the program quits), between two
// files or by ending the child it waits for; the destructor waits for it, at most EndWaitMs and
// never past the quit's bound.
class SettlingScan final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(SettlingScan)

public:
    using Work = std::function<Counts(const std::atomic_bool& stopping)>;
    // The first look again comes this long after a scan that left files; each further one after
    // twice the wait before, up to LongestWaitMs.
    static constexpr int FirstWaitMs = (SettleSeconds + 1) * 1000;
    static constexpr int LongestWaitMs = 5 * 60 * 1000;
    // How long the destructor waits for a scan under way to stop (less where the quit's bound
    // nears: QuitDeadline::waitWithinBound).
    static constexpr int EndWaitMs = 2000;

    SettlingScan(std::function<Work()> prepare, std::function<void(const Counts&)> report, QObject* parent);
    ~SettlingScan() override;

    // Scans now; while a scan runs, once more after it.
    void start();
    // No scan follows, and the one under way stops between two files; start() does nothing after it.
    void stop();

private:
    void run();

    std::function<Work()> m_prepare;
    std::function<void(const Counts&)> m_report;
    QTimer m_later;
    QThreadPool* m_pool;
    std::shared_ptr<std::atomic_bool> m_stopping = std::make_shared<std::atomic_bool>(false);
    int m_waitMs = FirstWaitMs;
    bool m_running = false;
    bool m_again = false;
};

}
