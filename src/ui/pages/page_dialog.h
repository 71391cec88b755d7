#pragma once

#include <QString>

class QDialog;
class QLineEdit;
class QPushButton;
class QVBoxLayout;
class QWidget;

// The small form dialogs of the settings and users pages: a bold title over a column of fields,
// with Cancel and a filled action at the end. They open with open() and are never run modally.
namespace page_dialog {

// A dialog named and titled, laid out in the current language's direction; the caller fills
// `column`.
QDialog *make(QWidget *parent, const QString &name, const QString &title, QVBoxLayout **column);
// A text field with its hint as placeholder and accessible name; `hidden` hides what is typed.
QLineEdit *field(QDialog *dialog, QVBoxLayout *column, const QString &name, const QString &hint, bool hidden = false);
// Cancel (rejects, named prefix + "Cancel") and the filled action (accepts, named prefix +
// "Confirm") at the end of the column, in the platform's order; Enter runs the action and never
// presses another button of the dialog.
QPushButton *buttons(QDialog *dialog, QVBoxLayout *column, const QString &prefix, const QString &actionText);

} // namespace page_dialog
