#include "SqlValue.h"

#include "StoredDate.h"

SqlValue::SqlValue(const std::optional<QString>& value)
{
    if (value)
        m_value = *value;
}

SqlValue::SqlValue(const QDateTime& value)
{
    const QString text = StoredDate::toText(value);
    if (!text.isEmpty())
        m_value = text;
}
