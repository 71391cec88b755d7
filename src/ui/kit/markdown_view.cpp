#include "ui/kit/markdown_view.h"

#include "core/i18n/strings.h"
#include "ui/kit/glyphs.h"
#include "ui/kit/theme.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

#include <QAbstractTextDocumentLayout>
#include <QClipboard>
#include <QElapsedTimer>
#include <QEvent>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextDocumentFragment>
#include <QTextFrame>
#include <QTextLayout>
#include <QTextList>
#include <QTextTable>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace {

constexpr qreal kGap = 8;          // space between blocks
constexpr qreal kTightGap = 2;     // between the items of a tight list
constexpr qreal kCodePadX = 12;    // inside a code box, across
constexpr qreal kCodePadY = 10;    // inside a code box, down
constexpr qreal kCopyRoom = 30;    // kept free on the right of code lines for the copy button
constexpr qreal kIndentWidth = 22; // one level of list indentation
constexpr QChar kLri(0x2066);      // left-to-right isolate
constexpr QChar kPdi(0x2069);      // pop directional isolate
constexpr QChar kZwsp(0x200B);     // the display break: a zero-width space
// Marks a display break's character: it was never in the text, and copying leaves it out.
constexpr int kDisplayBreak = QTextFormat::UserProperty + 1;
// Marks a block that goes on with the line of the block before it (a long line in slices).
constexpr int kContinuesLine = QTextFormat::UserProperty + 2;

// Whether a line may break before text[i] without splitting a character, a combining sequence,
// a joined emoji or a flag.
bool breakableBefore(QStringView text, qsizetype i)
{
    const QChar c = text[i];
    const QChar prev = text[i - 1];
    if (c.isLowSurrogate() || c.unicode() == 0x200D || prev.unicode() == 0x200D)
        return false;
    char32_t ucs = c.unicode();
    if (c.isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate())
        ucs = QChar::surrogateToUcs4(c, text[i + 1]);
    // Combining marks and variation selectors, skin tones, regional indicators, tags.
    if (QChar::isMark(ucs))
        return false;
    return !(ucs >= 0x1F3FB && ucs <= 0x1F3FF) && !(ucs >= 0x1F1E6 && ucs <= 0x1F1FF)
           && !(ucs >= 0xE0020 && ucs <= 0xE007F);
}

// Whether a character ends a run for the line breaker (a space breaks, a no-break space does not).
bool endsRun(QChar c)
{
    const ushort u = c.unicode();
    return (c.isSpace() && u != 0xA0 && u != 0x2007 && u != 0x202F) || u == kZwsp.unicode() || u == '-';
}

