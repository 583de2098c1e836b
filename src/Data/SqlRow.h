#pragma once

#include <optional>
#include <utility>

#include <QDateTime>
#include <QVarLengthArray>
#include <QString>

struct sqlite3_stmt;

// The current row of a running query, read by column name. Valid only inside the row callback
// that receives it. Each getter gives nothing for NULL and for a value of another storage class,
// so a record never silently takes a converted value.
class SqlRow
{
public:
    explicit SqlRow(sqlite3_stmt* statement)
        : m_statement(statement)
    { }

    bool hasColumn(const char* column) const { return index(column) >= 0; }
    bool isNull(const char* column) const;
    std::optional<qint64> integer(const char* column) const;
    std::optional<QString> text(const char* column) const;
    // A text in the stored date form (StoredDate).
    std::optional<QDateTime> date(const char* column) const;

private:
    int index(const char* column) const;

    sqlite3_stmt* m_statement;
    // Column positions already looked up, by the address of the name asked for: a list reads the
    // same names on every row.
    mutable QVarLengthArray<std::pair<const char*, int>, 8> m_known;
};
