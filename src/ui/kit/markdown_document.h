#pragma once

#include "ui/kit/markdown_style.h"
#include "ui/kit/time_slicer.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointF>
#include <QRectF>
#include <QString>
#include <QStringView>

#include <memory>
#include <optional>

class QPainter;
class QTextCursor;
class QTextDocument;

namespace markdown_limits {
struct Parse;
} // namespace markdown_limits

// How a Markdown text is turned into a document.
struct MarkdownOptions {
    // Fenced and indented code become highlighted blocks with a copy button; otherwise they are
    // plain preformatted boxes (the live answer).
    bool codeBlocks = true;
    // The size of code in those blocks: 13 in a message bubble, 12.5 in the report view.
    qreal codeFontSize = 13;
    // A text held back for its size offers "Show all"; otherwise its notice points to the copy
    // button (the thread, whose rows keep the height they were measured at).
    bool offerShowAll = true;
};

// A GitHub-flavoured Markdown text (tables, strikethrough, autolinks, task lists) rendered into a
// QTextDocument of its own. Agent text is never read as HTML: raw HTML shows as text, images show
// as a link with their alt text, and the document never loads a resource. Nesting deeper than
// maxDepth renders as plain text at that depth. setMarkdown is incremental: only the top-level
// blocks from the first one whose source changed are built again.
//
// Giant texts never freeze the window. A run of text with no break opportunity gets invisible
// display breaks (Qt's line breaking is quadratic on unbroken runs); copying a selection leaves
// them out. Past one of the limits below, the text from there on is held back: a notice ends the
// document and showAll() adds the rest as plain text, one slice per event-loop turn. The limits sit
// far above what an ordinary answer holds.
class MarkdownDocument : public QObject {
    Q_OBJECT
public:
    static constexpr int maxDepth = 24;
    // Units (UTF-16) and lines of the text rendered as Markdown at most.
    static constexpr int markdownLimit = 64'000;
    static constexpr int lineLimit = 4'000;
    // Units of one top-level block (a paragraph, a code block, a list, a quote) at most.
    static constexpr int blockLimit = 8'000;
    // Rows of one table, top-level blocks and code blocks of the whole text at most.
    static constexpr int tableRowLimit = 60;
    static constexpr int topBlockLimit = 800;
    static constexpr int codeBlockLimit = 150;
    // Styled runs (emphasis, strong, struck text, inline code, links) of the whole text and of one
    // top-level block at most: the layout shapes each run on its own, so their number, not the
    // text's length, bounds the time a block takes to lay out.
    static constexpr int styleLimit = 600;
    static constexpr int blockStyleLimit = 400;
    // Bytes of a long text parsed first, and then four times as many, to find a limit early.
    static constexpr int partParse = 4'096;
    // Units of a run without a break opportunity before a display break.
    static constexpr int runLimit = 100;
    // Units and lines of the held-back rest added by the first slice; later slices grow or shrink
    // to take about sliceMs each, laid out.
    static constexpr int sliceUnits = 4'000;
    static constexpr int sliceLines = 250;
    static constexpr int sliceMs = 20;

    struct CodeBlock {
        QString code;
        QRectF rect; // the block's box in document coordinates
    };
    struct Link {
        QString target;
        QString text;
    };

    explicit MarkdownDocument(QObject *parent = nullptr);
    explicit MarkdownDocument(const MarkdownOptions &options, QObject *parent = nullptr);
    ~MarkdownDocument() override;

    const MarkdownOptions &options() const { return m_options; }
    const MarkdownStyle &style() const { return m_style; }
    // Rebuilds the whole document in another style (a theme change).
    void setStyle(const MarkdownStyle &style);
    // Takes the style of the theme in effect, rebuilding only when it differs.
    void restyle();

