#pragma once

#include <QByteArray>
#include <QtGlobal>

// Reads an open file descriptor to its end, never more than a cap: a file that grows while it is
// read, or one whose size stat() got wrong, cannot fill the memory. The caller opens, type-checks
// and closes the descriptor.
namespace CappedRead {

enum class Outcome { Read, TooLarge, Failed };

struct Read
{
    QByteArray bytes; // what was read, when Outcome::Read
    Outcome outcome = Outcome::Failed;
    int error = 0; // errno of the failed read
};

// `sizeHint` (what fstat said) sizes the first buffer; at most `maxBytes` are accepted.
Read readAll(int fd, qint64 sizeHint, qint64 maxBytes);

}
