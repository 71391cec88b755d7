#pragma once

#include "ui/kit/glyphs.h"

#include <QColor>
#include <QFont>
#include <QList>
#include <QMargins>
#include <QString>
#include <QStyledItemDelegate>

#include <functional>
#include <variant>

class QPoint;

// A round avatar at a row's start: a letter in `ink` on a disc of `fill`.
struct RowAvatar {
    QString letter;
    QColor fill;
    QColor ink;
};

// A small rounded label after a row's name: its text in a shade of `color` on a faint fill of it.
struct RowBadge {
    QString text;
    QColor color;
};

// What one row shows, read from its index by the page that owns the list.
struct RowContent {
    // A muted glyph or an avatar at the row's start.
    std::variant<Glyph, RowAvatar> leading = Glyph::Clock;
    QString name;
    QList<RowBadge> badges;
    // The muted second line, and a mark after it in the error colour with its own tooltip.
    QString subline;
    QString mark;
    QString markTip;
    // Whether the row's buttons act: a row the server gave no id cannot be addressed.
    bool actionable = true;
};

// A square button at a row's end, painted as a glyph.
struct RowButton {
    Glyph glyph;
    // Its left edge lies this far before the row's right edge (mirrored for right to left).
    int fromEnd = 0;
    // The glyph's margin inside the button.
    int inset = 0;
    // The translation key of its tooltip; "" for none.
    QString tipKey;
    // Runs on a left click with the row and the click's global position.
    std::function<void(int row, const QPoint &globalPos)> run;
};

// How the rows of one page are laid out and painted.
struct RowLook {
    static constexpr int buttonSize = 32;

    // Below each row in half the border's tone, or between rows in its full tone.
    enum class Divider { UnderEach, BetweenRows };
    // What a row that cannot act does with its buttons.
    enum class Inert { Dimmed, Hidden };

    int height = 60;
    // The hover and selection fill stands in this far from the row's sides.
    int hoverInset = 0;
    Divider divider = Divider::UnderEach;
    // The leading square: its distance from the row's start and its size, centred in height.
    int leadingStart = 0;
    int leadingSize = 0;
    // The box of the two text lines inside the row, the start side first.
    QMargins text;
    QFont::Weight nameWeight = QFont::DemiBold;
    Inert inert = Inert::Dimmed;
    QList<RowButton> buttons;
};

// Paints the pages' rows (scheduled tasks, users): the leading icon or avatar, the name with its
// badges, the muted line with its mark, and the trailing buttons, which it also clicks and explains.
class RowDelegate : public QStyledItemDelegate {
public:
    using Content = std::function<RowContent(const QModelIndex &)>;

    RowDelegate(RowLook look, Content content, QObject *parent);

    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    void paint(QPainter *p, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    bool editorEvent(QEvent *event, QAbstractItemModel *model, const QStyleOptionViewItem &option,
                     const QModelIndex &index) override;
    bool helpEvent(QHelpEvent *event, QAbstractItemView *view, const QStyleOptionViewItem &option,
                   const QModelIndex &index) override;

private:
    QRect buttonRect(const RowButton &button, const QStyleOptionViewItem &o) const;
    void paintBackground(QPainter *p, const QStyleOptionViewItem &option, int row) const;
    void paintLeading(QPainter *p, const QStyleOptionViewItem &option, const RowContent &row) const;
    void paintName(QPainter *p, const QStyleOptionViewItem &option, const QRect &line, const RowContent &row) const;
    void paintSubline(QPainter *p, const QStyleOptionViewItem &option, const QRect &line, const RowContent &row) const;
    void paintButtons(QPainter *p, const QStyleOptionViewItem &option, const RowContent &row) const;

    RowLook m_look;
    Content m_content;
};
