#pragma once

#include "ui/kit/theme.h"

#include <QCoroTask>
#include <QPointer>
#include <QString>

class QDialog;
class QDialogButtonBox;
class QPushButton;
class QWidget;

// The house's small modal questions: a dialog with a bold plain-text title, a button row, and an
// awaitable end that never hangs.
namespace prompt_dialog {

// A dialog over the anchor's window with its title in bold at the top (plain text: it may hold a
// chat's title or a server's text). Not deleted on close: awaitDialog disposes of it.
QDialog *promptDialog(QWidget *anchor, const QString &objectName, const QString &title);

// The button row of every dialog of the house: Cancel (object name prefix + "Cancel"), which
// rejects, and the dialog's action (prefix + "Confirm"), in a button box so that they stand in the
// platform's order everywhere. The caller places the box and connects the action; the action is
// what Enter runs (see enterRuns).
struct ButtonRow {
    QDialogButtonBox *box = nullptr;
    QPushButton *cancel = nullptr;
    QPushButton *action = nullptr;
};
ButtonRow buttonRow(QDialog *dialog, const QString &prefix, const QString &actionText, ButtonVariant variant);

// What Enter does in the dialog: it presses `button` while that is shown and enabled, and does
// nothing otherwise (none: Enter never does anything). A focused button of the row still answers
// Enter itself, but no other push button of the dialog (a choice chip, a picker's button) does, so
// Enter never changes a choice of the form. Call it once the form's buttons exist; calling it again
// changes the button.
void enterRuns(QDialog *dialog, QPushButton *button);

// For a question whose action cannot be undone (a delete, a risky tool): Cancel is what Enter runs
// and holds the focus when the dialog opens, so that a stray Enter or Space answers no; the
// action takes a deliberate move to it. Opens the dialog.
void cancelByDefault(QDialog *dialog, QPushButton *cancel);

// The dialog's button row at the end (buttonRow) whose action, with the translated accept key,
// accepts; Enter runs it. Returns the action.
QPushButton *addButtons(QDialog *dialog, const QString &prefix, const QString &acceptKey, ButtonVariant variant);

// Opens the dialog (unless the caller opened it already, to place the focus) and waits until it is finished or destroyed; gives its result code (Rejected
// when it was destroyed). The dialog is deleted later, so the caller may still read its fields
// right after the await, before it awaits anything else.
QCoro::Task<int> awaitDialog(QPointer<QDialog> dialog);

} // namespace prompt_dialog
