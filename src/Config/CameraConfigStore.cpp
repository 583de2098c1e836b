#include "CameraConfigStore.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QLocale>
#include <QTimeZone>

#include "Common/CappedRead.h"
#include "Common/FileErrorText.h"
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

std::function<void()> s_afterRead;

QString readFailure(const QString &reason)
{
    return QStringLiteral("Não foi possível ler o arquivo cameras.json: %1").arg(reason);
}

QString systemDetail(int error)
{
    return FileErrorText::systemDetail(error);
}

const QByteArray AbsentFingerprint = QByteArrayLiteral("absent");

// Whether anything stands at the path, a link that leads nowhere included (lstat, not stat). A
// path that cannot be looked at (a folder without permission) counts as there: reading it says why.
bool isAbsent(const QString &path)
{
    struct stat status {};
    return ::lstat(QFile::encodeName(path).constData(), &status) != 0 && errno == ENOENT;
}

bool isLink(const QString &path)
{
    struct stat status {};
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0 && S_ISLNK(status.st_mode);
}

// A link whose target is missing (a synced folder not mounted yet), or that leads back to itself.
QString brokenLinkReason(const QString &path, int error)
{
    return QStringLiteral("ele é um link para “%1”, que não pôde ser seguido — %2.")
        .arg(QFileInfo(path).symLinkTarget(), systemDetail(error));
}

// What a link holds (its target as written), or nothing when `path` is no link.
std::optional<QByteArray> linkText(const QString &path)
{
    char target[4096];
    const ssize_t length = ::readlink(QFile::encodeName(path).constData(), target, sizeof target);
    if (length < 0)
        return std::nullopt;
    return QByteArray(target, int(length));
}

QString stampNow()
{
    return QLocale::c().toString(QDateTime::currentDateTimeUtc(), QStringLiteral("yyyyMMdd-HHmmss"));
}

// What lies at cameras.json's path when it is no regular file, in the user's words.
QString notAFileReason(mode_t mode)
{
    if (S_ISFIFO(mode))
        return QStringLiteral("ele não é um arquivo comum, e sim um FIFO (pipe nomeado). Substitua-o por um arquivo.");
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return QStringLiteral("ele não é um arquivo comum, e sim um dispositivo. Substitua-o por um arquivo.");
    if (S_ISDIR(mode))
        return QStringLiteral("ele não é um arquivo comum, e sim uma pasta. Substitua-a por um arquivo.");
    if (S_ISSOCK(mode))
        return QStringLiteral("ele não é um arquivo comum, e sim um socket. Substitua-o por um arquivo.");
    return QStringLiteral("ele não é um arquivo comum. Substitua-o por um arquivo.");
}

QString tooLargeReason()
{
    return QStringLiteral("ele passa de %1 MiB, grande demais para uma lista de câmeras.")
        .arg(CameraConfigStore::MaxFileBytes / (1024 * 1024));
}

// The bytes read, or why there are none.
struct Read
{
    std::optional<QByteArray> bytes;
    QString failure;
    // A link that leads nowhere is known by what it holds: why it leads nowhere can depend on
    // where it stands (one that leads back to cameras.json no longer loops once moved aside).
    std::optional<QByteArray> brokenLink;
};

