/*
 * Turns the statement's current row into optional Qt values: each getter resolves its column name
 * through the shared position cache, checks the storage class, and only then reads the value.
 */
#include "SqlRow.h"

#include <cstring>

#include <sqlite3.h>

#include "StoredDate.h"

int SqlRow::index(const char* column) const
{
    // Compares addresses, not text: equal text elsewhere just costs another search and entry, but
    // a buffer reused for another name would return the old position.
    for (const auto& [name, position] : m_known) {
        if (name == column)
            return position;
    }
    int found = -1;
    const int count = sqlite3_column_count(m_statement);
    for (int i = 0; i < count; ++i) {
        if (std::strcmp(sqlite3_column_name(m_statement, i), column) == 0) {
            found = i;
            break;
        }
    }
    // A miss is kept too, as -1, so an absent column is searched for once per address.
    m_known.append({ column, found });
    return found;
}

bool SqlRow::isNull(const char* column) const
{
    const int i = index(column);
    // An absent column counts as NULL.
    return i < 0 || sqlite3_column_type(m_statement, i) == SQLITE_NULL;
}

std::optional<qint64> SqlRow::integer(const char* column) const
{
    const int i = index(column);
    if (i < 0 || sqlite3_column_type(m_statement, i) != SQLITE_INTEGER)
        return std::nullopt;
    return qint64(sqlite3_column_int64(m_statement, i));
}

std::optional<QString> SqlRow::text(const char* column) const
{
    const int i = index(column);
    if (i < 0 || sqlite3_column_type(m_statement, i) != SQLITE_TEXT)
        return std::nullopt;
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(m_statement, i));
    // The byte count is asked for after the text, so it measures the UTF-8 form.
    return QString::fromUtf8(bytes, sqlite3_column_bytes(m_statement, i));
}

std::optional<QDateTime> SqlRow::date(const char* column) const
{
    const int i = index(column);
    if (i < 0 || sqlite3_column_type(m_statement, i) != SQLITE_TEXT)
        return std::nullopt;
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(m_statement, i));
    return StoredDate::fromText(QByteArrayView(bytes, sqlite3_column_bytes(m_statement, i)));
}
