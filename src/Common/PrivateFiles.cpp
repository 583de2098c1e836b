#include "PrivateFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>

namespace PrivateFiles {

namespace {

constexpr mode_t OthersBits = S_IRWXG | S_IRWXO;

}

bool keepFilePrivate(const QString& path)
{
    if (path.isEmpty())
        return false;
    // O_NOFOLLOW: a link planted where our file belongs is not followed into somebody's file.
    // O_NONBLOCK: a FIFO there does not hold the caller until a writer comes (the type check
    // below then leaves it alone).
    const int fd = ::open(QFile::encodeName(path).constData(),
        O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
    if (fd < 0)
        return false;
    struct stat info = {};
    bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid();
    if (ok && (info.st_mode & OthersBits) != 0)
        ok = ::fchmod(fd, info.st_mode & S_IRWXU) == 0;
    ::close(fd);
    return ok;
}

bool keepFolderPrivate(const QString& path)
{
    if (path.isEmpty())
        return false;
    const QByteArray native = QFile::encodeName(path);
    struct stat info = {};
    if (::lstat(native.constData(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid())
        return false;
    if ((info.st_mode & OthersBits) == 0)
        return true;
    return ::chmod(native.constData(), info.st_mode & S_IRWXU) == 0;
}

}
