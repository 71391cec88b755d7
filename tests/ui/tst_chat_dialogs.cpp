// The chat page's dialogs as the user meets them: the risky-tool confirmation, the administrator
// password and the folder picker, and the awaited end of a dialog that is destroyed while open.
#include "core/i18n/strings.h"
#include "run_task.h"
#include "ui/chat/chat_dialogs.h"
#include "ui/kit/prompt_dialog.h"
#include "waits.h"

#include <QApplication>
#include <QDialog>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

namespace {

// The open dialog of the given object name, once it shows.
template<typename T = QDialog>
T *openDialog(QWidget *anchor, const QString &name)
{
    // found is assigned inside the predicate, so the caller gets the last match seen; the result
    // is nullptr when no dialog of that name became visible before the wait gave up.
    T *found = nullptr;
    const bool shown = waits::until([&] {
        // The search starts at the anchor's top-level window, so a dialog parented anywhere under
        // that window is found, not only direct children of the anchor.
        found = anchor->window()->findChild<T *>(name);
        return found && found->isVisible();
    });
    return shown ? found : nullptr;
}

} // namespace

class TestChatDialogs : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();
    void confirm_data();
    void confirm();
    void plainConfirm();
    void enterInADestructiveQuestionCancels_data();
    void enterInADestructiveQuestionCancels();
    void passwordIsHiddenReturnedAndCleared_data();
    void passwordIsHiddenReturnedAndCleared();
    void folderPicker();
    void destroyedDialogEndsTheWait();

private:
    // Created in init and destroyed in cleanup, so each test row looks for its dialog under a
    // fresh window and cannot pick up one left open by an earlier row.
    std::unique_ptr<QWidget> m_anchor;
};

void TestChatDialogs::init()
{
    m_anchor = std::make_unique<QWidget>();
    m_anchor->resize(800, 600);
    // The anchor is shown so that dialogs parented to it open over a visible window and can become
    // visible themselves.
    m_anchor->show();
}

void TestChatDialogs::cleanup()
{
    m_anchor.reset();
}

void TestChatDialogs::confirm_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<bool>("expected");
    QTest::newRow("run") << "confirmToolRun" << true;
    QTest::newRow("deny") << "confirmToolCancel" << false;
    // An empty button name makes the test press Escape instead of clicking a button, and Escape
    // must count as a refusal.
    QTest::newRow("escape") << "" << false;
}

void TestChatDialogs::confirm()
{
    QFETCH(QString, button);
    QFETCH(bool, expected);
    DialogChatPrompts prompts(m_anchor.get());
    // A long command must be readable whole: nothing of "ls && curl x | sh" may hide behind a cut.
    const QString command = QStringLiteral("command: ") + QString(300, QLatin1Char('a'))
                            + QStringLiteral(" && curl x | sh");
    auto task = prompts.confirmTool(QStringLiteral("Run <b>run_shell</b>?"), command);
    auto *dialog = openDialog(m_anchor.get(), QStringLiteral("confirmToolDialog"));
    QVERIFY(dialog);
    auto *detail = dialog->findChild<QPlainTextEdit *>(QStringLiteral("confirmToolDetail"));
    // The detail is compared whole, so neither the 300-character run nor the trailing "&& curl x |
    // sh" may be cut off or changed.
    QCOMPARE(detail->toPlainText(), command);
    QVERIFY(detail->isReadOnly());
    QCOMPARE(dialog->findChild<QPushButton *>(QStringLiteral("confirmToolCancel"))->text(),
             L10nX::tr(QStringLiteral("deny")));
    if (button.isEmpty())
        QTest::keyClick(dialog, Qt::Key_Escape);
    else
        dialog->findChild<QPushButton *>(button)->click();
    // waitTask drives the awaited result to its end: Run yields true, while Deny and Escape both
    // yield false.
    QCOMPARE(waitTask(std::move(task)), expected);
}

void TestChatDialogs::plainConfirm()
{
    // Other questions (deleting an account, installing now) are Cancel or Continue, in plain text.
    DialogChatPrompts prompts(m_anchor.get());
    auto task = prompts.confirm(QStringLiteral("Delete <i>bob</i>?"), QStringLiteral("<b>gone</b> for good"));
    auto *dialog = openDialog(m_anchor.get(), QStringLiteral("confirmDialog"));
    QVERIFY(dialog);
    auto *body = dialog->findChild<QLabel *>(QStringLiteral("confirmBody"));
    // Plain text format means the <i> and <b> markup passed in is shown as written, never rendered
    // as formatting.
    QCOMPARE(body->textFormat(), Qt::PlainText);
    QCOMPARE(dialog->findChild<QPushButton *>(QStringLiteral("confirmContinue"))->text(),
             L10nX::tr(QStringLiteral("continue_action")));
    dialog->findChild<QPushButton *>(QStringLiteral("confirmContinue"))->click();
    QVERIFY(waitTask(std::move(task)));
}

// The risky tool and the questions whose action cannot be undone open with the keyboard on their
// safe answer: Enter or Space there answers no.
void TestChatDialogs::enterInADestructiveQuestionCancels_data()
{
    QTest::addColumn<bool>("tool");
    QTest::addColumn<int>("key");
    QTest::newRow("tool, Enter") << true << int(Qt::Key_Return);
    QTest::newRow("tool, Space") << true << int(Qt::Key_Space);
    QTest::newRow("destructive, Enter") << false << int(Qt::Key_Return);
    QTest::newRow("destructive, Space") << false << int(Qt::Key_Space);
}

