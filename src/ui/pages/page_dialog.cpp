/*
 * Builds the small form dialogs in three steps meant to be called in order: make creates the
 * dialog, its layout and a bold title label, and hands back the column through its out-parameter;
 * field appends line edits to that column; buttons appends the button row last so it sits at the
 * bottom, ties the action to accept and routes Enter to it.
 */
#include "ui/pages/page_dialog.h"

#include "core/i18n/strings.h"
#include "ui/kit/prompt_dialog.h"
#include "ui/kit/theme.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace page_dialog {

QDialog *make(QWidget *parent, const QString &name, const QString &title, QVBoxLayout **column)
{
    auto *dialog = new QDialog(parent);
    dialog->setObjectName(name);
    dialog->setWindowTitle(title);
    dialog->setAccessibleName(title);
    dialog->setMinimumWidth(400);
    // The direction follows the current language when the dialog is made; a later language change
    // does not flip a dialog that is already built.
    dialog->setLayoutDirection(strings::isRightToLeft(L10nX::language()) ? Qt::RightToLeft : Qt::LeftToRight);
    auto *v = new QVBoxLayout(dialog);
    v->setContentsMargins(20, 18, 20, 14);
    v->setSpacing(10);
    auto *heading = new QLabel(title, dialog);
    heading->setObjectName(QStringLiteral("dialogTitle"));
    heading->setTextFormat(Qt::PlainText);
    // The title role's font is made bold here, so the heading stays bold whatever weight that role
    // carries.
    heading->setFont(theme::current().font(TextRole::TitleMedium));
    QFont bold = heading->font();
    bold.setWeight(QFont::Bold);
    heading->setFont(bold);
    v->addWidget(heading);
    *column = v;
    return dialog;
}

QLineEdit *field(QDialog *dialog, QVBoxLayout *column, const QString &name, const QString &hint, bool hidden)
{
    auto *edit = new QLineEdit(dialog);
    edit->setObjectName(name);
    edit->setPlaceholderText(hint);
    edit->setAccessibleName(hint);
    if (hidden)
        edit->setEchoMode(QLineEdit::Password);
    column->addWidget(edit);
    return edit;
}

QPushButton *buttons(QDialog *dialog, QVBoxLayout *column, const QString &prefix, const QString &actionText)
{
    const prompt_dialog::ButtonRow row = prompt_dialog::buttonRow(dialog, prefix, actionText, ButtonVariant::Filled);
    column->addSpacing(6);
    column->addWidget(row.box);
    // Only the action accepts; Cancel's reject comes from the shared button row.
    QObject::connect(row.action, &QPushButton::clicked, dialog, &QDialog::accept);
    prompt_dialog::enterRuns(dialog, row.action);
    return row.action;
}

} // namespace page_dialog
