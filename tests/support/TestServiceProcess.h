#pragma once

#include <memory>

#include <QProcess>
#include <QString>
#include <QStringList>

// One test server run as a child process: started with an argument list, ready once it prints a
// line beginning with "READY", ended with SIGTERM (then SIGKILL) when the object goes away. Its
// standard error goes to the test's, so a failing server explains itself in the test log; a server
// that cannot serve may say why in a line "FAILED <why>" before it ends, which errorString() ends with.
class TestServiceProcess
{
public:
    // How long a server may take to print READY: only a guard against one that hangs. The go2rtc
    // stand-in spends 0.1-0.2 s of CPU time before it listens (measured from start to READY: 0.8 to
    // 1.2 s on one CPU shared with seven busy loops; seen past 15 s on a machine running four
    // suites and their builds at once).
    static constexpr int ReadyTimeoutMs = 60000;

    TestServiceProcess();
    ~TestServiceProcess();
    TestServiceProcess(const TestServiceProcess&) = delete;
    TestServiceProcess& operator=(const TestServiceProcess&) = delete;

    // Starts the program and waits at most `timeoutMs` for its READY line (not at all when
    // `timeoutMs` is negative: call waitForReady() later). False when it could not start, ended,
    // or stayed silent (then it is stopped); errorString() says which, and how it ended.
    bool start(const QString& program, const QStringList& arguments,
        const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment(),
        int timeoutMs = ReadyTimeoutMs);
    bool waitForReady(int timeoutMs = ReadyTimeoutMs);
    // What followed "READY " on the ready line.
    QString readyText() const { return m_readyText; }
    QString errorString() const { return m_error; }
    bool isRunning() const;
    qint64 pid() const;
    bool sendSignal(int signalNumber) const;
    // SIGTERM, up to `graceMs` to end, then SIGKILL. Returns whether it ended by the SIGTERM.
    bool stop(int graceMs = 5000);
    // Whether the last stop() found it ending on its own with status 0 (not by a signal or a crash).
    bool endedCleanly() const { return m_endedCleanly; }

private:
    std::unique_ptr<QProcess> m_process;
    QString m_readyText;
    bool m_ready = false;
    bool m_endedCleanly = false;
    QString m_program;
    QString m_error;
};
