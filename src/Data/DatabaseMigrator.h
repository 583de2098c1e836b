#pragma once

#include <functional>
#include <optional>

#include <QList>
#include <QString>
#include <QStringList>

#include "Common/Result.h"

class DatabaseConnection;
class DatabaseQueue;

// Named schema migrations applied once each, in registration order. Which ones a file has seen
// is recorded in the file itself, in the table "ostrel_migrations" (one row per identifier).
//
// Each migration runs in one transaction together with its bookkeeping row, so it either
// applies completely and is recorded, or leaves the file as it was. Foreign-key checks are
// deferred to the end of each migration: the migration runs with enforcement off (so a table
// can be rebuilt), and any violation it leaves behind fails it before the commit.
class DatabaseMigrator
{
public:
    using Migration = std::function<Result<void>(DatabaseConnection&)>;

    static inline const QString BookkeepingTable = QStringLiteral("ostrel_migrations");

    void registerMigration(const QString& identifier, Migration migration);
    QStringList identifiers() const;

    // Applies, in order, the registered migrations the file has not recorded, stopping after
    // `upTo` when given. The first failure ends the run with its error.
    Result<void> migrate(DatabaseQueue& queue, const std::optional<QString>& upTo = std::nullopt) const;

    // The identifiers the file has recorded, in the order they were applied.
    Result<QStringList> appliedIdentifiers(DatabaseQueue& queue) const;

private:
    struct Entry
    {
        QString identifier;
        Migration migration;
    };
    QList<Entry> m_migrations;
};
