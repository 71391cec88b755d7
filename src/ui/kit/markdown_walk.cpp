/*
 * Turns cmark-gfm's parse tree (with the table, strikethrough, autolink and tasklist extensions)
 * into QTextDocument content one top-level block at a time, and reads the written text back out.
 * Parsed owns parser and root; topLevelBlocks cuts the root's children into ParsedTop records
 * keyed by their source bytes plus node type, with byte ranges found through LineIndex;
 * markDirections flags the ones with right-to-left letters. writeTail removes the document from a
 * position and runs a fresh Builder for each block from a given index, filling a TopBlock with the
 * positions of its quotes, code blocks, rules and links. The document is kept ending in an "open"
 * block of zero fixed line height, which the next block takes over instead of inserting one:
 * prepare, removeFrom, endTable and Builder::build each leave it there. Long unbroken runs get
 * zero-width spaces marked kDisplayBreak, which writtenText skips and hasDisplayBreak finds.
 */
#include "ui/kit/markdown_walk.h"

#include "ui/kit/markdown_document.h"
#include "ui/kit/markdown_style.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

#include <QFontMetricsF>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextFrame>
#include <QTextList>
#include <QTextTable>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

namespace markdown_walk {

namespace {

// Also set as the document's indent width in prepare, so Qt's indent levels and the pixel margins
// of left-to-right blocks line up.
constexpr qreal kIndentWidth = 22; // one level of list indentation
// Marks a display break's character: it was never in the text, and copying leaves it out.
constexpr int kDisplayBreak = QTextFormat::UserProperty + 1;
constexpr qreal kTightGap = 2;  // between the items of a tight list
constexpr qreal kCodePadX = 12; // inside a code box, across
constexpr qreal kCopyRoom = 30; // kept free on the right of code lines for the copy button
// The isolates wrap inline code and addresses shown as link text, so these read left to right
// inside right-to-left text.
constexpr QChar kLri(0x2066);   // left-to-right isolate
constexpr QChar kPdi(0x2069);   // pop directional isolate
constexpr QChar kZwsp(0x200B);  // the display break: a zero-width space

// Whether a line may break before text[i] without splitting a character, a combining sequence,
// a joined emoji or a flag.
bool breakableBefore(QStringView text, qsizetype i)
{
    // Needs i of at least 1: insertBroken checks i == 0 before calling.
    const QChar c = text[i];
    const QChar prev = text[i - 1];
    // A low surrogate is the second half of a character; a zero-width joiner on either side binds
    // the emoji it joins.
    if (c.isLowSurrogate() || c.unicode() == 0x200D || prev.unicode() == 0x200D)
        return false;
    char32_t ucs = c.unicode();
    // A surrogate pair is combined so the checks below see the whole code point.
    if (c.isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate())
        ucs = QChar::surrogateToUcs4(c, text[i + 1]);
    // Combining marks and variation selectors, skin tones, regional indicators, tags.
    if (QChar::isMark(ucs))
        return false;
    // Skin tone modifiers, regional indicators (which pair into flags) and tag characters all
    // attach to what comes before them.
    return !(ucs >= 0x1F3FB && ucs <= 0x1F3FF) && !(ucs >= 0x1F1E6 && ucs <= 0x1F1FF)
           && !(ucs >= 0xE0020 && ucs <= 0xE007F);
}

// Whether a character ends a run for the line breaker (a space breaks, a no-break space does not).
bool endsRun(QChar c)
{
    const ushort u = c.unicode();
    // The no-break spaces excluded are U+00A0, U+2007 and U+202F; a zero-width space, including an
    // earlier display break, and a hyphen already let the line break.
    return (c.isSpace() && u != 0xA0 && u != 0x2007 && u != 0x202F) || u == kZwsp.unicode() || u == '-';
}

} // namespace

// run counts units since the last run end and is carried across calls, so a run spread over
// differently formatted pieces is counted as one. Once it passes limit at a breakable point, the
// text so far goes in, then a marked zero-width space, and counting restarts at 1. Example, limit
// 3, "abcdef", run 0: at d run is 4, so "abc", the break, then "def" are inserted.
void insertBroken(QTextCursor &cursor, QStringView text, const QTextCharFormat &format, int &run, int limit)
{
    qsizetype from = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (endsRun(text[i])) {
            run = 0;
            continue;
        }
        // No break before the first unit of a call: breakableBefore reads the unit before it,
        // which is not in this view.
        if (++run <= limit || i == 0 || !breakableBefore(text, i))
            continue;
        if (i > from)
            cursor.insertText(text.mid(from, i - from).toString(), format);
        QTextCharFormat mark = format;
        mark.setProperty(kDisplayBreak, true);
        cursor.insertText(QString(kZwsp), mark);
        from = i;
        run = 1;
    }
    if (from < text.size())
        cursor.insertText(text.mid(from).toString(), format);
}

