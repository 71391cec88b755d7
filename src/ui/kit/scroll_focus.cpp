#include "ui/kit/scroll_focus.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>

namespace {

constexpr int kMargin = 12;
const char kWatchedProperty[] = "bxScrollFocusWatched";

// Shows the rectangle (in the area's content coordinates) vertically: its top when it is taller
// than the view. Left and right are left alone: the pages' columns fit their width.
void reveal(QScrollArea *area, const QRect &r)
{
    QScrollBar *bar = area->verticalScrollBar();
    const int view = area->viewport()->height();
    const int top = r.top() - kMargin;
    const int bottom = r.bottom() + 1 + kMargin;
    if (bottom - top > view || top < bar->value())
        bar->setValue(top);
    else if (bottom > bar->value() + view)
        bar->setValue(bottom - view);
}

// What of a focused control must be seen: a list's current row, else the whole control.
QRect wanted(QScrollArea *area, QWidget *focus)
{
    QWidget *content = area->widget();
    if (auto *list = qobject_cast<QAbstractItemView *>(focus); list && list->currentIndex().isValid()) {
        const QRect row = list->visualRect(list->currentIndex());
        return QRect(list->viewport()->mapTo(content, row.topLeft()), row.size());
    }
    return QRect(focus->mapTo(content, QPoint(0, 0)), focus->size());
}

void revealFocus(QScrollArea *area, QWidget *focus)
{
    if (!focus || !area->widget() || !area->widget()->isAncestorOf(focus) || !focus->isVisible())
        return;
    reveal(area, wanted(area, focus));
}

} // namespace

namespace scroll_focus {

void follow(QScrollArea *area)
{
    area->setFocusPolicy(Qt::NoFocus);
    const QPointer<QScrollArea> guard(area);
    QObject::connect(qApp, &QApplication::focusChanged, area, [guard](QWidget *, QWidget *now) {
        if (!guard || !now || !guard->widget() || !guard->widget()->isAncestorOf(now))
            return;
        revealFocus(guard, now);
        // A list that the page scrolls: its current row, as the arrow keys move it.
        auto *list = qobject_cast<QAbstractItemView *>(now);
        if (list && list->selectionModel() && !list->property(kWatchedProperty).toBool()) {
            list->setProperty(kWatchedProperty, true);
            QObject::connect(list->selectionModel(), &QItemSelectionModel::currentChanged, guard,
                             [guard, list = QPointer<QAbstractItemView>(list)] {
                                 if (guard && list && list->hasFocus())
                                     revealFocus(guard, list);
                             });
        }
    });
}

} // namespace scroll_focus
