/*
 * Gives each paragraph of a plain-text field its own direction and side. install swaps in a new
 * document that carries this layout. The plain layout still breaks the lines, and align then lays
 * each block's existing lines out again with the direction found in its text, keeping their width
 * and position. align runs from three places: blockBoundingRect each time a block is measured,
 * documentChanged for the edited blocks, and the field's layout direction change for every block,
 * since empty paragraphs follow the field.
 */
#include "ui/kit/paragraph_direction.h"

#include <QEvent>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>

#include <cmath>

ParagraphDirectionLayout::ParagraphDirectionLayout(QTextDocument *document, QPlainTextEdit *field)
    : QPlainTextDocumentLayout(document), m_field(field)
{
    // The filter watches the field, not the document, because only the field's layout direction
    // decides where empty paragraphs stand; with a null field they stay on the left.
    if (field)
        field->installEventFilter(this);
}

bool ParagraphDirectionLayout::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_field && event->type() == QEvent::LayoutDirectionChange) {
        for (QTextBlock b = document()->begin(); b.isValid(); b = b.next())
            align(b);
        // align tells the layout nothing of what it changed, so the viewport is asked to repaint.
        m_field->viewport()->update();
    }
    return QPlainTextDocumentLayout::eventFilter(watched, event);
}

void ParagraphDirectionLayout::install(QPlainTextEdit *field)
{
    // The text is read before the swap. The new document starts empty and takes the text through
    // setPlainText only after the font and option are set, so it is first laid out with them.
    const QString text = field->toPlainText();
    auto *doc = new QTextDocument(field);
    doc->setDocumentLayout(new ParagraphDirectionLayout(doc, field));
    doc->setDefaultFont(field->document()->defaultFont());
    QTextOption option = field->document()->defaultTextOption();
    // Each paragraph finds its direction in its own first strong letter.
    option.setTextDirection(Qt::LayoutDirectionAuto);
    doc->setDefaultTextOption(option);
    doc->setPlainText(text);
    // The field deletes the document it made itself.
    field->setDocument(doc);
}

QRectF ParagraphDirectionLayout::blockBoundingRect(const QTextBlock &block) const
{
    const QRectF r = QPlainTextDocumentLayout::blockBoundingRect(block);
    // Aligning after the base layout has measured the block means its lines exist; the rectangle
    // stays valid because the line count and height do not change.
    align(block);
    return r;
}

void ParagraphDirectionLayout::documentChanged(int from, int charsRemoved, int charsAdded)
{
    QPlainTextDocumentLayout::documentChanged(from, charsRemoved, charsAdded);
    const QTextDocument *doc = document();
    // Realigns the blocks from the one holding `from` up to the end of the inserted text; with
    // charsAdded 0, only the block at `from` and any block starting exactly there.
    for (QTextBlock b = doc->findBlock(from); b.isValid() && b.position() <= from + charsAdded; b = b.next())
        align(b);
}

void ParagraphDirectionLayout::align(const QTextBlock &block) const
{
    QTextLayout *tl = block.layout();
    // A block not laid out yet has no lines; it is aligned later, when blockBoundingRect measures
    // it.
    if (!tl || tl->lineCount() == 0)
        return;
    const Qt::LayoutDirection fieldDir = m_field ? m_field->layoutDirection() : Qt::LeftToRight;
    const QString text = block.text();
    Qt::LayoutDirection dir = fieldDir;
    // Non-empty text decides by QString::isRightToLeft; an empty block keeps the field's
    // direction.
    if (!text.isEmpty())
        dir = text.isRightToLeft() ? Qt::RightToLeft : Qt::LeftToRight;
    // AlignAbsolute keeps left and right literal, so a right-to-left field does not mirror them
    // back.
    const Qt::Alignment side = (dir == Qt::RightToLeft ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignAbsolute;
    QTextOption option = tl->textOption();
    // Returning when both already match keeps the repeated calls from blockBoundingRect cheap.
    if (option.textDirection() == dir && (option.alignment() & Qt::AlignHorizontal_Mask) == side)
        return;
    option.setTextDirection(dir);
    option.setAlignment(side);
    tl->setTextOption(option);
    // The same lines as the plain layout made them (same width and positions), now aligned to the
    // paragraph's side; line breaks do not depend on the alignment, so the block keeps its height.
    QList<QPointF> positions;
    QList<qreal> widths;
    for (int i = 0; i < tl->lineCount(); ++i) {
        positions.append(tl->lineAt(i).position());
        widths.append(tl->lineAt(i).width());
    }
    // The first line's width and x are reused for every new line.
    const qreal width = widths.isEmpty() ? 0 : widths.first();
    const QPointF origin = positions.isEmpty() ? QPointF() : positions.first();
    tl->beginLayout();
    qreal y = origin.y();
    for (QTextLine line = tl->createLine(); line.isValid(); line = tl->createLine()) {
        line.setLeadingIncluded(true);
        line.setLineWidth(width);
        line.setPosition(QPointF(origin.x(), y));
        // Lines stack by their height with leading included; a negative leading pulls the next
        // line up by its ceiling, so -1.5 moves it 1 pixel.
        y += line.height();
        if (line.leading() < 0)
            y += std::ceil(line.leading());
    }
    tl->endLayout();
}