// Opened without waiting for a writer (a FIFO), type-checked after the open (a link to a regular
// file is followed and fine), read up to the cap: a device or a growing file never fills the
// memory, and nothing here blocks for good. Only a regular file of ours loses the bits of others.
Read readDocument(const QString &path)
{
    Read result;
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        const int error = errno;
        if ((error == ENOENT || error == ELOOP || error == ENOTDIR) && isLink(path)) {
            result.failure = readFailure(brokenLinkReason(path, error));
            result.brokenLink = linkText(path);
        } else {
            result.failure = readFailure(QStringLiteral("o arquivo não pôde ser aberto — ") + systemDetail(error));
        }
        return result;
    }
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        result.failure = readFailure(QStringLiteral("erro de leitura — ") + systemDetail(errno));
    } else if (!S_ISREG(status.st_mode)) {
        result.failure = readFailure(notAFileReason(status.st_mode));
    } else if (status.st_size > CameraConfigStore::MaxFileBytes) {
        result.failure = readFailure(tooLargeReason());
    } else {
        // The file may hold a password the secret store refused, and an older version (or the
        // user) may have left it readable by others: it loses those bits before anything else.
        if (status.st_uid == ::geteuid() && (status.st_mode & (S_IRWXG | S_IRWXO)) != 0)
            (void)::fchmod(fd, status.st_mode & S_IRWXU);
        CappedRead::Read read = CappedRead::readAll(fd, status.st_size, CameraConfigStore::MaxFileBytes);
        if (read.outcome == CappedRead::Outcome::Read)
            result.bytes = std::move(read.bytes);
        else if (read.outcome == CappedRead::Outcome::TooLarge)
            result.failure = readFailure(tooLargeReason());
        else
            result.failure = readFailure(QStringLiteral("erro de leitura — ") + systemDetail(read.error));
    }
    ::close(fd);
    return result;
}

QByteArray fingerprintOf(const Read &read)
{
    if (read.bytes)
        return QCryptographicHash::hash(*read.bytes, QCryptographicHash::Sha256);
    if (read.brokenLink)
        return QByteArrayLiteral("unreadable link: ") + *read.brokenLink;
    return QByteArrayLiteral("unreadable: ") + read.failure.toUtf8();
}

// Keeps the undecodable document next to the original before anything can save over it; once per
// distinct content, so that a program started again and again beside the same broken file does
// not fill the folder with copies of it.
void keepCopyOfUnreadableFile(const QString &path, const QByteArray &content)
{
    const QFileInfo info(path);
    const QStringList copies = info.dir().entryList({info.fileName() + QStringLiteral(".corrupt-*")},
                                                    QDir::Files | QDir::Hidden | QDir::NoSymLinks);
    for (const QString &name : copies) {
        QFile copy(info.dir().filePath(name));
        if (copy.size() == content.size() && copy.open(QIODevice::ReadOnly) && copy.readAll() == content)
            return;
    }
    const QString copy = path + QStringLiteral(".corrupt-") + stampNow();
    if (QFileInfo::exists(copy))
        return;
    if (!AtomicFileWriter::write(copy, content))
        qWarning("Could not keep a copy of the unreadable %s", qPrintable(path));
}

}

QString filePath()
{
    return OstrelPaths::path(FileName);
}

Result<CamerasDocument> load(QByteArray *fingerprint, bool *refused)
{
    if (refused)
        *refused = false;
    const QString path = filePath();
    if (path.isEmpty())
        return missingHomeError();
    // Nothing there: the first save makes the file. A link that leads nowhere is not nothing: it
    // may point into a synced folder not mounted yet, and a save must not take its place unseen.
    if (isAbsent(path)) {
        if (fingerprint)
            *fingerprint = AbsentFingerprint;
        return CamerasDocument::empty();
    }
    const Read read = readDocument(path);
    if (fingerprint)
        *fingerprint = fingerprintOf(read);
    if (s_afterRead)
        s_afterRead();
    // Nothing read (no regular file, too large, unreadable, a link that leads nowhere): left as
    // it is, nothing copied; a save moves it aside first.
    if (!read.bytes) {
        if (refused)
            *refused = true;
        return Error(read.failure);
    }
    auto decoded = CamerasDocumentCodec::decode(*read.bytes);
    if (!decoded.ok())
        keepCopyOfUnreadableFile(path, *read.bytes);
    return decoded;
}

bool exists()
{
    const QString path = filePath();
    return !path.isEmpty() && !isAbsent(path);
}

QByteArray fingerprint()
{
    const QString path = filePath();
    if (path.isEmpty() || isAbsent(path))
        return AbsentFingerprint;
    return fingerprintOf(readDocument(path));
}

