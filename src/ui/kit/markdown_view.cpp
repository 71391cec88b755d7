#include "ui/kit/markdown_view.h"

#include "core/i18n/strings.h"
#include "ui/kit/theme.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

#include <QAbstractTextDocumentLayout>
#include <QClipboard>
#include <QEvent>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextLayout>
#include <QTextList>
#include <QTextTable>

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
    void text(const QString &text) { m_cursor.insertText(text, m_fmt.back()); }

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
            m_cursor.insertText(m_isolate ? kLri + code + kPdi : code, f);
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
            m_cursor.insertText(inBlock(code.mid(span.start, span.length)), f);
        }
    } else {
        m_cursor.insertText(inBlock(code), cf);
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
    QTextCursor sel(&m_doc);
    sel.setPosition(rec.start);
    sel.setPosition(rec.end, QTextCursor::KeepAnchor);
    rec.text = sel.selectedText();
    rec.text.remove(kLri).remove(kPdi).replace(QChar::LineSeparator, u'\n');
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

} // namespace

struct MarkdownDocument::Impl {
    SafeDocument doc;
    QList<TopBlock> tops;
    QByteArray utf8; // the text as last parsed
    // Whether the text up to definitionsCheckedTo (a line start) holds a reference definition.
    int definitionsCheckedTo = 0;
    bool definitionsFound = false;
};

MarkdownDocument::MarkdownDocument(QObject *parent) : MarkdownDocument(MarkdownOptions{}, parent)
{
}

MarkdownDocument::MarkdownDocument(const MarkdownOptions &options, QObject *parent)
    : QObject(parent), m_options(options), m_style(markdown_style::bxMarkdownStyle()), d(std::make_unique<Impl>())
{
    d->doc.setUndoRedoEnabled(false);
    d->doc.setDocumentMargin(0);
    d->doc.setIndentWidth(kIndentWidth);
    QTextCursor c(&d->doc);
    c.setBlockFormat(openBlockFormat());
    c.setBlockCharFormat(openCharFormat());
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
    QString next = normalised(text);
    if (next == m_markdown && !d->tops.isEmpty())
        return;
    m_markdown = std::move(next);
    rebuild(-1);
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
    const QByteArray utf8 = m_markdown.toUtf8();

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
    const QByteArray source = parseFrom > 0 ? utf8.mid(parseFrom) : utf8;
    Parsed parsed(source);

    std::vector<int> lineStart{0};
    for (int i = 0; i < source.size(); ++i)
        if (source[i] == '\n')
            lineStart.push_back(i + 1);
    auto lineOffset = [&](int line) { // 1-based line number to its byte offset in the text
        if (line <= 0)
            return parseFrom;
        if (size_t(line - 1) >= lineStart.size())
            return int(utf8.size());
        return parseFrom + lineStart[size_t(line - 1)];
    };

    struct Top {
        cmark_node *node;
        QByteArray key;
        int start;
        int end;
    };
    std::vector<Top> tops; // the top-level blocks from index kept on
    for (cmark_node *n = cmark_node_first_child(parsed.root()); n; n = cmark_node_next(n)) {
        const int start = lineOffset(cmark_node_get_start_line(n));
        const int end = std::max(start, lineOffset(cmark_node_get_end_line(n) + 1));
        QByteArray key = utf8.mid(start, end - start);
        key.append(char(cmark_node_get_type(n) & 0xff));
        tops.push_back({n, std::move(key), start, end});
    }
    const int count = kept + int(tops.size());

    int first = kept;
    if (fromTop < 0) {
        const int common = std::min<int>(count, int(d->tops.size()));
        while (first < common && d->tops[first].key == tops[size_t(first - kept)].key)
            ++first;
        if (first == count && first == int(d->tops.size())) {
            d->utf8 = utf8;
            m_lastRebuiltFrom = first;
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

    QTextCursor cursor(&d->doc);
    cursor.beginEditBlock();
    const int from = first < int(d->tops.size()) ? d->tops[first].docStart : d->doc.lastBlock().position();
    cursor.setPosition(from);
    cursor.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
    cursor.setBlockFormat(openBlockFormat());
    cursor.setBlockCharFormat(openCharFormat());
    d->tops.resize(first);

    for (size_t i = size_t(first - kept); i < tops.size(); ++i) {
        TopBlock rec;
        rec.key = tops[i].key;
        rec.srcStart = tops[i].start;
        rec.docStart = d->doc.lastBlock().position();
        const QString text = QString::fromUtf8(utf8.constData() + tops[i].start, tops[i].end - tops[i].start);
        Builder builder(d->doc, m_style, m_options);
        builder.build(tops[i].node, rec, hasRightToLeft(text));
        d->tops.append(std::move(rec));
    }
    cursor.endEditBlock();
    d->utf8 = utf8;
    Q_EMIT changed();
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

// ---- icons ----------------------------------------------------------------------------------

namespace markdown_icons {

namespace {
QIcon drawn(int size, const std::function<void(QPainter &, qreal)> &paint)
{
    QIcon icon;
    for (int scale : {1, 2}) {
        QPixmap pm(size * scale, size * scale);
        pm.setDevicePixelRatio(scale);
        pm.fill(Qt::transparent);
        QPainter p(&pm);
        p.setRenderHint(QPainter::Antialiasing);
        paint(p, qreal(size));
        p.end();
        icon.addPixmap(pm);
    }
    return icon;
}
} // namespace

QIcon copyIcon(const QColor &color, int size)
{
    return drawn(size, [color](QPainter &p, qreal s) {
        p.setPen(QPen(color, 1.5));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(QRectF(s * 0.36, s * 0.36, s * 0.5, s * 0.5), 2, 2);
        QPainterPath back;
        back.moveTo(s * 0.64, s * 0.22);
        back.lineTo(s * 0.64, s * 0.18);
        back.quadTo(s * 0.64, s * 0.14, s * 0.6, s * 0.14);
        back.lineTo(s * 0.18, s * 0.14);
        back.quadTo(s * 0.14, s * 0.14, s * 0.14, s * 0.18);
        back.lineTo(s * 0.14, s * 0.6);
        back.quadTo(s * 0.14, s * 0.64, s * 0.18, s * 0.64);
        back.lineTo(s * 0.22, s * 0.64);
        p.drawPath(back);
    });
}

QIcon checkIcon(const QColor &color, int size)
{
    return drawn(size, [color](QPainter &p, qreal s) {
        p.setPen(QPen(color, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        const QPointF pts[] = {{s * 0.2, s * 0.52}, {s * 0.42, s * 0.74}, {s * 0.82, s * 0.28}};
        p.drawPolyline(pts, 3);
    });
}

} // namespace markdown_icons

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
    setIcon(copied ? markdown_icons::checkIcon(style.copied) : markdown_icons::copyIcon(style.muted));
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
    setIcon(m_copied ? markdown_icons::checkIcon(style.copied) : markdown_icons::copyIcon(style.muted));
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
    if (width == m_cachedWidth)
        return m_cachedHeight;
    const qreal old = m_doc->textWidth();
    m_doc->setTextWidth(width);
    m_cachedHeight = int(std::ceil(m_doc->height()));
    m_cachedWidth = width;
    if (old != width && old > 0)
        m_doc->setTextWidth(old);
    return m_cachedHeight;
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
    m_cachedWidth = -1;
    updateGeometry();
    placeButtons();
    viewport()->update();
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
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange
        || event->type() == QEvent::StyleChange) {
        m_doc->restyle();
        for (CopyCodeButton *b : std::as_const(m_buttons))
            b->restyle();
    }
}

#include "moc_markdown_view.cpp"
