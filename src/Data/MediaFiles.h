#pragma once

#include <functional>
#include <optional>

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>

#include "Common/Result.h"

// Names and files of the media library (snapshots, clips, recording segments) under the
// application-support folder. Media files are always created as new files: an existing file is
// never replaced, so two rows can never point to one file.
namespace MediaFiles {

// The time stamp in media file names: "yyyyMMdd-HHmmss" in UTC, whatever the machine's zone.
QString stamp(const QDateTime& moment);

// Six characters drawn uniformly from "0123456789abcdef" with the system's secure random source.
QString randomSuffix();

// "<stamp>-<six>.<extension>": the name of a snapshot ("jpg") or a clip ("mp4").
QString uniqueName(const QDateTime& moment, const QString& extension);

// "yyyyMMdd-HHmmss" (as stamp() writes it) read back as a UTC moment; none for any other text.
std::optional<QDateTime> stampMoment(const QString& text);
// The moment a name made by uniqueName() carries (whole seconds, UTC); nothing for any other name.
std::optional<QDateTime> uniqueNameMoment(const QString& name);

// The name of a recording segment: "seg-<stamp>.mp4", and on a clash (attempt > 0)
// "seg-<stamp>-<six>.mp4".
QString segmentName(const QDateTime& moment, int attempt);

// A folder a media file may go to: never one with a "." or ".." part, and below the snapshots,
// clips or recordings folder only a camera's folder whose name passes CameraIdValidator. The
// callers check ids first; this keeps a bad one from leading anywhere when they did not.
// makeFolder(), createExclusive() and writeNewFile() refuse any other folder with this error.
std::optional<Error> folderProblem(const QString& folder);

// Creates `folder` and its missing parents (mode 0700); an existing folder is fine.
Result<void> makeFolder(const QString& folder);

// Creates a new empty file in `folder`, exclusively, named nameFor(0); when that name is taken,
// tries nameFor(1), nameFor(2), ... Returns the name used.
Result<QString> createExclusive(const QString& folder, const std::function<QString(int attempt)>& nameFor);

// Writes `bytes` into a new file in `folder` atomically (a reader never sees a partial file)
// and without replacing an existing file; names are tried as in createExclusive.
Result<QString> writeNewFile(
    const QString& folder, const std::function<QString(int attempt)>& nameFor, const QByteArray& bytes);

// Gives the file `sourceName` in `folder` a new name in the same folder without ever replacing an
// existing file: nameFor(0), on a clash nameFor(1), ... Returns the name used.
Result<QString> moveIntoPlace(
    const QString& folder, const QString& sourceName, const std::function<QString(int attempt)>& nameFor);

// The camera folders directly under `root` (the snapshots, clips or recordings folder): names
// that pass CameraIdValidator, never a link; sorted by name.
QStringList cameraFolders(const QString& root);

// Whether `path` itself is a symbolic link (not followed).
bool isSymbolicLink(const QString& path);

// Whether `relativePath` (a row's path) names a file that lies, with every link resolved, inside
// the snapshots, clips or recordings folder of the application-support folder.
bool isInsideMediaFolders(const QString& relativePath);

// Removes the file of a row's path when isInsideMediaFolders() holds; anything else (a path
// leading elsewhere, a folder, a missing file) is left alone. Whether a file was removed.
bool removeMediaFile(const QString& relativePath);

}
