#pragma once

#include <QString>

// Ostrel's files hold camera addresses, user names and (in go2rtc.yaml, or while the secret
// store refuses one) passwords: every file it writes is 0600 and its folders 0700, whatever the
// umask. These helpers make that hold for files written through Qt classes that would otherwise
// follow the umask or keep the mode of the file they replace (QSettings, QSaveFile).
namespace PrivateFiles {

// Creates `path` as an empty 0600 file when it is missing; a regular file of ours that others
// may read or write loses those bits. Whether `path` is now a private regular file of ours.
bool keepFilePrivate(const QString& path);

// A folder of ours that others may enter, read or write loses those bits (0755 → 0700); a
// missing folder or one of somebody else is left alone. Whether it is a private folder of ours.
bool keepFolderPrivate(const QString& path);

}
