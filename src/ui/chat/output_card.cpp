/*
 * Draws one tool-call card as a header button over a body that exists only once the card has been
 * opened. OutputCard holds the RunCard, and refresh() is where every change of card or open state
 * ends up: it recomputes the header's checkable state and accessible text, builds the body the
 * first time the card is open, shows or hides it and lays both children out. The body is a picture
 * view for a fetch card whose inline bytes decode, a line-by-line diff view for an edit card, and
 * read-only text otherwise. The height for a width is the header's preferred height plus a body
 * height capped per kind, so a layout can ask before anything is painted.
 */
#include "ui/chat/output_card.h"

#include "chat/output_card_rules.h"
#include "core/i18n/strings.h"
#include "ui/chat/run_paint.h"
#include "ui/kit/glyphs.h"
#include "ui/kit/theme.h"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QStyle>
#include <QTextOption>

namespace {

// Header padding and icon tile size in pixels; with these the header is never shorter than kPad *
// 2 + kTile, that is 48.
constexpr int kPad = 10;
constexpr int kTile = 28;
constexpr int kRadius = 10;
// Caps on an open body's height: diff and text bodies stop at 300 pixels and scroll inside, and a
// picture stops at 380 pixels including its 16-pixel margin.
constexpr int kTextCap = 300;
constexpr int kImageCap = 380;
// These fixed tones go through theme::tintedText before text is drawn with them, so they stay
// readable on the card surface; kRed also tints the border of a failed card.
const QColor kRed(0xF8, 0x71, 0x71);
const QColor kGreen(0x34, 0xD3, 0x99);

struct Meta {
    Glyph icon;
    QColor color;
};

// CardKind::tool has no case of its own and falls through to the wrench and grey after the switch.
Meta metaOf(CardKind kind)
{
    switch (kind) {
    case CardKind::diff:
        return {Glyph::Document, QColor(0x34, 0xD3, 0x99)};
    case CardKind::terminal:
        return {Glyph::Terminal, QColor(0x38, 0xBD, 0xF8)};
    case CardKind::test:
        return {Glyph::CheckCircle, QColor(0xA7, 0x8B, 0xFA)};
    case CardKind::search:
        return {Glyph::Search, QColor(0xFB, 0xBF, 0x24)};
    case CardKind::browser:
        return {Glyph::Globe, QColor(0x25, 0x63, 0xEB)};
    case CardKind::tool:
        break;
    }
    return {Glyph::Wrench, QColor(0x94, 0xA3, 0xB8)};
}

QColor alpha(const QColor &c, double a)
{
    return run_paint::withAlpha(c, a);
}

// The card's own fill as it shows: the palette's hover fill at half strength on the page.
QColor cardSurface()
{
    const BXColors &bx = theme::bx();
    // laidOn composes the half-strength hover over the page background, giving the colour that the
    // contrast helpers measure icon and text colours against.
    return theme::laidOn(alpha(bx.hover, bx.hover.alphaF() * 0.5), theme::current().pageBackground);
}

QFont smallFont()
{
    return theme::current().font(TextRole::BodySmall);
}

QFont badgeFont()
{
    // The badge line uses the code font at size 11 in demi-bold; its height sets the first header
    // line in preferredHeight and paintEvent.
    QFont f = theme::current().codeFont(11);
    f.setWeight(QFont::DemiBold);
    return f;
}

// Text drawn left to right whatever the language: paths, commands, badges.
void drawLtr(QPainter &p, const QRect &box, const QString &text, const QFont &font, const QColor &color)
{
    // save and restore keep the font and pen set here from leaking into the rest of the caller's
    // painting.
    p.save();
    p.setFont(font);
    p.setPen(color);
    // The wrap flag is false and forceLeftToRight is true, so a path or command keeps its order
    // inside right-to-left text.
    run_paint::drawText(p, box, text, Qt::LeftToRight, false, true, Qt::AlignVCenter);
    p.restore();
}

// The header: a button, so that a keyboard and a screen reader reach it; it is checked while the
// card is open.
class CardHeader : public QAbstractButton {
public:
    explicit CardHeader(OutputCard *card) : QAbstractButton(card), m_card(card)
    {
        setObjectName(QStringLiteral("outputCardHeader"));
        // Checkable so that the checked state can mirror the card's open state; refresh() turns
        // this off for a card that cannot open.
        setCheckable(true);
        setFocusPolicy(Qt::StrongFocus);
    }

