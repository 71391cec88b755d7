/*
 * Paints list rows from a fixed look (height, margins, buttons, divider) and a content callback
 * asked per index. paint draws in layers: the background and divider, the leading glyph or avatar,
 * the name with its badges in the top half, the subline with its mark in the bottom half, the
 * buttons, then the focus ring. editorEvent turns left-button releases over a button into that
 * button's run callback, and helpEvent shows a button's tip or the row's mark tip. Painting,
 * clicks and tips all place buttons through buttonRect, so a button is hit where it is drawn.
 */
#include "ui/pages/row_delegate.h"

#include "core/i18n/strings.h"
#include "ui/kit/theme.h"

#include <QAbstractItemView>
#include <QEvent>
#include <QFontMetrics>
#include <QHelpEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QStyle>
#include <QToolTip>

#include <algorithm>

namespace {

constexpr Qt::Alignment kLineAlign = Qt::AlignVCenter | Qt::AlignLeading;

// A tooltip that shows server text as it is, whatever markup it holds.
QString plainTip(const QString &text)
{
    // Escaping keeps server text literal and pre-wrap keeps its spaces and line breaks; empty text
    // yields an empty tip, which helpEvent treats as nothing to show.
    return text.isEmpty() ? QString()
                          : QStringLiteral("<p style='white-space:pre-wrap'>%1</p>").arg(text.toHtmlEscaped());
}

QFont badgeFont(const QFont &base)
{
    QFont font = base;
    // Pixel-sized fonts shrink by 2px but never below 10px (13px gives 11px, 11px gives 10px);
    // point-sized fonts scale to 85%.
    if (font.pixelSize() > 0)
        font.setPixelSize(qMax(10, font.pixelSize() - 2));
    else
        font.setPointSizeF(font.pointSizeF() * 0.85);
    font.setWeight(QFont::DemiBold);
    return font;
}

// Draws a badge on `line` from `x` on (towards the start in right to left); returns where the next
// one starts.
int drawBadge(QPainter *p, const QRect &line, int x, bool rtl, const RowBadge &badge, const QFont &font)
{
    const QFontMetrics fm(font);
    // Width is the text plus 6px padding on each side; height is one line plus 2px.
    const int w = fm.horizontalAdvance(badge.text) + 12;
    const int h = fm.height() + 2;
    // In right to left, x is the badge's right edge and the box grows leftwards; it is centred
    // vertically on the line.
    const QRect box(rtl ? x - w : x, line.center().y() - h / 2, w, h);
    // The word takes a shade of the badge's colour that reads on the tinted fill.
    const QColor ink = theme::tintedText(badge.color, theme::current().pageBackground, 0.14);
    QColor fill = ink;
    fill.setAlphaF(0.14);
    p->setPen(Qt::NoPen);
    p->setBrush(fill);
    p->drawRoundedRect(box, 4, 4);
    p->setFont(font);
    p->setPen(ink);
    p->drawText(box, int(Qt::AlignCenter), badge.text);
    // Leaves a 6px gap before the next badge, on the same side the badge grew towards.
    return rtl ? box.left() - 6 : box.right() + 6;
}

} // namespace

RowDelegate::RowDelegate(RowLook look, Content content, QObject *parent)
    : QStyledItemDelegate(parent), m_look(std::move(look)), m_content(std::move(content))
{
}

QSize RowDelegate::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &) const
{
    // Every row has the same height from the look, whatever its content; the width follows the
    // view.
    return QSize(option.rect.width(), m_look.height);
}

QRect RowDelegate::buttonRect(const RowButton &button, const QStyleOptionViewItem &o) const
{
    const int size = RowLook::buttonSize;
    // fromEnd is the distance from the row's right edge to the button's left edge in left to
    // right; visualRect mirrors it for right to left. With the right edge at 400 and fromEnd 40,
    // the button starts at 360.
    const QRect r(o.rect.right() - button.fromEnd, o.rect.center().y() - size / 2, size, size);
    return QStyle::visualRect(o.direction, o.rect, r);
}

