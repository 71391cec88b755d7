#pragma once

#include "ui/kit/markdown_style.h"

#include <QIcon>
#include <QList>
#include <QObject>
#include <QPointF>
#include <QPointer>
#include <QRectF>
#include <QString>
#include <QTextBrowser>
#include <QTimer>
#include <QToolButton>

#include <memory>
#include <optional>

class QAbstractButton;
class QMimeData;
class QPainter;
class QTextCursor;
class QTextDocument;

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
    const QString &markdownSource() const { return m_source; }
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
    void rebuild(int fromTop);
    void syncRest();
    void removeRest();
    void addNotice();
    void addSlice();

    // Adds a part of the text given after one that ended with a carriage return or not.
    void append(QStringView more, bool afterReturn);

    MarkdownOptions m_options;
    MarkdownStyle m_style;
    QString m_source;   // the text as given
    QString m_markdown; // the same, line ends normalised
    quint64 m_revision = 0;
    int m_lastRebuiltFrom = 0;
    std::unique_ptr<Impl> d;
};

// Brings a document to a long text a slice at a time, on the turns of the event loop, each slice
// about sliceMs of building and laying out: the text is cut after a line's end, so a slice builds
// only the blocks it adds (and the open one before them). The document ends as a fresh build of
// the whole text would be.
class MarkdownSlicer : public QObject {
    Q_OBJECT
public:
    static constexpr int sliceUnits = 4'000; // of the first slice; later ones grow or shrink
    static constexpr int sliceMs = 4;

    explicit MarkdownSlicer(QObject *parent = nullptr);
    // Starts bringing the document to the text; the first slice comes on the next turn.
    void start(MarkdownDocument *doc, const QString &text);
    // Builds the rest now.
    void finish();
    void stop();
    bool pending() const { return m_timer.isActive(); }
    MarkdownDocument *document() const { return m_doc; }
    const QString &text() const { return m_text; }

Q_SIGNALS:
    // The document holds the whole text.
    void finished();

private:
    void slice();

    // Brings the document to the text up to a length: by the part after what it holds, unless
    // something else changed it meanwhile.
    void feed(qsizetype upTo);

    QPointer<MarkdownDocument> m_doc;
    QString m_text;
    qsizetype m_done = 0;
    quint64 m_revision = 0; // the document's, after the last slice
    qreal m_scale = 1;
    QTimer m_timer;
};

// The copy button of one code block: a copy icon, or a green check mark for a while after a tap.
// Each tap schedules its own reset, so after quick taps the mark goes a while after the first.
// Its tooltips are fixed English texts.
class CopyCodeButton : public QToolButton {
    Q_OBJECT
public:
    explicit CopyCodeButton(QWidget *parent = nullptr);

    void setCode(const QString &code) { m_code = code; }
    const QString &code() const { return m_code; }
    bool copied() const { return m_copied; }
    // How long the check mark stays (1,400 ms); tests shorten it.
    void setCopiedMs(int ms) { m_copiedMs = ms; }
    void restyle();

private:
    void copy();
    void showCopied(bool copied);

    QString m_code;
    bool m_copied = false;
    int m_copiedMs = 1400;
};

// A selectable, read-only view of a Markdown document that is as tall as its content at its
// width, with a copy button on each code block. Taps (or Enter) on a link with a target emit
// linkActivated; nothing is ever opened or loaded by the view itself.
class MarkdownView : public QTextBrowser {
    Q_OBJECT
public:
    explicit MarkdownView(QWidget *parent = nullptr);
    explicit MarkdownView(const MarkdownOptions &options, QWidget *parent = nullptr);

    MarkdownDocument *markdownDocument() const { return m_doc; }
    void setMarkdown(const QString &text) { m_doc->setMarkdown(text); }
    const QString &markdown() const { return m_doc->markdown(); }

    QList<CopyCodeButton *> copyButtons() const { return m_buttons; }
    // How long code copy buttons keep their check mark; tests shorten it.
    void setCopiedMs(int ms);

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    QVariant loadResource(int type, const QUrl &name) override;

    // The "Show all" button of a text past the limits, or none.
    QAbstractButton *showAllButton() const;

Q_SIGNALS:
    void linkActivated(const QString &target, const QString &text);

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void changeEvent(QEvent *event) override;
    QMimeData *createMimeDataFromSelection() const override;

private:
    void contentChanged();
    void forgetHeights();
    void placeButtons();
    void placeShowAll();
    void onAnchor(const QUrl &url);

    MarkdownDocument *m_doc = nullptr;
    QList<CopyCodeButton *> m_buttons;
    QToolButton *m_showAll = nullptr;
    int m_copiedMs = 1400;
    // The heights last measured, at the two widths a scroll area asks (with its scroll bar and
    // without); any change of the content or of the font forgets them.
    struct Measured {
        int width = -1;
        int height = 0;
    };
    mutable Measured m_measured[2];
    mutable int m_lastMeasured = 0;
    std::optional<QPointF> m_releasePos;
};

// Copies a whole answer: a copy icon with the tooltip "Copy answer", or for a while after the last
// tap "Copied" and a green check mark. The reset timer goes with the button.
class CopyAnswerButton : public QToolButton {
    Q_OBJECT
public:
    explicit CopyAnswerButton(const QString &text = {}, QWidget *parent = nullptr);

    const QString &answer() const { return m_text; }
    bool copied() const { return m_copied; }
    void setCopiedMs(int ms) { m_timer.setInterval(ms); }

protected:
    void changeEvent(QEvent *event) override;

private:
    void copy();
    void refresh();

    QString m_text;
    bool m_copied = false;
    QTimer m_timer;
};
