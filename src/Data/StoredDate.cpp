#include "StoredDate.h"

#include <cstdio>

namespace StoredDate {

QString toText(const QDateTime& date)
{
    if (!date.isValid())
        return {};
    // Formatting by hand keeps the text independent of the locale and is much faster than
    // QDateTime::toString, which matters when a day of segments is read back.
    const QDateTime utc = date.toUTC();
    const QDate d = utc.date();
    const QTime t = utc.time();
    if (d.year() < 0 || d.year() > 9999)
        return {};
    char buffer[32];
    const int length = std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d.%03d", d.year(), d.month(),
        d.day(), t.hour(), t.minute(), t.second(), t.msec());
    return QString::fromLatin1(buffer, length);
}

namespace {

char16_t unit(QChar c)
{
    return c.unicode();
}
char16_t unit(char c)
{
    return char16_t(uchar(c));
}

// The value of `count` ASCII digits at `at`, or -1.
template <typename Text> int digits(const Text& text, qsizetype at, int count)
{
    int value = 0;
    for (int i = 0; i < count; ++i) {
        const char16_t c = unit(text[at + i]);
        if (c < u'0' || c > u'9')
            return -1;
        value = value * 10 + (c - u'0');
    }
    return value;
}

template <typename Text> std::optional<QDateTime> parse(const Text& text)
{
    // 0123456789012345678901234
    // yyyy-MM-dd HH:mm:ss.SSS
    if (text.size() != 23 || unit(text[4]) != u'-' || unit(text[7]) != u'-' || unit(text[10]) != u' '
        || unit(text[13]) != u':' || unit(text[16]) != u':' || unit(text[19]) != u'.')
        return std::nullopt;
    const int year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2);
    const int hour = digits(text, 11, 2), minute = digits(text, 14, 2), second = digits(text, 17, 2);
    const int msec = digits(text, 20, 3);
    if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0 || msec < 0)
        return std::nullopt;
    const QDate date(year, month, day);
    if (!date.isValid() || !QTime::isValid(hour, minute, second, msec))
        return std::nullopt;
    return QDateTime(date, QTime(hour, minute, second, msec), Qt::UTC);
}

}

std::optional<QDateTime> fromText(QStringView text)
{
    return parse(text);
}

std::optional<QDateTime> fromText(QByteArrayView text)
{
    return parse(text);
}

}
