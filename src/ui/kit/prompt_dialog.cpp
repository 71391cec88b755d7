#include "ui/kit/prompt_dialog.h"

#include "core/i18n/strings.h"

#include <QCoroSignal>
#include <QDialog>
#include <QDialogButtonBox>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <memory>

namespace {

// Outlives the dialog it watches. QCoro resumes a signal's waiter through a queued call bound to
// the sender, so awaiting the dialog itself would never resume when it is deleted on closing.
class DialogWaiter : public QObject {
    Q_OBJECT
Q_SIGNALS:
    void ended(int code);
};

// Takes every Enter that reaches the dialog, before the dialog's own handling would press
// whichever button happens to be its default.
class EnterKey : public QObject {
public:
    explicit EnterKey(QDialog *dialog) : QObject(dialog) { setObjectName(QStringLiteral("enterKey")); }
    QPointer<QPushButton> button;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() != QEvent::KeyPress || watched != parent())
            return false;
        const int key = static_cast<QKeyEvent *>(event)->key();
        if (key != Qt::Key_Return && key != Qt::Key_Enter)
            return false;
        if (button && button->isVisible() && button->isEnabled())
            button->click();
        return true;
    }
};

} // namespace

namespace prompt_dialog {

QDialog *promptDialog(QWidget *anchor, const QString &objectName, const QString &title)
{
    auto *dialog = new QDialog(anchor ? anchor->window() : nullptr);
    dialog->setObjectName(objectName);
    dialog->setWindowTitle(title);
    dialog->setAccessibleName(title);
    auto *layout = new QVBoxLayout(dialog);
    auto *heading = new QLabel(title, dialog);
    heading->setObjectName(objectName + QStringLiteral("Title"));
    heading->setTextFormat(Qt::PlainText);
    heading->setWordWrap(true);
    QFont bold = heading->font();
    bold.setBold(true);
    heading->setFont(bold);
    layout->addWidget(heading);
    return dialog;
}

ButtonRow buttonRow(QDialog *dialog, const QString &prefix, const QString &actionText, ButtonVariant variant)
{
    ButtonRow row;
    row.box = new QDialogButtonBox(dialog);
    row.box->setObjectName(prefix + QStringLiteral("Buttons"));
    const QString cancelText = L10nX::tr(QStringLiteral("cancel"));
    row.cancel = row.box->addButton(cancelText, QDialogButtonBox::RejectRole);
    row.cancel->setObjectName(prefix + QStringLiteral("Cancel"));
    row.cancel->setAccessibleName(cancelText);
    row.action = row.box->addButton(actionText, QDialogButtonBox::AcceptRole);
    row.action->setObjectName(prefix + QStringLiteral("Confirm"));
    row.action->setAccessibleName(actionText);
    theme::setVariant(row.action, variant);
    QObject::connect(row.cancel, &QPushButton::clicked, dialog, &QDialog::reject);
    return row;
}

void enterRuns(QDialog *dialog, QPushButton *button)
{
    // A push button in a dialog is auto-default: it becomes the default while it has the focus, or
    // when the dialog opens with the focus before it, and then Enter presses it. Only the button
    // row's own buttons keep that.
    for (QPushButton *b : dialog->findChildren<QPushButton *>()) {
        if (qobject_cast<QDialogButtonBox *>(b->parentWidget()))
            continue;
        b->setAutoDefault(false);
        b->setDefault(false);
    }
    if (button) {
        button->setDefault(true);
    } else {
        for (QPushButton *b : dialog->findChildren<QPushButton *>())
            b->setDefault(false);
    }
    auto *filter = dialog->findChild<EnterKey *>(QStringLiteral("enterKey"), Qt::FindDirectChildrenOnly);
    if (!filter) {
        filter = new EnterKey(dialog);
        dialog->installEventFilter(filter);
    }
    filter->button = button;
}

void cancelByDefault(QDialog *dialog, QPushButton *cancel)
{
    enterRuns(dialog, cancel);
    if (!dialog->isVisible())
        dialog->open();
    // Opening focuses the first button of the row, which the platform's order may make the action.
    if (cancel)
        cancel->setFocus(Qt::OtherFocusReason);
}

QPushButton *addButtons(QDialog *dialog, const QString &prefix, const QString &acceptKey, ButtonVariant variant)
{
    const ButtonRow row = buttonRow(dialog, prefix, L10nX::tr(acceptKey), variant);
    static_cast<QVBoxLayout *>(dialog->layout())->addWidget(row.box);
    QObject::connect(row.action, &QPushButton::clicked, dialog, &QDialog::accept);
    enterRuns(dialog, row.action);
    return row.action;
}

QCoro::Task<int> awaitDialog(QPointer<QDialog> dialog)
{
    if (!dialog)
        co_return QDialog::Rejected;
    auto waiter = std::make_unique<DialogWaiter>();
    DialogWaiter *w = waiter.get();
    QObject::connect(dialog, &QDialog::finished, w, &DialogWaiter::ended);
    QObject::connect(dialog, &QObject::destroyed, w, [w] { Q_EMIT w->ended(QDialog::Rejected); });
    if (!dialog->isVisible())
        dialog->open();
    const int code = co_await qCoro(w, &DialogWaiter::ended);
    if (dialog) {
        QObject::disconnect(dialog, nullptr, w, nullptr);
        dialog->hide();
        dialog->deleteLater();
    }
    co_return code;
}

} // namespace prompt_dialog

#include "prompt_dialog.moc"
