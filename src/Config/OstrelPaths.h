#pragma once

#include <QString>
#include <QStringList>

#include "Common/Result.h"

// Where Ostrel keeps its files and where it finds the outside programs it runs.
// Nothing is cached: every call asks the file system again.
namespace OstrelPaths {

inline const QString SnapshotsFolder = QStringLiteral("snapshots");
inline const QString ClipsFolder = QStringLiteral("clips");
inline const QString RecordingsFolder = QStringLiteral("recordings");
inline const QString LogsFolder = QStringLiteral("logs");
inline const QString BinariesFolder = QStringLiteral("Binaries");

// $XDG_DATA_HOME/Ostrel (default ~/.local/share/Ostrel), without a trailing slash.
// Empty when the user has no home or data folder: Ostrel never falls back to a shared
// temporary folder, so callers treat an empty answer as an error.
QString applicationSupport();

// A path inside the application-support folder ("snapshots", "logs/go2rtc.log", ...).
QString path(const QString &relative);

// Creates the application-support folder and its snapshots, clips, recordings and logs
// folders (mode 0700) when missing, and takes every access for others away from those that
// exist. The first failure ends the operation with its error.
Result<void> ensureDirectories();

// The first executable file named `name` in searchDirectories(), or an empty string.
QString resolveBinary(const QString &name);

// The folders resolveBinary() looks in, in order: Binaries beside the executable,
// <prefix>/share/ostrel, Binaries in the application-support folder, ~/.local/bin,
// /usr/local/bin, /usr/bin, then the absolute folders of PATH not named yet.
QStringList searchDirectories();

// The first executable file named `name` in `directories`, or an empty string.
QString resolveBinaryIn(const QString &name, const QStringList &directories);

}