// Gives the text between two positions as written: blocks joined by newlines unless their format
// carries kContinuesLine, display breaks dropped, fragments clipped to the range, line separators
// turned back into newlines.
QString writtenText(const QTextDocument &doc, int start, int end)
{
    QString out;
    bool first = true;
    for (QTextBlock b = doc.findBlock(start); b.isValid() && b.position() <= end; b = b.next()) {
        const QTextBlockFormat bf = b.blockFormat();
        // This test picks out the open block: at most its separator, with a fixed line height of
        // zero.
        if (b.length() <= 1 && bf.lineHeightType() == QTextBlockFormat::FixedHeight && bf.lineHeight() == 0)
            continue; // the invisible block that ends the document
        if (!first && !bf.hasProperty(kContinuesLine))
            out += u'\n';
        first = false;
        for (auto it = b.begin(); !it.atEnd(); ++it) {
            const QTextFragment f = it.fragment();
            if (!f.isValid() || f.charFormat().hasProperty(kDisplayBreak))
                continue;
            // Clips the fragment to the asked range, so a selection starting mid-fragment copies
            // only its part.
            const int a = std::max(start, f.position());
            const int z = std::min(end, f.position() + f.length());
            if (a < z)
                out += f.text().mid(a - f.position(), z - a);
        }
    }
    out.replace(QChar::LineSeparator, u'\n');
    out.remove(QChar(0xFDD0)).remove(QChar(0xFDD1)); // the document's own frame markers
    return out;
}

// True when any display-break fragment overlaps the half-open range, touching it at an end not
// counted.
bool hasDisplayBreak(const QTextDocument &doc, int start, int end)
{
    for (QTextBlock b = doc.findBlock(start); b.isValid() && b.position() <= end; b = b.next())
        for (auto it = b.begin(); !it.atEnd(); ++it) {
            const QTextFragment f = it.fragment();
            if (f.isValid() && f.position() < end && f.position() + f.length() > start
                && f.charFormat().hasProperty(kDisplayBreak))
                return true;
        }
    return false;
}

// Source positions give each node's start and end lines, which topLevelBlocks maps to byte
// offsets. An extension that is not found is left out and its syntax stays plain text.
Parsed::Parsed(const QByteArray &utf8)
{
    cmark_gfm_core_extensions_ensure_registered();
    m_parser = cmark_parser_new(CMARK_OPT_SOURCEPOS);
    for (const char *name : {"table", "strikethrough", "autolink", "tasklist"})
        if (cmark_syntax_extension *ext = cmark_find_syntax_extension(name))
            cmark_parser_attach_syntax_extension(m_parser, ext);
    cmark_parser_feed(m_parser, utf8.constData(), size_t(utf8.size()));
    m_root = cmark_parser_finish(m_parser);
}

Parsed::~Parsed()
{
    if (m_root)
        cmark_node_free(m_root);
    cmark_parser_free(m_parser);
}

// Extension nodes have no core enum value, so they are told apart by their type name.
bool isType(cmark_node *node, const char *name)
{
    const char *type = cmark_node_get_type_string(node);
    return type && std::strcmp(type, name) == 0;
}

// These are the runs counted into a block's styles.
bool isStyledRun(cmark_node *node)
{
    switch (cmark_node_get_type(node)) {
    case CMARK_NODE_EMPH:
    case CMARK_NODE_STRONG:
    case CMARK_NODE_CODE:
    case CMARK_NODE_LINK:
    case CMARK_NODE_IMAGE:
        return true;
    default:
        return isType(node, "strikethrough");
    }
}

namespace {

QString literal(cmark_node *node)
{
    const char *text = cmark_node_get_literal(node);
    // A node without a literal gives an empty string.
    return text ? QString::fromUtf8(text) : QString();
}

// Text placed inside one block: line breaks become line separators, so that the text stays in
// its block (a paragraph separator would start a new one).
QString inBlock(QString text)
{
    text.replace(u'\n', QChar::LineSeparator);
    return text;
}

} // namespace

bool hasRightToLeft(QStringView text)
{
    for (QChar c : text) {
        const QChar::Direction dir = c.direction();
        if (dir == QChar::DirR || dir == QChar::DirAL)
            return true;
    }
    return false;
}

namespace {

// The direction of a subtree's first strong character, as a paragraph of it would take it.
Qt::LayoutDirection firstStrongDirection(cmark_node *node)
{
    // Walks the subtree in order and stops at the first strong character; text with none, such as
    // only digits, gives LayoutDirectionAuto.
    Qt::LayoutDirection dir = Qt::LayoutDirectionAuto;
    cmark_iter *iter = cmark_iter_new(node);
    while (dir == Qt::LayoutDirectionAuto && cmark_iter_next(iter) != CMARK_EVENT_DONE) {
        cmark_node *n = cmark_iter_get_node(iter);
        if (cmark_node_get_type(n) != CMARK_NODE_TEXT)
            continue;
        for (QChar c : literal(n)) {
            const QChar::Direction d = c.direction();
            if (d == QChar::DirL) {
                dir = Qt::LeftToRight;
                break;
            }
            if (d == QChar::DirR || d == QChar::DirAL) {
                dir = Qt::RightToLeft;
                break;
            }
        }
    }
    cmark_iter_free(iter);
    return dir;
}

} // namespace

// A zero fixed line height lets the empty block at the end of the document take no room.
QTextBlockFormat openBlockFormat()
{
    QTextBlockFormat f;
    f.setLineHeight(0, QTextBlockFormat::FixedHeight);
    return f;
}

QTextCharFormat openCharFormat()
{
    QTextCharFormat f;
    f.setFontPointSize(1);
    return f;
}

// Takes over the open block when there is one, so no empty block is left between top-level blocks.
void startBlock(QTextCursor &cursor, bool &atOpen, const QTextBlockFormat &block, const QTextCharFormat &chars)
{
    if (atOpen) {
        cursor.setBlockFormat(block);
        cursor.setBlockCharFormat(chars);
        atOpen = false;
    } else {
        cursor.insertBlock(block, chars);
    }
}

// Deletes from position to the end and formats the remaining last block as the open one, ready for
// the next build.
void removeFrom(QTextCursor &cursor, int position)
{
    cursor.setPosition(position);
    cursor.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
    cursor.setBlockFormat(openBlockFormat());
    cursor.setBlockCharFormat(openCharFormat());
}

