/*
 * Trims whitespace and U+FEFF from both ends, and takes the first or last n UTF-16 units without
 * splitting a surrogate pair.
 */
#include "core/text_util.h"

namespace text {

QString trimmed(const QString &text)
{
    const auto blank = [](QChar c) { return c.isSpace() || c == QChar(0xFEFF); };
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && blank(text.at(begin)))
        ++begin;
    while (end > begin && blank(text.at(end - 1)))
        --end;
    return text.mid(begin, end - begin);
}

QString headUnits(const QString &text, qsizetype n)
{
    if (n <= 0)
        return {};
    if (n >= text.size())
        return text;
    // Example: "ab" plus an emoji is 4 units; n = 3 would split the pair, so n becomes 2 and "ab"
    // is returned.
    if (text.at(n - 1).isHighSurrogate() && text.at(n).isLowSurrogate())
        --n;
    return text.left(n);
}

QString tailUnits(const QString &text, qsizetype n)
{
    if (n <= 0)
        return {};
    if (n >= text.size())
        return text;
    qsizetype start = text.size() - n;
    if (text.at(start).isLowSurrogate() && text.at(start - 1).isHighSurrogate())
        ++start;
    return text.mid(start);
}

} // namespace text
