#pragma once

#include <optional>
#include <variant>

#include <QDateTime>
#include <QList>
#include <QString>

// One value bound to a statement parameter. Dates are bound as their stored text (StoredDate),
// so every comparison with a date column is a comparison of texts of equal width.
class SqlValue
{
public:
    SqlValue() = default;
    SqlValue(std::nullptr_t) { }
    SqlValue(qint64 value)
        : m_value(value)
    { }
    SqlValue(int value)
        : m_value(qint64(value))
    { }
    SqlValue(const QString& value)
        : m_value(value)
    { }
    SqlValue(const std::optional<QString>& value);
    // An invalid date binds NULL, which every NOT NULL date column refuses.
    SqlValue(const QDateTime& value);

    bool isNull() const { return std::holds_alternative<std::monostate>(m_value); }
    const std::variant<std::monostate, qint64, QString>& value() const { return m_value; }

private:
    std::variant<std::monostate, qint64, QString> m_value;
};

using SqlArguments = QList<SqlValue>;
