#pragma once

#include <optional>

#include <QByteArrayView>
#include <QDateTime>
#include <QString>
#include <QStringView>

// The one form in which the media database keeps an instant: "yyyy-MM-dd HH:mm:ss.SSS" in UTC
// with ASCII digits. Texts of this fixed width sort like the instants they stand for, which is
// what lets range conditions and orderings run as plain text comparisons on indexed columns.
namespace StoredDate {

// An empty text for an invalid date.
QString toText(const QDateTime& date);

// The instant (in UTC) of a stored text, or nothing when the text is not of that exact form.
std::optional<QDateTime> fromText(QStringView text);
// The same for the UTF-8 bytes of a stored text.
std::optional<QDateTime> fromText(QByteArrayView text);

}
