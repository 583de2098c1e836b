#include "TestServiceProcess.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <thread>

#include <sys/prctl.h>

#include <QDeadlineTimer>

#include "ProcessTree.h"

TestServiceProcess::TestServiceProcess() = default;

TestServiceProcess::~TestServiceProcess()
{
    stop();
}

bool TestServiceProcess::start(
    const QString& program, const QStringList& arguments, const QProcessEnvironment& environment, int timeoutMs)
{
    stop();
    m_readyText.clear();
    m_ready = false;
    m_error.clear();
    m_process = std::make_unique<QProcess>();
    m_process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process->setProcessEnvironment(environment);
    // A test that crashes takes its servers with it instead of leaving them on their ports.
    m_process->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    m_program = program;
    m_process->start(program, arguments);
    if (!m_process->waitForStarted(qMax(timeoutMs, ReadyTimeoutMs))) {
        m_error = program + QStringLiteral(": ") + m_process->errorString();
        return false;
    }
    return timeoutMs < 0 || waitForReady(timeoutMs);
}

bool TestServiceProcess::waitForReady(int timeoutMs)
{
    if (!m_process)
        return false;
    if (m_ready)
        return true;
    const QString& program = m_program;
    const QDeadlineTimer deadline(timeoutMs);
    QString failure;
    while (true) {
        while (m_process->canReadLine()) {
            const QString line = QString::fromUtf8(m_process->readLine()).trimmed();
            if (line.startsWith(QLatin1String("FAILED "))) {
                failure = line.mid(7).trimmed();
                continue;
            }
            if (line == QLatin1String("READY") || line.startsWith(QLatin1String("READY "))) {
                m_readyText = line.mid(6).trimmed();
                m_ready = true;
                // Whatever it prints later is read and dropped so a full pipe never blocks it.
                QProcess* process = m_process.get();
                QObject::connect(process, &QProcess::readyReadStandardOutput, process,
                    [process] { process->readAllStandardOutput(); });
                return true;
            }
        }
        if (m_process->state() != QProcess::Running) {
            // What it printed as it ended is buffered by now, its last line perhaps without a newline.
            for (const QByteArray& rest : m_process->readAll().split('\n')) {
                if (rest.startsWith("FAILED "))
                    failure = QString::fromUtf8(rest.mid(7)).trimmed();
            }
            m_error = program
                + (m_process->exitStatus() == QProcess::CrashExit
                        ? QStringLiteral(" crashed before it was ready")
                        : QStringLiteral(" ended with status %1 before it was ready").arg(m_process->exitCode()))
                + (failure.isEmpty() ? QString() : QStringLiteral(": ") + failure);
            return false;
        }
        if (deadline.hasExpired()) {
            m_error = program + QStringLiteral(" was not ready within %1 ms").arg(timeoutMs);
            stop();
            return false;
        }
        m_process->waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())));
    }
}

bool TestServiceProcess::isRunning() const
{
    return m_process && m_process->state() == QProcess::Running;
}

qint64 TestServiceProcess::pid() const
{
    return isRunning() ? m_process->processId() : 0;
}

bool TestServiceProcess::sendSignal(int signalNumber) const
{
    return isRunning() && ::kill(pid_t(m_process->processId()), signalNumber) == 0;
}

bool TestServiceProcess::stop(int graceMs)
{
    if (!m_process)
        return true;
    bool graceful = true;
    if (m_process->state() != QProcess::NotRunning) {
        // A server's own children (the go2rtc stand-in's ffmpeg) die with it, but a killed server
        // leaves that to the kernel, which may take a moment more: they are waited for as well, so
        // that none of them still writes into a folder the caller removes next.
        QList<qint64> children = ProcessTree::withDescendants(m_process->processId());
        children.removeFirst();
        m_process->terminate();
        if (!m_process->waitForFinished(graceMs)) {
            graceful = false;
            m_process->kill();
            m_process->waitForFinished(5000);
        }
        const QDeadlineTimer deadline(ReadyTimeoutMs);
        while (!std::all_of(children.cbegin(), children.cend(), ProcessTree::hasEnded) && !deadline.hasExpired())
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    m_endedCleanly = graceful && m_process->exitStatus() == QProcess::NormalExit && m_process->exitCode() == 0;
    m_process.reset();
    return graceful;
}