namespace {

// Writes one top-level block of cmark's tree at the end of the document, walking the tree with
// cmark's iterator (no recursion). Containers nested deeper than the cap add no further indent or
// box: their content goes on as plain blocks at the cap.
class Builder {
public:
    // Each Builder writes at the document's end, where its top-level block belongs.
    Builder(QTextDocument &doc, const MarkdownStyle &style, const MarkdownOptions &options)
        : m_doc(doc), m_style(style), m_options(options), m_cursor(&doc)
    {
        m_cursor.movePosition(QTextCursor::End);
    }

    void build(cmark_node *top, TopBlock &rec, bool isolateCode);

private:
    // One entry per quote, list or item open within the depth cap, innermost last.
    struct Ctx {
        enum Kind { Quote, List, Item } kind = Quote;
        // lists
        QTextList *list = nullptr;
        QTextListFormat listFormat;
        bool tight = false;
        bool manualNumbers = false;
        int nextNumber = 1;
        // items
        bool firstBlockPending = false;
        bool task = false;
        bool checked = false;
        int number = 0;
        // quotes
        int quote = -1;
    };

    void enterBlockContainer(cmark_node *node);
    void exitBlockContainer();
    void beginLeaf(QTextBlockFormat bf, const QTextCharFormat &cf);
    void openQuotesAt(int pos);
    void addBottomToLastLeaf(qreal bottom);
    void paragraph(bool inTightItem);
    void heading(int level);
    void codeBlock(cmark_node *node);
    void htmlBlock(cmark_node *node);
    void rule();
    void beginTable(cmark_node *node);
    void beginCell();
    void endTable();
    void beginLink(cmark_node *node, bool image);
    void endLink();
    // Text goes in with the innermost format and the block's shared run count.
    void text(const QString &text) { insertBroken(m_cursor, text, m_fmt.back(), m_run, MarkdownDocument::runLimit); }

    QTextCharFormat bodyFormat(qreal size) const
    {
        QTextCharFormat f;
        f.setFont(m_style.font(size), QTextCharFormat::FontPropertiesAll);
        f.setForeground(m_style.body);
        return f;
    }
    // The left edge of a box here: margins of enclosing quotes plus list indentation.
    qreal boxLeft() const { return m_left + m_listLevel * kIndentWidth; }
    // Looks only at the innermost item: it is returned while its first block is still to be
    // written, else none.
    Ctx *pendingItem()
    {
        for (auto it = m_ctx.rbegin(); it != m_ctx.rend(); ++it)
            if (it->kind == Ctx::Item)
                return it->firstBlockPending ? &*it : nullptr;
        return nullptr;
    }
    // The entry just outside an item, which is its list when the item was pushed inside one.
    Ctx *parentList(const Ctx *item)
    {
        for (auto it = m_ctx.rbegin(); it != m_ctx.rend(); ++it)
            if (&*it == item && (it + 1) != m_ctx.rend())
                return &*(it + 1);
        return nullptr;
    }
    // Quotes are skipped; true only when the nearest list or item is an item whose list is tight.
    bool inTightItem() const
    {
        for (auto it = m_ctx.rbegin(); it != m_ctx.rend(); ++it)
            if (it->kind != Ctx::Quote)
                return it->kind == Ctx::Item && (it + 1) != m_ctx.rend() && (it + 1)->tight;
        return false;
    }

    QTextDocument &m_doc;
    const MarkdownStyle &m_style;
    const MarkdownOptions &m_options;
    QTextCursor m_cursor;
    TopBlock *m_rec = nullptr;
    bool m_isolate = false;

    // True while the cursor's block is the open block, which the next leaf takes over.
    bool m_atOpen = true;
    std::vector<Ctx> m_ctx;
    // Containers entered past the cap, so their exits are matched without popping m_ctx.
    int m_overCap = 0;
    int m_listLevel = 0;
    qreal m_left = 0;
    qreal m_right = 0;
    // Padding of quotes just opened, waiting to go above the next block.
    qreal m_pendingTop = 0;
    // Padding of quotes closed since the last leaf, to add below it.
    qreal m_trailingPad = 0;
    int m_lastLeafPos = -1;
    qreal m_lastLeafBottom = 0;
    int m_run = 0; // units since the last break opportunity in the current block
    // Quotes opened with no block of their own yet; openQuotesAt gives them the next one.
    QList<int> m_quotesAwaitingBlock;

    // Character formats of the open inline runs; the first is the block's own and is never popped.
    std::vector<QTextCharFormat> m_fmt;
    struct OpenLink {
        int start = 0;
        QString target;
        bool image = false;
        bool isolate = false; // the text shown is the address itself
    };
    std::vector<OpenLink> m_links;

