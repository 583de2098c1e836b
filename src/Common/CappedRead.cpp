#include "CappedRead.h"

#include <algorithm>
#include <cerrno>

#include <unistd.h>

namespace CappedRead {

Read readAll(int fd, qint64 sizeHint, qint64 maxBytes)
{
    Read result;
    // One byte past the cap tells a file at the cap from a larger one.
    QByteArray bytes(qsizetype(std::clamp<qint64>(sizeHint, 0, maxBytes)) + 1, Qt::Uninitialized);
    qsizetype used = 0;
    while (true) {
        if (used == bytes.size()) {
            if (used > maxBytes) {
                result.outcome = Outcome::TooLarge;
                return result;
            }
            bytes.resize(qsizetype(std::min<qint64>(qint64(bytes.size()) * 2, maxBytes + 1)));
        }
        const ssize_t got = ::read(fd, bytes.data() + used, size_t(bytes.size() - used));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            result.error = errno;
            return result;
        }
        if (got == 0)
            break;
        used += got;
    }
    bytes.truncate(used);
    result.bytes = std::move(bytes);
    result.outcome = Outcome::Read;
    return result;
}

}
