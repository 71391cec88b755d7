#include "core/iso_time.h"

#include <QTime>

namespace iso_time {

namespace {

bool isDigit(QChar c)
{
    return c >= QLatin1Char('0') && c <= QLatin1Char('9');
}

// The number that `count` ASCII digits from `from` make; -1 when the text is shorter or one of
// them is no digit.
int number(QStringView s, qsizetype from, qsizetype count)
{
    if (from < 0 || count <= 0 || count > 9 || from > s.size() - count)
        return -1;
    int n = 0;
    for (qsizetype i = from; i < from + count; ++i) {
        if (!isDigit(s[i]))
            return -1;
        n = n * 10 + (s[i].unicode() - u'0');
    }
    return n;
}

// The "YYYY-MM-DD" at the start of the text; none when the text is shorter.
std::optional<QDate> leadingDate(QStringView s)
{
    if (s.size() < 10 || s[4] != QLatin1Char('-') || s[7] != QLatin1Char('-'))
        return std::nullopt;
    const int year = number(s, 0, 4);
    const int month = number(s, 5, 2);
    const int day = number(s, 8, 2);
    if (year < 0 || month < 0 || day < 0)
        return std::nullopt;
    const QDate date(year, month, day); // Qt has no year 0: "0000" is refused with the rest
    return date.isValid() ? std::optional<QDate>(date) : std::nullopt;
}

// The zone after the time: "Z" or an offset in seconds ahead of UTC; none when nothing is left.
// False when what is left is no zone, a sign without its hours ("+", "+0") or an offset cut short
// after its colon ("+02:") among them.
bool readZone(QStringView rest, std::optional<int> &offset)
{
    offset.reset();
    if (rest.isEmpty())
        return true;
    if (rest == QLatin1String("Z")) {
        offset = 0;
        return true;
    }
    // "+hh", "+hhmm" or "+hh:mm", whole: the length is checked before any character is looked at.
    if (rest.size() != 3 && rest.size() != 5 && rest.size() != 6)
        return false;
    if (rest[0] != QLatin1Char('+') && rest[0] != QLatin1Char('-'))
        return false;
    const int hours = number(rest, 1, 2);
    int minutes = 0;
    if (rest.size() == 6) {
        if (rest[3] != QLatin1Char(':'))
            return false;
        minutes = number(rest, 4, 2);
    } else if (rest.size() == 5) {
        minutes = number(rest, 3, 2);
    }
    if (hours < 0 || hours > 23 || minutes < 0 || minutes > 59)
        return false;
    offset = (rest[0] == QLatin1Char('-') ? -1 : 1) * (hours * 3600 + minutes * 60);
    return true;
}

} // namespace

std::optional<QDate> parseDate(QStringView text)
{
    return text.size() == 10 ? leadingDate(text) : std::nullopt;
}

std::optional<Moment> parse(QStringView text, const std::optional<QTimeZone> &unzoned)
{
    const std::optional<QDate> date = leadingDate(text);
    if (!date || text.size() < 16 || text[10] != QLatin1Char('T') || text[13] != QLatin1Char(':'))
        return std::nullopt;
    const int hour = number(text, 11, 2);
    const int minute = number(text, 14, 2);
    int second = 0;
    int fraction = 0; // microseconds within the second
    // Each part after the minutes is whole once its separator is there: seconds after ":", at least
    // one digit after the decimal sign. A text cut short after one is refused, and `pos` never
    // passes the end.
    qsizetype pos = 16;
    if (pos < text.size() && text[pos] == QLatin1Char(':')) {
        second = number(text, pos + 1, 2);
        if (second < 0)
            return std::nullopt;
        pos += 3;
        if (pos < text.size() && (text[pos] == QLatin1Char('.') || text[pos] == QLatin1Char(','))) {
            const qsizetype first = ++pos;
            int scale = 100'000;
            for (; pos < text.size() && isDigit(text[pos]); ++pos) {
                fraction += (text[pos].unicode() - u'0') * scale;
                scale /= 10;
            }
            if (pos == first)
                return std::nullopt;
        }
    }
    std::optional<int> offset;
    if (!readZone(text.sliced(pos), offset))
        return std::nullopt;
    if (hour < 0 || minute < 0 || second < 0 || hour > 24 || minute > 59 || second > 59)
        return std::nullopt;
    // "24:00" is midnight at the end of the day, and only midnight.
    const bool endOfDay = hour == 24;
    if (endOfDay && (minute != 0 || second != 0 || fraction != 0))
        return std::nullopt;
    const QDate day = endOfDay ? date->addDays(1) : *date;
    const QTime time(endOfDay ? 0 : hour, minute, second, fraction / 1000);
    Moment moment;
    if (offset)
        moment.at = QDateTime(day, time, *offset == 0 ? QTimeZone::utc() : QTimeZone(*offset));
    else if (unzoned)
        moment.at = QDateTime(day, time, *unzoned);
    else
        moment.at = QDateTime(day, time);
    if (!moment.at.isValid())
        return std::nullopt;
    moment.microseconds = fraction % 1000;
    return moment;
}

QString utcText(const QDateTime &at, int microseconds)
{
    QString text = at.toUTC().toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss.zzz"));
    if (microseconds != 0)
        text += QStringLiteral("%1").arg(microseconds, 3, 10, QLatin1Char('0'));
    return text + QLatin1Char('Z');
}

} // namespace iso_time