    QTextTable *m_table = nullptr;
    // cmark's alignment byte per column: 'l', 'c', 'r' or 0.
    std::vector<uint8_t> m_align;
    int m_row = -1;
    int m_col = -1;
    bool m_headerRow = false;
    bool m_mirrorTable = false;
    int m_flatCells = 0; // cells written so far in a row of a table past the cap
};

void Builder::build(cmark_node *top, TopBlock &rec, bool isolateCode)
{
    m_rec = &rec;
    m_isolate = isolateCode;
    // The format stack starts at body text until a leaf sets its own.
    m_fmt = {bodyFormat(m_style.textSize)};
    cmark_iter *iter = cmark_iter_new(top);
    cmark_event_type ev;
    while ((ev = cmark_iter_next(iter)) != CMARK_EVENT_DONE) {
        cmark_node *node = cmark_iter_get_node(iter);
        const bool enter = ev == CMARK_EVENT_ENTER;
        if (enter && isStyledRun(node))
            ++rec.styles;
        switch (cmark_node_get_type(node)) {
        case CMARK_NODE_BLOCK_QUOTE:
        case CMARK_NODE_LIST:
        case CMARK_NODE_ITEM:
            if (enter)
                enterBlockContainer(node);
            else
                exitBlockContainer();
            break;
        case CMARK_NODE_PARAGRAPH:
            // Inside a table beginCell sets each cell's block, so a paragraph there starts none.
            if (enter && !m_table)
                paragraph(inTightItem());
            break;
        case CMARK_NODE_HEADING:
            if (enter)
                heading(cmark_node_get_heading_level(node));
            break;
        // Leaf nodes come from the iterator as one enter event only, so these need no enter check.
        case CMARK_NODE_CODE_BLOCK:
            codeBlock(node);
            break;
        case CMARK_NODE_HTML_BLOCK:
            htmlBlock(node);
            break;
        case CMARK_NODE_THEMATIC_BREAK:
            rule();
            break;
        case CMARK_NODE_TEXT:
            // Newlines inside a text literal become spaces, as a soft break does.
            text(literal(node).replace(u'\n', u' '));
            break;
        case CMARK_NODE_HTML_INLINE:
            text(inBlock(literal(node)));
            break;
        case CMARK_NODE_SOFTBREAK:
            text(QStringLiteral(" "));
            break;
        case CMARK_NODE_LINEBREAK:
            text(QString(QChar::LineSeparator));
            break;
        case CMARK_NODE_CODE: {
            QTextCharFormat f = m_fmt.back();
            // Only the specified properties are applied, so code inside bold or italic keeps them,
            // in the code family.
            f.setFont(m_style.codeFont(m_style.inlineCodeSize), QTextCharFormat::FontPropertiesSpecifiedOnly);
            f.setFontFamilies({m_style.codeFamily});
            f.setFontFixedPitch(true);
            f.setBackground(m_style.fill);
            const QString code = literal(node);
            insertBroken(m_cursor, m_isolate ? kLri + code + kPdi : code, f, m_run, MarkdownDocument::runLimit);
            break;
        }
        case CMARK_NODE_EMPH:
        case CMARK_NODE_STRONG:
            if (enter) {
                QTextCharFormat f = m_fmt.back();
                if (cmark_node_get_type(node) == CMARK_NODE_EMPH)
                    f.setFontItalic(true);
                else
                    f.setFontWeight(QFont::Bold);
                m_fmt.push_back(f);
            } else if (m_fmt.size() > 1) {
                m_fmt.pop_back();
            }
            break;
        case CMARK_NODE_LINK:
        case CMARK_NODE_IMAGE:
            if (enter)
                beginLink(node, cmark_node_get_type(node) == CMARK_NODE_IMAGE);
            else
                endLink();
            break;
        default:
            if (isType(node, "strikethrough")) {
                if (enter) {
                    QTextCharFormat f = m_fmt.back();
                    f.setFontStrikeOut(true);
                    m_fmt.push_back(f);
                } else if (m_fmt.size() > 1) {
                    m_fmt.pop_back();
                }
            } else if (isType(node, "table")) {
                if (enter)
                    beginTable(node);
                else
                    endTable();
            } else if (isType(node, "table_row") || isType(node, "table_header")) {
                // Rows count from 0 per table. Without a Qt table (past the cap or nested) each
                // row becomes its own block of plain text, the header row demibold.
                if (enter) {
                    ++m_row;
                    m_col = -1;
                    m_flatCells = 0;
                    m_headerRow = cmark_gfm_extensions_get_table_row_is_header(node) != 0;
                    if (!m_table) {
                        QTextCharFormat cf = bodyFormat(m_style.tableSize);
                        if (m_headerRow)
                            cf.setFontWeight(QFont::DemiBold);
                        QTextBlockFormat bf;
                        bf.setLineHeight(m_style.tableLineHeight * 100, QTextBlockFormat::ProportionalHeight);
                        bf.setBottomMargin(kTightGap);
                        beginLeaf(bf, cf);
                    }
                }
            } else if (isType(node, "table_cell")) {
                if (enter)
                    beginCell();
            }
            break;
        }
    }
    cmark_iter_free(iter);
    // A block ending on real content gets a fresh open block after it for the next top-level
    // block.
    if (!m_atOpen) {
        m_cursor.insertBlock(openBlockFormat(), openCharFormat());
        m_atOpen = true;
    }
}

void Builder::enterBlockContainer(cmark_node *node)
{
    // Once the cap is reached every nested container is only counted, whatever its depth.
    const int depth = int(m_ctx.size());
    if (m_overCap > 0 || depth >= MarkdownDocument::maxDepth) {
        ++m_overCap;
        return;
    }
    Ctx ctx;
    switch (cmark_node_get_type(node)) {
    case CMARK_NODE_BLOCK_QUOTE: {
        ctx.kind = Ctx::Quote;
        // The quote's box is recorded at the current edges; its content moves in by the bar and
        // padding, and its top padding waits for the first block.
        QuoteRec q;
        q.left = boxLeft();
        q.right = m_right;
        q.padBefore = m_pendingTop;
        ctx.quote = int(m_rec->quotes.size());
        m_rec->quotes.append(q);
        m_quotesAwaitingBlock.append(ctx.quote);
        m_pendingTop += m_style.quotePadY;
        m_left += m_style.quoteBarWidth + m_style.quotePadX;
        m_right += m_style.quotePadX;
        break;
    }
    case CMARK_NODE_LIST: {
        ctx.kind = Ctx::List;
        ctx.tight = cmark_node_get_list_tight(node) != 0;
        const bool ordered = cmark_node_get_list_type(node) == CMARK_ORDERED_LIST;
        ctx.nextNumber = ordered ? cmark_node_get_list_start(node) : 0;
        // Qt's lists count from 1 only: other starts are numbered by hand. So is a right-to-left
        // list: Qt draws its numbers on the top of the line in the list's own font, above the
        // baseline of Arabic text (whose fallback font is taller); written into the line, the
        // number sits on the text's baseline.
        ctx.manualNumbers = ordered && (ctx.nextNumber != 1 || firstStrongDirection(node) == Qt::RightToLeft);
        static const QTextListFormat::Style bullets[] = {QTextListFormat::ListDisc, QTextListFormat::ListCircle,
                                                         QTextListFormat::ListSquare};
        // Bullets go disc, circle, square by nesting level, then repeat: level 3 is a disc again.
        ctx.listFormat.setStyle(ordered ? QTextListFormat::ListDecimal : bullets[m_listLevel % 3]);
        ctx.listFormat.setIndent(m_listLevel + 1);
        ++m_listLevel;
        break;
    }
    default: {
        ctx.kind = Ctx::Item;
        ctx.firstBlockPending = true;
        if (isType(node, "tasklist")) {
            ctx.task = true;
            ctx.checked = cmark_gfm_extensions_get_tasklist_item_checked(node);
        }
        // Numbers come from the list in order: a list starting at 3 numbers its items 3, 4, 5.
        if (!m_ctx.empty() && m_ctx.back().kind == Ctx::List && m_ctx.back().manualNumbers)
            ctx.number = m_ctx.back().nextNumber++;
        break;
    }
    }
    m_ctx.push_back(ctx);
}

void Builder::exitBlockContainer()
{
    if (m_overCap > 0) {
        --m_overCap;
        return;
    }
    if (m_ctx.empty())
        return;
    Ctx &ctx = m_ctx.back();
    switch (ctx.kind) {
    case Ctx::Quote: {
        // A negative first position means the quote got no block, so an empty paragraph is written
        // for it.
        if (m_rec->quotes[ctx.quote].firstPos < 0)
            paragraph(false); // an empty quote still shows its box
        m_left -= m_style.quoteBarWidth + m_style.quotePadX;
        m_right -= m_style.quotePadX;
        // Padding of quotes closing together adds up below the last leaf: two nested quotes ending
        // after a paragraph with bottom kGap give it kGap plus 2 × quotePadY.
        m_trailingPad += m_style.quotePadY;
        addBottomToLastLeaf(m_lastLeafBottom + m_trailingPad);
        QuoteRec &q = m_rec->quotes[ctx.quote];
        q.lastPos = m_lastLeafPos;
        q.bottomInset = m_trailingPad;
        break;
    }
    case Ctx::List:
        --m_listLevel;
        // Tight items end with kTightGap, so a finished outermost list is given at least kGap
        // below.
        if (m_listLevel == 0 && m_lastLeafBottom < kGap) {
            m_lastLeafBottom = kGap;
            addBottomToLastLeaf(kGap + m_trailingPad);
        }
        break;
    case Ctx::Item:
        if (ctx.firstBlockPending)
            paragraph(false); // an empty item still shows its bullet
        break;
    }
    m_ctx.pop_back();
}

void Builder::beginLeaf(QTextBlockFormat bf, const QTextCharFormat &cf)
{
    Ctx *item = pendingItem();
    Ctx *list = item ? parentList(item) : nullptr;
    // Code keeps its box; only text blocks carry a list's bullet.
    const bool inList = item && list && !item->task && !list->manualNumbers && bf.layoutDirection() != Qt::LeftToRight;
    bf.setLeftMargin(bf.leftMargin() + m_left);
    bf.setRightMargin(bf.rightMargin() + m_right);
    // Blocks of right-to-left or automatic direction use Qt's indent levels, which follow the text
    // direction; a list member takes 0 because the QTextList gives its indent. Code, always left
    // to right, gets pixel margins on the left.
    if (bf.layoutDirection() != Qt::LeftToRight)
        bf.setIndent(inList ? 0 : m_listLevel);
    else
        bf.setLeftMargin(bf.leftMargin() + m_listLevel * kIndentWidth);
    // Quote padding goes on top of at least kGap, so a quote never sits right under the previous
    // block.
    if (m_pendingTop > 0)
        bf.setTopMargin(std::max(bf.topMargin(), kGap) + m_pendingTop);
    startBlock(m_cursor, m_atOpen, bf, cf);
    m_cursor.setCharFormat(cf);
    const int pos = m_cursor.block().position();
    openQuotesAt(pos);
    m_trailingPad = 0;
    // Remembered so closing quotes and lists can add to this block's bottom margin.
    m_lastLeafPos = pos;
    m_lastLeafBottom = bf.bottomMargin();
    m_fmt = {cf};
    m_run = 0;

    if (item) {
        item->firstBlockPending = false;
        if (inList) {
            // The first item of a list creates the QTextList; later items join it, so numbering
            // and bullets continue.
            if (!list->list)
                list->list = m_cursor.createList(list->listFormat);
            else
                list->list->add(m_cursor.block());
        } else if (bf.layoutDirection() == Qt::LeftToRight) {
            // code opens the item: no marker inside the code
        } else if (item->task) {
            QTextCharFormat box = cf;
            box.setForeground(m_style.accent);
            // A checked task shows U+2611, an open one U+2610, in the accent colour.
            m_cursor.insertText(item->checked ? QStringLiteral("\u2611 ") : QStringLiteral("\u2610 "), box);
        } else if (list && list->manualNumbers) {
            QTextCharFormat number = cf;
            number.setForeground(m_style.body);
            // Written into the text, e.g. "3. " for the third item of a list starting at 1 with
            // right-to-left text.
            m_cursor.insertText(QStringLiteral("%1. ").arg(item->number), number);
        }
    }
}

// The quotes opened since the last block begin at this one, their padding above it.
void Builder::openQuotesAt(int pos)
{
    // topInset is the padding added since this quote opened: an outer and an inner quote opened
    // together with quotePadY 10 give insets 20 and 10.
    for (int q : std::as_const(m_quotesAwaitingBlock)) {
        QuoteRec &rec = m_rec->quotes[q];
        rec.firstPos = pos;
        rec.topInset = m_pendingTop - rec.padBefore;
    }
    m_quotesAwaitingBlock.clear();
    m_pendingTop = 0;
}

void Builder::addBottomToLastLeaf(qreal bottom)
{
    // Nothing is changed before the first leaf.
    if (m_lastLeafPos < 0)
        return;
    QTextCursor c(m_doc.findBlock(m_lastLeafPos));
    QTextBlockFormat f;
    f.setBottomMargin(bottom);
    // Merging sets only the bottom margin, keeping the rest of the block's format.
    c.mergeBlockFormat(f);
}

void Builder::paragraph(bool tight)
{
    QTextBlockFormat bf;
    // Qt's proportional height is in percent: a factor of 1.55 becomes 155.
    bf.setLineHeight(m_style.textLineHeight * 100, QTextBlockFormat::ProportionalHeight);
    bf.setBottomMargin(tight ? kTightGap : kGap);
    beginLeaf(bf, bodyFormat(m_style.textSize));
}

void Builder::heading(int level)
{
    // Levels are clamped into the six heading sizes; levels 1 and 2 are bold with more room above.
    level = std::clamp(level, 1, 6);
    QTextCharFormat cf;
    cf.setFont(m_style.font(m_style.headingSizes[size_t(level - 1)], level <= 2 ? QFont::Bold : QFont::DemiBold),
               QTextCharFormat::FontPropertiesAll);
    cf.setForeground(level == 6 ? m_style.muted : m_style.body);
    QTextBlockFormat bf;
    bf.setHeadingLevel(level);
    bf.setLineHeight(m_style.headingLineHeight * 100, QTextBlockFormat::ProportionalHeight);
    bf.setTopMargin(level <= 2 ? 14 : 10);
    bf.setBottomMargin(6);
    beginLeaf(bf, cf);
}

void Builder::codeBlock(cmark_node *node)
{
    QString code = literal(node);
    // cmark ends the literal with a newline, which would add an empty last line.
    if (code.endsWith(u'\n'))
        code.chop(1);
    const bool copyable = m_options.codeBlocks;
    QTextBlockFormat bf;
    bf.setLayoutDirection(Qt::LeftToRight); // code reads left to right in any language
    bf.setAlignment(Qt::AlignLeft | Qt::AlignAbsolute);
    bf.setLineHeight(m_style.codeLineHeight * 100, QTextBlockFormat::ProportionalHeight);
    bf.setLeftMargin(kCodePadX);
    // Room for the copy button is kept only when code blocks are copyable.
    bf.setRightMargin(kCodePadX + (copyable ? kCopyRoom : 0));
    bf.setTopMargin(kGap / 2 + kCodePadY);
    bf.setBottomMargin(kCodePadY + kGap);
    bf.setProperty(QTextFormat::UserProperty, true);
    QTextCharFormat cf;
    cf.setFont(m_style.codeFont(m_options.codeFontSize), QTextCharFormat::FontPropertiesAll);
    cf.setForeground(m_style.body);
    // Taken before beginLeaf, while the edges are those of the enclosing box.
    const qreal left = boxLeft();
    beginLeaf(bf, cf);
    if (copyable) {
        // Each highlighted span keeps its group colour; plain spans keep the body colour.
        for (const code_highlight::Span &span : code_highlight::highlightSpans(code)) {
            QTextCharFormat f = cf;
            if (span.group != code_highlight::Group::Plain)
                f.setForeground(m_style.codeColor(span.group));
            insertBroken(m_cursor, inBlock(code.mid(span.start, span.length)), f, m_run, MarkdownDocument::runLimit);
        }
    } else {
        insertBroken(m_cursor, inBlock(code), cf, m_run, MarkdownDocument::runLimit);
    }
    CodeRec rec;
    // inBlock keeps the whole code in one block, so the current block is the code's block.
    rec.pos = m_cursor.block().position();
    rec.code = code;
    rec.copyable = copyable;
    rec.left = left;
    rec.right = m_right;
    m_rec->codes.append(rec);
}

void Builder::htmlBlock(cmark_node *node)
{
    QString html = literal(node);
    // All trailing newlines go; the HTML is shown as plain text in a paragraph, never rendered.
    while (html.endsWith(u'\n'))
        html.chop(1);
    paragraph(false);
    text(inBlock(html));
}

void Builder::rule()
{
    QTextBlockFormat bf;
    // A one-pixel empty line; the rule is drawn from the RuleRec.
    bf.setLineHeight(1, QTextBlockFormat::FixedHeight);
    bf.setTopMargin(10);
    bf.setBottomMargin(10 + kGap);
    RuleRec rec;
    rec.left = boxLeft();
    rec.right = m_right;
    beginLeaf(bf, openCharFormat());
    rec.pos = m_cursor.block().position();
    m_rec->rules.append(rec);
}

void Builder::beginTable(cmark_node *node)
{
    m_row = -1;
    // Past the cap or inside a table's cell a table is not built; its rows become flat text
    // blocks.
    if (m_overCap > 0 || int(m_ctx.size()) >= MarkdownDocument::maxDepth || m_table)
        return; // past the cap a table is rows of plain text
    // At least one column, so the table and the alignment list are never empty.
    const int cols = std::max<int>(1, cmark_gfm_extensions_get_table_columns(node));
    int rows = 0;
    // Rows are counted first because insertTable needs the full size.
    for (cmark_node *row = cmark_node_first_child(node); row; row = cmark_node_next(row))
        ++rows;
    if (rows == 0)
        return;
    const uint8_t *align = cmark_gfm_extensions_get_table_alignments(node);
    m_align.assign(size_t(cols), 0);
    for (int i = 0; align && i < cols; ++i)
        m_align[size_t(i)] = align[i];
    // The table is inserted after an open block, so it never splits a block with content.
    if (!m_atOpen) {
        m_cursor.insertBlock(openBlockFormat(), openCharFormat());
        m_atOpen = true;
    }
    QTextTableFormat tf;
    tf.setBorder(1);
    tf.setBorderBrush(m_style.border);
    tf.setBorderStyle(QTextFrameFormat::BorderStyle_Solid);
    tf.setBorderCollapse(true);
    tf.setCellPadding(6);
    tf.setCellSpacing(0);
    tf.setLeftMargin(boxLeft());
    // A table of right-to-left text runs from the right, like its paragraphs.
    // Qt lays columns out left to right only, so such a table is written mirrored.
    m_mirrorTable = firstStrongDirection(node) == Qt::RightToLeft;
    if (m_mirrorTable)
        tf.setAlignment(Qt::AlignRight);
    tf.setTopMargin(m_pendingTop + kGap / 2);
    tf.setBottomMargin(kGap);
    m_table = m_cursor.insertTable(rows, cols, tf);
    m_atOpen = false;
    // Quotes opened just before the table start at its first cell.
    openQuotesAt(m_table->cellAt(0, 0).firstPosition());
}

void Builder::beginCell()
{
    ++m_col;
    if (!m_table) {
        if (m_flatCells++ > 0)
            text(QStringLiteral(" | "));
        return;
    }
    // A row with more cells than the table's columns puts the extra ones in the last column.
    int col = std::min(m_col, m_table->columns() - 1);
    // A mirrored table writes source column 0 of 3 into column 2.
    if (m_mirrorTable)
        col = m_table->columns() - 1 - col;
    const int row = std::min(m_row, m_table->rows() - 1);
    // The cursor jumps into the cell, so cells fill in any order.
    m_cursor = m_table->cellAt(row, col).lastCursorPosition();
    QTextCharFormat cf = bodyFormat(m_style.tableSize);
    if (m_headerRow)
        cf.setFontWeight(QFont::DemiBold);
    QTextBlockFormat bf;
    // One fixed line height for every cell, so that the cells of a row share their baseline: a
    // proportional height follows each line's own font, and an Arabic cell (its taller fallback
    // font) would sit lower than a Latin or a number cell beside it.
    bf.setLineHeight(std::ceil(QFontMetricsF(cf.font()).height() * m_style.tableLineHeight),
                     QTextBlockFormat::FixedHeight);
    // Alignment is looked up by source column, so a mirrored cell keeps its own column's
    // alignment.
    switch (m_align[size_t(m_mirrorTable ? m_table->columns() - 1 - col : col)]) {
    case 'c':
        bf.setAlignment(Qt::AlignHCenter);
        break;
    case 'r':
        bf.setAlignment(Qt::AlignRight);
        break;
    default:
        bf.setAlignment(Qt::AlignLeft); // the start side, mirrored in right-to-left text
        break;
    }
    m_cursor.setBlockFormat(bf);
    m_cursor.setBlockCharFormat(cf);
    m_cursor.setCharFormat(cf);
    m_fmt = {cf};
    m_lastLeafPos = m_cursor.block().position();
    m_lastLeafBottom = 0;
    m_trailingPad = 0;
    m_run = 0;
}

void Builder::endTable()
{
    if (!m_table)
        return;
    m_table = nullptr;
    // Moves past the table; the block after it becomes the open block for what follows.
    m_cursor.movePosition(QTextCursor::End);
    m_cursor.setBlockFormat(openBlockFormat());
    m_cursor.setBlockCharFormat(openCharFormat());
    m_atOpen = true;
}

void Builder::beginLink(cmark_node *node, bool image)
{
    const char *url = cmark_node_get_url(node);
    OpenLink link;
    link.start = m_cursor.position();
    link.target = url ? QString::fromUtf8(url) : QString();
    link.image = image;
    // An address shown as the link's text reads left to right inside right-to-left text.
    cmark_node *child = cmark_node_first_child(node);
    const QString shown = child && cmark_node_get_type(child) == CMARK_NODE_TEXT ? literal(child) : QString();
    // Isolated when the text shown is the address, as with an autolink or an e-mail autolink with
    // "mailto:" added, or an image with no alt text.
    link.isolate = m_isolate && !link.target.isEmpty()
                   && (image ? !child : shown == link.target || QStringLiteral("mailto:") + shown == link.target);
    m_links.push_back(link);
    QTextCharFormat f = m_fmt.back();
    f.setForeground(m_style.accent);
    if (!link.target.isEmpty()) {
        f.setAnchor(true);
        f.setAnchorHref(link.target);
    }
    m_fmt.push_back(f);
    if (link.isolate)
        text(QString(kLri));
}

void Builder::endLink()
{
    if (m_links.empty())
        return;
    OpenLink link = m_links.back();
    m_links.pop_back();
    // An image is never fetched: it shows as a link, its alt text or else its address.
    if (link.image && m_cursor.position() == link.start + (link.isolate ? 1 : 0))
        text(link.target.isEmpty() ? QStringLiteral("image") : link.target);
    if (link.isolate)
        text(QString(kPdi));
    if (m_fmt.size() > 1)
        m_fmt.pop_back();
    LinkRec rec;
    rec.start = link.start;
    rec.end = m_cursor.position();
    rec.target = link.target;
    // Read back from the document, so display breaks are left out; the isolates are stripped.
    rec.text = writtenText(m_doc, rec.start, rec.end);
    rec.text.remove(kLri).remove(kPdi);
    m_rec->links.append(rec);
}

} // namespace

