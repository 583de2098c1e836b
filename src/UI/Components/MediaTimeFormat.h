#pragma once

#include <QDateTime>
#include <QLocale>

// Times of media rows as the user's locale writes them, in the local time zone.
namespace MediaTimeFormat {

// Hours, minutes and seconds (the locale's long time form without its zone name).
inline QString time(const QDateTime& moment)
{
    QString format = QLocale().timeFormat(QLocale::LongFormat);
    format.remove(QLatin1Char('t'));
    return QLocale().toString(moment.toLocalTime().time(), format.trimmed());
}

// The locale's short date followed by the time above.
inline QString dateAndTime(const QDateTime& moment)
{
    return QLocale().toString(moment.toLocalTime().date(), QLocale::ShortFormat) + QLatin1Char(' ') + time(moment);
}

}
