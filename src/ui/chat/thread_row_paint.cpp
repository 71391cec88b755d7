/*
 * Lays out and paints one message row of the chat thread without widgets. buildLayout measures a
 * message at a column width into a shared RowLayout: for a user, right-aligned thumbnails, a
 * bubble wrapped tightly around plain text and an optional note under it; for an answer, a
 * Markdown document, a slot for the copy button and wrapped assurance chips. A user text longer
 * than kFillUnits starts with an empty document, and fillLayout then appends slices, growing the
 * bubble, note and row height from an extrapolated estimate until the text is whole. paintRow
 * draws a layout at a viewport position, mirroring every rectangle for right to left and skipping
 * the text or copy button when a live widget shows them. estimatedHeight and thumbnail serve rows
 * that are not laid out yet and the images.
 */
#include "ui/chat/thread_row_paint.h"

#include "chat/chat_thread.h"
#include "chat/composer_rules.h"
#include "core/chat_records.h"
#include "core/i18n/strings.h"
#include "ui/chat/run_paint.h"
#include "ui/kit/glyphs.h"
#include "ui/kit/markdown_view.h"
#include "ui/kit/theme.h"

#include <QAbstractTextDocumentLayout>
#include <QFont>
#include <QFontMetrics>
#include <QIcon>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <QPolygonF>
#include <QTextCursor>
#include <QTextDocument>

#include <algorithm>
#include <cmath>