    // Example: a badge font 14 pixels high and a small font 13 high with a preview shown give a
    // column of 14 + 4 + 13 + 2 = 33 and a height of 20 + 33 = 53; without a preview the column of
    // 18 is below the tile, so the height is 48.
    int preferredHeight() const
    {
        const QFontMetrics small(smallFont());
        const bool showPreview = !m_card->isOpen() && !output_card::preview(m_card->card()).isEmpty();
        const int column = QFontMetrics(badgeFont()).height() + 4 + (showPreview ? small.height() + 2 : 0);
        return kPad * 2 + qMax(kTile, column);
    }

    QSize sizeHint() const override { return {360, preferredHeight()}; }

protected:
    // Everything is laid out in left-to-right coordinates and mirrored through visual() for a
    // right-to-left layout; the trailing side is filled from the end inward, chevron first and
    // then the failed pill, and the text only gets the room left before them.
    void paintEvent(QPaintEvent *) override
    {
        const RunCard &card = m_card->card();
        const Meta meta = metaOf(card.kind);
        const BXColors &bx = theme::bx();
        const QColor surface = cardSurface();
        // The icon on its tinted tile reads at 3:1, the "failed" word on its pill at 4.5:1.
        const QColor tone = theme::tintedText(card.ok ? meta.color : kRed, surface, 0.14, theme::kLargeContrast);
        const QColor red = theme::tintedText(kRed, surface, 0.16);
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const Qt::LayoutDirection dir = layoutDirection();
        auto visual = [&](const QRect &r) { return QStyle::visualRect(dir, rect(), r); };

        // The ring is inset by 1.5 so that the 1.5-wide pen stays inside the header's rectangle.
        if (hasFocus()) {
            p.setPen(QPen(theme::current().scheme.primary, 1.5));
            p.setBrush(Qt::NoBrush);
            p.drawRoundedRect(QRectF(rect()).adjusted(1.5, 1.5, -1.5, -1.5), kRadius - 2, kRadius - 2);
        }
        const QRect tile = visual(QRect(kPad, kPad, kTile, kTile));
        p.setPen(Qt::NoPen);
        p.setBrush(alpha(tone, 0.14));
        p.drawRoundedRect(tile, 7, 7);
        // A failed call shows the close glyph in the red tone instead of its kind's icon.
        glyphs::paint(p, card.ok ? meta.icon : Glyph::Close, QRectF(tile).adjusted(6, 6, -6, -6), tone);

        // end is the last pixel free for text; example: at width 400 it starts at 390, the chevron
        // takes it to 366, and a 50-pixel pill then takes it to 308.
        int end = width() - kPad;
        if (m_card->canOpen()) {
            const QRect chevron = visual(QRect(end - 16, (height() - 16) / 2, 16, 16));
            glyphs::paint(p, m_card->isOpen() ? Glyph::ChevronUp : Glyph::ChevronDown, chevron, bx.muted);
            end -= 16 + 8;
        }
        if (!card.ok) {
            const QString failed = L10nX::tr(QStringLiteral("failed")).toUpper();
            const QFont f = badgeFont();
            const int w = QFontMetrics(f).horizontalAdvance(failed) + 12;
            const QRect pill = visual(QRect(end - w, (height() - 20) / 2, w, 20));
            p.setPen(Qt::NoPen);
            p.setBrush(alpha(red, 0.16));
            p.drawRoundedRect(pill, 6, 6);
            p.setFont(f);
            p.setPen(red);
            p.drawText(pill, Qt::AlignCenter, failed);
            end -= w + 8;
        }

        // Text starts after the tile and a 10-pixel gap, at 48, on both the badge line and the
        // preview line.
        int x = kPad + kTile + 10;
        const QFont bf = badgeFont();
        const QFontMetrics bfm(bf);
        const int lineH = bfm.height() + 4;
        // top centres the badge line, plus the preview line when it is shown, within the header's
        // height.
        const int top = (height() - (lineH + (previewShown() ? QFontMetrics(smallFont()).height() + 2 : 0))) / 2;
        // Puts one piece after the last on the first line, elided to the room left before end; an
        // empty piece, or no room, draws nothing and leaves x as it is.
        auto put = [&](const QString &text, const QFont &font, const QColor &color, int gap) {
            if (text.isEmpty() || x >= end)
                return;
            const QFontMetrics fm(font);
            const QString shown = fm.elidedText(text, Qt::ElideRight, end - x);
            const int w = fm.horizontalAdvance(shown);
            drawLtr(p, visual(QRect(x, top, w + 1, lineH)), shown, font, color);
            x += w + gap;
        };
        put(output_card::badge(card), bf, tone, 8);
        // A plain tool card does not repeat the tool name beside its badge.
        if (card.kind != CardKind::tool)
            put(card.tool, smallFont(), bx.muted, 8);
        if (card.target) {
            // An edit card's target is drawn through output_card::base; the other kinds draw it
            // whole.
            const QString target = card.kind == CardKind::diff ? output_card::base(*card.target) : *card.target;
            put(target, theme::current().codeFont(12), theme::current().text, 0);
        }
        if (previewShown()) {
            const QFont sf = smallFont();
            const QFontMetrics sfm(sf);
            const int left = kPad + kTile + 10;
            // The preview may use the whole width from the text start to end, and it is drawn in
            // the widget's direction rather than forced left to right.
            const QString shown = sfm.elidedText(output_card::preview(card), Qt::ElideRight, qMax(0, end - left));
            const QRect box = visual(QRect(left, top + lineH, sfm.horizontalAdvance(shown) + 1, sfm.height() + 2));
            p.setFont(sf);
            p.setPen(bx.muted);
            run_paint::drawText(p, box, shown, dir, false, false, Qt::AlignVCenter);
        }
    }

private:
    bool previewShown() const { return !m_card->isOpen() && !output_card::preview(m_card->card()).isEmpty(); }

