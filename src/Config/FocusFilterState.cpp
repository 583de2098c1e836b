#include "FocusFilterState.h"

#include <atomic>
#include <cerrno>
#include <mutex>
#include <memory>
#include <sys/stat.h>

#include <QFile>
#include <QFileInfo>
#include <QHash>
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

// What group.conf held the last time it was parsed, and how the file looked then: the flags
// are read once per camera per pass of several loops, so the file is parsed again only when it
// changed (another inode, size, or modification or change time).
struct ParsedGroupSettings
{
    bool valid = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified {};
    timespec changed {};
    QHash<QString, bool> flags;
};

std::mutex s_cacheMutex;
ParsedGroupSettings s_cache;
std::atomic_int s_parses { 0 };

bool sameTime(const timespec& a, const timespec& b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool readFlag(const QString& key)
{
    // Reading creates nothing: a missing file means the flags were never written there.
    const QString path = groupSettingsPath();
    struct stat info = {};
    if (path.isEmpty() || ::stat(QFile::encodeName(path).constData(), &info) != 0 || !S_ISREG(info.st_mode))
        return AppSettings::shared().value(key, false).toBool();

    std::lock_guard lock(s_cacheMutex);
    if (!s_cache.valid || s_cache.device != info.st_dev || s_cache.inode != info.st_ino || s_cache.size != info.st_size
        || !sameTime(s_cache.modified, info.st_mtim) || !sameTime(s_cache.changed, info.st_ctim)) {
        ++s_parses;
        const QSettings settings(path, QSettings::IniFormat);
        if (settings.status() != QSettings::NoError) {
            s_cache.valid = false;
            return AppSettings::shared().value(key, false).toBool();
        }
        s_cache = ParsedGroupSettings { true, info.st_dev, info.st_ino, info.st_size, info.st_mtim, info.st_ctim, {} };
        for (const QString& flag : { SettingsKeys::FocusMuteAlerts, SettingsKeys::FocusPauseCameras })
            s_cache.flags.insert(flag, settings.value(flag, false).toBool());
    }
    return s_cache.flags.value(key, false);
}

void writeFlag(const QString& key, bool value)
{
    const auto suite = openSuite();
    suite->setValue(key, value);
    suite->sync();
    // The next read parses the file again even if the write landed within the same tick.
    std::lock_guard lock(s_cacheMutex);
    s_cache.valid = false;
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

int groupSettingsParses()
{
    return s_parses.load();
}

QString groupSettingsPath()
{
    const QString folder = OstrelPaths::path(WidgetShareFolder);
    return folder.isEmpty() ? QString() : folder + QLatin1Char('/') + GroupSettingsFile;
}

}
