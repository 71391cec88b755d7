#pragma once

// The limits a Markdown text is held to (see MarkdownDocument): where the part rendered as
// Markdown ends, and a parse that stops at the first block, row or code block past a limit.
// Private to the Markdown document.

#include "ui/kit/markdown_walk.h"

#include <QByteArray>
#include <QString>

#include <memory>
#include <optional>
#include <vector>

namespace markdown_limits {

// The units (UTF-16) of a UTF-8 text.
int unitsOf(const char *text, int size);

// The units of the text that may be rendered as Markdown at all: up to the overall limit, after a
// line break near it when there is one. The same for any longer text that starts alike.
int markdownCandidate(const QString &text);

// A parse of a text from a byte offset on, and its top-level blocks.
struct Parse {
    std::unique_ptr<markdown_walk::Parsed> parsed;
    std::optional<markdown_walk::LineIndex> lines;
    std::vector<markdown_walk::ParsedTop> tops;
    bool cut = false; // the text was cut at a limit
    // The cut lies in the last top-level block, and text added after it cannot move it: the block
    // is a code block cut at the block limit, or a paragraph cut after a space that holds no
    // delimiter a later closer could match (an unmatched "*", "_", "~", "`", "[" or "<").
    bool stableCut = false;
};

// Parses the text from parseFrom on, held to the limits: past one, the text is cut there and the
// part before it parsed again, alone. The `kept` top-level blocks before parseFrom, which hold
// `keptCodes` code blocks and `keptStyles` styled runs, passed the limits in an earlier parse.
Parse parseWithin(QByteArray &utf8, int parseFrom, int kept, int keptCodes, int keptStyles);

} // namespace markdown_limits
