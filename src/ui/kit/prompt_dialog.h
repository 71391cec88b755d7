#pragma once

#include "ui/kit/theme.h"

#include <QCoroTask>
#include <QPointer>
#include <QString>

class QDialog;
class QPushButton;
class QWidget;

// The house's small modal questions: a dialog with a bold plain-text title, a button row, and an
// awaitable end that never hangs.
namespace prompt_dialog {

// A dialog over the anchor's window with its title in bold at the top (plain text: it may hold a
// chat's title or a server's text). Not deleted on close: awaitDialog disposes of it.
QDialog *promptDialog(QWidget *anchor, const QString &objectName, const QString &title);

// The dialog's button row at the end: a Cancel (object name prefix + "Cancel") that rejects, and
// the returned button with the translated accept key, which accepts.
QPushButton *addButtons(QDialog *dialog, const QString &prefix, const QString &acceptKey, ButtonVariant variant);

// Opens the dialog (unless the caller opened it already, to place the focus) and waits until it is finished or destroyed; gives its result code (Rejected
// when it was destroyed). The dialog is deleted later, so the caller may still read its fields
// right after the await, before it awaits anything else.
QCoro::Task<int> awaitDialog(QPointer<QDialog> dialog);

} // namespace prompt_dialog
