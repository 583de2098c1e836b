#pragma once

#include <optional>

#include <QByteArray>
#include <QFileDevice>
#include <QString>

#include "Common/Result.h"

// Replaces a file in one step: the bytes go to a temporary file in the same folder, which then
// takes the target's name, so a reader sees the old file or the new one, never a mix, and a
// failed write leaves the old file whole.
namespace AtomicFileWriter {

// Writes `bytes` to `path`. With `permissions`, the new file gets exactly those; otherwise it
// keeps the permissions of the file it replaces (new files follow the umask). The error text
// is "Não foi possível gravar o arquivo <file name>: <reason>".
Result<void> write(const QString &path, const QByteArray &bytes,
                   std::optional<QFileDevice::Permissions> permissions = std::nullopt);

}