    OutputCard *m_card;
};

// The lines of an edit: a sign column and the text, one row per line, never wrapped; only the
// rows in sight are drawn.
class DiffBody : public QAbstractScrollArea {
public:
    explicit DiffBody(const QString &text, QWidget *parent) : QAbstractScrollArea(parent)
    {
        setObjectName(QStringLiteral("outputCardDiff"));
        setFrameShape(QFrame::NoFrame);
        // Forced left to right so the sign column stays on the left in any language.
        setLayoutDirection(Qt::LeftToRight);
        viewport()->setAutoFillBackground(false);
        setAutoFillBackground(false);
        setFocusPolicy(Qt::StrongFocus);
        m_lines = run_cards::parseDiffLines(text);
        // Only the head of a very large edit is parsed: say so in a last, unsigned row.
        if (text.size() > 24'000)
            m_lines.append(DiffLine{QString(), QStringLiteral("…")});
        // Called after the lines are parsed because it measures the widest of them for the
        // horizontal range.
        setFont(theme::current().codeFont(12));
    }

    qsizetype lineCount() const { return m_lines.size(); }

    // Rows plus a 6-pixel margin above and below; 20 lines with a row height of 16 give 332.
    int contentHeight() const { return int(m_lines.size()) * rowHeight() + 12; }

    // Recomputes the widest line and the scroll ranges; it hides QWidget::setFont rather than
    // overriding it, so it runs only when called through a DiffBody.
    void setFont(const QFont &font)
    {
        QWidget::setFont(font);
        const QFontMetrics fm(font);
        m_widest = 0;
        for (const DiffLine &l : m_lines)
            m_widest = qMax(m_widest, fm.horizontalAdvance(l.text));
        updateBars();
    }

protected:
    void resizeEvent(QResizeEvent *event) override
    {
        QAbstractScrollArea::resizeEvent(event);
        // The page steps and ranges depend on the viewport size, so they are recomputed on each
        // resize.
        updateBars();
    }

    // first is the first row in view: a scroll value of 100 with rows 16 high gives (100 - 6) / 16
    // = 5, and rows are drawn until one starts below the viewport.
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(viewport());
        const int rowH = rowHeight();
        const int first = qMax(0, (verticalScrollBar()->value() - 6) / rowH);
        const int dx = horizontalScrollBar()->value();
        const int signW = 22;
        // The band behind a signed row spans at least the viewport and at least the widest line
        // plus the 22-pixel sign column and 16 of padding, so it covers the row at any horizontal
        // scroll.
        const int rowW = qMax(viewport()->width(), m_widest + signW + 16);
        const QColor muted = theme::bx().muted;
        const QColor surface = cardSurface();
        p.setFont(font());
        QTextOption option(Qt::AlignLeft | Qt::AlignVCenter);
        option.setTextDirection(Qt::LeftToRight);
        option.setWrapMode(QTextOption::NoWrap);
        for (int n = first; n < m_lines.size(); ++n) {
            const int y = 6 + n * rowH - verticalScrollBar()->value();
            if (y > viewport()->height())
                break;
            const DiffLine &line = m_lines.at(n);
            // Only "-" counts as removed; any other non-empty sign gets the green tone, and
            // unsigned rows, the closing ellipsis among them, get no band.
            const bool removed = line.sign == QLatin1String("-");
            const QColor sign = theme::tintedText(removed ? kRed : kGreen, surface, removed ? 0.13 : 0.14);
            if (!line.sign.isEmpty())
                p.fillRect(QRect(-dx, y, rowW, rowH), alpha(sign, removed ? 0.13 : 0.14));
            p.setPen(sign);
            p.drawText(QRectF(-dx + 6, y, signW - 6, rowH), line.sign, option);
            p.setPen(muted);
            p.drawText(QRectF(-dx + signW, y, m_widest + 16, rowH), line.text, option);
        }
    }

private:
    int rowHeight() const { return QFontMetrics(font()).height() + 2; }

