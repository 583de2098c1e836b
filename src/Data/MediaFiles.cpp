/*
 * Builds the names of media files, puts new files in place and deletes old ones without replacing
 * or leaving the media folders. Creation runs a check of the folder first, then tries the names a
 * caller's function offers until the kernel accepts one as new, up to MaxNameAttempts. Complete
 * contents go through a temporary file in the same folder, which is then moved to its final name.
 * Deletion goes the other way: it resolves the links in a row's path and compares the result with
 * the real media folders. No state is kept between calls; the file system itself decides who gets
 * a name.
 */
#include "MediaFiles.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QStringList>
#include <QTemporaryFile>

#include "Config/CameraIdValidator.h"
#include "Config/OstrelPaths.h"

namespace MediaFiles {

namespace {

// Enough to get past any run of clashes that is not an attack on the folder.
constexpr int MaxNameAttempts = 32;

QString systemErrorText(int code)
{
    return QString::fromLocal8Bit(std::strerror(code));
}

Error fileError(const QString& path, int code)
{
    return Error(QCoreApplication::translate("MediaFiles", "Não foi possível gravar o arquivo %1: %2")
                     .arg(path, systemErrorText(code)),
        code);
}

Error tooManyClashes(const QString& folder)
{
    return Error(
        QCoreApplication::translate("MediaFiles", "Não foi possível criar um arquivo novo em %1.").arg(folder), EEXIST);
}

// A usable name is exactly one path component. A slash, "." or ".." would make folder + "/" + name
// point into another folder or at the folder itself.
bool isNameUsable(const QString& name)
{
    return !name.isEmpty() && !name.contains(QLatin1Char('/')) && name != QLatin1String(".")
        && name != QLatin1String("..");
}

QStringList canonicalMediaRoots()
{
    QStringList roots;
    for (const QString& folder :
        { OstrelPaths::SnapshotsFolder, OstrelPaths::ClipsFolder, OstrelPaths::RecordingsFolder }) {
        const QString canonical = QFileInfo(OstrelPaths::path(folder)).canonicalFilePath();
        // A folder that does not exist has an empty canonical path and must be dropped: as a root,
        // the empty text would turn into the prefix "/" in isBelowAny and match every absolute
        // path.
        if (!canonical.isEmpty())
            roots << canonical;
    }
    return roots;
}

bool isBelowAny(const QString& path, const QStringList& roots)
{
    for (const QString& root : roots) {
        // The added slash keeps siblings apart: "/m/clips" matches "/m/clips/cam/a.mp4" but not
        // "/m/clips-old/a.mp4", nor the root itself.
        if (path.startsWith(root + QLatin1Char('/')))
            return true;
    }
    return false;
}

// The location of the row's file itself, with the folders leading to it resolved (the last
// component stays as written, so a link there is the link), or nothing.
QString resolvedLocation(const QString& relativePath, QString* resolvedTarget)
{
    const QString root = OstrelPaths::applicationSupport();
    if (root.isEmpty() || relativePath.isEmpty())
        return {};
    const QFileInfo info(root + QLatin1Char('/') + relativePath);
    const QString name = info.fileName();
    if (!isNameUsable(name))
        return {};
    // Only the parent is resolved into the location, while the target resolves the last component
    // too. For a link clips/cam/a.mp4 to /tmp/x the location stays in clips and the target is
    // /tmp/x, so callers can test both. The target is empty when the file or the link's
    // destination is missing.
    const QString folder = QFileInfo(info.absolutePath()).canonicalFilePath();
    if (folder.isEmpty())
        return {};
    *resolvedTarget = info.canonicalFilePath();
    return folder + QLatin1Char('/') + name;
}

}

// 01:02:03 on 3 May 2024 in a zone two hours ahead of UTC gives "20240502-230203". The zero
// padding makes such stamps sort as text in time order; with a four-digit year they take 15
// characters plus the terminator.
QString stamp(const QDateTime& moment)
{
    const QDateTime utc = moment.toUTC();
    const QDate d = utc.date();
    const QTime t = utc.time();
    char buffer[24];
    const int length = std::snprintf(buffer, sizeof buffer, "%04d%02d%02d-%02d%02d%02d", d.year(), d.month(), d.day(),
        t.hour(), t.minute(), t.second());
    return QString::fromLatin1(buffer, length);
}

// Six hex digits give 16^6 = 16,777,216 values within one second, so clashes are rare but
// possible, and the functions that create files still have to handle them.
QString randomSuffix()
{
    static const char alphabet[] = "0123456789abcdef";
    QString suffix;
    suffix.reserve(6);
    // bounded(16) keeps the top four bits of a 32-bit draw: exactly uniform for a power of two.
    for (int i = 0; i < 6; ++i)
        suffix += QLatin1Char(alphabet[QRandomGenerator::system()->bounded(16)]);
    return suffix;
}

QString uniqueName(const QDateTime& moment, const QString& extension)
{
    return stamp(moment) + QLatin1Char('-') + randomSuffix() + QLatin1Char('.') + extension;
}

std::optional<QDateTime> stampMoment(const QString& text)
{
    static const QRegularExpression pattern(QStringLiteral("^(\\d{4})(\\d{2})(\\d{2})-(\\d{2})(\\d{2})(\\d{2})$"));
    const auto match = pattern.match(text);
    if (!match.hasMatch())
        return std::nullopt;
    // The pattern checks only the shape; QDate and QTime check the ranges. "20240230-120000"
    // matches the pattern but is refused here, as there is no 30 February.
    const QDate date(match.captured(1).toInt(), match.captured(2).toInt(), match.captured(3).toInt());
    const QTime time(match.captured(4).toInt(), match.captured(5).toInt(), match.captured(6).toInt());
    if (!date.isValid() || !time.isValid())
        return std::nullopt;
    return QDateTime(date, time, Qt::UTC);
}

std::optional<QDateTime> uniqueNameMoment(const QString& name)
{
    static const QRegularExpression pattern(QStringLiteral("^(\\d{8}-\\d{6})-[0-9a-f]{6}\\.[a-z0-9]+$"));
    const auto match = pattern.match(name);
    return match.hasMatch() ? stampMoment(match.captured(1)) : std::nullopt;
}

// The plain name is tried first. Later attempts draw a fresh suffix each time, so a second segment
// starting in the same second finds a free name.
QString segmentName(const QDateTime& moment, int attempt)
{
    if (attempt == 0)
        return QStringLiteral("seg-") + stamp(moment) + QStringLiteral(".mp4");
    return QStringLiteral("seg-") + stamp(moment) + QLatin1Char('-') + randomSuffix() + QStringLiteral(".mp4");
}

std::optional<Error> folderProblem(const QString& folder)
{
    // "." and ".." never appear in the folders Ostrel builds; with them a hand-edited id such as
    // "../x" would lead out of the media folders.
    const QStringList parts = folder.split(QLatin1Char('/'));
    // Whole parts are compared, so a name that merely contains dots, such as "a..b", passes.
    const bool dotted = std::any_of(parts.cbegin(), parts.cend(),
        [](const QString& part) { return part == QLatin1String(".") || part == QLatin1String(".."); });
    // Below the snapshots, clips or recordings folder the next name is a camera id.
    bool badId = false;
    const QString root = OstrelPaths::applicationSupport();
    if (!root.isEmpty() && folder.startsWith(root + QLatin1Char('/'))) {
        const QStringList below = folder.mid(root.size() + 1).split(QLatin1Char('/'));
        const QStringList media
            = { OstrelPaths::SnapshotsFolder, OstrelPaths::ClipsFolder, OstrelPaths::RecordingsFolder };
        // For root "/r" and folder "/r/clips/cam1/x" the parts are "clips", "cam1", "x", and
        // "cam1" is checked as the id. "/r/clips" alone has one part and passes, which makeFolder
        // needs when it creates the parents.
        if (below.size() >= 2 && media.contains(below.at(0)))
            badId = !CameraIdValidator::isValid(below.at(1));
    }
    if (!dotted && !badId)
        return std::nullopt;
    return Error(
        QCoreApplication::translate("MediaFiles", "Pasta de mídia recusada: %1 não é uma pasta de câmera válida.")
            .arg(folder),
        EINVAL);
}

Result<void> makeFolder(const QString& folder)
{
    if (auto problem = folderProblem(folder))
        return *problem;
    const QByteArray native = QFile::encodeName(folder);
    struct stat info = {};
    // stat follows links, so a link to a folder counts as an existing folder. Anything else under
    // that name is reported as EEXIST.
    if (::stat(native.constData(), &info) == 0) {
        if (S_ISDIR(info.st_mode))
            return Result<void>::success();
        return Error(QCoreApplication::translate("MediaFiles", "Não foi possível criar a pasta %1: %2")
                         .arg(folder, systemErrorText(EEXIST)),
            EEXIST);
    }
    const QString parent = QFileInfo(folder).path();
    // The recursion ends at the first existing folder; comparing with the folder itself stops it
    // at "/", which is its own parent. Each parent also passes through folderProblem.
    if (!parent.isEmpty() && parent != folder) {
        if (auto made = makeFolder(parent); !made)
            return made;
    }
    // EEXIST is accepted because another thread or process may create the folder between the stat
    // above and this call.
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST) {
        // Saved at once, since the calls that build the message may change errno.
        const int code = errno;
        return Error(QCoreApplication::translate("MediaFiles", "Não foi possível criar a pasta %1: %2")
                         .arg(folder, systemErrorText(code)),
            code);
    }
    return Result<void>::success();
}