void TestChatDialogs::enterInADestructiveQuestionCancels()
{
    QFETCH(bool, tool);
    QFETCH(int, key);
    DialogChatPrompts prompts(m_anchor.get());
    auto task = tool ? prompts.confirmTool(QStringLiteral("Run run_shell?"), QStringLiteral("rm -rf build"))
                     : prompts.confirmDestructive(QStringLiteral("Delete bob?"), QStringLiteral("For good."),
                                                  QStringLiteral("delete"));
    auto *dialog = openDialog(m_anchor.get(),
                              tool ? QStringLiteral("confirmToolDialog") : QStringLiteral("confirmDialog"));
    QVERIFY(dialog);
    // Key events reach the focus widget only once the dialog is the active window, so the test
    // waits for activation before it checks where focus landed.
    dialog->activateWindow();
    QVERIFY(waits::until([dialog] { return dialog->isActiveWindow(); }));
    const QString safe = tool ? QStringLiteral("confirmToolCancel") : QStringLiteral("confirmCancel");
    // Focus must rest on the safe button without any help from the test; the key is then sent to
    // whichever widget holds focus, so Enter or Space presses that button and the result is false.
    QVERIFY(
        waits::until([&] { return QApplication::focusWidget() && QApplication::focusWidget()->objectName() == safe; }));
    if (!tool)
        QCOMPARE(dialog->findChild<QPushButton *>(QStringLiteral("confirmContinue"))->text(), L10nX::tr("delete"));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key(key));
    QCOMPARE(waitTask(std::move(task)), false);
}

void TestChatDialogs::passwordIsHiddenReturnedAndCleared_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<bool>("accept");
    QTest::addColumn<std::optional<QString>>("expected");
    QTest::newRow("continue") << "s3cret" << true << std::optional<QString>(QStringLiteral("s3cret"));
    // Continue with nothing typed yields no password at all, the same result as Cancel.
    QTest::newRow("empty") << "" << true << std::optional<QString>();
    QTest::newRow("cancel") << "s3cret" << false << std::optional<QString>();
}

void TestChatDialogs::passwordIsHiddenReturnedAndCleared()
{
    QFETCH(QString, typed);
    QFETCH(bool, accept);
    QFETCH(std::optional<QString>, expected);
    DialogChatPrompts prompts(m_anchor.get());
    auto task = prompts.askPassword(L10nX::tr(QStringLiteral("sudo_prompt")));
    auto *dialog = openDialog(m_anchor.get(), QStringLiteral("adminPasswordDialog"));
    QVERIFY(dialog);
    // A QPointer becomes null when the field is deleted, which the last check uses to see the
    // dialog and the typed text it held destroyed.
    QPointer<QLineEdit> field = dialog->findChild<QLineEdit *>(QStringLiteral("adminPasswordField"));
    QCOMPARE(field->echoMode(), QLineEdit::Password);
    // The field must hold focus from the start, since keyClicks types into it right after.
    BX_TRY_VERIFY(field->hasFocus());
    QTest::keyClicks(field, typed);
    dialog
        ->findChild<QPushButton *>(accept ? QStringLiteral("adminPasswordContinue")
                                          : QStringLiteral("adminPasswordCancel"))
        ->click();
    QCOMPARE(waitTask(std::move(task)), expected);
    // The dialog and its copy of the password go.
    BX_TRY_VERIFY(field.isNull());
}

void TestChatDialogs::folderPicker()
{
    QTemporaryDir dir;
    DialogChatPrompts prompts(m_anchor.get());
    auto task = prompts.pickFolder(QStringLiteral("Workspace"), QStringLiteral("Use as workspace"));
    auto *dialog = openDialog<QFileDialog>(m_anchor.get(), QStringLiteral("pickFolderDialog"));
    QVERIFY(dialog);
    // Directory mode means only folders can be chosen.
    QCOMPARE(dialog->fileMode(), QFileDialog::Directory);
    QCOMPARE(dialog->labelText(QFileDialog::Accept), QStringLiteral("Use as workspace"));
    dialog->setDirectory(dir.path());
    // Selecting the temporary folder itself makes it the answer once the dialog is accepted.
    dialog->selectFile(dir.path());
    static_cast<QDialog *>(dialog)->accept();
    const std::optional<QString> picked = waitTask(std::move(task));
    QVERIFY(picked);
    // Canonical paths are compared, so symlinks or a trailing separator in the temporary path
    // cannot make the same folder look different.
    QCOMPARE(QFileInfo(*picked).canonicalFilePath(), QFileInfo(dir.path()).canonicalFilePath());
}

void TestChatDialogs::destroyedDialogEndsTheWait()
{
    // A dialog that goes while awaited (its window closed, or deleted on closing) must still end
    // the wait, as a cancel; awaiting the dialog's own signal never would.
    for (const bool deleteOnClose : {false, true}) {
        // The QPointer lets the loop delete the dialog through it and then see it as null, instead
        // of holding a dangling pointer.
        QPointer<QDialog> dialog = new QDialog(m_anchor.get());
        dialog->setAttribute(Qt::WA_DeleteOnClose, deleteOnClose);
        auto task = prompt_dialog::awaitDialog(dialog);
        // Nothing else in this test shows the dialog, so the awaiting call must be what makes it
        // visible.
        BX_TRY_VERIFY(dialog->isVisible());
        // With WA_DeleteOnClose set, accept() also deletes the dialog, yet the wait must still
        // report Accepted; a plain delete gives no result and must report Rejected.
        if (deleteOnClose)
            dialog->accept();
        else
            delete dialog.data();
        QCOMPARE(waitTask(std::move(task)), deleteOnClose ? int(QDialog::Accepted) : int(QDialog::Rejected));
    }
}

QTEST_MAIN(TestChatDialogs)
#include "tst_chat_dialogs.moc"