    void updateBars()
    {
        verticalScrollBar()->setPageStep(viewport()->height());
        verticalScrollBar()->setSingleStep(rowHeight());
        // The vertical range is the content that lies beyond the viewport, or zero when it all
        // fits.
        verticalScrollBar()->setRange(0, qMax(0, contentHeight() - viewport()->height()));
        horizontalScrollBar()->setPageStep(viewport()->width());
        // Uses the same 22-pixel sign column and 16 of padding as paintEvent.
        horizontalScrollBar()->setRange(0, qMax(0, m_widest + 22 + 16 - viewport()->width()));
    }

    QList<DiffLine> m_lines;
    int m_widest = 0;
};

// A fetched picture scaled to fit.
class ImageBody : public QWidget {
public:
    ImageBody(const QImage &image, QWidget *parent) : QWidget(parent), m_image(image)
    {
        setObjectName(QStringLiteral("outputCardImage"));
    }

    // The height that shows the picture at its own width or narrower, never wider, with 8 pixels
    // of margin on each side, capped at kImageCap; an 800 by 600 picture at width 416 gives w =
    // 400, 600 * 400 / 800 = 300, plus 16 = 316.
    int heightFor(int width) const
    {
        if (m_image.isNull() || m_image.width() <= 0)
            return 0;
        const int w = qMax(1, width - 16);
        // The product is taken in 64 bits so that a tall, wide picture cannot overflow int.
        return qMin(kImageCap, int(qint64(m_image.height()) * qMin(w, m_image.width()) / m_image.width()) + 16);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        // Bounding by the picture's own size keeps it from being scaled up; it is then centred in
        // the widget.
        const QSize fitted = m_image.size().scaled(rect().adjusted(8, 8, -8, -8).size().boundedTo(m_image.size()),
                                                   Qt::KeepAspectRatio);
        QRect target(QPoint(0, 0), fitted);
        target.moveCenter(rect().center());
        p.drawImage(target, m_image);
    }

private:
    QImage m_image;
};

} // namespace