// The folder must exist already. nameFor has to use its attempt number or a random part: a
// function that repeats one taken name uses up all 32 attempts and ends in tooManyClashes.
Result<QString> createExclusive(const QString& folder, const std::function<QString(int attempt)>& nameFor)
{
    if (auto problem = folderProblem(folder))
        return *problem;
    for (int attempt = 0; attempt < MaxNameAttempts; ++attempt) {
        const QString name = nameFor(attempt);
        if (!isNameUsable(name))
            return fileError(folder + QLatin1Char('/') + name, EINVAL);
        const QString path = folder + QLatin1Char('/') + name;
        // O_EXCL makes the test for the name and its creation one step, so two callers cannot both
        // get it. The empty file stays behind to hold the name for the caller.
        const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::close(fd);
            return name;
        }
        // Only a clash is worth another name; an error such as a missing folder would come back
        // with each one.
        if (errno != EEXIST)
            return fileError(path, errno);
    }
    return tooManyClashes(folder);
}

Result<QString> writeNewFile(
    const QString& folder, const std::function<QString(int attempt)>& nameFor, const QByteArray& bytes)
{
    if (auto problem = folderProblem(folder))
        return *problem;
    // The temporary sits in the target folder because a rename or hard link cannot cross file
    // systems.
    QTemporaryFile temporary(folder + QStringLiteral("/.incoming-XXXXXX"));
    if (!temporary.open())
        return Error(QCoreApplication::translate("MediaFiles", "Não foi possível gravar o arquivo em %1: %2")
                         .arg(folder, temporary.errorString()));
    // flush hands Qt's buffer to the kernel and fsync sends it to the disk. Both come before the
    // move, so the final name does not appear ahead of its contents.
    if (temporary.write(bytes) != bytes.size() || !temporary.flush() || ::fsync(temporary.handle()) != 0)
        return Error(QCoreApplication::translate("MediaFiles", "Não foi possível gravar o arquivo em %1: %2")
                         .arg(folder, temporary.errorString()));
    const QString temporaryName = QFileInfo(temporary.fileName()).fileName();
    auto moved = moveIntoPlace(folder, temporaryName, nameFor);
    // After the move the temporary name no longer belongs to this object, so its destructor must
    // not delete by it. On failure auto-removal stays on and clears the leftover.
    if (moved)
        temporary.setAutoRemove(false);
    return moved;
}

