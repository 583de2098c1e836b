#include "AppSettings.h"

#include <sys/stat.h>

#include <QFile>
#include <QFileInfo>

#include "Common/PrivateFiles.h"

namespace AppSettings {

std::unique_ptr<QSettings> create()
{
    auto settings = std::make_unique<QSettings>(
        QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Ostrel"), QStringLiteral("Ostrel"));
    // QSettings would create its folder and file after the umask and then keep the file's mode:
    // made here first, both are private (an empty file reads as no settings).
    const QString folder = QFileInfo(settings->fileName()).path();
    (void)::mkdir(QFile::encodeName(folder).constData(), 0700);
    (void)PrivateFiles::keepFolderPrivate(folder);
    (void)PrivateFiles::keepFilePrivate(settings->fileName());
    return settings;
}

}
