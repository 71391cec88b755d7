/*
 * Wrapping layout: arrange walks the non-empty items in order, starts a new line when the next
 * item would pass the right edge, and either only measures or also sets each item's geometry.
 * heightForWidth and setGeometry both go through arrange, so the height reported for a width
 * matches the placement made at that width. minimumSize is the widest single item, and sizeHint is
 * everything on one line. The layout owns its items and deletes them when it is destroyed.
 */
#include "ui/kit/flow_layout.h"

#include <QStyle>
#include <QWidget>

FlowLayout::FlowLayout(QWidget *parent, int spacing) : QLayout(parent)
{
    setSpacing(spacing);
    setContentsMargins(0, 0, 0, 0);
}

FlowLayout::~FlowLayout()
{
    // takeAt(0) returns null once the list is empty, which ends the loop.
    while (QLayoutItem *item = takeAt(0))
        delete item;
}

void FlowLayout::addItem(QLayoutItem *item)
{
    m_items.append(item);
}

QLayoutItem *FlowLayout::takeAt(int index)
{
    // An out-of-range index returns null, as QLayout expects; itemAt's value() does the same.
    if (index < 0 || index >= m_items.size())
        return nullptr;
    return m_items.takeAt(index);
}

int FlowLayout::heightForWidth(int width) const
{
    // Only the width matters for measuring, so the rect has zero height.
    return arrange(QRect(0, 0, width, 0), false);
}

QSize FlowLayout::minimumSize() const
{
    // As narrow as the widest item: everything else moves onto further lines.
    QSize size;
    // Hidden items (isEmpty) take no room; with none shown, the size is just the margins.
    for (const QLayoutItem *item : m_items)
        if (!item->isEmpty())
            size = size.expandedTo(item->sizeHint());
    const QMargins m = contentsMargins();
    return size + QSize(m.left() + m.right(), m.top() + m.bottom());
}

QSize FlowLayout::sizeHint() const
{
    // All on one line.
    int width = 0;
    int height = 0;
    int shown = 0;
    for (const QLayoutItem *item : m_items) {
        if (item->isEmpty())
            continue;
        width += item->sizeHint().width();
        height = qMax(height, item->sizeHint().height());
        ++shown;
    }
    // Gaps fall only between shown items: three items 40 wide with spacing 6 give 40 × 3 + 2 × 6 =
    // 132.
    width += qMax(0, shown - 1) * spacing();
    const QMargins m = contentsMargins();
    return {width + m.left() + m.right(), height + m.top() + m.bottom()};
}

void FlowLayout::setGeometry(const QRect &rect)
{
    QLayout::setGeometry(rect);
    arrange(rect, true);
}

int FlowLayout::arrange(const QRect &rect, bool apply) const
{
    const QRect area = rect.marginsRemoved(contentsMargins());
    const int gap = spacing();
    QList<QLayoutItem *> shown;
    for (QLayoutItem *item : m_items)
        if (!item->isEmpty())
            shown.append(item);

    int x = area.x();
    int y = area.y();
    int lineHeight = 0;
    for (int i = 0; i < shown.size(); ++i) {
        QLayoutItem *item = shown.at(i);
        QSize size = item->sizeHint();
        // An item wider than the area is cut to the area's width, so it takes a line of its own
        // instead of running past the edge.
        size.setWidth(qMin(size.width(), qMax(0, area.width())));
        // Wraps only when the line already holds an item, so the first item of a line is placed
        // even if it fills the width. area.right() + 1 is the first x past the area, so an item
        // ending exactly at the edge stays. For example, in a width of 100 with gap 0, items 60
        // and 40 wide share one line.
        if (x > area.x() && x + size.width() > area.right() + 1) {
            x = area.x();
            y += lineHeight + gap;
            lineHeight = 0;
        }
        QRect place(QPoint(x, y), size);
        // The pinned last item is moved to end at the area's right edge on whatever line it landed
        // on. The line break was already decided, so pinning never changes the height.
        if (m_lastAtEnd && i == shown.size() - 1)
            place.moveRight(area.right());
        if (apply) {
            QWidget *parent = parentWidget();
            const Qt::LayoutDirection dir = parent ? parent->layoutDirection() : Qt::LeftToRight;
            // Places are computed left to right and mirrored across the area when the parent is
            // right-to-left.
            item->setGeometry(QStyle::visualRect(dir, area, place));
        }
        x += size.width() + gap;
        lineHeight = qMax(lineHeight, size.height());
    }
    const QMargins m = contentsMargins();
    // The height is measured from the top of rect: the bottom of the last line plus the bottom
    // margin; the top margin is already in area.y().
    return y + lineHeight - rect.y() + m.bottom();
}
