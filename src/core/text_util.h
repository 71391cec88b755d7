#pragma once

#include <QString>

// Cuts by UTF-16 units that never leave half a surrogate pair on the screen, in a body or a file.
namespace text {

// The first `n` units; steps back one when the cut would split a pair.
QString headUnits(const QString &text, qsizetype n);
// The last `n` units; steps forward one when the cut would split a pair.
QString tailUnits(const QString &text, qsizetype n);

} // namespace text
