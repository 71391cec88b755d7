/*
 * Builds the chat page's modal questions and awaits each one as a coroutine: a plain confirmation,
 * a destructive confirmation, a tool confirmation that shows the command read-only, an
 * administrator password field and two file pickers. Each question dialog comes from
 * prompt_dialog::promptDialog over the anchor widget and gets its buttons from addButtons. Each
 * dialog is then awaited through awaitDialog, and the result is either a comparison of the close
 * code with QDialog::Accepted or the picked paths. The anchor is held as a QPointer, so
 * anchorWindow yields null once the anchor is gone. confirm and confirmDestructive both go through
 * ask; they differ only in the action key, the button variant and whether Cancel becomes the
 * default.
 */
#include "ui/chat/chat_dialogs.h"

#include "core/i18n/strings.h"
#include "ui/kit/prompt_dialog.h"
#include "ui/kit/theme.h"

#include <QDialog>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <memory>

namespace {

// Makes a wrapped, plain-text label in the muted tone at a pixel size; the size is rounded, so
// 12.5 becomes 13.
QLabel *mutedNote(const QString &text, qreal pixels, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    // Plain text, so a prompt that contains markup-like characters shows them literally instead of
    // being read as rich text.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    theme::setTone(label, TextTone::Muted);
    QFont f = label->font();
    f.setPixelSize(qRound(pixels));
    label->setFont(f);
    return label;
}

// Gives the anchor's top-level window, or null once the anchor has been deleted; the file pickers
// are parented to it.
QWidget *anchorWindow(const QPointer<QWidget> &anchor)
{
    return anchor ? anchor->window() : nullptr;
}

} // namespace

QCoro::Task<bool> DialogChatPrompts::confirm(QString title, QString body)
{
    // Continue is the filled action here, and Cancel is not made the default as it is for
    // destructive actions.
    return ask(std::move(title), std::move(body), QStringLiteral("continue_action"), false);
}

QCoro::Task<bool> DialogChatPrompts::confirmDestructive(QString title, QString body, QString actionKey)
{
    return ask(std::move(title), std::move(body), std::move(actionKey), true);
}

// Builds the shared confirmation: the body as a wrapped plain-text label at least 360 pixels wide,
// then Cancel and the action button from addButtons, in the error colours when destructive. Only a
// close with QDialog::Accepted counts as yes; every other close code gives false.
QCoro::Task<bool> DialogChatPrompts::ask(QString title, QString body, QString actionKey, bool destructive)
{
    QPointer<QDialog> dialog = prompt_dialog::promptDialog(m_anchor, QStringLiteral("confirmDialog"), title);
    auto *text = new QLabel(body, dialog);
    text->setObjectName(QStringLiteral("confirmBody"));
    text->setTextFormat(Qt::PlainText);
    text->setWordWrap(true);
    text->setMinimumWidth(360);
    dialog->layout()->addWidget(text);
    // The cancel button is found below by the name confirmCancel; confirmTool uses the same
    // pairing of this prefix with confirmToolCancel.
    QPushButton *go = prompt_dialog::addButtons(dialog, QStringLiteral("confirm"), actionKey,
                                                destructive ? ButtonVariant::Danger : ButtonVariant::Filled);
    go->setObjectName(QStringLiteral("confirmContinue"));
    // For a destructive action Cancel becomes the default, so an Enter pressed without thought
    // does not run it.
    if (destructive)
        prompt_dialog::cancelByDefault(dialog, dialog->findChild<QPushButton *>(QStringLiteral("confirmCancel")));
    auto closed = prompt_dialog::awaitDialog(dialog);
    // The close code is compared with Accepted after the await, so a rejected or otherwise closed
    // dialog resolves to false.
    co_return co_await std::move(closed) == QDialog::Accepted;
}

QCoro::Task<bool> DialogChatPrompts::confirmTool(QString title, QString body)
{
    // An empty detail is replaced by the translated no_detail text, so the box is never blank.
    QPointer<QDialog> dialog = prompt_dialog::promptDialog(m_anchor, QStringLiteral("confirmToolDialog"), title);
    // The detail is what will run: shown whole, read-only and left to right, so nothing of a long
    // command hides behind a cut.
    auto *detail = new QPlainTextEdit(body.isEmpty() ? L10nX::tr(QStringLiteral("no_detail")) : body, dialog);
    detail->setObjectName(QStringLiteral("confirmToolDetail"));
    // The detail box takes the title as its accessible name, because it has no visible label of
    // its own.
    detail->setAccessibleName(title);
    detail->setReadOnly(true);
    detail->setLayoutDirection(Qt::LeftToRight);
    detail->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    detail->setFont(theme::current().codeFont(12.5));
    // At least 460 by 140 pixels, so several lines of a long command show before any scrolling.
    detail->setMinimumSize(460, 140);
    dialog->layout()->addWidget(detail);
    QPushButton *run = prompt_dialog::addButtons(dialog, QStringLiteral("confirmTool"), QStringLiteral("run"),
                                                 ButtonVariant::Filled);
    run->setObjectName(QStringLiteral("confirmToolRun"));
    // The cancel button that addButtons made is relabelled Deny here, and its accessible name
    // follows the new text.
    auto *deny = dialog->findChild<QPushButton *>(QStringLiteral("confirmToolCancel"));
    deny->setText(L10nX::tr(QStringLiteral("deny")));
    deny->setAccessibleName(deny->text());
    // Enter answers with the safe choice: nothing runs by a stray key.
    prompt_dialog::cancelByDefault(dialog, deny);
    auto closed = prompt_dialog::awaitDialog(dialog);
    co_return co_await std::move(closed) == QDialog::Accepted;
}

