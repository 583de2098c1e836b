#include "CameraConfigStore.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QLocale>
#include <QTimeZone>

#include "Common/FileErrorText.h"
#include "Common/PrivateFiles.h"
#include "Config/AtomicFileWriter.h"
#include "Config/CameraIdValidator.h"
#include "Config/CamerasDocumentCodec.h"
#include "Config/OstrelPaths.h"
#include "Config/RTSPURLBuilder.h"

namespace CameraConfigStore {

namespace {

Error missingHomeError()
{
    return Error(QStringLiteral("Não foi possível encontrar a pasta pessoal do usuário (HOME)."));
}

// Keeps the unreadable file next to the original before anything can save over it; once per
// distinct content, so that a program started again and again beside the same broken file does
// not fill the folder with copies of it.
void keepCopyOfUnreadableFile(const QString &path)
{
    QFile original(path);
    if (original.open(QIODevice::ReadOnly)) {
        const QByteArray content = original.readAll();
        const QFileInfo info(path);
        const QStringList copies = info.dir().entryList({info.fileName() + QStringLiteral(".corrupt-*")},
                                                        QDir::Files | QDir::Hidden | QDir::NoSymLinks);
        for (const QString &name : copies) {
            QFile copy(info.dir().filePath(name));
            if (copy.size() == content.size() && copy.open(QIODevice::ReadOnly) && copy.readAll() == content)
                return;
        }
    }
    const QString stamp = QLocale::c().toString(QDateTime::currentDateTimeUtc(), QStringLiteral("yyyyMMdd-HHmmss"));
    const QString copy = path + QStringLiteral(".corrupt-") + stamp;
    if (QFileInfo::exists(copy))
        return;
    if (!QFile::copy(path, copy))
        qWarning("Could not keep a copy of the unreadable %s", qPrintable(path));
}

}

QString filePath()
{
    return OstrelPaths::path(FileName);
}

Result<CamerasDocument> load()
{
    const QString path = filePath();
    if (path.isEmpty())
        return missingHomeError();
    if (!QFileInfo::exists(path))
        return CamerasDocument::empty();
    // The file may hold a password the secret store refused, and an older version (or the user)
    // may have left it readable by others: it loses those bits before anything else.
    (void)PrivateFiles::keepFilePrivate(path);

    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        keepCopyOfUnreadableFile(path);
        return Error(
            QStringLiteral("Não foi possível ler o arquivo cameras.json: %1").arg(FileErrorText::reason(file)));
    }
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        keepCopyOfUnreadableFile(path);
        return Error(
            QStringLiteral("Não foi possível ler o arquivo cameras.json: %1").arg(FileErrorText::reason(file)));
    }
    file.close();

    auto decoded = CamerasDocumentCodec::decode(bytes);
    if (!decoded.ok())
        keepCopyOfUnreadableFile(path);
    return decoded;
}

Result<void> save(const CamerasDocument &document)
{
    const auto folders = OstrelPaths::ensureDirectories();
    if (!folders.ok())
        return folders;
    return AtomicFileWriter::write(filePath(), CamerasDocumentCodec::encode(document));
}

bool migrateCredentials(CamerasDocument &document, const RTSPCredentialStore &credentials)
{
    // The secret store keeps one password per id: of two cameras sharing an id, the second's
    // password would replace the first's, which would then be gone. Such cameras, and those
    // whose id fails the check (a hand-edited file), keep their credentials where they are.
    QHash<QString, int> uses;
    for (const CameraConfig &camera : std::as_const(document.cameras))
        ++uses[camera.id];
    bool changed = false;
    for (CameraConfig &camera : document.cameras) {
        if (uses.value(camera.id) > 1 || !CameraIdValidator::isValid(camera.id))
            continue;
        changed = RTSPURLBuilder::migrateCredentials(camera, credentials) || changed;
    }
    return changed;
}

}
