#pragma once

#include <memory>

#include <QString>

#include "Common/Result.h"
#include "Data/DatabaseMigrator.h"
#include "Data/DatabaseQueue.h"

// The media library's database: "ostrel.sqlite" in the application-support folder, opened once
// per process with its schema brought up to date, and kept until the process ends.
namespace AppDatabase {

inline const QString FileName = QStringLiteral("ostrel.sqlite");
inline const QString OpenFailurePrefix = QStringLiteral("Failed to open the Ostrel database: ");

// The cached queue, or: creates the application folders, opens the file, migrates it and
// caches the queue. A failure caches nothing, so the next call tries again. Thread-safe: the
// check, the open and the caching happen under one process-wide lock.
Result<std::shared_ptr<DatabaseQueue>> open();

// What every user of the media library calls: open(), with a failure's text prefixed by
// OpenFailurePrefix.
Result<std::shared_ptr<DatabaseQueue>> shared();

// Opens and migrates the database file at `path` without caching it. Used by open() for the
// application's own file.
Result<std::shared_ptr<DatabaseQueue>> openFile(const QString& path);

// The statement every new connection runs before any other use.
inline const QString ConnectionSetup = QStringLiteral("PRAGMA foreign_keys = ON");

// The two migrations, "v1_cam_tables" then "v2_recordings".
DatabaseMigrator migrator();

}