void RowDelegate::paint(QPainter *p, const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    const RowContent row = m_content(index);
    // save and restore keep pens, fonts and render hints set for one row from leaking into the
    // next item.
    p->save();
    p->setRenderHint(QPainter::Antialiasing);
    paintBackground(p, option, index.row());
    paintLeading(p, option, row);
    const QMargins &m = m_look.text;
    // The text area is laid out as if left to right and then mirrored, so the margin's left value
    // is always the leading side.
    const QRect text = QStyle::visualRect(option.direction, option.rect,
                                          QRect(option.rect.left() + m.left(), option.rect.top() + m.top(),
                                                option.rect.width() - m.left() - m.right(),
                                                option.rect.height() - m.top() - m.bottom()));
    // The name takes the top half and the subline the bottom half; integer halving drops a pixel
    // of an odd height.
    paintName(p, option, QRect(text.left(), text.top(), text.width(), text.height() / 2), row);
    paintSubline(p, option, QRect(text.left(), text.top() + text.height() / 2, text.width(), text.height() / 2), row);
    paintButtons(p, option, row);
    // The keyboard's current row, while the list has the focus.
    if (option.state & QStyle::State_HasFocus) {
        p->setPen(QPen(theme::current().scheme.primary, 2));
        p->setBrush(Qt::NoBrush);
        // Inset one pixel further than the hover fill, so the ring sits inside the highlighted
        // area.
        p->drawRoundedRect(QRectF(option.rect).adjusted(m_look.hoverInset + 1, 1, -m_look.hoverInset - 1, -1), 6, 6);
    }
    p->restore();
}

void RowDelegate::paintBackground(QPainter *p, const QStyleOptionViewItem &option, int row) const
{
    const ThemeData &t = theme::current();
    // Selected and hovered rows get the same fill, inset from both sides by hoverInset.
    if (option.state & (QStyle::State_Selected | QStyle::State_MouseOver))
        p->fillRect(option.rect.adjusted(m_look.hoverInset, 0, -m_look.hoverInset, 0), t.bx.hover);
    // UnderEach draws a half-transparent line at every row's bottom; otherwise a full line tops
    // every row but the first, so lines fall only between rows.
    if (m_look.divider == RowLook::Divider::UnderEach) {
        QColor line = t.bx.border;
        line.setAlphaF(0.5);
        p->fillRect(QRect(option.rect.left(), option.rect.bottom(), option.rect.width(), 1), line);
    } else if (row > 0) {
        p->fillRect(QRect(option.rect.left(), option.rect.top(), option.rect.width(), 1), t.bx.border);
    }
}

void RowDelegate::paintLeading(QPainter *p, const QStyleOptionViewItem &option, const RowContent &row) const
{
    const int size = m_look.leadingSize;
    const QRect box = QStyle::visualRect(option.direction, option.rect,
                                         QRect(option.rect.left() + m_look.leadingStart,
                                               option.rect.center().y() - size / 2, size, size));
    // The leading part is a variant: a glyph is painted muted; anything else is read as an avatar,
    // and std::get throws if it is neither.
    if (const Glyph *glyph = std::get_if<Glyph>(&row.leading)) {
        glyphs::paint(*p, *glyph, box, theme::current().bx.muted);
        return;
    }
    const RowAvatar &avatar = std::get<RowAvatar>(row.leading);
    p->setPen(Qt::NoPen);
    p->setBrush(avatar.fill);
    p->drawEllipse(box);
    QFont letterFont = option.font;
    letterFont.setWeight(QFont::Bold);
    p->setFont(letterFont);
    p->setPen(avatar.ink);
    p->drawText(box, int(Qt::AlignCenter), avatar.letter);
}

void RowDelegate::paintName(QPainter *p, const QStyleOptionViewItem &option, const QRect &line,
                            const RowContent &row) const
{
    const bool rtl = option.direction == Qt::RightToLeft;
    QFont nameFont = option.font;
    nameFont.setWeight(m_look.nameWeight);
    const QFontMetrics nfm(nameFont);
    // The badges keep their room; the name gives way.
    const QFont tagFont = row.badges.isEmpty() ? QFont() : badgeFont(option.font);
    int badgesWidth = row.badges.isEmpty() ? 0 : 6;
    for (const RowBadge &badge : row.badges)
        badgesWidth += QFontMetrics(tagFont).horizontalAdvance(badge.text) + 18;
    // The width is clamped at zero, so badges wider than the line elide the name to nothing
    // instead of giving a negative width.
    const QString name = nfm.elidedText(row.name, Qt::ElideRight, qMax(0, line.width() - badgesWidth));
    p->setFont(nameFont);
    p->setPen(theme::current().text);
    p->drawText(line, int(kLineAlign), name);
    // Badges start 8px past the end of the name as drawn, on the trailing side.
    int x = rtl ? line.right() - nfm.horizontalAdvance(name) - 8 : line.left() + nfm.horizontalAdvance(name) + 8;
    for (const RowBadge &badge : row.badges)
        x = drawBadge(p, line, x, rtl, badge, tagFont);
}

