#pragma once

#include <QList>
#include <QString>

// One small token grammar that colours code of every language: comments, strings, keywords,
// numbers and calls. No language is detected; a "#" starts a comment everywhere.
namespace code_highlight {

// What a run of code is, in the order the grammar tries them at one position.
enum class Group { Plain = 0, Comment = 1, String = 2, Keyword = 3, Number = 4, Call = 5 };

// One run of the code: [start, start + length) in UTF-16 units.
struct Span {
    int start = 0;
    int length = 0;
    Group group = Group::Plain;
    bool operator==(const Span &other) const = default;
};

// At most this many characters of one block are coloured; the rest is one plain run, so that a
// huge paste cannot freeze the page.
inline constexpr int maxHighlighted = 20000;

// The code as consecutive runs covering all of it, left to right: at each position the earliest
// match wins, and at one position the lower group. Plain runs are merged; empty code gives none.
QList<Span> highlightSpans(const QString &code);

} // namespace code_highlight