// Expects a folder that has already passed folderProblem, as in writeNewFile.
Result<QString> moveIntoPlace(
    const QString& folder, const QString& sourceName, const std::function<QString(int attempt)>& nameFor)
{
    const QByteArray source = QFile::encodeName(folder + QLatin1Char('/') + sourceName);
    for (int attempt = 0; attempt < MaxNameAttempts; ++attempt) {
        const QString name = nameFor(attempt);
        const QString path = folder + QLatin1Char('/') + name;
        if (!isNameUsable(name))
            return fileError(path, EINVAL);
        const QByteArray target = QFile::encodeName(path);
        // Moving into place never replaces: RENAME_NOREPLACE, or a hard link where the file
        // system lacks it. Either way the name appears with the complete contents at once.
        if (::renameat2(AT_FDCWD, source.constData(), AT_FDCWD, target.constData(), RENAME_NOREPLACE) == 0)
            return name;
        if (errno == EEXIST)
            continue;
        // EINVAL comes from a file system without RENAME_NOREPLACE and ENOSYS from a kernel
        // without the call; both lead to the hard link below.
        if (errno != EINVAL && errno != ENOSYS)
            return fileError(path, errno);
        // link also fails with EEXIST on a taken name, so nothing is replaced. For a moment both
        // names refer to the same file, until the source name is removed.
        if (::link(source.constData(), target.constData()) == 0) {
            ::unlink(source.constData());
            return name;
        }
        if (errno != EEXIST)
            return fileError(path, errno);
    }
    return tooManyClashes(folder);
}

QStringList cameraFolders(const QString& root)
{
    QStringList folders;
    const QStringList names = QDir(root).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks, QDir::Name);
    for (const QString& name : names) {
        if (CameraIdValidator::isValid(name) && !isSymbolicLink(root + QLatin1Char('/') + name))
            folders.append(name);
    }
    return folders;
}

// lstat describes the link itself, where stat would describe its destination. A path that does not
// exist gives false.
bool isSymbolicLink(const QString& path)
{
    struct stat info = {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 && S_ISLNK(info.st_mode);
}

bool isInsideMediaFolders(const QString& relativePath)
{
    QString target;
    const QString location = resolvedLocation(relativePath, &target);
    if (location.isEmpty() || target.isEmpty())
        return false;
    const QStringList roots = canonicalMediaRoots();
    // Both tests are needed: a link in a media folder that points outside fails on the target, and
    // a link outside that points in fails on the location.
    return isBelowAny(location, roots) && isBelowAny(target, roots);
}

bool removeMediaFile(const QString& relativePath)
{
    QString target;
    const QString location = resolvedLocation(relativePath, &target);
    if (location.isEmpty() || target.isEmpty())
        return false;
    const QStringList roots = canonicalMediaRoots();
    if (!isBelowAny(location, roots) || !isBelowAny(target, roots))
        return false;
    struct stat info = {};
    const QByteArray native = QFile::encodeName(location);
    if (::lstat(native.constData(), &info) != 0 || S_ISDIR(info.st_mode))
        return false;
    // Works on the location, not the target: for a link inside the media folders the link goes and
    // the file it names stays.
    return ::unlink(native.constData()) == 0;
}

}
