#pragma once

#include <sys/resource.h>

// While it lives, this process may open no further file (RLIMIT_NOFILE set to the lowest
// descriptor free now, as a process that ran out of descriptors finds itself): a way to make a
// file fail to open that holds for root too.
class FileDescriptorLimit
{
public:
    FileDescriptorLimit();
    ~FileDescriptorLimit();
    FileDescriptorLimit(const FileDescriptorLimit&) = delete;
    FileDescriptorLimit& operator=(const FileDescriptorLimit&) = delete;

    // False when the limit could not be set (then nothing was changed).
    bool isActive() const { return m_active; }

private:
    rlimit m_saved {};
    bool m_active = false;
};
