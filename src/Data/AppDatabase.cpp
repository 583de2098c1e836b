/*
 * Opens the application's SQLite file, brings its schema up to date and shares one queue across
 * the process. shared() goes through open(), which holds s_lock while it looks for a cached queue,
 * prepares the folders and calls openFile(); that hands the new queue to the migrator built by
 * migrator(). The table-creating functions run as migrations, inside the transaction the migrator
 * opens, so they neither begin nor commit one themselves.
 */
#include "AppDatabase.h"

#include <mutex>

#include "Config/OstrelPaths.h"

namespace AppDatabase {

namespace {

std::mutex s_lock;
std::shared_ptr<DatabaseQueue> s_stored;

// Statements go one at a time because execute() rejects text holding more than one. The first
// failure stops the list; tables already created disappear when the migrator rolls the migration
// back.
Result<void> run(DatabaseConnection& db, std::initializer_list<const char*> statements)
{
    for (const char* statement : statements) {
        if (auto done = db.execute(QString::fromLatin1(statement)); !done)
            return done;
    }
    return Result<void>::success();
}

// The schema is part of the file format: table, column and index names, declared types and
// constraints stay exactly as written here.
Result<void> createCameraTables(DatabaseConnection& db)
{
    return run(db,
        {
            "CREATE TABLE snapshots ("
            "id INTEGER PRIMARY KEY AUTOINCREMENT, "
            "camera_id TEXT NOT NULL, "
            "path TEXT NOT NULL, "
            "created_at DATETIME NOT NULL)",
            "CREATE INDEX snapshots_camera_created ON snapshots (camera_id, created_at)",
            "CREATE TABLE clips ("
            "id INTEGER PRIMARY KEY AUTOINCREMENT, "
            "camera_id TEXT NOT NULL, "
            "path TEXT NOT NULL, "
            "duration_seconds INTEGER NOT NULL, "
            "created_at DATETIME NOT NULL)",
            "CREATE INDEX clips_camera_created ON clips (camera_id, created_at)",
            "CREATE TABLE events ("
            "id INTEGER PRIMARY KEY AUTOINCREMENT, "
            "type TEXT NOT NULL, "
            "camera_id TEXT, "
            "payload TEXT, "
            "created_at DATETIME NOT NULL)",
            "CREATE INDEX events_created ON events (created_at)",
            "CREATE INDEX events_camera_created ON events (camera_id, created_at)",
            "CREATE TABLE camera_meta ("
            "camera_id TEXT PRIMARY KEY NOT NULL, "
            "name TEXT, "
            "location TEXT, "
            "icon TEXT, "
            "enabled BOOLEAN, "
            "updated_at DATETIME)",
            "CREATE TABLE camera_health ("
            "camera_id TEXT PRIMARY KEY NOT NULL, "
            "status TEXT NOT NULL, "
            "updated_at DATETIME)",
            "CREATE TABLE preferences ("
            "key TEXT PRIMARY KEY NOT NULL, "
            "value TEXT NOT NULL)",
        });
}

Result<void> createRecordings(DatabaseConnection& db)
{
    return run(db,
        {
            "CREATE TABLE recordings ("
            "id INTEGER PRIMARY KEY AUTOINCREMENT, "
            "camera_id TEXT NOT NULL, "
            "path TEXT NOT NULL, "
            "started_at DATETIME NOT NULL, "
            "ended_at DATETIME NOT NULL, "
            "duration_seconds INTEGER NOT NULL, "
            "byte_size INTEGER NOT NULL DEFAULT 0)",
            "CREATE INDEX recordings_camera_started ON recordings (camera_id, started_at)",
            "CREATE INDEX recordings_ended ON recordings (ended_at)",
        });
}

}

DatabaseMigrator migrator()
{
    DatabaseMigrator migrator;
    // Files record these identifiers, so they must not change: renamed, v1 would run again on an
    // existing file and fail because snapshots already exists. Later schema changes belong in a
    // new migration appended after these.
    migrator.registerMigration(QStringLiteral("v1_cam_tables"), createCameraTables);
    migrator.registerMigration(QStringLiteral("v2_recordings"), createRecordings);
    return migrator;
}

Result<std::shared_ptr<DatabaseQueue>> openFile(const QString& path)
{
    auto queue = DatabaseQueue::open(path, { ConnectionSetup });
    if (!queue)
        return queue.error();
    // A failure here drops the last reference to the queue, closing the connection. Migrations
    // committed before it stay recorded: if v2 fails after v1, the next open runs only v2.
    if (auto migrated = migrator().migrate(*queue.value()); !migrated)
        return migrated.error();
    return queue;
}

Result<std::shared_ptr<DatabaseQueue>> open()
{
    const std::lock_guard guard(s_lock);
    if (s_stored)
        return s_stored;
    if (auto folders = OstrelPaths::ensureDirectories(); !folders)
        return folders.error();
    auto queue = openFile(OstrelPaths::path(FileName));
    if (!queue)
        return queue.error();
    // Reached only after migration succeeded, so no caller gets a cached queue with an outdated
    // schema.
    s_stored = queue.value();
    return queue;
}

Result<std::shared_ptr<DatabaseQueue>> shared()
{
    auto queue = open();
    // The code is carried over so callers can still tell a busy database from other failures.
    if (!queue)
        return Error(OpenFailurePrefix + queue.errorText(), queue.error().code());
    return queue;
}

}
