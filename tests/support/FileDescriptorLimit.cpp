/*
 * Duplicates a descriptor to learn the lowest free number, closes the copy, and makes that number
 * the soft limit until destruction.
 */
#include "FileDescriptorLimit.h"

#include <unistd.h>

FileDescriptorLimit::FileDescriptorLimit()
{
    const int lowest = ::dup(0);
    if (lowest < 0)
        return;
    ::close(lowest);
    if (::getrlimit(RLIMIT_NOFILE, &m_saved) != 0)
        return;
    rlimit limit = m_saved;
    // The limit is one above the highest number allowed: with 0 to 4 open, 5 leaves nothing to
    // hand out.
    limit.rlim_cur = rlim_t(lowest);
    m_active = ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

FileDescriptorLimit::~FileDescriptorLimit()
{
    if (m_active)
        ::setrlimit(RLIMIT_NOFILE, &m_saved);
}
