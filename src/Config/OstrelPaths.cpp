#include "OstrelPaths.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include "Common/FileErrorText.h"
#include "Common/PrivateFiles.h"

namespace OstrelPaths {

namespace {

QString executableDirectory()
{
    if (QCoreApplication::instance())
        return QCoreApplication::applicationDirPath();
    return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath().section(QLatin1Char('/'), 0, -2);
}

// Creates `dir` and any missing parents with mode 0700; an existing folder is fine.
Result<void> makeFolder(const QString &dir)
{
    const QByteArray native = QFile::encodeName(dir);
    struct stat info = {};
    if (::stat(native.constData(), &info) == 0) {
        if (S_ISDIR(info.st_mode))
            return Result<void>::success();
        return Error(QCoreApplication::translate("OstrelPaths", "Não foi possível criar a pasta %1: já existe um arquivo com esse nome.")
                         .arg(dir),
                     EEXIST);
    }

    const QString parent = QFileInfo(dir).path();
    if (!parent.isEmpty() && parent != dir) {
        const auto made = makeFolder(parent);
        if (!made)
            return made;
    }

    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST) {
        const int code = errno;
        return Error(QCoreApplication::translate("OstrelPaths", "Não foi possível criar a pasta %1: %2")
                         .arg(dir, FileErrorText::systemDetail(code)),
                     code);
    }
    return Result<void>::success();
}

}

QString applicationSupport()
{
    QString dataHome = qEnvironmentVariable("XDG_DATA_HOME");
    if (dataHome.isEmpty() || !QDir::isAbsolutePath(dataHome)) {
        const QString home = qEnvironmentVariable("HOME");
        if (home.isEmpty() || !QDir::isAbsolutePath(home))
            return {};
        dataHome = home + QStringLiteral("/.local/share");
    }
    return QDir::cleanPath(dataHome + QStringLiteral("/Ostrel"));
}

QString path(const QString &relative)
{
    const QString root = applicationSupport();
    if (root.isEmpty())
        return {};
    return root + QLatin1Char('/') + relative;
}

Result<void> ensureDirectories()
{
    const QString root = applicationSupport();
    if (root.isEmpty())
        return Error(QCoreApplication::translate("OstrelPaths", "Não foi possível encontrar a pasta pessoal do usuário (HOME)."));

    const QStringList folders = {root, path(SnapshotsFolder), path(ClipsFolder), path(RecordingsFolder), path(LogsFolder)};
    for (const QString &folder : folders) {
        const auto made = makeFolder(folder);
        if (!made)
            return made;
        // A folder made by hand (or by an older version) with 0755 would let others list the
        // cameras' media and read whatever file the umask left open.
        (void)PrivateFiles::keepFolderPrivate(folder);
    }
    return Result<void>::success();
}

QStringList searchDirectories()
{
    const QString appDir = executableDirectory();
    QStringList dirs;
    if (!appDir.isEmpty()) {
        dirs << appDir + QStringLiteral("/Binaries");
        dirs << QDir::cleanPath(appDir + QStringLiteral("/../share/ostrel"));
    }
    const QString support = applicationSupport();
    if (!support.isEmpty())
        dirs << support + QLatin1Char('/') + BinariesFolder;
    // Where a person on this desktop puts a program by hand, then where Debian and the PATH put
    // them (Debian's ffmpeg is /usr/bin/ffmpeg). ~/.local/bin is named even where PATH lacks it
    // (root's profile does not add it).
    const QString home = qEnvironmentVariable("HOME");
    if (!home.isEmpty())
        dirs << home + QStringLiteral("/.local/bin");
    dirs << QStringLiteral("/usr/local/bin") << QStringLiteral("/usr/bin");
    // Only absolute entries: an empty or relative one would make the lookup depend on whichever
    // folder Ostrel was started from.
    const QStringList path = qEnvironmentVariable("PATH").split(QLatin1Char(':'), Qt::SkipEmptyParts);
    for (const QString &entry : path) {
        const QString folder = QDir::cleanPath(entry);
        if (QDir::isAbsolutePath(folder) && !dirs.contains(folder))
            dirs << folder;
    }
    return dirs;
}

QString resolveBinaryIn(const QString &name, const QStringList &directories)
{
    // A name with a slash or a dot-path could reach outside the folders searched.
    if (name.isEmpty() || name.contains(QLatin1Char('/')) || name == QLatin1String(".") || name == QLatin1String(".."))
        return {};
    for (const QString &dir : directories) {
        const QString candidate = dir + QLatin1Char('/') + name;
        const QByteArray native = QFile::encodeName(candidate);
        struct stat info = {};
        if (::stat(native.constData(), &info) != 0 || !S_ISREG(info.st_mode))
            continue;
        if (::access(native.constData(), X_OK) == 0)
            return candidate;
    }
    return {};
}

QString resolveBinary(const QString &name)
{
    return resolveBinaryIn(name, searchDirectories());
}

}
