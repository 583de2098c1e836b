/*
 * Brings a database file up to the registered schema. migrate() makes sure the bookkeeping table
 * exists, reads which identifiers it holds, and passes each missing migration to apply(), which
 * commits the change and its identifier together. The whole run is one block on the queue, so no
 * other block of that queue sees the schema between two migrations.
 */
#include "DatabaseMigrator.h"

#include "Data/DatabaseConnection.h"
#include "Data/DatabaseQueue.h"

namespace {

Result<void> createBookkeeping(DatabaseConnection& db)
{
    return db.execute(QStringLiteral("CREATE TABLE IF NOT EXISTS ") + DatabaseMigrator::BookkeepingTable
        + QStringLiteral(" (identifier TEXT NOT NULL PRIMARY KEY)"));
}

// The TEXT primary key leaves the table its separate rowid, which grows with each insert, so this
// order is the order of application and not alphabetical.
Result<QStringList> readApplied(DatabaseConnection& db)
{
    QStringList applied;
    auto read = db.forEachRow(QStringLiteral("SELECT identifier FROM ") + DatabaseMigrator::BookkeepingTable
            + QStringLiteral(" ORDER BY rowid"),
        {}, [&applied](const SqlRow& row) -> Result<void> {
            applied << row.text("identifier").value_or(QString());
            return Result<void>::success();
        });
    if (!read)
        return read.error();
    return applied;
}

Result<void> foreignKeyCheck(DatabaseConnection& db, const QString& identifier)
{
    bool violated = false;
    auto checked = db.forEachRow(QStringLiteral("PRAGMA foreign_key_check"), {}, [&violated](const SqlRow&) {
        violated = true;
        return Result<void>::success();
    });
    if (!checked)
        return checked;
    if (violated)
        return Error(QStringLiteral("Migration %1 left a foreign key violation").arg(identifier));
    return Result<void>::success();
}

// One migration with its bookkeeping row in one transaction, with foreign keys enforced again
// afterwards whatever happened.
Result<void> apply(DatabaseConnection& db, const QString& identifier, const DatabaseMigrator::Migration& migration)
{
    // This pragma is a no-op inside a transaction, so it is switched here, around it.
    if (auto off = db.execute(QStringLiteral("PRAGMA foreign_keys = OFF")); !off)
        return off;
    Result<void> result = db.execute(QStringLiteral("BEGIN IMMEDIATE"));
    if (result) {
        result = migration(db);
        if (result)
            result = db.execute(QStringLiteral("INSERT INTO ") + DatabaseMigrator::BookkeepingTable
                    + QStringLiteral(" (identifier) VALUES (?)"),
                { identifier });
        if (result)
            result = foreignKeyCheck(db, identifier);
        if (result)
            result = db.execute(QStringLiteral("COMMIT"));
        // Also covers a failed COMMIT, which can leave the transaction open. The rollback's own
        // outcome is dropped so that the first error is the one returned.
        if (!result)
            (void)db.execute(QStringLiteral("ROLLBACK"));
    }
    auto on = db.execute(QStringLiteral("PRAGMA foreign_keys = ON"));
    if (!result)
        return result;
    return on;
}

}

// Identifiers must be unique: on a new file a second entry of the same name would run too, then
// fail on the bookkeeping table's primary key.
void DatabaseMigrator::registerMigration(const QString& identifier, Migration migration)
{
    m_migrations.append({ identifier, std::move(migration) });
}

QStringList DatabaseMigrator::identifiers() const
{
    QStringList names;
    for (const Entry& entry : m_migrations)
        names << entry.identifier;
    return names;
}

Result<void> DatabaseMigrator::migrate(DatabaseQueue& queue, const std::optional<QString>& upTo) const
{
    // A write() block would not do: its open transaction would make the BEGIN in apply() fail.
    return queue.inDatabase([this, &upTo](DatabaseConnection& db) -> Result<void> {
        if (auto created = createBookkeeping(db); !created)
            return created;
        auto applied = readApplied(db);
        if (!applied)
            return applied.error();
        for (const Entry& entry : m_migrations) {
            if (!applied->contains(entry.identifier)) {
                if (auto done = apply(db, entry.identifier, entry.migration); !done)
                    return done;
            }
            // Tested for skipped migrations too: with upTo "v1_cam_tables" on a file that already
            // has it, the loop still stops before v2. An unregistered name never matches, so
            // everything runs.
            if (upTo && entry.identifier == *upTo)
                break;
        }
        return Result<void>::success();
    });
}

Result<QStringList> DatabaseMigrator::appliedIdentifiers(DatabaseQueue& queue) const
{
    return queue.inDatabase([](DatabaseConnection& db) -> Result<QStringList> {
        // A file that was never migrated has no bookkeeping table; probing first gives an empty
        // list instead of an error, and creates nothing.
        bool exists = false;
        auto probed = db.forEachRow(QStringLiteral("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?"),
            { BookkeepingTable }, [&exists](const SqlRow&) {
                exists = true;
                return Result<void>::success();
            });
        if (!probed)
            return probed.error();
        if (!exists)
            return QStringList();
        return readApplied(db);
    });
}
