#include "FfmpegSegmenter.h"

#include <algorithm>
#include <utility>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStringDecoder>
#include <QTimer>

#include "Common/ChildProcess.h"
#include "Config/OstrelPaths.h"
#include "Runtime/FfmpegRecorder.h"
#include "Runtime/RuntimeError.h"

namespace {

// ffmpeg's error output kept for the failure text: the end of it, bounded, since one ffmpeg runs
// for days.
constexpr qsizetype MaxErrorOutput = 16 * 1024;

QString detailOf(const QByteArray& bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return {};
    return text.trimmed();
}

}

FfmpegSegmenter::FfmpegSegmenter(Options options, QObject* parent)
    : QObject(parent)
    , m_options(std::move(options))
    , m_watchdog(new QTimer(this))
    , m_killer(new QTimer(this))
{
    m_watchdog->setSingleShot(true);
    m_killer->setSingleShot(true);
    connect(m_watchdog, &QTimer::timeout, this, [this] {
        m_outcome.stalled = true;
        m_outcome.noData = !m_dataSeen;
        terminate();
    });
    connect(m_killer, &QTimer::timeout, this, [this] {
        if (m_process && m_process->state() != QProcess::NotRunning)
            m_process->kill();
    });
}

FfmpegSegmenter::~FfmpegSegmenter()
{
    if (!m_process || m_process->state() == QProcess::NotRunning)
        return;
    // Asked to finish its open segment (once), then left to run to its end: QProcess would kill it
    // on destruction, so the process object goes its own way and is deleted once ffmpeg has ended.
    // Its guard ends it after the grace should it never finish; at the program's end it is the
    // guard's alone.
    terminate();
    m_killer->stop();
    QProcess* process = m_process;
    m_process = nullptr;
    disconnect(process, nullptr, this, nullptr);
    process->setParent(nullptr);
    connect(process, &QProcess::finished, process, &QObject::deleteLater);
    connect(process, &QProcess::errorOccurred, process, [process](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart)
            process->deleteLater();
    });
}

QStringList FfmpegSegmenter::arguments(
    const QString& cameraId, const QString& token, int segmentSeconds, std::chrono::milliseconds readTimeout)
{
    return { QStringLiteral("-nostdin"), QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"),
        QStringLiteral("error"),
        // A source that sends nothing for this long ends the run cleanly, open segment included.
        QStringLiteral("-timeout"), QString::number(qint64(readTimeout.count()) * 1000),
        QStringLiteral("-rtsp_transport"), QStringLiteral("tcp"), QStringLiteral("-i"),
        FfmpegRecorder::sourceURL(cameraId), QStringLiteral("-c"), QStringLiteral("copy"), QStringLiteral("-f"),
        QStringLiteral("segment"), QStringLiteral("-segment_time"), QString::number(segmentSeconds),
        QStringLiteral("-segment_format"), QStringLiteral("mp4"), QStringLiteral("-segment_format_options"),
        QStringLiteral("movflags=+faststart"), QStringLiteral("-reset_timestamps"), QStringLiteral("1"),
        // Each segment's movie header carries the wall-clock second at which ffmpeg opened its file
        // (its creation time): a file finished late, or left without a row by a killed program, is
        // still dated by when its video began, not by its last write.
        QStringLiteral("-metadata"), QStringLiteral("creation_time=now"),
        // One line "name,start,end" per finished segment, on standard output as it closes.
        QStringLiteral("-segment_list"), QStringLiteral("pipe:1"), QStringLiteral("-segment_list_type"),
        QStringLiteral("csv"),
        // "key=value" blocks on the same pipe, every few seconds once media flows: "frame=N" tells
        // the watchdog that the stream has begun, "out_time_us=N" how far the output has come (the
        // first block as the first file is opened). Each block and each list line is written whole.
        QStringLiteral("-progress"), QStringLiteral("pipe:1"), QStringLiteral("-stats_period"),
        QString::number(ProgressPeriodSeconds),
        // Relative to the working directory: no part of the folder's path is read as a pattern.
        StagingPrefix + token + QStringLiteral("-%05d.mp4") };
}

bool FfmpegSegmenter::isStagingNameOf(const QString& fileName, const QString& token)
{
    return fileName.startsWith(StagingPrefix + token + QLatin1Char('-')) && fileName.endsWith(QStringLiteral(".mp4"));
}

