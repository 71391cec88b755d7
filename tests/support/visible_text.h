#pragma once

#include <QString>
#include <QStringList>

// A label as the eye reads it: without the invisible direction marks and isolates the client
// wraps names, numbers and paths in, so that tests can name the words they expect.
inline QString visible(QString text)
{
    text.removeIf([](QChar c) {
        const char16_t u = c.unicode();
        return u == 0x200E || u == 0x200F || (u >= 0x2066 && u <= 0x2069);
    });
    return text;
}

inline QStringList visible(QStringList texts)
{
    for (QString &t : texts)
        t = visible(std::move(t));
    return texts;
}