// Resolves to the typed password, or to nullopt when the dialog was not accepted or the field was
// empty; an accepted empty password is treated the same as a cancel.
QCoro::Task<std::optional<QString>> DialogChatPrompts::askPassword(QString prompt)
{
    QPointer<QDialog> dialog = prompt_dialog::promptDialog(m_anchor, QStringLiteral("adminPasswordDialog"),
                                                           L10nX::tr(QStringLiteral("admin_password")));
    dialog->layout()->addWidget(mutedNote(prompt, 12.5, dialog));
    auto *field = new QLineEdit(dialog);
    field->setObjectName(QStringLiteral("adminPasswordField"));
    field->setEchoMode(QLineEdit::Password);
    field->setPlaceholderText(L10nX::tr(QStringLiteral("password")));
    field->setAccessibleName(field->placeholderText());
    field->setMinimumWidth(320);
    dialog->layout()->addWidget(field);
    dialog->layout()->addWidget(mutedNote(L10nX::tr(QStringLiteral("sudo_note")), 11, dialog));
    QPushButton *go = prompt_dialog::addButtons(dialog, QStringLiteral("adminPassword"),
                                                QStringLiteral("continue_action"), ButtonVariant::Filled);
    go->setObjectName(QStringLiteral("adminPasswordContinue"));
    // The answer is shared between the accepted handler and this coroutine; it stays unset unless
    // accepted fires.
    auto answer = std::make_shared<std::optional<QString>>();
    // The text is read inside the accepted handler, while the field still exists; the connection's
    // context is the dialog, so the handler goes away with it.
    QObject::connect(dialog, &QDialog::accepted, dialog, [answer, field] {
        *answer = field->text();
        // The field's copy goes with the dialog; the caller keeps the one it needs.
        field->clear();
    });
    dialog->open();
    // The field takes the focus as soon as the dialog opens, so typing starts there.
    field->setFocus();
    auto closed = prompt_dialog::awaitDialog(dialog);
    // The close code is not needed: only the accepted handler fills the answer.
    co_await std::move(closed);
    if (!*answer || (*answer)->isEmpty())
        co_return std::nullopt;
    co_return **answer;
}

// Creates a directory picker without showing it; it is parented to parent. With an empty
// acceptLabel the picker's default button text stays.
QFileDialog *DialogChatPrompts::folderDialog(QWidget *parent, const QString &title, const QString &acceptLabel)
{
    auto *dialog = new QFileDialog(parent, title);
    dialog->setObjectName(QStringLiteral("pickFolderDialog"));
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly);
    // Through the dialog's own label, which the system's dialog shows on its button too.
    if (!acceptLabel.isEmpty())
        dialog->setLabelText(QFileDialog::Accept, acceptLabel);
    return dialog;
}

// Creates a picker for one or more existing files. The patterns, joined by spaces, form the name
// filter, with the label in front when one is given: label Images with *.png and *.jpg gives
// "Images (*.png *.jpg)". With no patterns the default filter stays.
QFileDialog *DialogChatPrompts::filesDialog(QWidget *parent, const QString &title, const QString &filterLabel,
                                            const QStringList &patterns)
{
    auto *dialog = new QFileDialog(parent, title);
    dialog->setObjectName(QStringLiteral("pickFilesDialog"));
    dialog->setFileMode(QFileDialog::ExistingFiles);
    if (!patterns.isEmpty()) {
        const QString joined = patterns.join(QLatin1Char(' '));
        dialog->setNameFilter(filterLabel.isEmpty() ? joined
                                                    : filterLabel + QStringLiteral(" (") + joined + QLatin1Char(')'));
    }
    return dialog;
}

QCoro::Task<std::optional<QString>> DialogChatPrompts::pickFolder(QString title, QString acceptLabel)
{
    // Parented to the anchor's window, or to nothing if the anchor is gone; the QPointer shows
    // whether the picker was deleted during the wait, which is checked below.
    QPointer<QFileDialog> dialog = folderDialog(anchorWindow(m_anchor), title, acceptLabel);
    auto closed = prompt_dialog::awaitDialog(QPointer<QDialog>(dialog.data()));
    const int code = co_await std::move(closed);
    // A close that is not Accepted, a deleted picker or an empty selection all give nullopt;
    // otherwise the first selected path is returned.
    if (code != QDialog::Accepted || !dialog || dialog->selectedFiles().isEmpty())
        co_return std::nullopt;
    co_return dialog->selectedFiles().constFirst();
}

QCoro::Task<QStringList> DialogChatPrompts::pickFiles(QString title, QString filterLabel, QStringList patterns)
{
    QPointer<QFileDialog> dialog = filesDialog(anchorWindow(m_anchor), title, filterLabel, patterns);
    auto closed = prompt_dialog::awaitDialog(QPointer<QDialog>(dialog.data()));
    const int code = co_await std::move(closed);
    // Any close other than Accepted, or a picker deleted during the wait, gives an empty list.
    if (code != QDialog::Accepted || !dialog)
        co_return {};
    co_return dialog->selectedFiles();
}
