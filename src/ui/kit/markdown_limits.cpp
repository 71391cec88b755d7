#include "ui/kit/markdown_limits.h"

#include "ui/kit/markdown_document.h"

#include <cmark-gfm.h>

#include <algorithm>
#include <cstring>

namespace markdown_limits {

using markdown_walk::isType;
using markdown_walk::LineIndex;
using markdown_walk::Parsed;

int unitsOf(const char *text, int size)
{
    int units = 0;
    for (int i = 0; i < size; ++i) {
        const auto b = uchar(text[i]);
        if ((b & 0xC0) != 0x80)
            ++units;
        if ((b & 0xF8) == 0xF0)
            ++units; // a surrogate pair
    }
    return units;
}

namespace {

// Where a block of the text from `start` to `end` (bytes) is cut to hold at most `limit` units:
// after a line break in its second half if there is one, else at a character's start.
int cutInside(const QByteArray &utf8, int start, int end, int limit)
{
    int units = 0;
    int p = start;
    while (p < end) {
        const auto b = uchar(utf8[p]);
        const int width = (b & 0xF8) == 0xF0 ? 2 : 1;
        if ((b & 0xC0) != 0x80 && units + width > limit)
            break;
        if ((b & 0xC0) != 0x80)
            units += width;
        ++p;
    }
    const int nl = int(utf8.lastIndexOf('\n', p - 1));
    if (nl >= start + (p - start) / 2)
        return nl + 1;
    return p;
}

// The units of the text that may be rendered as Markdown at all: up to the overall limit, after a

// The first place where the parsed text passes a limit, in bytes of the text, or -1, whether it
// is a row of a top-level table, and whether it is the block limit of a top-level paragraph or
// code block.
struct Cut {
    int at = -1;
    bool tableRow = false;
    bool block = false;
    bool style = false; // a styled run past its limit
};

// Where an inline node begins, in bytes of the text: cmark counts its column from the line's
// content, so in an indented line it may point a little early, never late.
int inlineStart(cmark_node *n, const LineIndex &lines, const QByteArray &utf8, int floor)
{
    const int line = cmark_node_get_start_line(n);
    const int lineStart = lines.offset(line);
    const int lineEnd = std::max(lineStart, lines.offset(line + 1) - 1);
    int at = std::clamp(lineStart + std::max(0, cmark_node_get_start_column(n) - 1), lineStart, lineEnd);
    at = std::max(at, floor);
    while (at > floor && (uchar(utf8[at]) & 0xC0) == 0x80)
        --at;
    return at;
}

Cut firstCut(const Parse &parse, const QByteArray &utf8, int kept, int keptCodes, int keptStyles)
{
    const auto lineOffset = [&](int line) { return parse.lines->offset(line); };
    int codes = keptCodes;
    int styles = keptStyles;
    const std::vector<markdown_walk::ParsedTop> &tops = parse.tops;
    for (size_t i = 0; i < tops.size(); ++i) {
        if (kept + int(i) >= MarkdownDocument::topBlockLimit)
            return {tops[i].start};
        Cut cut;
        int blockStyles = 0;
        cmark_iter *iter = cmark_iter_new(tops[i].node);
        cmark_event_type ev;
        while ((ev = cmark_iter_next(iter)) != CMARK_EVENT_DONE) {
            cmark_node *n = cmark_iter_get_node(iter);
            if (ev != CMARK_EVENT_ENTER)
                continue;
            // Each styled run is shaped on its own: a block or a text of thousands of them takes
            // longer to lay out than a frame, whatever its length.
            if (markdown_walk::isStyledRun(n)) {
                ++blockStyles;
                if (++styles > MarkdownDocument::styleLimit || blockStyles > MarkdownDocument::blockStyleLimit) {
                    const int at = inlineStart(n, *parse.lines, utf8, tops[i].start);
                    if (cut.at < 0 || at < cut.at)
                        cut = {at, false, false, true};
                    break; // runs after it begin later
                }
                continue;
            }
            const cmark_node_type type = cmark_node_get_type(n);
            if (cut.at >= 0) {
                // Past a limit of a block, only a styled run inside it may cut earlier.
                if (cmark_node_first_child(n) && type != CMARK_NODE_PARAGRAPH && type != CMARK_NODE_HEADING
                    && lineOffset(cmark_node_get_start_line(n)) >= cut.at)
                    break;
                continue;
            }
            if (type == CMARK_NODE_CODE_BLOCK && ++codes > MarkdownDocument::codeBlockLimit) {
                cut.at = tops[i].start;
                break;
            } else if (isType(n, "table")) {
                int rows = 0;
                for (cmark_node *row = cmark_node_first_child(n); row && cut.at < 0; row = cmark_node_next(row))
                    if (++rows > MarkdownDocument::tableRowLimit + 1) // the head row and tableRowLimit more
                        cut = {lineOffset(cmark_node_get_start_line(row)), n == tops[i].node};
            } else if (type == CMARK_NODE_PARAGRAPH || type == CMARK_NODE_CODE_BLOCK || type == CMARK_NODE_HTML_BLOCK
                       || type == CMARK_NODE_HEADING) {
                const int start = lineOffset(cmark_node_get_start_line(n));
                const int end = std::max(start, lineOffset(cmark_node_get_end_line(n) + 1));
                if (end - start > MarkdownDocument::blockLimit
                    && unitsOf(utf8.constData() + start, end - start) > MarkdownDocument::blockLimit)
                    cut = {cutInside(utf8, start, end, MarkdownDocument::blockLimit), false,
                           n == tops[i].node && (type == CMARK_NODE_PARAGRAPH || type == CMARK_NODE_CODE_BLOCK)};
            }
        }
        cmark_iter_free(iter);
        if (cut.at >= 0)
            return cut;
    }
    return {};
}

// Parses the text from parseFrom up to a byte offset.
void parseUpTo(Parse &parse, const QByteArray &utf8, int parseFrom, int end)
{
    const QByteArray source = parseFrom > 0 || end < utf8.size() ? utf8.mid(parseFrom, end - parseFrom) : utf8;
    parse.parsed = std::make_unique<Parsed>(source);
    parse.lines.emplace(utf8, parseFrom, end);
    parse.tops = markdown_walk::topLevelBlocks(*parse.parsed, utf8, *parse.lines);
}

} // namespace

int markdownCandidate(const QString &text)
{
    const int limit = MarkdownDocument::markdownLimit;
    qsizetype at = 0;
    for (int lines = 0; at >= 0 && at < std::min<qsizetype>(text.size(), limit); ++lines) {
        at = text.indexOf(u'\n', at);
        if (at < 0)
            break;
        ++at;
        if (lines + 1 == MarkdownDocument::lineLimit && at < limit)
            return int(at);
    }
    if (text.size() <= limit)
        return int(text.size());
    const int nl = int(text.lastIndexOf(u'\n', limit - 1));
    if (nl >= limit / 2)
        return nl + 1;
    return text.at(limit).isLowSurrogate() ? limit - 1 : limit;
}

namespace {

// Whether a paragraph's text holds a delimiter that nothing matched, which text after it could.
bool holdsOpenDelimiter(cmark_node *paragraph)
{
    bool open = false;
    cmark_iter *iter = cmark_iter_new(paragraph);
    cmark_event_type ev;
    while (!open && (ev = cmark_iter_next(iter)) != CMARK_EVENT_DONE) {
        cmark_node *n = cmark_iter_get_node(iter);
        if (ev != CMARK_EVENT_ENTER || cmark_node_get_type(n) != CMARK_NODE_TEXT)
            continue;
        const char *text = cmark_node_get_literal(n);
        open = text && std::strpbrk(text, "*_~`[<") != nullptr;
    }
    cmark_iter_free(iter);
    return open;
}

bool isStable(const Parse &parse, const QByteArray &utf8, const Cut &over)
{
    if (parse.tops.empty() || over.tableRow || over.at != utf8.size())
        return false;
    const markdown_walk::ParsedTop &last = parse.tops.back();
    if (last.start >= over.at)
        return false;
    switch (cmark_node_get_type(last.node)) {
    case CMARK_NODE_CODE_BLOCK:
        return over.block;
    case CMARK_NODE_PARAGRAPH:
        return std::strchr(" \t\n", utf8[over.at - 1]) && !holdsOpenDelimiter(last.node);
    default:
        return false;
    }
}

} // namespace

Parse parseWithin(QByteArray &utf8, int parseFrom, int kept, int keptCodes, int keptStyles)
{
    Parse parse;
    // cmark's tables take time that grows faster than their rows, so a long text is first parsed
    // in part, up to a line break (a part of at most half the text: it costs little beside the
    // whole). The parse of a part is final for every top-level block but the last, which lines
    // after the part may still change, and for the rows a top-level table already has: a limit
    // passed there is where the whole text passes it too. So is a styled run that passes its limit
    // before the part's last line in a paragraph cut where nothing after can move the cut (checked
    // on the part cut there; otherwise the whole text is parsed after all).
    Cut over;
    bool fromPart = false;
    for (int part : {MarkdownDocument::partParse, 4 * MarkdownDocument::partParse}) {
        const qsizetype nl = utf8.indexOf('\n', parseFrom + part);
        if (nl < 0 || 2 * (nl + 1 - parseFrom) > utf8.size() - parseFrom)
            break;
        parseUpTo(parse, utf8, parseFrom, int(nl) + 1);
        const Cut cut = firstCut(parse, utf8, kept, keptCodes, keptStyles);
        if (cut.at >= 0 && (cut.tableRow || (!parse.tops.empty() && cut.at < parse.tops.back().start))) {
            over = cut;
            break;
        }
        if (cut.at >= 0 && cut.style && !parse.tops.empty()
            && cmark_node_get_type(parse.tops.back().node) == CMARK_NODE_PARAGRAPH
            && cut.at < utf8.lastIndexOf('\n', nl - 1) + 1) {
            over = cut;
            fromPart = true;
            break;
        }
    }
    if (over.at < 0) {
        parseUpTo(parse, utf8, parseFrom, int(utf8.size()));
        over = firstCut(parse, utf8, kept, keptCodes, keptStyles);
    }
    if (over.at >= 0 && over.at < utf8.size()) {
        // Past a limit: the text up to there is parsed again, alone.
        const QByteArray whole = fromPart ? utf8 : QByteArray();
        utf8.truncate(std::max(over.at, parseFrom));
        parse.cut = true;
        parseUpTo(parse, utf8, parseFrom, int(utf8.size()));
        parse.stableCut = isStable(parse, utf8, over);
        if (fromPart && !parse.stableCut) {
            utf8 = whole;
            parse = Parse();
            parseUpTo(parse, utf8, parseFrom, int(utf8.size()));
            over = firstCut(parse, utf8, kept, keptCodes, keptStyles);
            if (over.at >= 0 && over.at < utf8.size()) {
                utf8.truncate(std::max(over.at, parseFrom));
                parse.cut = true;
                parseUpTo(parse, utf8, parseFrom, int(utf8.size()));
                parse.stableCut = isStable(parse, utf8, over);
            }
        }
    }
    return parse;
}

} // namespace markdown_limits
