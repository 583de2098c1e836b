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

inline constexpr QFileDevice::Permissions PrivateFile = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

// Writes `bytes` to `path`; the new file gets exactly `permissions` (0600 unless told
// otherwise), whatever the umask and the mode of the file it replaces. The error text is
// "Não foi possível gravar o arquivo <file name>: <reason>".
Result<void> write(const QString &path, const QByteArray &bytes, QFileDevice::Permissions permissions = PrivateFile);

}
