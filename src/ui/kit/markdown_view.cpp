/*
 * Implements the copy buttons and MarkdownView, a read-only QTextBrowser that shows a
 * MarkdownDocument's QTextDocument and has no scroll bars: its height comes from heightForWidth.
 * Child buttons sit over the viewport, one on each code block and a "Show all" button under the
 * notice of a held-back text. When the document emits changed, contentChanged drops the cached
 * heights, asks the layout again, moves those buttons and repaints. The document's decorations are
 * painted under the text, in document coordinates shifted by the scroll offsets. Link activation
 * looks up the link from the point of the mouse release being handled, or else from the text
 * cursor.
 */
#include "ui/kit/markdown_view.h"

#include "core/i18n/strings.h"
#include "ui/kit/glyphs.h"
#include "ui/kit/markdown_walk.h"
#include "ui/kit/theme.h"

#include <QClipboard>
#include <QEvent>
#include <QGuiApplication>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QTextCursor>
#include <QTextDocument>
#include <QUrl>

#include <cmath>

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
    // Sets the starting copy icon and tooltip.
    showCopied(false);
}

// Redraws the icon for the current state from the style in effect, so a palette or style change
// reaches the icon colours.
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
    // The style is rebuilt from the current theme on each call, so the colours follow a theme
    // change at the next call.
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
    // One timer per button, and copy restarts it, so the check mark stays until the wait after the
    // last tap ends.
    m_timer.setSingleShot(true);
    m_timer.setInterval(1400);
    connect(&m_timer, &QTimer::timeout, this, [this] {
        m_copied = false;
        refresh();
    });
    connect(this, &QToolButton::clicked, this, &CopyAnswerButton::copy);
    // The tooltip and accessible name are looked up by key, so they are set again whenever the
    // language changes.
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
    // The icon colours come from the theme, so a palette change draws them again.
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
    // The view is the document's QObject parent and shows the QTextDocument the document builds.
    m_doc = new MarkdownDocument(options, this);
    setDocument(m_doc->document());
    setReadOnly(true);
    // With link opening off, a click only emits anchorClicked, which onAnchor turns into
    // linkActivated.
    setOpenLinks(false);
    setOpenExternalLinks(false);
    setUndoRedoEnabled(false);
    setFrameShape(QFrame::NoFrame);
    // The view never scrolls itself: a layout gives it its whole content height through
    // heightForWidth.
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setViewportMargins(0, 0, 0, 0);
    // No background fill, so the parent shows through and paintEvent's decorations are the only
    // backdrop.
    viewport()->setAutoFillBackground(false);
    viewport()->setCursor(Qt::IBeamCursor);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    connect(m_doc, &MarkdownDocument::changed, this, &MarkdownView::contentChanged);
    connect(this, &QTextBrowser::anchorClicked, this, &MarkdownView::onAnchor);
}

// Existing buttons take the new time now; placeButtons gives it to buttons made later.
void MarkdownView::setCopiedMs(int ms)
{
    m_copiedMs = ms;
    for (CopyCodeButton *b : std::as_const(m_buttons))
        b->setCopiedMs(ms);
}

// Returns an empty resource for every request, so no image or other resource is loaded.
QVariant MarkdownView::loadResource(int, const QUrl &)
{
    return {};
}

// Two-slot cache: a hit returns the stored height; a miss measures and overwrites the slot not
// written last. Example: a layout that asks 400 and then 384 (a scroll bar's width less) gets hits
// for both afterwards, while a third width evicts the older one. The fractional height is rounded
// up, so 123.2 becomes 124.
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

// A width of -1 never equals a real width, so every next query measures.
void MarkdownView::forgetHeights()
{
    for (Measured &m : m_measured)
        m.width = -1;
}

QSize MarkdownView::sizeHint() const
{
    // Before the view has a width, 400 is used as the width to measure at.
    const int w = width() > 0 ? width() : 400;
    return QSize(w, heightForWidth(w));
}

QSize MarkdownView::minimumSizeHint() const
{
    return QSize(40, 0);
}