// Scans line by line, skipping leading spaces, tabs, quote and list markers and digits, for
// "[label]:" with a non-empty label on one line. Example: "> [a]: x" gives true, "[]: x" false.
bool hasReferenceDefinition(const char *text, int size)
{
    int i = 0;
    while (i < size) {
        // strchr also matches the string's terminator, so a NUL byte is excluded explicitly.
        while (i < size && std::strchr(" \t>*+-0123456789.)", text[i]) && text[i] != '\0')
            ++i;
        if (i < size && text[i] == '[') {
            int j = i + 1;
            while (j < size && text[j] != ']' && text[j] != '\n')
                ++j;
            if (j + 1 < size && j > i + 1 && text[j] == ']' && text[j + 1] == ':')
                return true;
        }
        while (i < size && text[i] != '\n')
            ++i;
        ++i;
    }
    return false;
}
QString normalised(QString text)
{
    // CR LF is replaced first, so it becomes one newline rather than two.
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    text.replace(u'\r', u'\n');
    text.replace(QChar::ParagraphSeparator, u'\n');
    // The document's own frame markers never come from the text.
    text.replace(QChar(0xFDD0), QChar::ReplacementCharacter);
    text.replace(QChar(0xFDD1), QChar::ReplacementCharacter);
    return text;
}

