#pragma once

#include <QString>

// Small text rules every layer shares.
namespace text {

// "Trimmed" as the house has it: what QString::trimmed removes, and U+FEFF (a byte order mark)
// too, at both ends.
QString trimmed(const QString &text);

// Cuts by UTF-16 units never leave half a surrogate pair on the screen, in a body or a file.

// The first `n` units; steps back one when the cut would split a pair.
QString headUnits(const QString &text, qsizetype n);
// The last `n` units; steps forward one when the cut would split a pair.
QString tailUnits(const QString &text, qsizetype n);

} // namespace text
