#include "ui/kit/prompt_dialog.h"

#include "core/i18n/strings.h"

#include <QCoroSignal>
#include <QDialog>
#include <QHBoxLayout>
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

QPushButton *addButtons(QDialog *dialog, const QString &prefix, const QString &acceptKey, ButtonVariant variant)
{
    auto *row = new QHBoxLayout;
    row->addStretch(1);
    auto *cancel = new QPushButton(L10nX::tr(QStringLiteral("cancel")), dialog);
    cancel->setObjectName(prefix + QStringLiteral("Cancel"));
    auto *accept = new QPushButton(L10nX::tr(acceptKey), dialog);
    theme::setVariant(accept, variant);
    for (QPushButton *b : {cancel, accept}) {
        b->setAccessibleName(b->text());
        row->addWidget(b);
    }
    static_cast<QVBoxLayout *>(dialog->layout())->addLayout(row);
    QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
    QObject::connect(accept, &QPushButton::clicked, dialog, &QDialog::accept);
    return accept;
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