OutputCard::OutputCard(RunCard card, QWidget *parent) : QWidget(parent), m_card(std::move(card))
{
    setObjectName(QStringLiteral("outputCard"));
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    auto *header = new CardHeader(this);
    m_header = header;
    // A click on the header goes through toggle(), which brings the checked state back in line
    // with m_open.
    connect(m_header, &QAbstractButton::clicked, this, &OutputCard::toggle);
    // A change of language reruns refresh() so the accessible names, with their translated
    // "failed", are rebuilt.
    connect(L10nX::notifier(), &LanguageNotifier::languageChanged, this, &OutputCard::refresh);
    // A call that had failed by the time the card is first shown opens by itself.
    m_open = !m_card.ok && canOpen();
    refresh();
}

void OutputCard::setCard(RunCard card)
{
    // Only a new observation or body throws away the decoded picture and the body widget;
    // refresh() then builds a fresh body if the card is still open.
    const bool bodyChanged = card.observation != m_card.observation || card.body != m_card.body;
    m_card = std::move(card);
    if (bodyChanged) {
        m_imageRead = false;
        m_image = QImage();
        delete m_body;
        m_body = nullptr;
    }
    // A card that can no longer open is closed.
    if (!canOpen())
        m_open = false;
    refresh();
}

const QImage &OutputCard::image() const
{
    // The picture is decoded on first use and m_imageRead is set even when decoding fails, so
    // canOpen(), which header paints and refresh() call, decodes at most once per observation.
    if (!m_imageRead) {
        m_imageRead = true;
        const QByteArray bytes = output_card::inlineImage(m_card);
        if (!bytes.isEmpty())
            m_image = QImage::fromData(bytes);
    }
    return m_image;
}

bool OutputCard::canOpen() const
{
    // The picture counts only for a fetch card; every other case is decided by
    // output_card::canOpen.
    return output_card::canOpen(m_card, m_card.kind == CardKind::browser && !image().isNull());
}

void OutputCard::setOpen(bool open)
{
    if (!canOpen() || open == m_open)
        return;
    m_open = open;
    refresh();
}

// setOpen() may ignore the request, while a click has already flipped the check, so the check is
// set back to m_open either way.
void OutputCard::toggle()
{
    setOpen(!m_open);
    m_header->setChecked(m_open);
}

void OutputCard::refresh()
{
    const bool openable = canOpen();
    m_header->setEnabled(true);
    m_header->setCheckable(openable);
    m_header->setChecked(m_open);
    // A card that cannot open can still be reached with Tab, so a screen reader reads its name,
    // but a click does not focus it.
    m_header->setFocusPolicy(openable ? Qt::StrongFocus : Qt::TabFocus);
    // The accessible name follows the order the header paints: badge, tool unless plain, target,
    // then the failed word.
    QString name = output_card::badge(m_card);
    if (m_card.kind != CardKind::tool)
        name += QLatin1Char(' ') + m_card.tool;
    if (m_card.target)
        name += QLatin1Char(' ') + *m_card.target;
    if (!m_card.ok)
        name += QLatin1Char(' ') + L10nX::tr(QStringLiteral("failed"));
    m_header->setAccessibleName(name);
    m_header->setAccessibleDescription(output_card::preview(m_card));
    setAccessibleName(name);
    // The body is built only on the first open and afterwards only hidden or shown.
    if (m_open && !m_body)
        buildBody();
    if (m_body)
        m_body->setVisible(m_open);
    // The height for a width depends on the open state and on whether the preview line shows, so
    // the layout is asked to measure again.
    updateGeometry();
    place();
    update();
    m_header->update();
}

