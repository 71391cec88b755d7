#pragma once

// How a Markdown text becomes blocks of a QTextDocument: cmark-gfm's parse of it, its top-level
// blocks, the walk that writes each of them, and what the walk leaves for the document to draw and
// to find again (code boxes, quotes, rules, links). Internal to the Markdown files of the kit (the
// document, its limits and its view): nothing else includes it, and what only the walk itself
// uses stays in its source. cmark's own headers stay in the sources.

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringView>
#include <QTextDocument>
#include <QTextFormat>

#include <vector>

class QTextCursor;
struct MarkdownOptions;
struct MarkdownStyle;
struct cmark_node;
struct cmark_parser;

namespace markdown_walk {

constexpr qreal kGap = 8;       // space between blocks
constexpr qreal kCodePadY = 10; // inside a code box, down

// Format properties the Markdown files share; UserProperty + 1 is the walk's own display-break
// mark, kept in its source.
// Marks a block that goes on with the line of the block before it (a long line in slices).
constexpr int kContinuesLine = QTextFormat::UserProperty + 2;
// Marks the notice that ends a text held back.
constexpr int kNotice = QTextFormat::UserProperty + 3;

// Writes text at the cursor, with a display break wherever a run with no break opportunity grows
// past the limit. The run goes on across calls through `run`.
void insertBroken(QTextCursor &cursor, QStringView text, const QTextCharFormat &format, int &run, int limit);
// The document's text between two positions as it was written: display breaks left out, line
// separators and block ends as line breaks (except where a block goes on with the line).
QString writtenText(const QTextDocument &doc, int start, int end);
// Whether the document holds a display break between two positions.
bool hasDisplayBreak(const QTextDocument &doc, int start, int end);

// One parse of the text by cmark-gfm with the GitHub extensions.
class Parsed {
public:
    explicit Parsed(const QByteArray &utf8);
    ~Parsed();
    Parsed(const Parsed &) = delete;
    Parsed &operator=(const Parsed &) = delete;

    cmark_node *root() const { return m_root; }

private:
    cmark_parser *m_parser = nullptr;
    cmark_node *m_root = nullptr;
};

// Whether a node is of an extension's type ("table", "strikethrough", ...).
bool isType(cmark_node *node, const char *name);
// Whether a node is a styled run of text, each of which the layout shapes on its own: emphasis,
// strong, struck text, inline code, a link or an image.
bool isStyledRun(cmark_node *node);

// The formats of the invisible block that always ends the document: the next top-level block is
// written into it, so that a rebuild from any top-level block starts from the same state.
QTextBlockFormat openBlockFormat();
QTextCharFormat openCharFormat();
// Removes what the cursor's document holds from a position on: the open block ends it again.
void removeFrom(QTextCursor &cursor, int position);
// Starts a block at the cursor: in the open block while `atOpen` (which it clears), else a new one.
void startBlock(QTextCursor &cursor, bool &atOpen, const QTextBlockFormat &block, const QTextCharFormat &chars);

// ---- records of what was built ----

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
    int styles = 0;   // its styled runs: emphasis, strong, struck, inline code, links
    bool rtl = false; // its source holds right-to-left text
    QList<CodeRec> codes;
    QList<LinkRec> links;
    QList<QuoteRec> quotes;
    QList<RuleRec> rules;
};

// Whether a line of the text opens with a link reference definition ("[name]:"), after any quote
// or list markers.
bool hasReferenceDefinition(const char *text, int size);

// Whether a text holds a right-to-left character.
bool hasRightToLeft(QStringView text);

// The text with its line ends as "\n", and without the document's own frame markers.
QString normalised(QString text);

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
    LineIndex(const QByteArray &utf8, int parseFrom, int end);
    // A 1-based line number of the parse to its byte offset in the whole text.
    int offset(int line) const;

private:
    int m_from;
    int m_size;
    std::vector<int> m_starts{0};
};

// The top-level blocks of a parse of the text from the lines' parseFrom on.
std::vector<ParsedTop> topLevelBlocks(const Parsed &parsed, const QByteArray &utf8, const LineIndex &lines);
// Tells which of the top-level blocks from index first on read right to left.
void markDirections(std::vector<ParsedTop> &tops, size_t first, const QByteArray &utf8);

// An empty document as every Markdown document starts: no margin, our indent, the open block.
void prepare(QTextDocument &doc);

// Replaces what a document holds from a position on with the top-level blocks from index first,
// in one edit, so that its layout lays out again only from there. Their records go to recs when
// it is given.
void writeTail(QTextDocument &doc, int from, const std::vector<ParsedTop> &tops, size_t first,
               const MarkdownStyle &style, const MarkdownOptions &options, QList<TopBlock> *recs);

} // namespace markdown_walk