namespace {

// Renames `from` to `to` unless something stands at `to`, never over it. Where the file system
// has no RENAME_NOREPLACE, a hard link made at `to` (which fails when anything is there) and the
// removal of `from` do the same. Where neither can be done (a folder, a file system without hard
// links), `mayLookFirst` allows a look at `to` before a plain rename: for a name that only this
// program makes. Gives 0 or the error number.
int renameNoReplace(const QString &from, const QString &to, bool mayLookFirst)
{
    const QByteArray source = QFile::encodeName(from);
    const QByteArray target = QFile::encodeName(to);
    if (::renameat2(AT_FDCWD, source.constData(), AT_FDCWD, target.constData(), RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return errno;
    // linkat() without AT_SYMLINK_FOLLOW links a link itself, not what it points at.
    if (::linkat(AT_FDCWD, source.constData(), AT_FDCWD, target.constData(), 0) == 0) {
        if (::unlink(source.constData()) == 0)
            return 0;
        const int error = errno;
        (void)::unlink(target.constData());
        return error;
    }
    const int error = errno;
    if (error == EEXIST || error == ENOENT || !mayLookFirst)
        return error;
    if (!isAbsent(to))
        return EEXIST;
    return ::rename(source.constData(), target.constData()) == 0 ? 0 : errno;
}

}

Result<QString> moveAside(const QByteArray &refusedFingerprint)
{
    const QString path = filePath();
    if (path.isEmpty())
        return missingHomeError();
    // The entry is renamed first and looked at where it went: a file saved at cameras.json after
    // the refusal, even an instant before the rename, is then seen for what it is and put back,
    // rather than moved aside as the unreadable one.
    const QString stamp = stampNow();
    QString aside;
    int error = EEXIST;
    for (int attempt = 1; attempt <= 100 && error == EEXIST; ++attempt) {
        const QString target = path + QStringLiteral(".unreadable-") + stamp
            + (attempt > 1 ? QStringLiteral("-%1").arg(attempt) : QString());
        // rename() moves the entry itself (a link stays a link) and never opens it, so a FIFO,
        // a device or a file without read permission moves all the same.
        error = renameNoReplace(path, target, true);
        if (error == 0)
            aside = target;
    }
    if (error == ENOENT && isAbsent(path))
        return QString(); // nothing there any more: nothing to move
    if (error != 0)
        return Error(QStringLiteral("Não foi possível guardar à parte o arquivo cameras.json, que o Ostrel não "
                                    "conseguiu ler: %1. Nada foi salvo; o arquivo continua como estava.")
                         .arg(systemDetail(error)),
            error);
    if (fingerprintOf(readDocument(aside)) == refusedFingerprint)
        return aside;
    // Not what was refused: put right, or replaced, since. It goes back to its place.
    const int back = renameNoReplace(aside, path, false);
    if (back != 0)
        return Error(QStringLiteral("O arquivo cameras.json mudou desde que o Ostrel tentou lê-lo, e nada foi salvo. "
                                    "Ele não pôde voltar ao lugar (%1) e ficou guardado como “%2”.")
                         .arg(back == EEXIST ? QStringLiteral("outro cameras.json foi gravado nesse meio-tempo")
                                             : systemDetail(back),
                             QFileInfo(aside).fileName()),
            back);
    return Error(QStringLiteral("O arquivo cameras.json mudou desde que o Ostrel tentou lê-lo, e será lido de "
                                "novo; nada foi salvo. Tente outra vez em seguida."));
}

Result<void> putBack(const QString &aside)
{
    const QString path = filePath();
    if (path.isEmpty())
        return missingHomeError();
    const int error = renameNoReplace(aside, path, false);
    if (error == 0)
        return Result<void>::success();
    return Error(error == EEXIST ? QStringLiteral("outro cameras.json foi gravado nesse meio-tempo")
                                 : systemDetail(error),
        error);
}

void setAfterReadForTests(std::function<void()> hook)
{
    s_afterRead = std::move(hook);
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
