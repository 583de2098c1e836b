#include "FocusFilterState.h"

#include <cerrno>
#include <memory>
#include <sys/stat.h>

#include <QFileInfo>
#include <QSettings>

#include "Common/AppSettings.h"
#include "Common/PrivateFiles.h"
#include "Common/SettingsKeys.h"
#include "Config/OstrelPaths.h"

namespace FocusFilterState {

namespace {

bool ensureShareFolder()
{
    const QString folder = OstrelPaths::path(WidgetShareFolder);
    if (folder.isEmpty())
        return false;
    if (QFileInfo(folder).isDir())
        return true;
    if (!OstrelPaths::ensureDirectories().ok())
        return false;
    return ::mkdir(QFile::encodeName(folder).constData(), 0700) == 0 || (errno == EEXIST && QFileInfo(folder).isDir());
}

// The shared suite, or the application's own settings when the shared one cannot be opened.
std::unique_ptr<QSettings> openSuite()
{
    if (ensureShareFolder()) {
        // QSettings keeps the mode of the file it rewrites: made private first.
        (void)PrivateFiles::keepFilePrivate(groupSettingsPath());
        auto shared = std::make_unique<QSettings>(groupSettingsPath(), QSettings::IniFormat);
        if (shared->status() == QSettings::NoError)
            return shared;
    }
    return AppSettings::create();
}

bool readFlag(const QString &key)
{
    return openSuite()->value(key, false).toBool();
}

void writeFlag(const QString &key, bool value)
{
    const auto suite = openSuite();
    suite->setValue(key, value);
    suite->sync();
}

}

bool muteAlerts()
{
    return readFlag(SettingsKeys::FocusMuteAlerts);
}

void setMuteAlerts(bool mute)
{
    writeFlag(SettingsKeys::FocusMuteAlerts, mute);
}

bool pauseCameras()
{
    return readFlag(SettingsKeys::FocusPauseCameras);
}

void setPauseCameras(bool pause)
{
    writeFlag(SettingsKeys::FocusPauseCameras, pause);
}

QString groupSettingsPath()
{
    const QString folder = OstrelPaths::path(WidgetShareFolder);
    return folder.isEmpty() ? QString() : folder + QLatin1Char('/') + GroupSettingsFile;
}

}