// m_starts[k] is the offset from parseFrom just after the (k+1)-th newline before end.
LineIndex::LineIndex(const QByteArray &utf8, int parseFrom, int end) : m_from(parseFrom), m_size(end)
{
    for (qsizetype i = parseFrom; i < end; ++i)
        if (utf8[i] == '\n')
            m_starts.push_back(int(i - parseFrom) + 1);
}

// Gives parseFrom plus the offset after the line-th newline; at or below 0 it is parseFrom, past
// the last newline it is end.
int LineIndex::offset(int line) const
{
    if (line <= 0)
        return m_from;
    if (size_t(line - 1) >= m_starts.size())
        return m_size;
    return m_from + m_starts[size_t(line - 1)];
}

std::vector<ParsedTop> topLevelBlocks(const Parsed &parsed, const QByteArray &utf8, const LineIndex &lines)
{
    std::vector<ParsedTop> tops;
    for (cmark_node *n = cmark_node_first_child(parsed.root()); n; n = cmark_node_next(n)) {
        const int start = lines.offset(cmark_node_get_start_line(n));
        // The end is never before the start, so the key's length is never negative.
        const int end = std::max(start, lines.offset(cmark_node_get_end_line(n) + 1));
        QByteArray key = utf8.mid(start, end - start);
        // The node type's low byte is appended, so the same bytes parsed as another kind of block
        // give another key.
        key.append(char(cmark_node_get_type(n) & 0xff));
        tops.push_back({n, std::move(key), start, end, false});
    }
    return tops;
}