void OutputCard::buildBody()
{
    const QImage &picture = image();
    // A fetch card whose picture did not decode falls through to the text view.
    if (m_card.kind == CardKind::browser && !picture.isNull()) {
        m_body = new ImageBody(picture, this);
        m_body->setAccessibleName(m_card.target.value_or(m_card.tool));
    } else if (m_card.kind == CardKind::diff) {
        m_body = new DiffBody(output_card::mainText(m_card), this);
        m_body->setAccessibleName(m_card.target.value_or(m_card.tool));
    } else {
        auto *text = new QPlainTextEdit(this);
        text->setObjectName(QStringLiteral("outputCardText"));
        text->setReadOnly(true);
        text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        text->setLineWrapMode(QPlainTextEdit::NoWrap);
        text->setFrameShape(QFrame::NoFrame);
        text->setLayoutDirection(Qt::LeftToRight);
        text->setFont(theme::current().codeFont(12));
        text->viewport()->setAutoFillBackground(false);
        text->document()->setDocumentMargin(8);
        text->setPlainText(output_card::shownText(output_card::mainText(m_card)));
        text->setAccessibleName(m_card.tool);
        m_body = text;
    }
    m_body->show();
}

// Zero while shut or before a body exists. The diff and text views take their content height plus
// the horizontal scroll bar, capped at kTextCap; 10 text blocks at a line spacing of 16 give 176
// plus the bar.
int OutputCard::bodyHeight(int width) const
{
    if (!m_open || !m_body)
        return 0;
    if (auto *picture = dynamic_cast<ImageBody *>(m_body))
        return picture->heightFor(width);
    if (auto *diff = dynamic_cast<DiffBody *>(m_body))
        return qMin(kTextCap, diff->contentHeight() + diff->horizontalScrollBar()->sizeHint().height());
    // buildBody makes only these three body types, so what is neither a picture nor a diff is the
    // text view.
    auto *text = static_cast<QPlainTextEdit *>(m_body);
    const int lines = text->document()->blockCount();
    const int content = lines * QFontMetrics(text->font()).lineSpacing() + 16;
    return qMin(kTextCap, content + text->horizontalScrollBar()->sizeHint().height());
}

int OutputCard::heightForWidth(int width) const
{
    return static_cast<CardHeader *>(m_header)->preferredHeight() + bodyHeight(width);
}

QSize OutputCard::sizeHint() const
{
    return {420, heightForWidth(420)};
}

QSize OutputCard::minimumSizeHint() const
{
    // The minimum is the header alone, so an open card may be squeezed to its header.
    return {160, static_cast<CardHeader *>(m_header)->preferredHeight()};
}

void OutputCard::place()
{
    const int headerH = static_cast<CardHeader *>(m_header)->preferredHeight();
    m_header->setGeometry(0, 0, width(), headerH);
    // The body is inset 1 pixel left, right and below so the card's border stays visible around
    // it.
    if (m_body && m_open)
        m_body->setGeometry(1, headerH, width() - 2, qMax(0, height() - headerH - 1));
}

void OutputCard::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    place();
}

void OutputCard::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    // Colours are read when painting; nothing is made or removed during Qt's palette pass.
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange) {
        update();
        m_header->update();
    }
}

void OutputCard::paintEvent(QPaintEvent *)
{
    const BXColors &bx = theme::bx();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    // A failed card gets a red border at 0.45 opacity.
    p.setPen(QPen(m_card.ok ? bx.border : alpha(kRed, 0.45), 1));
    p.setBrush(alpha(bx.hover, bx.hover.alphaF() * 0.5));
    p.drawRoundedRect(box, kRadius, kRadius);
    if (m_open && m_body) {
        // The dark ground of the open part, with rounded lower corners.
        const int headerH = static_cast<CardHeader *>(m_header)->preferredHeight();
        QPainterPath inside;
        inside.addRoundedRect(box.adjusted(0.5, 0.5, -0.5, -0.5), kRadius - 1, kRadius - 1);
        // Clipping to the inner rounded shape gives the dark fill the card's rounded lower
        // corners.
        p.setClipPath(inside);
        p.fillRect(QRectF(0, headerH, width(), height() - headerH), QColor(0, 0, 0, int(255 * 0.22)));
    }
}

#include "moc_output_card.cpp"
