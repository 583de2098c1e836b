#include "AtomicFileWriter.h"

#include <QFileInfo>
#include <QSaveFile>

#include "Common/FileErrorText.h"

namespace AtomicFileWriter {

Result<void> write(const QString &path, const QByteArray &bytes, QFileDevice::Permissions permissions)
{
    QSaveFile file(path);
    const auto failure = [&file, &path] {
        const QString reason = FileErrorText::reason(file);
        file.cancelWriting();
        return Error(QStringLiteral("Não foi possível gravar o arquivo %1: %2").arg(QFileInfo(path).fileName(), reason));
    };

    if (!file.open(QIODevice::WriteOnly))
        return failure();
    // Set on the temporary file, before any byte is in it, so a secret is never readable by
    // others even for a moment.
    if (!file.setPermissions(permissions))
        return failure();
    if (file.write(bytes) != bytes.size())
        return failure();
    // Qt 6.4's commit() does not notice a short write while it flushes its buffer (disk full,
    // file-size limit) and would put a truncated file in place; flushing first catches it.
    if (!file.flush())
        return failure();
    if (!file.commit())
        return Error(QStringLiteral("Não foi possível gravar o arquivo %1: %2")
                         .arg(QFileInfo(path).fileName(), FileErrorText::reason(file)));
    return Result<void>::success();
}

}
