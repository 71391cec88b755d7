#pragma once

#include <QIcon>
#include <QString>

class QMenu;
class QWidgetAction;

// A menu entry of two lines: an icon, a title and, below it, a muted second line; the current
// entry is tinted with the accent and ends with a check mark. It stays a menu action: the keys,
// the pointer and a screen reader reach it as any other entry (its text is the title and, after
// a line break, the second line).
namespace menu_row {

struct Row {
    QIcon icon;
    QString title;
    QString detail;       // empty for a one-line row
    bool current = false; // tinted, checked and ending with a check mark
    bool boldTitle = false;
    int width = 0;   // the row's fixed width; 0 leaves it to its content
    int elideAt = 0; // both lines cut with an ellipsis beyond this width; 0 never cuts
};

// Appends the row to the menu; the returned action is checkable and checked when current.
QWidgetAction *add(QMenu *menu, const Row &row);

} // namespace menu_row