void markDirections(std::vector<ParsedTop> &tops, size_t first, const QByteArray &utf8)
{
    // A block's flag comes from its own source bytes only.
    for (size_t i = first; i < tops.size(); ++i)
        tops[i].rtl = hasRightToLeft(QString::fromUtf8(utf8.constData() + tops[i].start, tops[i].end - tops[i].start));
}
void prepare(QTextDocument &doc)
{
    // No undo history, no document margin, and a starting open block, so the first build begins
    // like every later one.
    doc.setUndoRedoEnabled(false);
    doc.setDocumentMargin(0);
    doc.setIndentWidth(kIndentWidth);
    QTextCursor c(&doc);
    c.setBlockFormat(openBlockFormat());
    c.setBlockCharFormat(openCharFormat());
}
// Works in one edit block, so the document lays out once. Each block gets a fresh Builder and
// begins at the last block's position, the open block it takes over. Records are kept only when
// recs is given.
void writeTail(QTextDocument &doc, int from, const std::vector<ParsedTop> &tops, size_t first,
               const MarkdownStyle &style, const MarkdownOptions &options, QList<TopBlock> *recs)
{
    QTextCursor cursor(&doc);
    cursor.beginEditBlock();
    removeFrom(cursor, from);
    for (size_t i = first; i < tops.size(); ++i) {
        TopBlock rec;
        rec.key = tops[i].key;
        rec.srcStart = tops[i].start;
        rec.docStart = doc.lastBlock().position();
        rec.rtl = tops[i].rtl;
        Builder builder(doc, style, options);
        builder.build(tops[i].node, rec, tops[i].rtl);
        if (recs)
            recs->append(std::move(rec));
    }
    cursor.endEditBlock();
}

} // namespace markdown_walk
