#pragma once

#include <QDate>
#include <QDateTime>
#include <QString>
#include <QStringView>
#include <QTimeZone>

#include <optional>

// Moments as the server's pages write them: ISO 8601 text, read strictly and written in UTC.
namespace iso_time {

// A moment as read. QDateTime stops at the millisecond; the microseconds below it are kept
// beside it, so that a time the user did not change goes back with every digit it came with.
struct Moment {
    QDateTime at;
    int microseconds = 0; // 0 to 999, below the millisecond of `at`
};

// Reads "YYYY-MM-DD", "T", "hh:mm" with optional ":ss" and then an optional fraction ("." or ","
// and digits), then "Z", an offset ("+hh:mm", "+hhmm" or "+hh", or with "-"), or nothing. Without
// a zone the text is read in `unzoned`, local time when none is given. Anything else gives none:
// other separators ("2026/03/02 09:00"), a space for the "T", a missing part, a field out of
// range, blanks around it. "24:00" is the end of the day; digits beyond the microseconds are cut.
std::optional<Moment> parse(QStringView text, const std::optional<QTimeZone> &unzoned = std::nullopt);

// A bare "YYYY-MM-DD", and nothing else.
std::optional<QDate> parseDate(QStringView text);

// The moment in UTC: "2026-03-03T07:30:00.000Z"; six digits of fraction when `microseconds` is
// not zero ("2026-03-03T07:30:00.000123Z").
QString utcText(const QDateTime &at, int microseconds = 0);

} // namespace iso_time
