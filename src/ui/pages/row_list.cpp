/*
 * Builds the pieces every page's row list shares: a list view set up for delegate-painted rows,
 * the test for keys that open a row's menu, and a self-deleting per-row menu with its entries. A
 * page creates the list with its model, delegate and key filter, then on a menu key builds the
 * menu with makeMenu and fills it with addEntry calls.
 */
#include "ui/pages/row_list.h"

#include "chat/composer_rules.h"

#include <QFocusEvent>
#include <QKeyEvent>
#include <QListView>
#include <QMenu>

namespace {

// A list that, taking the focus from the keyboard with no current row, makes its first row current,
// so the focus shows on a row at once rather than after the first arrow key.
class RowListView : public QListView {
public:
    using QListView::QListView;

protected:
    // A mouse click is left out because the click picks its own row. Only a non-empty model gets a
    // current row, found with the same cursor move the Home key uses.
    void focusInEvent(QFocusEvent *event) override
    {
        if (event->reason() != Qt::MouseFocusReason && !currentIndex().isValid() && model()
            && model()->rowCount(rootIndex()) > 0)
            if (const QModelIndex first = moveCursor(MoveHome, Qt::NoModifier); first.isValid())
                selectionModel()->setCurrentIndex(first, QItemSelectionModel::ClearAndSelect);
        // The base handler runs after the current row is set; the explicit update then repaints
        // that row so its focus look shows at once.
        QListView::focusInEvent(event);
        if (currentIndex().isValid())
            update(currentIndex());
    }
};

} // namespace

namespace row_list {

QListView *makeList(const QString &objectName, QAbstractItemModel *model, QAbstractItemDelegate *delegate,
                    QObject *keys, QWidget *parent)
{
    auto *list = new RowListView(parent);
    list->setObjectName(objectName);
    list->setModel(model);
    list->setItemDelegate(delegate);
    list->setFrameShape(QFrame::NoFrame);
    // Mouse tracking and hover on the viewport let the delegate see the pointer over a row with no
    // button held.
    list->setMouseTracking(true);
    // With uniform sizes the view takes every row's size from one row's hint, so all rows must
    // share one height.
    list->setUniformItemSizes(true);
    list->setSelectionMode(QAbstractItemView::SingleSelection);
    list->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list->setStyleSheet(QStringLiteral("QListView { background: transparent; }"));
    // The filter object sees the list's events before the list does.
    list->installEventFilter(keys);
    list->viewport()->setAttribute(Qt::WA_Hover);
    return list;
}

bool opensMenu(const QKeyEvent *key)
{
    // Shift+F10 only needs Shift among the modifiers, so Ctrl+Shift+F10 also counts; Space and the
    // menu key count with any modifiers.
    return key->key() == Qt::Key_Menu || key->key() == Qt::Key_Space
           || (key->key() == Qt::Key_F10 && key->modifiers() & Qt::ShiftModifier);
}

QMenu *makeMenu(QWidget *parent, const QString &objectName, const QString &accessibleName)
{
    auto *menu = new QMenu(parent);
    menu->setObjectName(objectName);
    menu->setAccessibleName(accessibleName);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    return menu;
}

QAction *addEntry(QMenu *menu, const QString &objectName, const QString &label, std::function<void()> run)
{
    QAction *action = menu->addAction(composer::menuText(label));
    action->setObjectName(objectName);
    // The menu is the connection's context, so the connection ends when the menu is deleted on
    // close.
    QObject::connect(action, &QAction::triggered, menu, std::move(run));
    return action;
}

} // namespace row_list
