// The media library at the size of a full retention period: 90 days of 8 cameras recording
// 60-second segments around the clock (1,036,800 segments), plus snapshots and clips. Times the
// calls of the timeline screen and prints the query plan of every statement they run, to show
// that the indexes of the schema carry them.
//
//   bench_medialibrary [database file]   (default: a new file in a temporary folder)
#include <algorithm>
#include <cstdio>
#include <functional>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>
#include <QFileInfo>
#include <QTemporaryDir>

#include "Data/AppDatabase.h"
#include "Data/MediaRepository.h"
#include "LargeMediaLibrary.h"

namespace {

using namespace LargeMediaLibrary;

constexpr int Rounds = 25;

void out(const QString& line)
{
    std::fputs(qPrintable(line + QLatin1Char('\n')), stdout);
    std::fflush(stdout);
}

qint64 count(DatabaseQueue& queue, const char* table)
{
    qint64 n = 0;
    (void)queue.read([&](DatabaseConnection& db) {
        return db.forEachRow(
            QStringLiteral("SELECT count(*) AS n FROM ") + QLatin1String(table), {}, [&](const SqlRow& row) {
                n = row.integer("n").value_or(0);
                return Result<void>::success();
            });
    });
    return n;
}

// Runs `call` Rounds times; prints the median and the slowest time and the rows it gave.
void measure(const QString& label, const std::function<qsizetype()>& call)
{
    QList<double> times;
    qsizetype rows = 0;
    for (int i = 0; i < Rounds; ++i) {
        QElapsedTimer timer;
        timer.start();
        rows = call();
        times << timer.nsecsElapsed() / 1e6;
    }
    std::sort(times.begin(), times.end());
    out(QStringLiteral("%1: median %2 ms, slowest %3 ms, %4 rows")
            .arg(label, -58)
            .arg(times[times.size() / 2], 6, 'f', 2)
            .arg(times.last(), 6, 'f', 2)
            .arg(rows));
}

// The query plan of every statement `call` runs, with the same arguments.
void showPlans(DatabaseQueue& queue, const QString& label, const std::function<void()>& call)
{
    QList<std::pair<QString, SqlArguments>> statements;
    (void)queue.inDatabase([&](DatabaseConnection& db) {
        db.setStatementObserver([&](const QString& sql, const SqlArguments& arguments) {
            if (sql.startsWith(QLatin1String("SELECT")) || sql.startsWith(QLatin1String("WITH")))
                statements.append({ sql, arguments });
        });
        return Result<void>::success();
    });
    call();
    (void)queue.inDatabase([&](DatabaseConnection& db) {
        db.setStatementObserver({});
        return Result<void>::success();
    });

    out(QStringLiteral("\n%1").arg(label));
    for (const auto& [sql, arguments] : statements) {
        out(QStringLiteral("  %1").arg(sql));
        (void)queue.read([&](DatabaseConnection& db) {
            return db.forEachRow(QStringLiteral("EXPLAIN QUERY PLAN ") + sql, arguments, [](const SqlRow& row) {
                out(QStringLiteral("    -> %1").arg(row.text("detail").value_or(QString())));
                return Result<void>::success();
            });
        });
    }
}

}

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    const QString file = argc > 1 ? QString::fromLocal8Bit(argv[1]) : dir.filePath(QStringLiteral("ostrel.sqlite"));
    const bool fresh = !QFileInfo::exists(file);

    auto opened = AppDatabase::openFile(file);
    if (!opened) {
        out(opened.errorText());
        return 1;
    }
    DatabaseQueue& queue = *opened.value();
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const QDateTime first = QDateTime(now.date().addDays(-(Days - 1)), QTime(0, 0), Qt::UTC);
    if (fresh) {
        QElapsedTimer timer;
        timer.start();
        if (auto filled = fill(queue, first); !filled) {
            out(filled.errorText());
            return 1;
        }
        out(QStringLiteral("filled in %1 s").arg(timer.elapsed() / 1000.0, 0, 'f', 1));
    }
    out(QStringLiteral("database %1: %2 MB; recordings %3, snapshots %4, clips %5")
            .arg(file)
            .arg(QFileInfo(file).size() / 1e6, 0, 'f', 0)
            .arg(count(queue, "recordings"))
            .arg(count(queue, "snapshots"))
            .arg(count(queue, "clips")));

    // Timings mean little on a busy machine: say how busy it was.
    QFile loadavg(QStringLiteral("/proc/loadavg"));
    if (loadavg.open(QIODevice::ReadOnly))
        out(QStringLiteral("load average %1 on %2 cores")
                .arg(QString::fromLatin1(loadavg.readAll().split(' ').mid(0, 3).join(' ')))
                .arg(QThread::idealThreadCount()));

    const MediaRepository media(opened.value());
    const QString camera = QStringLiteral("cam-3");
    const QList<std::pair<QString, QDateTime>> days = {
        { QStringLiteral("today"), now },
        { QStringLiteral("yesterday"), now.addDays(-1) },
        { QStringLiteral("45 days ago"), now.addDays(-45) },
        { QStringLiteral("oldest day"), first.addSecs(12 * 3600) },
    };
    out(QString());
    for (const auto& [name, day] : days) {
        const QDateTime when = day;
        measure(
            QStringLiteral("timeline(%1, %2)").arg(name, camera), [&] { return media.timeline(when, camera)->size(); });
        measure(QStringLiteral("timeline(%1, all cameras)").arg(name),
            [&] { return media.timeline(when, std::nullopt)->size(); });
        measure(QStringLiteral("listRecordings(%1, %2, whole day)").arg(name, camera),
            [&] { return media.listRecordings(camera, when, MediaRepository::WholeDay)->size(); });
        measure(QStringLiteral("listRecordings(%1, all cameras, whole day)").arg(name),
            [&] { return media.listRecordings(std::nullopt, when, MediaRepository::WholeDay)->size(); });
        const QDateTime moment = QDateTime(when.toLocalTime().date(), QTime(13, 37, 21), Qt::LocalTime);
        measure(QStringLiteral("recordingCovering(%1 13:37:21, %2)").arg(name, camera),
            [&] { return media.recordingCovering(camera, moment)->has_value() ? 1 : 0; });
    }

    // A moment no segment covers: before the first one.
    const QDateTime gap = first.addSecs(-1800);
    measure(QStringLiteral("recordingCovering(before the first segment, %1)").arg(camera),
        [&] { return media.recordingCovering(camera, gap)->has_value() ? 1 : 0; });

    const QDateTime today = now;
    showPlans(queue, QStringLiteral("timeline(today, one camera)"), [&] { (void)media.timeline(today, camera); });
    showPlans(
        queue, QStringLiteral("timeline(today, all cameras)"), [&] { (void)media.timeline(today, std::nullopt); });
    showPlans(queue, QStringLiteral("recordingCovering"), [&] { (void)media.recordingCovering(camera, today); });
    showPlans(queue, QStringLiteral("drop area: listSnapshots(no camera, no day, 8)"),
        [&] { (void)media.listSnapshots(std::nullopt, std::nullopt, 8); });
    return 0;
}