void RowDelegate::paintSubline(QPainter *p, const QStyleOptionViewItem &option, const QRect &line,
                               const RowContent &row) const
{
    const ThemeData &t = theme::current();
    QFont small = option.font;
    // Pixel-sized fonts drop 1px with a floor of 10px; point-sized fonts keep their size.
    if (small.pixelSize() > 0)
        small.setPixelSize(qMax(10, small.pixelSize() - 1));
    p->setFont(small);
    const QFontMetrics fm(small);
    const QString &mark = row.mark;
    const QString markPart = mark.isEmpty() ? QString() : QStringLiteral(" · ");
    // The separator and mark keep their full width, so only the subline is elided.
    const int markWidth = mark.isEmpty() ? 0 : fm.horizontalAdvance(markPart + mark);
    const QString sub = fm.elidedText(row.subline, Qt::ElideRight, qMax(0, line.width() - markWidth));
    p->setPen(t.bx.muted);
    p->drawText(line, int(kLineAlign), sub);
    if (mark.isEmpty())
        return;
    const bool rtl = option.direction == Qt::RightToLeft;
    const int subWidth = fm.horizontalAdvance(sub);
    // rest is the part of the line the drawn subline left free, on its trailing side.
    const QRect rest = rtl ? QRect(line.left(), line.top(), line.width() - subWidth, line.height())
                           : QRect(line.left() + subWidth, line.top(), line.width() - subWidth, line.height());
    p->drawText(rest, int(kLineAlign), markPart);
    const int sep = fm.horizontalAdvance(markPart);
    const QRect markRect = rtl ? QRect(rest.left(), rest.top(), rest.width() - sep, rest.height())
                               : QRect(rest.left() + sep, rest.top(), rest.width() - sep, rest.height());
    // The mark alone is drawn in the error colour; the separator stays muted.
    p->setPen(t.scheme.error);
    p->drawText(markRect, int(kLineAlign), mark);
}

void RowDelegate::paintButtons(QPainter *p, const QStyleOptionViewItem &option, const RowContent &row) const
{
    // Inert::Hidden drops the buttons of rows that cannot act; otherwise they are drawn at 35%
    // opacity.
    if (!row.actionable && m_look.inert == RowLook::Inert::Hidden)
        return;
    QColor color = theme::current().bx.muted;
    if (!row.actionable)
        color.setAlphaF(0.35);
    for (const RowButton &button : m_look.buttons) {
        const int in = button.inset;
        // inset shrinks the glyph inside its button square on every side.
        glyphs::paint(*p, button.glyph, QRectF(buttonRect(button, option)).adjusted(in, in, -in, -in), color);
    }
}

bool RowDelegate::editorEvent(QEvent *event, QAbstractItemModel *, const QStyleOptionViewItem &option,
                              const QModelIndex &index)
{
    // Only the release acts, so presses still reach the view for selection and focus; returning
    // false leaves the event to it.
    if (event->type() != QEvent::MouseButtonRelease)
        return false;
    auto *mouse = static_cast<QMouseEvent *>(event);
    // Rows that cannot act ignore clicks, even where their buttons are drawn faded.
    if (mouse->button() != Qt::LeftButton || !m_content(index).actionable)
        return false;
    const QPoint pos = mouse->position().toPoint();
    for (const RowButton &button : m_look.buttons) {
        if (buttonRect(button, option).contains(pos)) {
            // The callback receives the row number and the click's global position.
            button.run(index.row(), mouse->globalPosition().toPoint());
            return true;
        }
    }
    return false;
}

bool RowDelegate::helpEvent(QHelpEvent *event, QAbstractItemView *view, const QStyleOptionViewItem &option,
                            const QModelIndex &index)
{
    const bool explained = std::any_of(m_look.buttons.cbegin(), m_look.buttons.cend(),
                                       [](const RowButton &b) { return !b.tipKey.isEmpty(); });
    // With no button tip at all, the default delegate tooltip behaviour stays in place.
    if (!explained)
        return QStyledItemDelegate::helpEvent(event, view, option, index);
    if (event->type() != QEvent::ToolTip)
        return false;
    // A button tells what it does; elsewhere the row explains its mark.
    QString tip;
    const auto on = std::find_if(m_look.buttons.cbegin(), m_look.buttons.cend(),
                                 [&](const RowButton &b) { return buttonRect(b, option).contains(event->pos()); });
    if (on != m_look.buttons.cend()) {
        // A button without a tip key yields an empty tip, which hides any tip showing.
        if (!on->tipKey.isEmpty())
            tip = L10nX::tr(on->tipKey);
    } else if (const RowContent row = m_content(index); !row.mark.isEmpty()) {
        // Off the buttons, only a row with a mark explains it; other rows show no tip.
        tip = plainTip(row.markTip);
    }
    if (tip.isEmpty()) {
        QToolTip::hideText();
        // Returning true after hiding keeps the view from showing a tooltip of its own.
        return true;
    }
    QToolTip::showText(event->globalPos(), tip, view);
    return true;
}