// Heights are forgotten before updateGeometry, so the layout's new query does not hit a height of
// the old content.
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
            // Hiding the button moves focus away, so whether it had focus is read first.
            const bool focused = m_showAll->hasFocus();
            m_showAll->hide();
            // Deleted on a later turn of the event loop rather than inside the current event.
            m_showAll->deleteLater();
            m_showAll = nullptr;
            if (focused)
                setFocus(Qt::OtherFocusReason); // the text the button opened
        }
        return;
    }
    // Made once and reused while a notice is shown.
    if (!m_showAll) {
        m_showAll = new QToolButton(viewport());
        m_showAll->setObjectName(QStringLiteral("markdownShowAll"));
        m_showAll->setToolButtonStyle(Qt::ToolButtonTextOnly);
        m_showAll->setFocusPolicy(Qt::StrongFocus);
        m_showAll->setCursor(Qt::PointingHandCursor);
        connect(m_showAll, &QToolButton::clicked, m_doc, &MarkdownDocument::showAll);
    }
    // The label is set on every call, so a LanguageChange relabels the button and adjustSize fits
    // its width to the new text.
    const QString label = L10nX::tr(QStringLiteral("markdown_show_all"));
    m_showAll->setText(label);
    m_showAll->setAccessibleName(label);
    m_showAll->setFixedHeight(MarkdownDocument::noticeButtonHeight);
    m_showAll->adjustSize();
    // The notice rectangle is in document coordinates; subtracting the scroll offsets gives
    // viewport coordinates.
    const QPoint scroll(horizontalScrollBar()->value(), verticalScrollBar()->value());
    const int y = int(std::ceil(notice->bottom())) + 6; // in the room kept under the notice
    // In right-to-left layout the button's right edge lines up with the notice's right edge.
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
    // The base class copy is kept unless the whole held-back text is shown or the selection
    // overlaps a display break; then the document's textOf supplies the text.
    if (!(m_doc->truncated() && m_doc->showingAll())
        && !markdown_walk::hasDisplayBreak(*m_doc->document(), selection.selectionStart(), selection.selectionEnd()))
        return QTextBrowser::createMimeDataFromSelection();
    auto *mime = new QMimeData;
    mime->setText(m_doc->textOf(selection));
    return mime;
}

void MarkdownView::placeButtons()
{
    // Buttons follow the code blocks by index: extra ones are deleted from the end, missing ones
    // created, then each gets its block's code and position.
    const QList<MarkdownDocument::CodeBlock> blocks = m_doc->codeBlocks();
    while (m_buttons.size() > blocks.size())
        delete m_buttons.takeLast();
    while (m_buttons.size() < blocks.size()) {
        auto *b = new CopyCodeButton(viewport());
        b->setCopiedMs(m_copiedMs);
        m_buttons.append(b);
        // A child added to a widget already shown stays hidden until shown explicitly.
        b->setVisible(true);
    }
    const QPoint scroll(horizontalScrollBar()->value(), verticalScrollBar()->value());
    for (qsizetype i = 0; i < blocks.size(); ++i) {
        m_buttons[i]->setCode(blocks[i].code);
        m_buttons[i]->move(MarkdownDocument::copyButtonRect(blocks[i].rect).topLeft().toPoint() - scroll);
    }
}

// The scoped painter ends before the base paint, which opens its own painter on the same viewport;
// drawing first puts boxes and bars under the text.
void MarkdownView::paintEvent(QPaintEvent *event)
{
    {
        QPainter p(viewport());
        const QPointF scroll(horizontalScrollBar()->value(), verticalScrollBar()->value());
        p.translate(-scroll);
        // The exposed rectangle is moved into document coordinates to match the translated
        // painter.
        m_doc->drawDecorations(&p, QRectF(event->rect()).translated(scroll));
    }
    QTextBrowser::paintEvent(event);
}

void MarkdownView::resizeEvent(QResizeEvent *event)
{
    // The base handler runs first, so the buttons are placed against the new viewport size.
    QTextBrowser::resizeEvent(event);
    placeButtons();
    placeShowAll();
}

void MarkdownView::mouseReleaseEvent(QMouseEvent *event)
{
    // Stored in document coordinates only while the base handler runs, as anchorClicked fires
    // inside it; reset afterwards so Enter on a link falls back to the cursor.
    m_releasePos = event->position() + QPointF(horizontalScrollBar()->value(), verticalScrollBar()->value());
    QTextBrowser::mouseReleaseEvent(event);
    m_releasePos.reset();
}

void MarkdownView::onAnchor(const QUrl &)
{
    const std::optional<MarkdownDocument::Link> link = m_releasePos
                                                           ? m_doc->linkAt(*m_releasePos)
                                                           : m_doc->linkAtPosition(textCursor().selectionStart());
    // A link without a target (an empty address) emits nothing.
    if (link && !link->target.isEmpty())
        Q_EMIT linkActivated(link->target, link->text);
}

void MarkdownView::changeEvent(QEvent *event)
{
    QTextBrowser::changeEvent(event);
    // Font and direction change the document's layout, so cached heights are dropped and the
    // layout asked again.
    if (event->type() == QEvent::FontChange || event->type() == QEvent::LayoutDirectionChange) {
        // The document takes the view's font and direction: its heights change with them.
        forgetHeights();
        updateGeometry();
    }
    if (event->type() == QEvent::LanguageChange || event->type() == QEvent::LayoutDirectionChange)
        placeShowAll();
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange
        || event->type() == QEvent::StyleChange) {
        // Colours of decorations and code buttons come from the theme, so they are rebuilt on
        // palette or style changes.
        m_doc->restyle();
        for (CopyCodeButton *b : std::as_const(m_buttons))
            b->restyle();
    }
}

#include "moc_markdown_view.cpp"
