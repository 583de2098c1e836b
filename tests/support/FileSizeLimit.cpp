/*
 * Lowers only the soft file size limit, keeping the former limit and signal handler for lift() to
 * put back.
 */
#include "FileSizeLimit.h"

FileSizeLimit::FileSizeLimit(qint64 bytes)
{
    if (getrlimit(RLIMIT_FSIZE, &m_saved) != 0)
        return;
    // Ignored before the cap exists, so no write can meet the cap under the old handler.
    m_previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = m_saved;
    small.rlim_cur = rlim_t(bytes);
    if (setrlimit(RLIMIT_FSIZE, &small) != 0) {
        std::signal(SIGXFSZ, m_previousHandler);
        return;
    }
    m_active = true;
}

void FileSizeLimit::lift()
{
    // Makes a second call harmless, such as the destructor's after an explicit lift().
    if (!m_active)
        return;
    setrlimit(RLIMIT_FSIZE, &m_saved);
    std::signal(SIGXFSZ, m_previousHandler);
    m_active = false;
}
