#pragma once

#include <csignal>

#include <sys/resource.h>

#include <QtGlobal>

// Caps the size of the files this process writes (RLIMIT_FSIZE) until lift() or the end of its
// scope, with SIGXFSZ ignored meanwhile so that a write past the cap fails with an error instead
// of ending the test. Unlike folder permissions, the cap holds for root too: the way to make a
// save fail half-way in any environment.
class FileSizeLimit
{
public:
    explicit FileSizeLimit(qint64 bytes);
    ~FileSizeLimit() { lift(); }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

    // False when the cap could not be set (then nothing was changed).
    bool isActive() const { return m_active; }
    // Restores the former cap and signal handler.
    void lift();

private:
    struct rlimit m_saved = {};
    void (*m_previousHandler)(int) = SIG_DFL;
    bool m_active = false;
};