namespace thread_row_paint {

namespace {

// Pixel sizes shared by buildLayout, fillLayout and paintRow: the row's top and bottom margins,
// the gap between thumbnails, the bubble's padding around its text, and the height of a chip.
constexpr int kPadTop = 6;
constexpr int kPadBottom = 10;
constexpr int kGap = 8;
constexpr int kBubblePadX = 14;
constexpr int kBubblePadY = 10;
constexpr int kChipHeight = 24;

QFont chipFont()
{
    return theme::current().font(TextRole::LabelMedium);
}

QFont noteFont()
{
    return theme::current().font(TextRole::BodySmall);
}

// Used both to measure the note in buildLayout and to draw it in paintRow, so the drawn lines wrap
// exactly as measured.
constexpr int kNoteFlags = Qt::TextWordWrap;

// The chip icons, drawn: a check mark, a speedometer, a sparkle, a graduation cap.
void paintChipIcon(QPainter &p, assurance::AssuranceKind kind, const QRectF &r, const QColor &color)
{
    // Saved and restored so that the antialiasing, pen and brush set here do not leak into the
    // chip text that paintRow draws next.
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    QPen pen(color, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    const qreal x = r.x();
    const qreal y = r.y();
    // Only the width is read; callers pass a square rectangle (14 by 14 in paintRow), so the width
    // also scales the vertical coordinates.
    const qreal s = r.width();
    switch (kind) {
    case assurance::AssuranceKind::verdict: {
        QPainterPath path;
        path.moveTo(x + s * 0.15, y + s * 0.55);
        path.lineTo(x + s * 0.42, y + s * 0.8);
        path.lineTo(x + s * 0.88, y + s * 0.22);
        p.drawPath(path);
        break;
    }
    case assurance::AssuranceKind::confidence:
        // Angles are in sixteenths of a degree, so this is the upper half circle; its centre is
        // (0.5s, 0.62s), the point where the needle starts.
        p.drawArc(QRectF(x + s * 0.08, y + s * 0.2, s * 0.84, s * 0.84), 0, 180 * 16);
        p.drawLine(QPointF(x + s * 0.5, y + s * 0.62), QPointF(x + s * 0.78, y + s * 0.38));
        break;
    case assurance::AssuranceKind::model: {
        QPainterPath path;
        const QPointF c(x + s / 2, y + s / 2);
        // Four quadratic curves from top to right, bottom, left and back, each bent towards the
        // centre, give a filled star with concave sides.
        path.moveTo(c.x(), y);
        path.quadTo(c, QPointF(x + s, c.y()));
        path.quadTo(c, QPointF(c.x(), y + s));
        path.quadTo(c, QPointF(x, c.y()));
        path.quadTo(c, QPointF(c.x(), y));
        p.setBrush(color);
        p.drawPath(path);
        break;
    }
    case assurance::AssuranceKind::mentor: {
        QPolygonF cap;
        // A diamond for the board of the cap, then the lower half of an ellipse (180 to 360
        // degrees) under it for the band.
        cap << QPointF(x, y + s * 0.4) << QPointF(x + s / 2, y + s * 0.15) << QPointF(x + s, y + s * 0.4)
            << QPointF(x + s / 2, y + s * 0.65);
        p.setBrush(color);
        p.drawPolygon(cap);
        p.setBrush(Qt::NoBrush);
        p.drawArc(QRectF(x + s * 0.22, y + s * 0.35, s * 0.56, s * 0.5), 180 * 16, 180 * 16);
        break;
    }
    }
    p.restore();
}

} // namespace

RowLayout::RowLayout() = default;
RowLayout::~RowLayout() = default;

bool blank(const QString &text)
{
    // True when every character is whitespace or U+FEFF; an empty string is blank too, because
    // all_of holds on an empty range.
    return std::all_of(text.cbegin(), text.cend(), [](QChar c) { return c.isSpace() || c == QChar(0xFEFF); });
}

QFont bodyFont()
{
    return theme::current().font(TextRole::BodyLarge);
}

// The chip list comes from assurance::assuranceChips; each chip takes its literal text when it has
// one, otherwise its translated label key with arguments, and stays empty when it has neither.
QList<ChipPaint> chipsFor(const ChatMessage &m)
{
    assurance::AssuranceData data;
    data.confidence = m.confidence;
    data.mentorConsulted = m.mentorConsulted;
    data.mentorModel = m.mentorModel;
    data.modelUsed = m.modelUsed;
    data.verdict = m.verdict;
    QList<ChipPaint> out;
    for (const assurance::AssuranceChip &chip : assurance::assuranceChips(data)) {
        ChipPaint paint;
        paint.kind = chip.kind;
        if (chip.text) {
            paint.text = *chip.text;
        } else if (chip.labelKey) {
            TrArgs args;
            for (auto it = chip.args.cbegin(); it != chip.args.cend(); ++it)
                args.append({it.key(), it.value()});
            paint.text = L10nX::tr(*chip.labelKey, args);
        }
        // Only the verdict chip can be green, and only when the verdict is exactly "verified".
        paint.green = chip.kind == assurance::AssuranceKind::verdict && m.verdict == QLatin1String("verified");
        out.append(paint);
    }
    return out;
}

MarkdownOptions threadMarkdown()
{
    MarkdownOptions options;
    options.offerShowAll = false;
    return options;
}

std::shared_ptr<RowLayout> buildLayout(const ChatMessage &m, int width, QSize copySize,
                                       std::unique_ptr<MarkdownDocument> built)
{
    auto layout = std::make_shared<RowLayout>();
    // Any role other than exactly "user" is laid out as an answer.
    layout->user = m.role == QLatin1String("user");
    int y = kPadTop;
    layout->content = m.content;
    // The user's text is shown as written; an answer is rendered Markdown.
    const auto makeDoc = [&](int textWidth) {
        // A zero document margin makes the document's size equal to the text rectangle, which the
        // bubble then pads.
        if (layout->user) {
            layout->plain = std::make_unique<QTextDocument>();
            layout->plain->setDefaultFont(bodyFont());
            layout->plain->setDocumentMargin(0);
            layout->plain->setUndoRedoEnabled(false);
            layout->plain->setPlainText(m.content);
            layout->doc = layout->plain.get();
            layout->doc->setTextWidth(textWidth);
        } else {
            // `built` is consumed here when given; otherwise a fresh document with the thread's
            // Markdown options is made.
            layout->markdown = built ? std::move(built) : std::make_unique<MarkdownDocument>(threadMarkdown());
            // The width first, so that the text is laid out once, at it; a document built
            // beforehand has both already and is not laid out again.
            layout->markdown->setTextWidth(textWidth);
            layout->markdown->setMarkdown(m.content);
            layout->doc = layout->markdown->document();
        }
    };
    if (layout->user) {
        // The thumbnails in reading order, each line of them pushed to the user's side.
        const int n = m.images ? int(m.images->size()) : 0;
        const int step = thumbSize + kGap;
        // At least one per line, so a column narrower than a thumbnail still places it; x is
        // clamped to 0 below. Example: width 500 gives (500 + 8) / 158 = 3 per line.
        const int perLine = qMax(1, (width + kGap) / step);
        for (int first = 0; first < n; first += perLine) {
            const int count = qMin(perLine, n - first);
            // Right-aligned: with 3 thumbnails at width 500, x = 500 - (3 * 158 - 8) = 34; a
            // fourth alone on the next line gets x = 350.
            int x = qMax(0, width - (count * step - kGap));
            for (int i = 0; i < count; ++i, x += step)
                layout->images.append(QRect(x, y, thumbSize, thumbSize));
            y += step;
        }
        if (!blank(m.content)) {
            // Example: at width 800 the text runs at most 560 - 28 = 532; the floor of 40 keeps a
            // very narrow column from giving a zero or negative width.
            const int maxText = qMax(40, qMin(userTextWidth, width) - 2 * kBubblePadX);
            int ideal = maxText;
            // Counted in UTF-16 units, the same units fillLayout slices in.
            if (m.content.size() > kFillUnits) {
                // The start now; fillLayout adds the rest.
                layout->plain = std::make_unique<QTextDocument>();
                layout->plain->setDefaultFont(bodyFont());
                layout->plain->setDocumentMargin(0);
                layout->plain->setUndoRedoEnabled(false);
                layout->plain->setTextWidth(maxText);
                layout->doc = layout->plain.get();
                layout->filled = 0;
                // The bubble starts at the full text width with only its padding as height; filled
                // = 0 makes the first slice run at the end of buildLayout, which sets the real
                // height.
                layout->bubble = QRect(width - ideal - 2 * kBubblePadX, y, ideal + 2 * kBubblePadX, 2 * kBubblePadY);
            } else {
                makeDoc(maxText);
                // Shrink-wrapped: the ideal width rounded up plus one, capped at maxText; the
                // document is laid out again at that width so its height matches the narrower
                // bubble.
                ideal = qMin(maxText, int(std::ceil(layout->doc->idealWidth())) + 1);
                layout->doc->setTextWidth(ideal);
                const int h = int(std::ceil(layout->doc->size().height()));
                layout->bubble = QRect(width - ideal - 2 * kBubblePadX, y, ideal + 2 * kBubblePadX,
                                       h + 2 * kBubblePadY);
            }
            layout->text = layout->bubble.adjusted(kBubblePadX, kBubblePadY, -kBubblePadX, -kBubblePadY);
            y += layout->bubble.height();
        } else if (n > 0) {
            // With images but no text, the gap left after the last line of thumbnails is taken
            // back, so the row ends at their foot.
            y -= kGap;
        }
        if (const std::optional<SentCut> cut = chat_thread::sentCutOf(m)) {
            layout->note = chat_thread::sentCutNote(*cut);
            const int noteWidth = qMax(40, qMin(userTextWidth, width));
            // A box 100000 tall leaves the height unconstrained; only the width wraps the note.
            const QRect need =
                QFontMetrics(noteFont()).boundingRect(QRect(0, 0, noteWidth, 100000), kNoteFlags, layout->note);
            y += 4;
            // As wide as its longest line, at the user's edge: its lines start where reading starts.
            const int w = qMin(noteWidth, need.width() + 1);
            layout->noteRect = QRect(width - w, y, w, need.height());
            y += need.height();
        }
    } else {
        // An answer spans the whole column; its height is whatever the document takes at that
        // width.
        makeDoc(width);
        const int h = int(std::ceil(layout->doc->size().height()));
        layout->text = QRect(0, y, width, h);
        y += h;
        // The copy button is placed 6 px under the text, and only when there is something to copy.
        if (!blank(m.content)) {
            y += 6;
            layout->copy = QRect(QPoint(0, y), copySize);
            y += copySize.height();
        }
        layout->chips = chipsFor(m);
        if (!layout->chips.isEmpty()) {
            y += 6;
            const QFontMetrics fm(chipFont());
            int x = 0;
            for (ChipPaint &chip : layout->chips) {
                // Leading padding 10, icon 14, gap 6, text, trailing padding 10: the same spans
                // paintRow uses for the icon and text rectangles.
                const int w = 10 + 14 + 6 + fm.horizontalAdvance(chip.text) + 10;
                // A chip wraps to a new line only if it is not already first on its line, so a
                // chip wider than the column sits alone on its own line.
                if (x > 0 && x + w > width) {
                    x = 0;
                    y += kChipHeight + 6;
                }
                chip.rect = QRect(x, y, w, kChipHeight);
                x += w + 6;
            }
            y += kChipHeight;
        }
    }
    layout->height = y + kPadBottom;
    // Only the long user branch sets filled to 0, so every other layout is already complete here.
    if (layout->filled == 0)
        fillLayout(*layout, kFillUnits); // the first slice
    return layout;
}

bool fillLayout(RowLayout &layout, qsizetype units)
{
    // -1 means whole; an answer has no plain document, so there is nothing to fill.
    if (layout.filled < 0 || !layout.plain)
        return true;
    const QString &all = layout.content;
    const qsizetype from = layout.filled;
    // At least one unit, so each call moves forward even when asked for zero.
    qsizetype end = std::min(all.size(), from + std::max<qsizetype>(units, 1));
    if (end < all.size()) {
        // After a line's end, so that a slice never splits a line (nor a pair of units); a line
        // longer than the slice is cut where it leaves a whole character.
        const qsizetype nl = all.lastIndexOf(QLatin1Char('\n'), end - 1);
        // A newline at or after the slice start wins; failing that, a high surrogate at the cut is
        // left for the next slice so that a pair is never split.
        if (nl >= from)
            end = nl + 1;
        else if (all.at(end - 1).isHighSurrogate())
            --end;
    }
    // The document as setPlainText builds it, a part at a time.
    QTextCursor at(layout.plain.get());
    // Appending at the end keeps the text width set in buildLayout, so only the new part is laid
    // out.
    at.movePosition(QTextCursor::End);
    at.insertText(QStringView(all).sliced(from, end - from).toString());
    layout.filled = end >= all.size() ? -1 : end;
    const qreal built = layout.plain->size().height();
    // Until it is whole, the height the whole text is expected to take, from what is built.
    const int h = int(std::ceil(layout.filled < 0 ? built : built * qreal(all.size()) / qreal(end)));
    // What is under the bubble moves with its foot.
    const int grown = h + 2 * kBubblePadY - layout.bubble.height();
    layout.bubble.setHeight(h + 2 * kBubblePadY);
    layout.text = layout.bubble.adjusted(kBubblePadX, kBubblePadY, -kBubblePadX, -kBubblePadY);
    if (!layout.noteRect.isNull())
        layout.noteRect.translate(0, grown);
    layout.height += grown;
    return layout.filled < 0;
}

QRect mirrored(const QRect &r, int columnWidth, bool rtl)
{
    // Example: in a column 800 wide, a rectangle at x 34, 150 wide, is drawn at x = 800 - 34 - 150
    // = 616.
    return rtl ? QRect(columnWidth - r.x() - r.width(), r.y(), r.width(), r.height()) : r;
}

int estimatedHeight(int chars, int lines, int images, bool user, int width)
{
    width = qMax(100, width);
    const int lineH = QFontMetrics(bodyFont()).lineSpacing();
    // Assumes about 8 px per character, and never fewer than 20 characters per line. Example: a
    // user row at width 800 gets 560 / 8 = 70, so 700 characters on 3 lines count as 3 + 10 = 13
    // lines.
    const int perLine = qMax(20, (user ? qMin(userTextWidth, width) : width) / 8);
    // Chips and the note are not counted, so the estimate can be short for rows that have them.
    const int textLines = chars > 0 ? lines + chars / perLine : 0;
    int h = kPadTop + kPadBottom + textLines * lineH;
    if (user) {
        const int perRow = qMax(1, (width + kGap) / (thumbSize + kGap));
        if (images > 0)
            h += ((images + perRow - 1) / perRow) * (thumbSize + kGap);
        if (textLines > 0)
            h += 2 * kBubblePadY;
    } else if (textLines > 0) {
        h += 6 + 28;
    }
    return h;
}

QPixmap thumbnail(const QString &dataUrl, qreal dpr)
{
    const QImage img = QImage::fromData(composer::decodeDataUrl(dataUrl));
    // The side is in device pixels; setting the ratio at the end makes the pixmap draw at
    // thumbSize logical pixels.
    const int side = int(thumbSize * dpr);
    QPixmap out(side, side);
    out.fill(Qt::transparent);
    QPainter p(&out);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(0, 0, side, side), 12 * dpr, 12 * dpr);
    p.setClipPath(clip);
    // An image that cannot be decoded, an empty data address included, leaves a square in the
    // hover colour.
    if (img.isNull()) {
        p.fillRect(QRect(0, 0, side, side), theme::bx().hover);
    } else {
        // Cropped to fill the square.
        const QImage scaled = img.scaled(side, side, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
        // Centred crop: a 300 by 200 image scaled to side 150 becomes 225 by 150, and the source
        // starts at x = (225 - 150) / 2 = 37.
        p.drawImage(QPoint(0, 0), scaled, QRect((scaled.width() - side) / 2, (scaled.height() - side) / 2, side, side));
    }
    p.end();
    out.setDevicePixelRatio(dpr);
    return out;
}

void paintRow(QPainter &p, const RowLayout &layout, const RowPaint &how)
{
    const ThemeData &look = theme::current();
    // Each rectangle is mirrored within the column first, then moved to the row's place in the
    // viewport.
    const auto place = [&](const QRect &r) { return mirrored(r, how.columnWidth, how.rtl).translated(how.at); };
    for (int i = 0; i < layout.images.size(); ++i)
        p.drawPixmap(place(layout.images.at(i)).topLeft(), how.thumbnail(i));
    if (!layout.bubble.isNull()) {
        p.setPen(Qt::NoPen);
        p.setBrush(look.bx.userBubble);
        p.drawRoundedRect(place(layout.bubble), 14, 14);
    }
    // Skipped when the live row's widget shows the text, so it is not drawn twice.
    if (layout.doc && !how.textLive) {
        const QRect r = place(layout.text);
        p.save();
        p.translate(r.topLeft());
        // Only the part in view: a long answer's lines are shaped again on every paint.
        const QRectF clip = QRectF(0, 0, r.width(), r.height()).intersected(how.exposed.translated(-r.topLeft()));
        if (layout.markdown) {
            layout.markdown->draw(&p, clip);
            // The code blocks' copy buttons, drawn; the live row has real ones.
            const QIcon copy = glyphs::icon(Glyph::Copy, look.bx.muted, 16);
            for (const MarkdownDocument::CodeBlock &block : layout.markdown->codeBlocks()) {
                // Button rectangles come from the block rectangles in document coordinates,
                // matching the translated painter; the icon is inset 4 px inside the button.
                const QRectF button = MarkdownDocument::copyButtonRect(block.rect);
                if (button.intersects(clip))
                    copy.paint(&p, button.adjusted(4, 4, -4, -4).toRect());
            }
        } else {
            // A plain user document draws through its layout, with the text colour from the theme
            // rather than from the palette.
            QAbstractTextDocumentLayout::PaintContext ctx;
            ctx.palette = how.palette;
            ctx.palette.setColor(QPalette::Text, look.text);
            ctx.clip = clip;
            layout.doc->documentLayout()->draw(&p, ctx);
        }
        p.restore();
    }
    if (!layout.note.isEmpty()) {
        // Under the bubble, on the user's side in either direction.
        p.save();
        p.setFont(noteFont());
        p.setPen(look.bx.muted);
        // With the direction set, AlignLeading starts the lines at the right edge in right to
        // left.
        p.setLayoutDirection(how.rtl ? Qt::RightToLeft : Qt::LeftToRight);
        p.drawText(place(layout.noteRect), kNoteFlags | Qt::AlignLeading, layout.note);
        p.restore();
    }
    if (!layout.copy.isNull() && !how.copyLive)
        p.drawPixmap(place(layout.copy).topLeft(), how.copyButton());
    if (!layout.chips.isEmpty()) {
        p.setFont(chipFont());
        for (const ChipPaint &chip : layout.chips) {
            const QRect r = place(chip.rect);
            const QColor color = chip.green ? run_paint::successGreen() : look.bx.muted;
            p.setPen(QPen(look.bx.border, 1));
            p.setBrush(Qt::NoBrush);
            p.drawRoundedRect(QRectF(r).adjusted(0.5, 0.5, -0.5, -0.5), r.height() / 2.0, r.height() / 2.0);
            // The icon sits at the chip's leading edge: 10 px in from the left, or 10 + 14 px in
            // from the right in right to left.
            const QRectF icon(how.rtl ? r.right() - 10 - 14 : r.x() + 10, r.y() + (r.height() - 14) / 2.0, 14, 14);
            paintChipIcon(p, chip.kind, icon, color);
            p.setPen(color);
            // Both directions leave the text the width measured in buildLayout: the chip less 10 +
            // 14 + 6 + 10.
            const QRect text = how.rtl ? QRect(r.x() + 10, r.y(), r.width() - 10 - 14 - 6 - 10, r.height())
                                       : QRect(r.x() + 10 + 14 + 6, r.y(), r.width() - 10 - 14 - 6 - 10, r.height());
            p.drawText(text, Qt::AlignVCenter | Qt::AlignLeading | Qt::TextSingleLine, chip.text);
        }
    }
}

} // namespace thread_row_paint