// Writes text at the cursor, with a display break wherever a run with no break opportunity grows
// past the limit. The run goes on across calls through `run`.
void insertBroken(QTextCursor &cursor, QStringView text, const QTextCharFormat &format, int &run, int limit)
{
    qsizetype from = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (endsRun(text[i])) {
            run = 0;
            continue;
        }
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

// The document's text between two positions as it was written: display breaks left out, line
// separators and block ends as line breaks (except where a block goes on with the line).
QString writtenText(const QTextDocument &doc, int start, int end)
{
    QString out;
    bool first = true;
    for (QTextBlock b = doc.findBlock(start); b.isValid() && b.position() <= end; b = b.next()) {
        const QTextBlockFormat bf = b.blockFormat();
        if (b.length() <= 1 && bf.lineHeightType() == QTextBlockFormat::FixedHeight && bf.lineHeight() == 0)
            continue; // the invisible block that ends the document
        if (!first && !bf.hasProperty(kContinuesLine))
            out += u'\n';
        first = false;
        for (auto it = b.begin(); !it.atEnd(); ++it) {
            const QTextFragment f = it.fragment();
            if (!f.isValid() || f.charFormat().hasProperty(kDisplayBreak))
                continue;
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

// Whether the document holds a display break between two positions.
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

// A document that never loads anything: no image, style sheet or local file becomes a resource.
class SafeDocument : public QTextDocument {
public:
    using QTextDocument::QTextDocument;

protected:
    QVariant loadResource(int, const QUrl &) override { return {}; }
};

// One parse of the text by cmark-gfm with the GitHub extensions.
class Parsed {
public:
    explicit Parsed(const QByteArray &utf8)
    {
        cmark_gfm_core_extensions_ensure_registered();
        m_parser = cmark_parser_new(CMARK_OPT_SOURCEPOS);
        for (const char *name : {"table", "strikethrough", "autolink", "tasklist"})
            if (cmark_syntax_extension *ext = cmark_find_syntax_extension(name))
                cmark_parser_attach_syntax_extension(m_parser, ext);
        cmark_parser_feed(m_parser, utf8.constData(), size_t(utf8.size()));
        m_root = cmark_parser_finish(m_parser);
    }
    ~Parsed()
    {
        if (m_root)
            cmark_node_free(m_root);
        cmark_parser_free(m_parser);
    }
    Parsed(const Parsed &) = delete;
    Parsed &operator=(const Parsed &) = delete;

    cmark_node *root() const { return m_root; }

private:
    cmark_parser *m_parser = nullptr;
    cmark_node *m_root = nullptr;
};

bool isType(cmark_node *node, const char *name)
{
    const char *type = cmark_node_get_type_string(node);
    return type && std::strcmp(type, name) == 0;
}

QString literal(cmark_node *node)
{
    const char *text = cmark_node_get_literal(node);
    return text ? QString::fromUtf8(text) : QString();
}

// Text placed inside one block: line breaks become line separators, so that the text stays in
// its block (a paragraph separator would start a new one).
QString inBlock(QString text)
{
    text.replace(u'\n', QChar::LineSeparator);
    return text;
}

bool hasRightToLeft(QStringView text)
{
    for (QChar c : text) {
        const QChar::Direction dir = c.direction();
        if (dir == QChar::DirR || dir == QChar::DirAL)
            return true;
    }
    return false;
}

// The direction of a subtree's first strong character, as a paragraph of it would take it.
Qt::LayoutDirection firstStrongDirection(cmark_node *node)
{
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

// The formats of the invisible block that always ends the document: the next top-level block is
// written into it, so that a rebuild from any top-level block starts from the same state.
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

} // namespace

// ---- records of what was built --------------------------------------------------------------

namespace {

struct CodeRec {
    int pos = 0; // the code's one text block
    QString code;
    bool copyable = false;
    qreal left = 0;
    qreal right = 0;
};

struct LinkRec {
    int start = 0;
    int end = 0;
    QString target;
    QString text;
};

struct QuoteRec {
    int firstPos = -1;
    int lastPos = -1;
    qreal left = 0;
    qreal right = 0;
    qreal padBefore = 0; // the top padding already pending when the quote opened
    qreal topInset = 0;
    qreal bottomInset = 0;
};

struct RuleRec {
    int pos = 0;
    qreal left = 0;
    qreal right = 0;
};

struct TopBlock {
    QByteArray key;   // its source text and node type
    int srcStart = 0; // where its source begins, in bytes of the text
    int docStart = 0;
    QList<CodeRec> codes;
    QList<LinkRec> links;
    QList<QuoteRec> quotes;
    QList<RuleRec> rules;
};

// Writes one top-level block of cmark's tree at the end of the document, walking the tree with
// cmark's iterator (no recursion). Containers nested deeper than the cap add no further indent or
// box: their content goes on as plain blocks at the cap.
class Builder {
public:
    Builder(QTextDocument &doc, const MarkdownStyle &style, const MarkdownOptions &options)
        : m_doc(doc), m_style(style), m_options(options), m_cursor(&doc)
    {
        m_cursor.movePosition(QTextCursor::End);
    }

    void build(cmark_node *top, TopBlock &rec, bool isolateCode);

private:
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
    void text(const QString &text) { insertBroken(m_cursor, text, m_fmt.back(), m_run, MarkdownDocument::runLimit); }

    QTextCharFormat bodyFormat(qreal size) const
    {
        QTextCharFormat f;
        f.setFont(m_style.font(size), QTextCharFormat::FontPropertiesAll);
        f.setForeground(m_style.body);
        return f;
    }
    qreal boxLeft() const { return m_left + m_listLevel * kIndentWidth; }
    Ctx *pendingItem()
    {
        for (auto it = m_ctx.rbegin(); it != m_ctx.rend(); ++it)
            if (it->kind == Ctx::Item)
                return it->firstBlockPending ? &*it : nullptr;
        return nullptr;
    }
    Ctx *parentList(const Ctx *item)
    {
        for (auto it = m_ctx.rbegin(); it != m_ctx.rend(); ++it)
            if (&*it == item && (it + 1) != m_ctx.rend())
                return &*(it + 1);
        return nullptr;
    }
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

    bool m_atOpen = true;
    std::vector<Ctx> m_ctx;
    int m_overCap = 0;
    int m_listLevel = 0;
    qreal m_left = 0;
    qreal m_right = 0;
    qreal m_pendingTop = 0;
    qreal m_trailingPad = 0;
    int m_lastLeafPos = -1;
    qreal m_lastLeafBottom = 0;
    int m_run = 0; // units since the last break opportunity in the current block
    QList<int> m_quotesAwaitingBlock;

    std::vector<QTextCharFormat> m_fmt;
    struct OpenLink {
        int start = 0;
        QString target;
        bool image = false;
        bool isolate = false; // the text shown is the address itself
    };
    std::vector<OpenLink> m_links;

    QTextTable *m_table = nullptr;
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
    m_fmt = {bodyFormat(m_style.textSize)};
    cmark_iter *iter = cmark_iter_new(top);
    cmark_event_type ev;
    while ((ev = cmark_iter_next(iter)) != CMARK_EVENT_DONE) {
        cmark_node *node = cmark_iter_get_node(iter);
        const bool enter = ev == CMARK_EVENT_ENTER;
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
            if (enter && !m_table)
                paragraph(inTightItem());
            break;
        case CMARK_NODE_HEADING:
            if (enter)
                heading(cmark_node_get_heading_level(node));
            break;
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
    if (!m_atOpen) {
        m_cursor.insertBlock(openBlockFormat(), openCharFormat());
        m_atOpen = true;
    }
}

void Builder::enterBlockContainer(cmark_node *node)
{
    const int depth = int(m_ctx.size());
    if (m_overCap > 0 || depth >= MarkdownDocument::maxDepth) {
        ++m_overCap;
        return;
    }
    Ctx ctx;
    switch (cmark_node_get_type(node)) {
    case CMARK_NODE_BLOCK_QUOTE: {
        ctx.kind = Ctx::Quote;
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
        if (m_rec->quotes[ctx.quote].firstPos < 0)
            paragraph(false); // an empty quote still shows its box
        m_left -= m_style.quoteBarWidth + m_style.quotePadX;
        m_right -= m_style.quotePadX;
        m_trailingPad += m_style.quotePadY;
        addBottomToLastLeaf(m_lastLeafBottom + m_trailingPad);
        QuoteRec &q = m_rec->quotes[ctx.quote];
        q.lastPos = m_lastLeafPos;
        q.bottomInset = m_trailingPad;
        break;
    }
    case Ctx::List:
        --m_listLevel;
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
    if (bf.layoutDirection() != Qt::LeftToRight)
        bf.setIndent(inList ? 0 : m_listLevel);
    else
        bf.setLeftMargin(bf.leftMargin() + m_listLevel * kIndentWidth);
    if (m_pendingTop > 0)
        bf.setTopMargin(std::max(bf.topMargin(), kGap) + m_pendingTop);
    if (m_atOpen) {
        m_cursor.setBlockFormat(bf);
        m_cursor.setBlockCharFormat(cf);
        m_atOpen = false;
    } else {
        m_cursor.insertBlock(bf, cf);
    }
    m_cursor.setCharFormat(cf);
    const int pos = m_cursor.block().position();
    openQuotesAt(pos);
    m_trailingPad = 0;
    m_lastLeafPos = pos;
    m_lastLeafBottom = bf.bottomMargin();
    m_fmt = {cf};
    m_run = 0;

    if (item) {
        item->firstBlockPending = false;
        if (inList) {
            if (!list->list)
                list->list = m_cursor.createList(list->listFormat);
            else
                list->list->add(m_cursor.block());
        } else if (bf.layoutDirection() == Qt::LeftToRight) {
            // code opens the item: no marker inside the code
        } else if (item->task) {
            QTextCharFormat box = cf;
            box.setForeground(m_style.accent);
            m_cursor.insertText(item->checked ? QStringLiteral("\u2611 ") : QStringLiteral("\u2610 "), box);
        } else if (list && list->manualNumbers) {
            QTextCharFormat number = cf;
            number.setForeground(m_style.body);
            m_cursor.insertText(QStringLiteral("%1. ").arg(item->number), number);
        }
    }
}

// The quotes opened since the last block begin at this one, their padding above it.
void Builder::openQuotesAt(int pos)
{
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
    if (m_lastLeafPos < 0)
        return;
    QTextCursor c(m_doc.findBlock(m_lastLeafPos));
    QTextBlockFormat f;
    f.setBottomMargin(bottom);
    c.mergeBlockFormat(f);
}

void Builder::paragraph(bool tight)
{
    QTextBlockFormat bf;
    bf.setLineHeight(m_style.textLineHeight * 100, QTextBlockFormat::ProportionalHeight);
    bf.setBottomMargin(tight ? kTightGap : kGap);
    beginLeaf(bf, bodyFormat(m_style.textSize));
}

void Builder::heading(int level)
{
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
    if (code.endsWith(u'\n'))
        code.chop(1);
    const bool copyable = m_options.codeBlocks;
    QTextBlockFormat bf;
    bf.setLayoutDirection(Qt::LeftToRight); // code reads left to right in any language
    bf.setAlignment(Qt::AlignLeft | Qt::AlignAbsolute);
    bf.setLineHeight(m_style.codeLineHeight * 100, QTextBlockFormat::ProportionalHeight);
    bf.setLeftMargin(kCodePadX);
    bf.setRightMargin(kCodePadX + (copyable ? kCopyRoom : 0));
    bf.setTopMargin(kGap / 2 + kCodePadY);
    bf.setBottomMargin(kCodePadY + kGap);
    bf.setProperty(QTextFormat::UserProperty, true);
    QTextCharFormat cf;
    cf.setFont(m_style.codeFont(m_options.codeFontSize), QTextCharFormat::FontPropertiesAll);
    cf.setForeground(m_style.body);
    const qreal left = boxLeft();
    beginLeaf(bf, cf);
    if (copyable) {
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
    while (html.endsWith(u'\n'))
        html.chop(1);
    paragraph(false);
    text(inBlock(html));
}

void Builder::rule()
{
    QTextBlockFormat bf;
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
    if (m_overCap > 0 || int(m_ctx.size()) >= MarkdownDocument::maxDepth || m_table)
        return; // past the cap a table is rows of plain text
    const int cols = std::max<int>(1, cmark_gfm_extensions_get_table_columns(node));
    int rows = 0;
    for (cmark_node *row = cmark_node_first_child(node); row; row = cmark_node_next(row))
        ++rows;
    if (rows == 0)
        return;
    const uint8_t *align = cmark_gfm_extensions_get_table_alignments(node);
    m_align.assign(size_t(cols), 0);
    for (int i = 0; align && i < cols; ++i)
        m_align[size_t(i)] = align[i];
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
    int col = std::min(m_col, m_table->columns() - 1);
    if (m_mirrorTable)
        col = m_table->columns() - 1 - col;
    const int row = std::min(m_row, m_table->rows() - 1);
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
    rec.text = writtenText(m_doc, rec.start, rec.end);
    rec.text.remove(kLri).remove(kPdi);
    m_rec->links.append(rec);
}

// Whether a line of the text opens with a link reference definition ("[name]:"), after any quote
// or list markers.
bool hasReferenceDefinition(const char *text, int size)
{
    int i = 0;
    while (i < size) {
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
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    text.replace(u'\r', u'\n');
    text.replace(QChar::ParagraphSeparator, u'\n');
    // The document's own frame markers never come from the text.
    text.replace(QChar(0xFDD0), QChar::ReplacementCharacter);
    text.replace(QChar(0xFDD1), QChar::ReplacementCharacter);
    return text;
}

// A top-level block of one parse: its node, its source (and node type) as the key that tells
// whether it changed, where its source lies in the whole text, and whether it reads right to left.
struct ParsedTop {
    cmark_node *node = nullptr;
    QByteArray key;
    int start = 0;
    int end = 0;
    bool rtl = false;
};

// Where the lines of a parse of the text from parseFrom on (a byte offset in utf8) begin.
class LineIndex {
public:
    LineIndex(const QByteArray &utf8, int parseFrom) : LineIndex(utf8, parseFrom, int(utf8.size())) {}
    // Of the parse of the text from parseFrom up to end.
    LineIndex(const QByteArray &utf8, int parseFrom, int end) : m_from(parseFrom), m_size(end)
    {
        for (qsizetype i = parseFrom; i < end; ++i)
            if (utf8[i] == '\n')
                m_starts.push_back(int(i - parseFrom) + 1);
    }
    // A 1-based line number of the parse to its byte offset in the whole text.
    int offset(int line) const
    {
        if (line <= 0)
            return m_from;
        if (size_t(line - 1) >= m_starts.size())
            return m_size;
        return m_from + m_starts[size_t(line - 1)];
    }

private:
    int m_from;
    int m_size;
    std::vector<int> m_starts{0};
};

// The top-level blocks of a parse of the text from the lines' parseFrom on.
std::vector<ParsedTop> topLevelBlocks(const Parsed &parsed, const QByteArray &utf8, const LineIndex &lines)
{
    std::vector<ParsedTop> tops;
    for (cmark_node *n = cmark_node_first_child(parsed.root()); n; n = cmark_node_next(n)) {
        const int start = lines.offset(cmark_node_get_start_line(n));
        const int end = std::max(start, lines.offset(cmark_node_get_end_line(n) + 1));
        QByteArray key = utf8.mid(start, end - start);
        key.append(char(cmark_node_get_type(n) & 0xff));
        tops.push_back({n, std::move(key), start, end, false});
    }
    return tops;
}

void markDirections(std::vector<ParsedTop> &tops, size_t first, const QByteArray &utf8)
{
    for (size_t i = first; i < tops.size(); ++i)
        tops[i].rtl = hasRightToLeft(QString::fromUtf8(utf8.constData() + tops[i].start, tops[i].end - tops[i].start));
}

// An empty document as every Markdown document starts: no margin, our indent, the open block.
void prepare(QTextDocument &doc)
{
    doc.setUndoRedoEnabled(false);
    doc.setDocumentMargin(0);
    doc.setIndentWidth(kIndentWidth);
    QTextCursor c(&doc);
    c.setBlockFormat(openBlockFormat());
    c.setBlockCharFormat(openCharFormat());
}

// Replaces what a document holds from a position on with the top-level blocks from index first,
// in one edit, so that its layout lays out again only from there. Their records go to recs when
// it is given.
void writeTail(QTextDocument &doc, int from, const std::vector<ParsedTop> &tops, size_t first,
               const MarkdownStyle &style, const MarkdownOptions &options, QList<TopBlock> *recs)
{
    QTextCursor cursor(&doc);
    cursor.beginEditBlock();
    cursor.setPosition(from);
    cursor.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
    cursor.setBlockFormat(openBlockFormat());
    cursor.setBlockCharFormat(openCharFormat());
    for (size_t i = first; i < tops.size(); ++i) {
        TopBlock rec;
        rec.key = tops[i].key;
        rec.srcStart = tops[i].start;
        rec.docStart = doc.lastBlock().position();
        Builder builder(doc, style, options);
        builder.build(tops[i].node, rec, tops[i].rtl);
        if (recs)
            recs->append(std::move(rec));
    }
    cursor.endEditBlock();
}

// The same document laid out at another width, for a caller that asks for heights at a width
// the view is not at. It takes every edit of the document it follows, so its layout, like the
// document's own, lays out again only the blocks that changed.
struct Shadow {
    qreal width = 0;
    std::unique_ptr<SafeDocument> doc;
    int idle = 0; // edits since it was last asked
};

// A width not asked for during this many edits has no document of its own any more.
constexpr int kShadowIdle = 32;
constexpr size_t kShadowCount = 2;

} // namespace

struct MarkdownDocument::Impl {
    SafeDocument doc;
    QList<TopBlock> tops;
    QByteArray utf8; // the text as last parsed
    // Whether the text up to definitionsCheckedTo (a line start) holds a reference definition.
    int definitionsCheckedTo = 0;
    bool definitionsFound = false;
    std::vector<Shadow> shadows;

    // The units of the text rendered as Markdown; what follows is held back.
    int cut = 0;
    bool showAll = false;
    // What follows the Markdown: nothing, the notice of the held-back rest, or the rest as text.
    enum class Rest { None, Notice, Text } rest = Rest::None;
    int restStart = -1;       // where the notice or the rest begins in the document
    QString restWritten;      // the rest added so far, up to restDocEnd
    int restDocEnd = -1;      // the document position after restWritten
    bool restMidLine = false; // restWritten ends inside a line
    bool restPartial = false; // the text's unfinished last line follows restWritten
    QTimer slices;
    qreal sliceScale = 1; // the size of the next slice, relative to the first
    bool grew = false;    // the text only grew since the last sync: the rest written stands
};

namespace {

// The units of a UTF-8 text.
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
// line break near it when there is one. The same for any longer text that starts alike.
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

QTextBlockFormat restBlockFormat(const MarkdownStyle &style)
{
    QTextBlockFormat f;
    f.setLineHeight(style.textLineHeight * 100, QTextBlockFormat::ProportionalHeight);
    return f;
}

constexpr qreal kNoticeRoom = 40; // under the notice, for the "Show all" button
constexpr int kNotice = QTextFormat::UserProperty + 3;

} // namespace

MarkdownDocument::MarkdownDocument(QObject *parent) : MarkdownDocument(MarkdownOptions{}, parent)
{
}

MarkdownDocument::MarkdownDocument(const MarkdownOptions &options, QObject *parent)
    : QObject(parent), m_options(options), m_style(markdown_style::bxMarkdownStyle()), d(std::make_unique<Impl>())
{
    prepare(d->doc);
    d->slices.setInterval(0);
    connect(&d->slices, &QTimer::timeout, this, &MarkdownDocument::addSlice);
    // The notice speaks the language in effect.
    connect(L10nX::notifier(), &LanguageNotifier::languageChanged, this, [this] {
        if (d->rest != Impl::Rest::Notice)
            return;
        removeRest();
        syncRest();
        Q_EMIT changed();
    });
}

MarkdownDocument::~MarkdownDocument() = default;

void MarkdownDocument::setStyle(const MarkdownStyle &style)
{
    m_style = style;
    rebuild(0);
}

void MarkdownDocument::restyle()
{
    MarkdownStyle style = markdown_style::bxMarkdownStyle();
    if (style == m_style)
        return;
    setStyle(style);
}

void MarkdownDocument::setMarkdown(const QString &text)
{
    // A streamed or sliced text mostly goes on from the last one: then only its addition is read.
    if (!d->tops.isEmpty() && text.size() >= m_source.size() && QStringView(text).startsWith(m_source)) {
        if (text.size() == m_source.size())
            return;
        const QString before = std::exchange(m_source, text);
        append(QStringView(text).mid(before.size()), before.endsWith(u'\r'));
        return;
    }
    m_source = text;
    QString next = normalised(text);
    if (next == m_markdown && !d->tops.isEmpty())
        return;
    m_markdown = std::move(next);
    ++m_revision;
    rebuild(-1);
}

void MarkdownDocument::appendMarkdown(QStringView more)
{
    if (more.isEmpty())
        return;
    const bool afterReturn = m_source.endsWith(u'\r');
    m_source += more;
    append(more, afterReturn);
}

void MarkdownDocument::reserve(qsizetype units)
{
    m_source.reserve(units);
    m_markdown.reserve(units);
}

void MarkdownDocument::append(QStringView more, bool afterReturn)
{
    QString next = normalised(more.toString());
    // A "\r\n" split between the two parts is one line end, already written for the "\r".
    if (afterReturn && more.startsWith(u'\n'))
        next.remove(0, 1);
    const bool pastLimit = m_markdown.size() > markdownLimit && !d->tops.isEmpty();
    m_markdown += next;
    ++m_revision;
    if (!pastLimit) {
        rebuild(-1);
        return;
    }
    // What is rendered as Markdown depends only on the text's first markdownLimit units and one
    // more (see markdownCandidate): a longer text that grows keeps its blocks as they are, and
    // only what follows them can change.
    m_lastRebuiltFrom = int(d->tops.size());
    const Impl::Rest before = d->rest;
    const int written = int(d->restWritten.size());
    const bool partial = d->restPartial;
    d->grew = true;
    syncRest();
    d->grew = false;
    if (d->rest != before || int(d->restWritten.size()) != written || partial != d->restPartial)
        Q_EMIT changed();
}

QTextDocument *MarkdownDocument::document() const
{
    return &d->doc;
}

void MarkdownDocument::setTextWidth(qreal width)
{
    if (d->doc.textWidth() != width)
        d->doc.setTextWidth(width);
}

qreal MarkdownDocument::textWidth() const
{
    return d->doc.textWidth();
}

qreal MarkdownDocument::height() const
{
    return d->doc.size().height();
}

int MarkdownDocument::topLevelCount() const
{
    return int(d->tops.size());
}

void MarkdownDocument::rebuild(int fromTop)
{
    int cutUnits = markdownCandidate(m_markdown);
    QByteArray utf8 = QStringView(m_markdown).left(cutUnits).toUtf8();

    // A top-level block is closed once a complete line has started the next one: text added
    // later cannot change it. So while the text before the last block that began on a complete
    // line stays the same, only the text from there on is parsed again. (The unfinished last line
    // can still join the block above it, as a table row does.) Reference definitions above would
    // be lost to the shorter parse.
    int parseFrom = 0;
    int kept = 0;
    if (fromTop < 0 && !d->tops.isEmpty()) {
        const int openLine = d->utf8.endsWith('\n') ? int(d->utf8.size()) : int(d->utf8.lastIndexOf('\n')) + 1;
        int last = int(d->tops.size()) - 1;
        while (last > 0 && d->tops[last].srcStart >= openLine)
            --last;
        const int lastStart = d->tops[last].srcStart;
        if (utf8.size() >= lastStart && std::memcmp(utf8.constData(), d->utf8.constData(), size_t(lastStart)) == 0) {
            // The unchanged text before the last check needs no second look.
            if (d->definitionsCheckedTo > lastStart) {
                d->definitionsCheckedTo = 0;
                d->definitionsFound = false;
            }
            if (!d->definitionsFound) {
                const int from = d->definitionsCheckedTo;
                d->definitionsFound = hasReferenceDefinition(utf8.constData() + from, lastStart - from);
                d->definitionsCheckedTo = lastStart;
            }
            if (!d->definitionsFound) {
                parseFrom = lastStart;
                kept = last;
            }
        }
    }
    if (kept == 0) {
        // Another text, or one read from its start: the check begins again with it.
        d->definitionsCheckedTo = 0;
        d->definitionsFound = false;
    }
    std::unique_ptr<Parsed> parsed;
    std::optional<LineIndex> lines;
    std::vector<ParsedTop> tops; // the top-level blocks from index kept on
    // Parses the text from parseFrom up to a byte offset.
    auto parse = [&](int end) {
        const QByteArray source = parseFrom > 0 || end < utf8.size() ? utf8.mid(parseFrom, end - parseFrom) : utf8;
        parsed = std::make_unique<Parsed>(source);
        lines.emplace(utf8, parseFrom, end);
        tops = topLevelBlocks(*parsed, utf8, *lines);
    };
    auto lineOffset = [&](int line) { return lines->offset(line); };
    // The first place where the parsed text passes a limit, in bytes of the text, or -1, and
    // whether it is a row of a top-level table. The top-level blocks before `kept` passed them in
    // an earlier parse.
    struct Cut {
        int at = -1;
        bool tableRow = false;
    };
    auto limitCut = [&]() -> Cut {
        int codes = 0;
        for (int j = 0; j < kept; ++j)
            codes += int(d->tops[j].codes.size());
        for (size_t i = 0; i < tops.size(); ++i) {
            if (kept + int(i) >= topBlockLimit)
                return {tops[i].start};
            Cut cut;
            cmark_iter *iter = cmark_iter_new(tops[i].node);
            cmark_event_type ev;
            while (cut.at < 0 && (ev = cmark_iter_next(iter)) != CMARK_EVENT_DONE) {
                cmark_node *n = cmark_iter_get_node(iter);
                if (ev != CMARK_EVENT_ENTER)
                    continue;
                const cmark_node_type type = cmark_node_get_type(n);
                if (type == CMARK_NODE_CODE_BLOCK && ++codes > codeBlockLimit) {
                    cut.at = tops[i].start;
                } else if (isType(n, "table")) {
                    int rows = 0;
                    for (cmark_node *row = cmark_node_first_child(n); row && cut.at < 0; row = cmark_node_next(row))
                        if (++rows > tableRowLimit + 1) // the head row and tableRowLimit more
                            cut = {lineOffset(cmark_node_get_start_line(row)), n == tops[i].node};
                } else if (type == CMARK_NODE_PARAGRAPH || type == CMARK_NODE_CODE_BLOCK
                           || type == CMARK_NODE_HTML_BLOCK || type == CMARK_NODE_HEADING) {
                    const int start = lineOffset(cmark_node_get_start_line(n));
                    const int end = std::max(start, lineOffset(cmark_node_get_end_line(n) + 1));
                    if (end - start > blockLimit && unitsOf(utf8.constData() + start, end - start) > blockLimit)
                        cut.at = cutInside(utf8, start, end, blockLimit);
                }
            }
            cmark_iter_free(iter);
            if (cut.at >= 0)
                return cut;
        }
        return {};
    };
    // cmark's tables take time that grows faster than their rows, so a long text is first parsed
    // in part, up to a line break (a part of at most half the text: it costs little beside the
    // whole). The parse of a part is final for every top-level block but the last, which lines
    // after the part may still change, and for the rows a top-level table already has: a limit
    // passed there is where the whole text passes it too.
    int over = -1;
    for (int part : {partParse, 4 * partParse}) {
        const qsizetype nl = utf8.indexOf('\n', parseFrom + part);
        if (nl < 0 || 2 * (nl + 1 - parseFrom) > utf8.size() - parseFrom)
            break;
        parse(int(nl) + 1);
        const Cut cut = limitCut();
        if (cut.at >= 0 && (cut.tableRow || (!tops.empty() && cut.at < tops.back().start))) {
            over = cut.at;
            break;
        }
    }
    if (over < 0) {
        parse(int(utf8.size()));
        over = limitCut().at;
    }
    if (over >= 0 && over < utf8.size()) {
        // Past a limit: the text up to there is parsed again, alone.
        utf8.truncate(std::max(over, parseFrom));
        cutUnits = unitsOf(utf8.constData(), int(utf8.size()));
        parse(int(utf8.size()));
    }
    d->cut = cutUnits;
    const int count = kept + int(tops.size());

    int first = kept;
    if (fromTop < 0) {
        const int common = std::min<int>(count, int(d->tops.size()));
        while (first < common && d->tops[first].key == tops[size_t(first - kept)].key)
            ++first;
        if (first == count && first == int(d->tops.size())) {
            d->utf8 = utf8;
            m_lastRebuiltFrom = first;
            const Impl::Rest before = d->rest;
            const int written = int(d->restWritten.size());
            const bool partial = d->restPartial;
            syncRest();
            if (d->rest != before || int(d->restWritten.size()) != written || partial != d->restPartial)
                Q_EMIT changed();
            return;
        }
        // A link definition can change links in any block above it.
        const int tailFrom = first < count ? tops[size_t(first - kept)].start : int(utf8.size());
        if (first > 0 && hasReferenceDefinition(utf8.constData() + tailFrom, int(utf8.size()) - tailFrom)) {
            rebuild(0);
            return;
        }
    } else {
        first = 0;
    }
    m_lastRebuiltFrom = first;

    const int from = first < int(d->tops.size()) ? d->tops[first].docStart
                     : d->restStart >= 0         ? d->restStart
                                                 : d->doc.lastBlock().position();
    const size_t firstNew = size_t(first - kept);
    markDirections(tops, firstNew, utf8);
    d->tops.resize(first);
    // The notice or the rest goes with the blocks after the Markdown.
    d->rest = Impl::Rest::None;
    d->restStart = -1;
    // The blocks and what follows them are one edit: the document is laid out once for both.
    QTextCursor edit(&d->doc);
    edit.beginEditBlock();
    writeTail(d->doc, from, tops, firstNew, m_style, m_options, &d->tops);
    // The documents at other widths hold the same blocks at the same positions: the same edit.
    // One at the document's own width is never asked (the document answers), and a text held
    // back is measured on a copy (see heightAt): they would only take the edit in vain.
    std::erase_if(d->shadows,
                  [this](Shadow &s) { return truncated() || s.width == d->doc.textWidth() || ++s.idle > kShadowIdle; });
    for (Shadow &shadow : d->shadows)
        writeTail(*shadow.doc, from, tops, firstNew, m_style, m_options, nullptr);
    d->utf8 = utf8;
    syncRest();
    edit.endEditBlock();
    Q_EMIT changed();
}

bool MarkdownDocument::truncated() const
{
    return d->cut < m_markdown.size();
}

int MarkdownDocument::markdownLength() const
{
    return d->cut;
}

bool MarkdownDocument::showingAll() const
{
    return d->showAll;
}

bool MarkdownDocument::pending() const
{
    return d->slices.isActive();
}

void MarkdownDocument::showAll()
{
    if (d->showAll)
        return;
    d->showAll = true;
    syncRest();
    Q_EMIT changed();
}

QString MarkdownDocument::textOf(const QTextCursor &selection) const
{
    return writtenText(d->doc, selection.selectionStart(), selection.selectionEnd());
}

std::optional<QRectF> MarkdownDocument::noticeRect() const
{
    if (d->rest != Impl::Rest::Notice)
        return std::nullopt;
    return d->doc.documentLayout()->blockBoundingRect(d->doc.findBlock(d->restStart));
}

// Brings what follows the Markdown in line with the text: nothing, the notice, or the rest
// (continued from its last complete line while the text only grew).
void MarkdownDocument::syncRest()
{
    using Rest = Impl::Rest;
    const Rest wanted = !truncated() ? Rest::None : d->showAll ? Rest::Text : Rest::Notice;
    if (d->rest == Rest::Text && wanted == Rest::Text) {
        if (!d->grew && !QStringView(m_markdown).mid(d->cut).startsWith(d->restWritten)) {
            removeRest();
        } else if (d->restPartial) {
            QTextCursor c(&d->doc);
            c.setPosition(d->restDocEnd);
            c.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
            c.removeSelectedText();
            c.setBlockFormat(openBlockFormat());
            c.setBlockCharFormat(openCharFormat());
            d->restPartial = false;
        }
    }
    if (d->rest != wanted)
        removeRest();
    if (wanted == Rest::Notice && d->rest == Rest::None)
        addNotice();
    if (wanted == Rest::Text && d->rest == Rest::None) {
        d->rest = Rest::Text;
        d->restStart = d->doc.lastBlock().position();
        d->restWritten.clear();
        d->restDocEnd = d->restStart;
        d->restMidLine = false;
        d->restPartial = false;
    }
    if (wanted == Rest::Text && d->restWritten.size() < m_markdown.size() - d->cut)
        d->slices.start();
    else
        d->slices.stop();
    // The documents at other widths hold the Markdown only.
    if (d->rest != Rest::None)
        d->shadows.clear();
}

void MarkdownDocument::removeRest()
{
    d->slices.stop();
    if (d->restStart >= 0) {
        QTextCursor c(&d->doc);
        c.setPosition(d->restStart);
        c.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
        c.removeSelectedText();
        c.setBlockFormat(openBlockFormat());
        c.setBlockCharFormat(openCharFormat());
    }
    d->rest = Impl::Rest::None;
    d->restStart = -1;
    d->restWritten.clear();
    d->restPartial = false;
}

// The notice that ends a text held back, with room under it for the "Show all" button.
void MarkdownDocument::addNotice()
{
    d->restStart = d->doc.lastBlock().position();
    QTextCursor c(&d->doc);
    c.movePosition(QTextCursor::End);
    QTextBlockFormat bf = restBlockFormat(m_style);
    bf.setTopMargin(kGap);
    bf.setBottomMargin(m_options.offerShowAll ? kNoticeRoom : kGap);
    bf.setProperty(kNotice, true);
    QTextCharFormat cf;
    cf.setFont(m_style.font(m_style.textSize), QTextCharFormat::FontPropertiesAll);
    cf.setForeground(m_style.muted);
    cf.setFontItalic(true);
    c.setBlockFormat(bf);
    c.setBlockCharFormat(cf);
    c.insertText(L10nX::tr(m_options.offerShowAll ? QStringLiteral("markdown_held_back")
                                                  : QStringLiteral("markdown_held_back_copy")),
                 cf);
    c.insertBlock(openBlockFormat(), openCharFormat());
    d->rest = Impl::Rest::Notice;
}

// One slice of the rest as plain text, a block per line; a line longer than a slice goes on in
// the next one's first block.
void MarkdownDocument::addSlice()
{
    const QStringView rest = QStringView(m_markdown).mid(d->cut);
    const qsizetype from = d->restWritten.size();
    if (d->rest != Impl::Rest::Text || from >= rest.size()) {
        d->slices.stop();
        return;
    }
    QElapsedTimer clock;
    clock.start();
    const int units = int(sliceUnits * d->sliceScale);
    const int maxLines = int(sliceLines * d->sliceScale);
    qsizetype end = std::min<qsizetype>(rest.size(), from + units);
    // Many short lines: fewer of them, each a block.
    qsizetype scan = from;
    int lines = 0;
    while (lines < maxLines) {
        const qsizetype nl = rest.indexOf(u'\n', scan);
        if (nl < 0 || nl >= end)
            break;
        scan = nl + 1;
        ++lines;
    }
    if (lines == maxLines && scan < end) {
        end = scan;
    } else if (end < rest.size()) {
        const qsizetype nl = rest.lastIndexOf(u'\n', end - 1);
        if (nl >= from + units / 2)
            end = nl + 1;
        else if (rest[end].isLowSurrogate())
            --end;
    }
    QTextCharFormat cf;
    cf.setFont(m_style.font(m_style.textSize), QTextCharFormat::FontPropertiesAll);
    cf.setForeground(m_style.body);
    QTextCursor c(&d->doc);
    c.beginEditBlock();
    c.movePosition(QTextCursor::End);
    bool continues = d->restMidLine;
    bool atOpen = true;
    for (qsizetype i = from; i < end;) {
        qsizetype nl = rest.indexOf(u'\n', i);
        const bool hasBreak = nl >= 0 && nl < end;
        const qsizetype lineEnd = hasBreak ? nl : end;
        QTextBlockFormat bf = restBlockFormat(m_style);
        if (continues)
            bf.setProperty(kContinuesLine, true);
        if (atOpen) {
            c.setBlockFormat(bf);
            c.setBlockCharFormat(cf);
            atOpen = false;
        } else {
            c.insertBlock(bf, cf);
        }
        int run = 0;
        insertBroken(c, rest.mid(i, lineEnd - i), cf, run, runLimit);
        continues = !hasBreak;
        i = hasBreak ? nl + 1 : lineEnd;
    }
    // A text that ends with a line break ends with an empty line, until the text goes on.
    int emptyLast = -1;
    if (end == rest.size() && rest.endsWith(u'\n')) {
        c.insertBlock(restBlockFormat(m_style), cf);
        emptyLast = c.block().position();
    }
    c.insertBlock(openBlockFormat(), openCharFormat());
    c.endEditBlock();
    // The text's unfinished last line is written again when the text grows.
    const bool partial = end == rest.size() && !rest.endsWith(u'\n');
    d->restPartial = partial || emptyLast >= 0;
    if (emptyLast >= 0) {
        d->restWritten += rest.mid(from, end - from);
        d->restDocEnd = emptyLast;
        d->restMidLine = false;
    } else if (!partial) {
        d->restWritten += rest.mid(from, end - from);
        d->restDocEnd = d->doc.lastBlock().position();
        d->restMidLine = continues;
    }
    if (end >= rest.size())
        d->slices.stop();
    // Laid out here, timed: the next slice is sized to fit the frame.
    if (d->doc.textWidth() > 0)
        d->doc.documentLayout()->blockBoundingRect(d->doc.lastBlock());
    const qint64 ms = clock.elapsed();
    if (ms < sliceMs / 2)
        d->sliceScale = std::min<qreal>(d->sliceScale * 2, 32);
    else if (ms > sliceMs)
        d->sliceScale = std::max<qreal>(d->sliceScale / 2, 0.25);
    Q_EMIT changed();
}

qreal MarkdownDocument::heightAt(qreal width)
{
    if (d->doc.textWidth() <= 0 || d->doc.textWidth() == width) {
        setTextWidth(width);
        return height();
    }
    if (d->rest != Impl::Rest::None) {
        // A held-back text is rare and its rest is written in slices: it is measured on a copy
        // made for the question rather than kept in step in a second document. (Laying the
        // document itself out at the width and back costs two layouts of it; a copy costs one.)
        SafeDocument copy;
        copy.setUndoRedoEnabled(false);
        copy.setIndentWidth(d->doc.indentWidth());
        copy.rootFrame()->setFrameFormat(d->doc.rootFrame()->frameFormat());
        copy.setDefaultFont(d->doc.defaultFont());
        copy.setDefaultTextOption(d->doc.defaultTextOption());
        copy.setUseDesignMetrics(d->doc.useDesignMetrics());
        QTextCursor(&copy).insertFragment(QTextDocumentFragment(&d->doc));
        copy.setTextWidth(width);
        return copy.size().height();
    }
    auto it = std::find_if(d->shadows.begin(), d->shadows.end(), [width](const Shadow &s) { return s.width == width; });
    if (it == d->shadows.end()) {
        if (d->shadows.size() >= kShadowCount) // the one asked for least recently goes
            d->shadows.erase(std::max_element(d->shadows.begin(), d->shadows.end(),
                                              [](const Shadow &a, const Shadow &b) { return a.idle < b.idle; }));
        Shadow shadow;
        shadow.width = width;
        shadow.doc = std::make_unique<SafeDocument>();
        prepare(*shadow.doc);
        if (!d->tops.isEmpty()) {
            const Parsed parsed(d->utf8);
            std::vector<ParsedTop> tops = topLevelBlocks(parsed, d->utf8, LineIndex(d->utf8, 0));
            markDirections(tops, 0, d->utf8);
            writeTail(*shadow.doc, 0, tops, 0, m_style, m_options, nullptr);
        }
        d->shadows.push_back(std::move(shadow));
        it = d->shadows.end() - 1;
    }
    it->idle = 0;
    // What the view set on its document (its font, its direction) lays the other out too.
    SafeDocument &doc = *it->doc;
    if (doc.defaultFont() != d->doc.defaultFont())
        doc.setDefaultFont(d->doc.defaultFont());
    const QTextOption want = d->doc.defaultTextOption();
    const QTextOption have = doc.defaultTextOption();
    if (have.alignment() != want.alignment() || have.textDirection() != want.textDirection()
        || have.wrapMode() != want.wrapMode() || have.flags() != want.flags()
        || have.tabStopDistance() != want.tabStopDistance())
        doc.setDefaultTextOption(want);
    if (doc.useDesignMetrics() != d->doc.useDesignMetrics())
        doc.setUseDesignMetrics(d->doc.useDesignMetrics());
    if (doc.textWidth() != width)
        doc.setTextWidth(width);
    return doc.size().height();
}

QList<MarkdownDocument::CodeBlock> MarkdownDocument::codeBlocks() const
{
    QList<CodeBlock> out;
    QAbstractTextDocumentLayout *layout = d->doc.documentLayout();
    const qreal width = d->doc.textWidth() > 0 ? d->doc.textWidth() : d->doc.size().width();
    for (const TopBlock &top : d->tops) {
        for (const CodeRec &code : top.codes) {
            if (!code.copyable)
                continue;
            const QRectF r = layout->blockBoundingRect(d->doc.findBlock(code.pos));
            out.append(
                {code.code, QRectF(code.left, r.top() - kCodePadY, std::max<qreal>(0, width - code.left - code.right),
                                   r.height() + 2 * kCodePadY)});
        }
    }
    return out;
}

std::optional<MarkdownDocument::Link> MarkdownDocument::linkAtPosition(int position) const
{
    for (const TopBlock &top : d->tops)
        for (const LinkRec &link : top.links)
            if (position >= link.start && position < link.end)
                return Link{link.target, link.text};
    return std::nullopt;
}

std::optional<MarkdownDocument::Link> MarkdownDocument::linkAt(const QPointF &pos) const
{
    QAbstractTextDocumentLayout *layout = d->doc.documentLayout();
    const int hit = layout->hitTest(pos, Qt::ExactHit);
    if (hit < 0)
        return std::nullopt;
    // The hit is the nearest gap between characters: take the character on either side whose
    // box holds the point.
    for (int p : {hit, hit - 1}) {
        if (p < 0)
            continue;
        const QTextBlock block = d->doc.findBlock(p);
        const QTextLayout *tl = block.layout();
        if (!tl)
            continue;
        const int rel = p - block.position();
        if (rel >= block.length() - 1)
            continue;
        const QTextLine line = tl->lineForTextPosition(rel);
        if (!line.isValid())
            continue;
        const QPointF origin = layout->blockBoundingRect(block).topLeft();
        const qreal x1 = origin.x() + line.cursorToX(rel);
        const qreal x2 = origin.x() + line.cursorToX(rel + 1);
        const qreal top = origin.y() + line.y();
        if (pos.y() < top || pos.y() > top + line.height())
            continue;
        if (pos.x() >= std::min(x1, x2) && pos.x() <= std::max(x1, x2))
            return linkAtPosition(p);
    }
    return std::nullopt;
}

QRectF MarkdownDocument::copyButtonRect(const QRectF &codeRect)
{
    return QRectF(codeRect.right() - copyButtonSize - 6, codeRect.top() + 6, copyButtonSize, copyButtonSize);
}

void MarkdownDocument::drawDecorations(QPainter *painter, const QRectF &clip) const
{
    QAbstractTextDocumentLayout *layout = d->doc.documentLayout();
    const qreal width = d->doc.textWidth() > 0 ? d->doc.textWidth() : d->doc.size().width();
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    for (const TopBlock &top : d->tops) {
        for (const QuoteRec &q : top.quotes) {
            if (q.firstPos < 0 || q.lastPos < 0)
                continue;
            const QRectF a = layout->blockBoundingRect(d->doc.findBlock(q.firstPos));
            const QRectF b = layout->blockBoundingRect(d->doc.findBlock(q.lastPos));
            const QRectF box(q.left + 0.5, a.top() - q.topInset + 0.5, std::max<qreal>(0, width - q.left - q.right - 1),
                             b.bottom() + q.bottomInset - a.top() + q.topInset - 1);
            if (!box.intersects(clip))
                continue;
            QPainterPath path;
            path.addRoundedRect(box, m_style.quoteRadius, m_style.quoteRadius);
            painter->setPen(QPen(m_style.border, 1));
            painter->setBrush(m_style.fill);
            painter->drawPath(path);
            painter->save();
            painter->setClipPath(path, Qt::IntersectClip);
            painter->fillRect(QRectF(box.left() - 0.5, box.top() - 0.5, m_style.quoteBarWidth, box.height() + 1),
                              m_style.quoteBar);
            painter->restore();
        }
        for (const CodeRec &code : top.codes) {
            const QRectF r = layout->blockBoundingRect(d->doc.findBlock(code.pos));
            const QRectF box(code.left + 0.5, r.top() - kCodePadY + 0.5,
                             std::max<qreal>(0, width - code.left - code.right - 1), r.height() + 2 * kCodePadY - 1);
            if (!box.intersects(clip))
                continue;
            painter->setPen(QPen(m_style.border, 1));
            painter->setBrush(m_style.fill);
            painter->drawRoundedRect(box, m_style.codeRadius, m_style.codeRadius);
        }
        for (const RuleRec &rule : top.rules) {
            const QRectF r = layout->blockBoundingRect(d->doc.findBlock(rule.pos));
            const qreal y = std::floor(r.center().y()) + 0.5;
            if (y < clip.top() - 1 || y > clip.bottom() + 1)
                continue;
            painter->setPen(QPen(m_style.border, 1));
            painter->drawLine(QPointF(rule.left, y), QPointF(width - rule.right, y));
        }
    }
    painter->restore();
}

void MarkdownDocument::draw(QPainter *painter, const QRectF &clip) const
{
    drawDecorations(painter, clip);
    QAbstractTextDocumentLayout::PaintContext ctx;
    ctx.clip = clip;
    ctx.palette.setColor(QPalette::Text, m_style.body);
    d->doc.documentLayout()->draw(painter, ctx);
}

// ---- slices ---------------------------------------------------------------------------------

MarkdownSlicer::MarkdownSlicer(QObject *parent) : QObject(parent)
{
    m_timer.setObjectName(QStringLiteral("markdownSlicer"));
    m_timer.setSingleShot(true);
    m_timer.setInterval(0);
    connect(&m_timer, &QTimer::timeout, this, &MarkdownSlicer::slice);
}

void MarkdownSlicer::start(MarkdownDocument *doc, const QString &text)
{
    if (doc == m_doc && text == m_text && (pending() || m_done >= text.size()))
        return;
    m_doc = doc;
    m_text = text;
    m_done = 0;
    m_scale = 1;
    m_timer.start();
}

void MarkdownSlicer::finish()
{
    if (!pending())
        return;
    m_timer.stop();
    if (m_doc)
        feed(m_text.size());
    m_done = m_text.size();
    Q_EMIT finished();
}

void MarkdownSlicer::stop()
{
    m_timer.stop();
    m_doc = nullptr;
    m_text.clear();
    m_done = 0;
}

void MarkdownSlicer::slice()
{
    if (!m_doc)
        return;
    QElapsedTimer clock;
    clock.start();
    qsizetype upTo = std::min<qsizetype>(m_text.size(), m_done + qsizetype(sliceUnits * m_scale));
    if (upTo < m_text.size()) {
        const qsizetype end = m_text.indexOf(QLatin1Char('\n'), upTo);
        upTo = end < 0 ? m_text.size() : end + 1;
    }
    feed(upTo);
    m_doc->height(); // laid out in this slice, not in the frame that shows it
    m_done = upTo;
    const qint64 ms = clock.elapsed();
    if (ms < sliceMs / 2)
        m_scale = std::min<qreal>(m_scale * 2, 16);
    else if (ms > sliceMs)
        m_scale = std::max<qreal>(m_scale / 2, 0.25);
    if (m_done < m_text.size())
        m_timer.start();
    else
        Q_EMIT finished();
}

void MarkdownSlicer::feed(qsizetype upTo)
{
    // Setting the text up to there would read the whole of it again with each slice.
    if (m_done > 0 && m_doc->revision() == m_revision) {
        m_doc->appendMarkdown(QStringView(m_text).mid(m_done, upTo - m_done));
    } else {
        m_doc->setMarkdown(m_text.left(upTo));
        m_doc->reserve(m_text.size());
    }
    m_revision = m_doc->revision();
}

// ---- copy buttons ---------------------------------------------------------------------------

CopyCodeButton::CopyCodeButton(QWidget *parent) : QToolButton(parent)
{
    setObjectName(QStringLiteral("copyCodeButton"));
    setAutoRaise(true);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setIconSize(QSize(14, 14));
    setFixedSize(MarkdownDocument::copyButtonSize, MarkdownDocument::copyButtonSize);
    setAccessibleName(QStringLiteral("Copy code"));
    connect(this, &QToolButton::clicked, this, &CopyCodeButton::copy);
    showCopied(false);
}

void CopyCodeButton::restyle()
{
    showCopied(m_copied);
}

void CopyCodeButton::copy()
{
    QGuiApplication::clipboard()->setText(m_code);
    showCopied(true);
    // Each tap clears on its own schedule: the first one's reset ends the check mark.
    QTimer::singleShot(m_copiedMs, this, [this] { showCopied(false); });
}

void CopyCodeButton::showCopied(bool copied)
{
    m_copied = copied;
    const MarkdownStyle style = markdown_style::bxMarkdownStyle();
    setIcon(copied ? glyphs::icon(Glyph::Check, style.copied, 16) : glyphs::icon(Glyph::Copy, style.muted, 16));
    setToolTip(copied ? QStringLiteral("Copied") : QStringLiteral("Copy code"));
}

CopyAnswerButton::CopyAnswerButton(const QString &text, QWidget *parent) : QToolButton(parent), m_text(text)
{
    setObjectName(QStringLiteral("copyAnswerButton"));
    setAutoRaise(true);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setIconSize(QSize(16, 16));
    m_timer.setSingleShot(true);
    m_timer.setInterval(1400);
    connect(&m_timer, &QTimer::timeout, this, [this] {
        m_copied = false;
        refresh();
    });
    connect(this, &QToolButton::clicked, this, &CopyAnswerButton::copy);
    connect(L10nX::notifier(), &LanguageNotifier::languageChanged, this, &CopyAnswerButton::refresh);
    refresh();
}

void CopyAnswerButton::copy()
{
    QGuiApplication::clipboard()->setText(m_text);
    m_copied = true;
    m_timer.start(); // a later tap starts the wait again
    refresh();
}

void CopyAnswerButton::refresh()
{
    const MarkdownStyle style = markdown_style::bxMarkdownStyle();
    setIcon(m_copied ? glyphs::icon(Glyph::Check, style.copied, 16) : glyphs::icon(Glyph::Copy, style.muted, 16));
    setToolTip(L10nX::tr(m_copied ? QStringLiteral("copied") : QStringLiteral("copy_answer")));
    setAccessibleName(L10nX::tr(QStringLiteral("copy_answer")));
}

void CopyAnswerButton::changeEvent(QEvent *event)
{
    QToolButton::changeEvent(event);
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange)
        refresh();
}

// ---- the view -------------------------------------------------------------------------------

MarkdownView::MarkdownView(QWidget *parent) : MarkdownView(MarkdownOptions{}, parent)
{
}

MarkdownView::MarkdownView(const MarkdownOptions &options, QWidget *parent) : QTextBrowser(parent)
{
    setObjectName(QStringLiteral("markdownView"));
    m_doc = new MarkdownDocument(options, this);
    setDocument(m_doc->document());
    setReadOnly(true);
    setOpenLinks(false);
    setOpenExternalLinks(false);
    setUndoRedoEnabled(false);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setViewportMargins(0, 0, 0, 0);
    viewport()->setAutoFillBackground(false);
    viewport()->setCursor(Qt::IBeamCursor);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    connect(m_doc, &MarkdownDocument::changed, this, &MarkdownView::contentChanged);
    connect(this, &QTextBrowser::anchorClicked, this, &MarkdownView::onAnchor);
}

void MarkdownView::setCopiedMs(int ms)
{
    m_copiedMs = ms;
    for (CopyCodeButton *b : std::as_const(m_buttons))
        b->setCopiedMs(ms);
}

QVariant MarkdownView::loadResource(int, const QUrl &)
{
    return {};
}

int MarkdownView::heightForWidth(int width) const
{
    for (const Measured &m : m_measured)
        if (m.width == width)
            return m.height;
    m_lastMeasured = 1 - m_lastMeasured;
    Measured &m = m_measured[m_lastMeasured];
    m.height = int(std::ceil(m_doc->heightAt(width)));
    m.width = width;
    return m.height;
}

void MarkdownView::forgetHeights()
{
    for (Measured &m : m_measured)
        m.width = -1;
}

QSize MarkdownView::sizeHint() const
{
    const int w = width() > 0 ? width() : 400;
    return QSize(w, heightForWidth(w));
}

QSize MarkdownView::minimumSizeHint() const
{
    return QSize(40, 0);
}

void MarkdownView::contentChanged()
{
    forgetHeights();
    updateGeometry();
    placeButtons();
    placeShowAll();
    viewport()->update();
}

QAbstractButton *MarkdownView::showAllButton() const
{
    return m_showAll;
}

// The "Show all" button sits at the bottom of the notice, on the reading side.
void MarkdownView::placeShowAll()
{
    const std::optional<QRectF> notice = m_doc->options().offerShowAll ? m_doc->noticeRect() : std::nullopt;
    if (!notice) {
        if (m_showAll) {
            const bool focused = m_showAll->hasFocus();
            m_showAll->hide();
            m_showAll->deleteLater();
            m_showAll = nullptr;
            if (focused)
                setFocus(Qt::OtherFocusReason); // the text the button opened
        }
        return;
    }
    if (!m_showAll) {
        m_showAll = new QToolButton(viewport());
        m_showAll->setObjectName(QStringLiteral("markdownShowAll"));
        m_showAll->setToolButtonStyle(Qt::ToolButtonTextOnly);
        m_showAll->setFocusPolicy(Qt::StrongFocus);
        m_showAll->setCursor(Qt::PointingHandCursor);
        connect(m_showAll, &QToolButton::clicked, m_doc, &MarkdownDocument::showAll);
    }
    const QString label = L10nX::tr(QStringLiteral("markdown_show_all"));
    m_showAll->setText(label);
    m_showAll->setAccessibleName(label);
    m_showAll->setFixedHeight(MarkdownDocument::noticeButtonHeight);
    m_showAll->adjustSize();
    const QPoint scroll(horizontalScrollBar()->value(), verticalScrollBar()->value());
    const int y = int(std::ceil(notice->bottom())) + 6; // in the room kept under the notice
    const int x = layoutDirection() == Qt::RightToLeft ? int(notice->right()) - m_showAll->width()
                                                       : int(notice->left());
    m_showAll->move(QPoint(x, y) - scroll);
    m_showAll->show();
}

QMimeData *MarkdownView::createMimeDataFromSelection() const
{
    // Display breaks were never part of the text: a selection holding one is copied without.
    // So is the rest of a held-back text, shown as it was written.
    const QTextCursor selection = textCursor();
    if (!(m_doc->truncated() && m_doc->showingAll())
        && !hasDisplayBreak(*m_doc->document(), selection.selectionStart(), selection.selectionEnd()))
        return QTextBrowser::createMimeDataFromSelection();
    auto *mime = new QMimeData;
    mime->setText(m_doc->textOf(selection));
    return mime;
}

void MarkdownView::placeButtons()
{
    const QList<MarkdownDocument::CodeBlock> blocks = m_doc->codeBlocks();
    while (m_buttons.size() > blocks.size())
        delete m_buttons.takeLast();
    while (m_buttons.size() < blocks.size()) {
        auto *b = new CopyCodeButton(viewport());
        b->setCopiedMs(m_copiedMs);
        m_buttons.append(b);
        b->setVisible(true);
    }
    const QPoint scroll(horizontalScrollBar()->value(), verticalScrollBar()->value());
    for (qsizetype i = 0; i < blocks.size(); ++i) {
        m_buttons[i]->setCode(blocks[i].code);
        m_buttons[i]->move(MarkdownDocument::copyButtonRect(blocks[i].rect).topLeft().toPoint() - scroll);
    }
}

void MarkdownView::paintEvent(QPaintEvent *event)
{
    {
        QPainter p(viewport());
        const QPointF scroll(horizontalScrollBar()->value(), verticalScrollBar()->value());
        p.translate(-scroll);
        m_doc->drawDecorations(&p, QRectF(event->rect()).translated(scroll));
    }
    QTextBrowser::paintEvent(event);
}

void MarkdownView::resizeEvent(QResizeEvent *event)
{
    QTextBrowser::resizeEvent(event);
    placeButtons();
    placeShowAll();
}

void MarkdownView::mouseReleaseEvent(QMouseEvent *event)
{
    m_releasePos = event->position() + QPointF(horizontalScrollBar()->value(), verticalScrollBar()->value());
    QTextBrowser::mouseReleaseEvent(event);
    m_releasePos.reset();
}

void MarkdownView::onAnchor(const QUrl &)
{
    const std::optional<MarkdownDocument::Link> link = m_releasePos
                                                           ? m_doc->linkAt(*m_releasePos)
                                                           : m_doc->linkAtPosition(textCursor().selectionStart());
    if (link && !link->target.isEmpty())
        Q_EMIT linkActivated(link->target, link->text);
}

void MarkdownView::changeEvent(QEvent *event)
{
    QTextBrowser::changeEvent(event);
    if (event->type() == QEvent::FontChange || event->type() == QEvent::LayoutDirectionChange) {
        // The document takes the view's font and direction: its heights change with them.
        forgetHeights();
        updateGeometry();
    }
    if (event->type() == QEvent::LanguageChange || event->type() == QEvent::LayoutDirectionChange)
        placeShowAll();
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange
        || event->type() == QEvent::StyleChange) {
        m_doc->restyle();
        for (CopyCodeButton *b : std::as_const(m_buttons))
            b->restyle();
    }
}

#include "moc_markdown_view.cpp"
