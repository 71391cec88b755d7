#pragma once

#include <QString>

#include <functional>

class QAbstractItemDelegate;
class QAbstractItemModel;
class QAction;
class QKeyEvent;
class QListView;
class QMenu;
class QObject;
class QWidget;

// What the pages' lists of painted rows share (scheduled tasks, users): the list view, the menu
// of a row's actions and the keys that open it.
namespace row_list {

// A list view of rows painted by `delegate`: no frame and no scroll bars (the page scrolls), one
// selected row, hover shown, a transparent background; `keys` filters its key presses.
QListView *makeList(const QString &objectName, QAbstractItemModel *model, QAbstractItemDelegate *delegate,
                    QObject *keys, QWidget *parent);

// Whether the key asks for the current row's menu: the menu key, Space or Shift+F10.
bool opensMenu(const QKeyEvent *key);

// A menu for one row, built afresh each time and deleted when it closes.
QMenu *makeMenu(QWidget *parent, const QString &objectName, const QString &accessibleName);
// An entry of that menu: the label shows "&" as itself; `run` runs when it is chosen.
QAction *addEntry(QMenu *menu, const QString &objectName, const QString &label, std::function<void()> run);

} // namespace row_list