void FfmpegSegmenter::start(const QString& cameraId, const QString& folder, const QString& token, int segmentSeconds)
{
    Q_ASSERT(!m_process);
    const QString ffmpeg = m_options.resolveBinary ? m_options.resolveBinary(QStringLiteral("ffmpeg"))
                                                   : OstrelPaths::resolveBinary(QStringLiteral("ffmpeg"));
    if (ffmpeg.isEmpty()) {
        fail(RuntimeError::ffmpegBinaryMissing().message());
        return;
    }

    m_process = new QProcess(this);
    m_process->setProgram(ffmpeg);
    m_process->setArguments(arguments(cameraId, token, segmentSeconds, m_options.readTimeout));
    m_process->setWorkingDirectory(folder);
    m_process->setStandardInputFile(QProcess::nullDevice());
    // Should Ostrel die without stopping it, ffmpeg still finishes its open segment: one SIGTERM.
    ChildProcess::finishWithParent(*m_process, std::max(m_options.killGrace, ChildProcess::OrphanFinishGrace));

    connect(m_process, &QProcess::readyReadStandardOutput, this, &FfmpegSegmenter::readList);
    connect(m_process, &QProcess::readyReadStandardError, this, [this] {
        m_errorOutput.append(m_process->readAllStandardError());
        if (m_errorOutput.size() > MaxErrorOutput)
            m_errorOutput.remove(0, m_errorOutput.size() - MaxErrorOutput);
    });
    connect(m_process, &QProcess::finished, this,
        [this](int exitCode, QProcess::ExitStatus status) { onFinished(exitCode, status == QProcess::NormalExit); });
    connect(m_process, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart)
            fail(QStringLiteral("Não foi possível iniciar o ffmpeg: %1").arg(m_process->errorString()));
    });

    m_stallLimit = std::chrono::seconds(segmentSeconds) + m_options.overrun;
    // The first segment can only close a segment's length after the stream's first data, however
    // long the source takes to send it: until then only the bound for the first data applies.
    m_watchdog->start(m_options.firstDataLimit);
    m_process->start();
}

void FfmpegSegmenter::stop()
{
    if (!isRunning())
        return;
    m_outcome.stopRequested = true;
    terminate();
}

bool FfmpegSegmenter::isRunning() const
{
    return m_process && m_process->state() != QProcess::NotRunning && !m_ended;
}

void FfmpegSegmenter::terminate()
{
    // Once only: a second SIGTERM makes ffmpeg abandon the open segment's trailer.
    if (m_terminated || !m_process || m_process->state() == QProcess::NotRunning)
        return;
    m_terminated = true;
    m_watchdog->stop();
    m_process->terminate();
    m_killer->start(m_options.killGrace);
}

void FfmpegSegmenter::readList()
{
    if (!m_process)
        return;
    m_listBuffer.append(m_process->readAllStandardOutput());
    qsizetype newline;
    while ((newline = m_listBuffer.indexOf('\n')) >= 0) {
        const QByteArray line = m_listBuffer.left(newline).trimmed();
        m_listBuffer.remove(0, newline + 1);
        if (line.startsWith("frame=")) {
            progressed(line.mid(6));
            continue;
        }
        if (line.startsWith("out_time_us=")) {
            // "N/A" before anything was written.
            bool ok = false;
            const qint64 micros = line.mid(12).toLongLong(&ok);
            if (ok && micros >= 0 && m_dataSeen)
                emit written(double(micros) / 1e6);
            continue;
        }
        // "name,start,end"; our staging names hold no comma or quote, so ffmpeg never quotes them.
        const qsizetype lastComma = line.lastIndexOf(',');
        const qsizetype middleComma = lastComma > 0 ? line.lastIndexOf(',', lastComma - 1) : -1;
        if (middleComma <= 0)
            continue;
        bool startOk = false;
        bool endOk = false;
        const double start = line.mid(middleComma + 1, lastComma - middleComma - 1).toDouble(&startOk);
        const double end = line.mid(lastComma + 1).toDouble(&endOk);
        const QString name = QFile::decodeName(line.left(middleComma));
        if (!startOk || !endOk || name.contains(QLatin1Char('/')) || !name.startsWith(StagingPrefix))
            continue;
        if (!std::exchange(m_dataSeen, true))
            emit dataBegan();
        if (!m_terminated)
            m_watchdog->start(m_stallLimit);
        emit segmentClosed(name, start, end);
    }
}

void FfmpegSegmenter::progressed(const QByteArray& frames)
{
    bool ok = false;
    const qint64 count = frames.toLongLong(&ok);
    if (!ok || count <= 0 || m_dataSeen)
        return;
    // From here on the segment's length plus the overrun, as after each closed segment.
    m_dataSeen = true;
    if (!m_terminated)
        m_watchdog->start(m_stallLimit);
    emit dataBegan();
}

void FfmpegSegmenter::onFinished(int exitCode, bool normalExit)
{
    if (m_ended)
        return;
    readList();
    m_watchdog->stop();
    m_killer->stop();
    m_errorOutput.append(m_process->readAllStandardError());
    // ffmpeg could not be started by the guard it runs under: as QProcess would have said.
    if (normalExit) {
        if (auto failure = ChildProcess::guardStartFailure(exitCode, m_errorOutput)) {
            m_ended = true;
            m_outcome.startError = QStringLiteral("Não foi possível iniciar o ffmpeg: %1").arg(*failure);
            emit ended(m_outcome);
            return;
        }
    }
    m_outcome.started = true;
    m_outcome.dataSeen = m_dataSeen;
    m_outcome.normalExit = normalExit;
    m_outcome.exitCode = exitCode;
    m_outcome.detail = detailOf(m_errorOutput);
    m_ended = true;
    emit ended(m_outcome);
}

void FfmpegSegmenter::fail(const QString& text)
{
    if (m_ended)
        return;
    m_watchdog->stop();
    m_ended = true;
    m_outcome.startError = text;
    // Answered from the event loop, never from inside start().
    QMetaObject::invokeMethod(
        this, [this, outcome = m_outcome] { emit ended(outcome); }, Qt::QueuedConnection);
}