    const QString &markdown() const { return m_markdown; }
    // The text as it was given, line ends as they were.
    const QString &markdownSource() const;
    // A text that goes on from the one set last is taken as an addition (see appendMarkdown).
    void setMarkdown(const QString &text);
    // Adds to the end of the text: only the addition is read, and past markdownLimit the Markdown
    // part is not parsed again, so a text brought in by parts costs time linear in its length.
    void appendMarkdown(QStringView more);
    // Makes room for a text that will grow to this length by parts, so that no addition has to
    // move all of it.
    void reserve(qsizetype units);
    // Counts the changes of the text, so that a caller feeding it by parts sees another's change.
    quint64 revision() const { return m_revision; }

    QTextDocument *document() const;
    void setTextWidth(qreal width);
    qreal textWidth() const;
    // The height of the laid-out document at the current width.
    qreal height() const;
    // The height the document has at a width, without laying it out again at it: another width
    // keeps a copy of the document laid out there, which follows every edit while it is asked for
    // (at most two such widths). A document without a width yet takes this one.
    qreal heightAt(qreal width);

    // The copyable code blocks in document order, laid out at the current width.
    QList<CodeBlock> codeBlocks() const;
    // The link under a point in document coordinates.
    std::optional<Link> linkAt(const QPointF &pos) const;
    // The link that covers a document position.
    std::optional<Link> linkAtPosition(int position) const;
    // Where a code block's copy button sits: its top right corner, also in right-to-left text.
    static QRectF copyButtonRect(const QRectF &codeRect);
    static constexpr int copyButtonSize = 24;

    // Paints the boxes of code blocks and quotes and the rules, beneath the text.
    void drawDecorations(QPainter *painter, const QRectF &clip) const;
    // Paints decorations and text (for a delegate without a view).
    void draw(QPainter *painter, const QRectF &clip) const;

    // The number of top-level blocks and the first one the last setMarkdown built again.
    int topLevelCount() const;
    int lastRebuiltFrom() const { return m_lastRebuiltFrom; }

    // Whether part of the text is held back, and the units of it rendered as Markdown.
    bool truncated() const;
    int markdownLength() const;
    // Adds the held-back rest, and later text, as plain text in slices; stays so for this document.
    void showAll();
    bool showingAll() const;
    // Slices of the rest are still to be added.
    bool pending() const;
    // The text of a selection as it was written: without the display breaks.
    QString textOf(const QTextCursor &selection) const;
    // The box of the notice's text that ends a held-back text; room for a button is kept under it.
    std::optional<QRectF> noticeRect() const;
    static constexpr int noticeButtonHeight = 28;

Q_SIGNALS:
    // The content changed (text, style or options).
    void changed();

private:
    struct Impl;
    // Builds the document again from a top-level block, or (-1) from the first whose source
    // changed since the last build.
    void rebuild(int fromTop);
    // Writes the blocks of a parse from index first on (the ones before `kept` were kept from the
    // last parse), and what follows them.
    void writeBlocks(int first, int kept, markdown_limits::Parse &parse, const QByteArray &utf8);
    void syncRest();
    // Syncs what follows the Markdown, and tells of a change when that made one. `grew`: the
    // text only grew since the last sync.
    void syncRestTelling(bool grew);
    void removeRest();
    void addNotice();
    TimeSlicer::Outcome addSlice(qsizetype units, qreal scale);

    void keepSource();
    // Adds a part of the text given after one that ended with a carriage return or not.
    void append(QStringView more, bool afterReturn);
    // Takes lines added to the text without reading its open last block again, when they cannot
    // change what was built: lines inside an open code fence, or lines after a cut in that block.
    bool growOpenBlock(QStringView added);
    bool growOpenFence(QStringView added, const QByteArray &addedUtf8);
    bool growOpenParagraph(QStringView added, const QByteArray &addedUtf8);
    void appendToLastBlock(int pos, const QString &text, const QByteArray &addedUtf8);

    MarkdownOptions m_options;
    MarkdownStyle m_style;
    QString m_source; // the text as given, unless it is the same as m_markdown
    bool m_sourceSame = true;
    QString m_markdown; // the same, line ends normalised
    quint64 m_revision = 0;
    int m_lastRebuiltFrom = 0;
    std::unique_ptr<Impl> d;
};
