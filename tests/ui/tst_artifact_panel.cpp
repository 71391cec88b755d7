// The artifact panel over the real controller and chat store: open and closed with its saved
// setting, the report with its pills and copy, the written files newest first with previews that
// stay with their entry, documents opened through the same rule as the thread's links (fetched from
// the fake server, programs never handed to the system), the tests tab, and the pictures in both
// themes and languages.

#include "kit_fixture.h"

#include "chat/chat_controller.h"
#include "chat/written_files.h"
#include "signed_in_chat.h"
#include "ui/chat/artifact_panel.h"
#include "ui/chat/chat_page.h"
#include "ui/chat/output_card.h"
#include "ui/kit/markdown_view.h"
#include "waits.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QListView>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <QUrl>

#include <memory>

namespace {

using Tab = ArtifactPanel::Tab;

// Takes out the left-to-right isolate, pop directional isolate and left-to-right mark characters,
// so a pill's text can be compared with a plain name whatever directional marks the label wraps
// around it.
QString strip(QString text)
{
    for (QChar c : {QChar(0x2066), QChar(0x2069), QChar(0x200E)})
        text.remove(c);
    return text;
}

// Builds the arguments of a file-writing tool call as recordWrittenFile takes them: a "path" and a
// "content" field, both converted to standard strings.
Json writeArgs(const QString &path, const QString &content)
{
    return {{"path", json::toStd(path)}, {"content", json::toStd(content)}};
}

// Builds an action event holding one run_shell call with the given id and command; the tests tab
// reads such events to decide which commands are test runs.
LoopEvent shell(const char *id, const char *command)
{
    return LoopEvent{LoopKind::action,
                     Json::array({{{"id", id}, {"name", "run_shell"}, {"arguments", {{"command", command}}}}})};
}

// Whether it failed is read from the text (it starts with "ERROR:"), as the server sends it.
LoopEvent observed(const char *text)
{
    return LoopEvent{LoopKind::observe, Json{{"tool", "run_shell"}, {"observation", text}}};
}

} // namespace

// Each test builds a fresh signed-in account, controller and panel, drives them through the chat
// store, the written-files list and the run's events, and reads the result back through the
// panel's accessors.
class TestArtifactPanel : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Qt Test calls initTestCase once before any test, init and cleanup around each test function,
    // and each _data slot to supply rows to the function of the same name.
    void initTestCase();
    void init();
    void cleanup();

    void openStateIsTheSavedSetting();
    void reportShowsTheLatestAnswer_data();
    void reportShowsTheLatestAnswer();
    void reportCatchesUpWhenShown();
    void reportFollowsItsOwnChat();
    void copyTakesTheWholeAnswer();
    void filesAreNewestFirstAndCounted();
    void previewStaysWithItsEntry();
    void rowsWithoutPreviewDoNothing();
    void openPreviewsFitTheirRows();
    void reportLinksOpenInTheWorkspace();
    void documentsOpenByTheKnownTypesRule_data();
    void documentsOpenByTheKnownTypesRule();
    void testsTabCountsOnlyTestCards();
    void tabSurvivesChatSwitchAndClosing();
    void chatPageHoldsThePanel();
    void everyControlIsNamed();
    void picture_data();
    void picture();

private:
    // Creates a chat and makes it the active one, which the panel follows; a model is set only
    // when one is given.
    QString newChat(const std::optional<QString> &model = std::nullopt);
    void makePanel();

    // Owns the fake server and the chat store; m_server and m_chats below point into it and are
    // valid only while it lives.
    std::unique_ptr<SignedIn> m_account;
    FakeServer *m_server = nullptr;
    ChatStore *m_chats = nullptr;
    std::unique_ptr<ChatController> m_ctl;
    std::unique_ptr<ArtifactPanel> m_panel;
    // Serves as HOME for the whole run, so saved settings such as the panel's open flag go to a
    // throwaway folder.
    QTemporaryDir m_home;
    // Every URL the panel hands to the system opener, in order; tests read it instead of anything
    // being launched.
    QList<QUrl> m_opened;
};

void TestArtifactPanel::initTestCase()
{
    QVERIFY(m_home.isValid());
    // Set before any controller exists, so every setting written during the run lands in the
    // temporary folder.
    qputenv("HOME", QFile::encodeName(m_home.path()));
    // Replaces the system opener with a recorder that reports success, so documents and folders
    // are checked by their URL and nothing is opened on the machine.
    chat_page::setOsOpener([this](const QUrl &url) {
        m_opened.append(url);
        return true;
    });
}

void TestArtifactPanel::init()
{
    // Emptied per test so each test counts only its own opens.
    m_opened.clear();
    m_account = std::make_unique<SignedIn>();
    QVERIFY(m_account->start());
    m_server = m_account->server.get();
    m_chats = m_account->chats.get();
    // The controller is built over the started account, so it reads the store and settings that
    // account set up.
    m_ctl = openChatController(*m_account);
}

void TestArtifactPanel::cleanup()
{
    // Torn down in the order of what holds what: the panel keeps raw pointers to the controller
    // and the store, and the account owns the store and server.
    m_panel.reset();
    m_ctl.reset();
    m_account.reset();
}

QString TestArtifactPanel::newChat(const std::optional<QString> &model)
{
    const Conversation chat = m_chats->newChat();
    m_chats->setActive(chat.id);
    if (model)
        m_chats->setModel(chat.id, model);
    return chat.id;
}

void TestArtifactPanel::makePanel()
{
    // Replacing m_panel destroys any earlier panel first, so a test that calls this twice gets a
    // panel that starts from the saved state alone.
    m_panel = std::make_unique<ArtifactPanel>(m_ctl.get(), m_chats);
    // Sized at the open width so open views have their full room; a closed panel is expected to
    // narrow itself to closedWidth.
    m_panel->resize(ArtifactPanel::openWidth, 640);
    m_panel->show();
}

void TestArtifactPanel::openStateIsTheSavedSetting()
{
    const QString chat = newChat();
    m_ctl->writtenFiles().recordWrittenFile(chat, QStringLiteral("write_file"),
                                            writeArgs(QStringLiteral("a.txt"), QStringLiteral("a")));
    makePanel();
    QVERIFY(!m_panel->isOpen());
    QCOMPARE(m_panel->width(), ArtifactPanel::closedWidth);
    QVERIFY(m_panel->strip()->isVisible());
    // One written file was recorded before the panel existed, so the closed strip starts with a
    // count of 1.
    QCOMPARE(m_panel->strip()->count(), 1);

    // The keyboard opens it as a tap does, and the flag is saved for the next start.
    m_panel->strip()->setFocus();
    QTest::keyClick(m_panel->strip(), Qt::Key_Return);
    QVERIFY(m_panel->isOpen());
    QCOMPARE(m_panel->width(), ArtifactPanel::openWidth);
    QVERIFY(!m_panel->strip()->isVisible());
    QVERIFY(m_ctl->panelOpen());
    // Rebuilding the controller and the panel from the same account reads the flag back from the
    // settings, as a restart would.
    m_ctl.reset();
    m_panel.reset();
    m_ctl = openChatController(*m_account);
    makePanel();
    QVERIFY(m_panel->isOpen());

    // Closing through the button clears the saved flag too, so the next start would be closed
    // again.
    m_panel->collapseButton()->click();
    QVERIFY(!m_panel->isOpen());
    QVERIFY(!m_ctl->panelOpen());
    QCOMPARE(m_panel->width(), ArtifactPanel::closedWidth);
}

void TestArtifactPanel::reportShowsTheLatestAnswer_data()
{
    // Columns: the assistant answers added in order, the chat's model (empty for none), whether
    // the placeholder shows, the words pill text and the expected model pill (empty when it is
    // hidden).
    QTest::addColumn<QStringList>("answers");
    QTest::addColumn<QString>("model");
    QTest::addColumn<bool>("placeholder");
    QTest::addColumn<QString>("words");
    QTest::addColumn<QString>("pill");
    QTest::newRow("no answer") << QStringList() << QString() << true << QString() << QString();
    // Whitespace alone counts as no answer, so the placeholder shows as it does with none.
    QTest::newRow("blank answer") << QStringList{QStringLiteral("  \n\t ")} << QString() << true << QString()
                                  << QString();
    QTest::newRow("one word") << QStringList{QStringLiteral("Done.")} << QString() << false << "1 words" << QString();
    // Only the last answer counts: "  three\n\nnew   words " splits on whitespace into three
    // words, and the model's file name shows without its quantisation tag and extension.
    QTest::newRow("newest answer, quantised model")
        << QStringList{QStringLiteral("old answer here"), QStringLiteral("  three\n\nnew   words ")}
        << "qwen2.5-coder-7b-instruct-Q4_K_M.gguf" << false << "3 words"
        << "qwen2.5-coder-7b-instruct";
    QTest::newRow("plain model") << QStringList{QStringLiteral("ok")} << "llama3" << false << "1 words"
                                 << "llama3";
}

void TestArtifactPanel::reportShowsTheLatestAnswer()
{
    QFETCH(QStringList, answers);
    QFETCH(QString, model);
    QFETCH(bool, placeholder);
    QFETCH(QString, words);
    QFETCH(QString, pill);
    m_ctl->setPanelOpen(true);
    // An empty model column means the chat keeps no model, which hides the model pill.
    const QString chat = newChat(model.isEmpty() ? std::nullopt : std::optional<QString>(model));
    for (const QString &a : answers) {
        // Each answer is preceded by a user question, so the report must pick the last assistant
        // message, not the last message.
        m_chats->addMessageTo(chat, QStringLiteral("user"), QStringLiteral("question"));
        m_chats->addMessageTo(chat, QStringLiteral("assistant"), a);
    }
    makePanel();
    QCOMPARE(m_panel->tab(), Tab::report);
    QCOMPARE(m_panel->placeholder(Tab::report)->isVisible(), placeholder);
    QCOMPARE(m_panel->reportView()->isVisible(), !placeholder);
    if (placeholder)
        return;
    QCOMPARE(m_panel->wordsPill()->text(), words);
    QCOMPARE(m_panel->modelPill()->isVisible(), !pill.isEmpty());
    if (!pill.isEmpty())
        QCOMPARE(strip(m_panel->modelPill()->text()), pill);
    // The view keeps the answer exactly as stored, whitespace included, not a trimmed copy.
    QCOMPARE(m_panel->reportView()->markdown(), answers.last());
    // The report renders code at 12.5 points, set through the view's document options.
    QCOMPARE(m_panel->reportView()->markdownDocument()->options().codeFontSize, 12.5);
}

// The report's view is built while it is shown only; opening the panel or its tab shows the
// latest answer at once, as a fresh build of it.
void TestArtifactPanel::reportCatchesUpWhenShown()
{
    const QString chat = newChat();
    m_chats->addMessageTo(chat, QStringLiteral("assistant"), QStringLiteral("first answer"));
    makePanel();
    // The panel starts closed here, so the answer added next arrives while the report view is
    // hidden.
    QVERIFY(!m_panel->isOpen());
    const QString answer = QStringLiteral("# Result\n\nThe loop **stops** now.\n\n```cpp\n++i;\n```\n");
    m_chats->addMessageTo(chat, QStringLiteral("user"), QStringLiteral("and now?"));
    m_chats->addMessageTo(chat, QStringLiteral("assistant"), answer);
    // The pill counts while the view is hidden: "#", "Result", "The", "loop", "**stops**", "now.",
    // "```cpp", "++i;" and "```" make 9 whitespace-separated words.
    QCOMPARE(m_panel->wordsPill()->text(), QStringLiteral("9 words"));

    m_panel->strip()->click();
    QVERIFY(m_panel->isOpen() && m_panel->reportView()->isVisible());
    QCOMPARE(m_panel->reportView()->markdown(), answer);
    // A second document built with the same options from the same text gives the HTML the view
    // must match, so nothing left from an earlier build can pass.
    MarkdownDocument fresh(m_panel->reportView()->markdownDocument()->options());
    fresh.setMarkdown(answer);
    QCOMPARE(m_panel->reportView()->document()->toHtml(), fresh.document()->toHtml());
    // One fenced code block in the answer gives one copy button.
    QCOMPARE(m_panel->reportView()->copyButtons().size(), 1);

    // On another tab it waits too, and the report tab shows the newest answer.
    m_panel->tabButton(Tab::files)->click();
    // Added while the files tab is showing, so the report view does not see it until its tab is
    // chosen.
    m_chats->addMessageTo(chat, QStringLiteral("assistant"), QStringLiteral("third"));
    m_panel->tabButton(Tab::report)->click();
    QVERIFY(m_panel->reportView()->isVisible());
    QCOMPARE(m_panel->reportView()->markdown(), QStringLiteral("third"));
    // "third" has no code block, so the earlier answer's copy button must be gone after the
    // rebuild.
    QCOMPARE(m_panel->reportView()->copyButtons().size(), 0);

    // Shown, it follows every answer as it comes.
    m_chats->addMessageTo(chat, QStringLiteral("assistant"), QStringLiteral("fourth"));
    QCOMPARE(m_panel->reportView()->markdown(), QStringLiteral("fourth"));

    // A long one comes in slices, its start first, and ends as a fresh build of all of it.
    QString longAnswer;
    // 300 findings with a code block after findings 99, 199 and 299, so the finished view holds 3
    // code blocks and 3 copy buttons.
    for (int i = 0; i < 300; ++i) {
        longAnswer += QStringLiteral("Finding %1: the loop of `parse` never stops.\n\n").arg(i);
        if (i % 100 == 99)
            longAnswer += QStringLiteral("```cpp\n++i;\n```\n\n");
    }
    // More than two slices long, so the answer has to be shown in several steps rather than at
    // once.
    QVERIFY(longAnswer.size() > MarkdownSlicer::sliceUnits * 2);
    m_chats->addMessageTo(chat, QStringLiteral("assistant"), longAnswer);
    // The first slice shows before the rest, which the later comparison alone would not prove.
    BX_TRY_VERIFY(m_panel->reportView()->markdown().startsWith(QStringLiteral("Finding 0:")));
    BX_TRY_COMPARE(m_panel->reportView()->markdown(), longAnswer);
    MarkdownDocument whole(m_panel->reportView()->markdownDocument()->options());
    whole.setMarkdown(longAnswer);
    QCOMPARE(m_panel->reportView()->document()->toHtml(), whole.document()->toHtml());
    // The copy buttons are counted once the whole answer is in, after the last slice.
    BX_TRY_COMPARE(m_panel->reportView()->copyButtons().size(), 3);
}

// The report is the open chat's: another chat's answer or model leaves it as it is, its own
// model shows at once, and opening the other chat shows that chat's answer.
void TestArtifactPanel::reportFollowsItsOwnChat()
{
    m_ctl->setPanelOpen(true);
    const QString other = newChat();
    // Created last, so it is the active chat the panel shows.
    const QString mine = newChat(QStringLiteral("llama3"));
    m_chats->addMessageTo(mine, QStringLiteral("assistant"), QStringLiteral("mine"));
    makePanel();
    QCOMPARE(m_panel->reportView()->markdown(), QStringLiteral("mine"));

    // Changes to a chat that is not active must leave the report, its words pill and model pill as
    // they are.
    m_chats->addMessageTo(other, QStringLiteral("assistant"), QStringLiteral("two other words"));
    m_chats->setModel(other, QStringLiteral("mistral"));
    QCOMPARE(m_panel->reportView()->markdown(), QStringLiteral("mine"));
    // "mine" is one word.
    QCOMPARE(m_panel->wordsPill()->text(), QStringLiteral("1 words"));
    QCOMPARE(strip(m_panel->modelPill()->text()), QStringLiteral("llama3"));

    // A model change on the shown chat updates the pill without a new answer.
    m_chats->setModel(mine, QStringLiteral("qwen2.5-coder-7b-instruct-Q4_K_M.gguf"));
    QCOMPARE(strip(m_panel->modelPill()->text()), QStringLiteral("qwen2.5-coder-7b-instruct"));

    // Switching the active chat rebuilds the report from that chat's latest answer and model: "two
    // other words" gives 3 words.
    m_chats->setActive(other);
    QCOMPARE(m_panel->reportView()->markdown(), QStringLiteral("two other words"));
    QCOMPARE(m_panel->wordsPill()->text(), QStringLiteral("3 words"));
    QCOMPARE(strip(m_panel->modelPill()->text()), QStringLiteral("mistral"));
}

void TestArtifactPanel::copyTakesTheWholeAnswer()
{
    m_ctl->setPanelOpen(true);
    const QString chat = newChat();
    const QString answer = QStringLiteral("\n  # Result\n\nAll **green**.  \n");
    m_chats->addMessageTo(chat, QStringLiteral("assistant"), answer);
    makePanel();
    // Cleared first so a stale clipboard text cannot make the comparison pass.
    QGuiApplication::clipboard()->clear();
    m_panel->copyReportButton()->click();
    // The copy is the stored answer as is, with its leading newline and trailing spaces, not the
    // rendered text.
    QCOMPARE(QGuiApplication::clipboard()->text(), answer);
    // A newer answer replaces what is copied.
    m_chats->addMessageTo(chat, QStringLiteral("assistant"), QStringLiteral("second"));
    m_panel->copyReportButton()->click();
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("second"));
    QCOMPARE(m_panel->wordsPill()->text(), QStringLiteral("1 words"));
}

void TestArtifactPanel::filesAreNewestFirstAndCounted()
{
    m_ctl->setPanelOpen(true);
    const QString chat = newChat();
    makePanel();
    // Set directly, so the files tab shows even with no files yet and its placeholder can be
    // checked.
    m_panel->setTab(Tab::files);
    QVERIFY(m_panel->placeholder(Tab::files)->isVisible());
    QCOMPARE(m_panel->tabButton(Tab::files)->text(), QStringLiteral("Files"));
    // No files yet, so the strip counts 0.
    QCOMPARE(m_panel->strip()->count(), 0);

    // Three writes share the base name main.c but differ in path, so each becomes its own row; an
    // apply_patch with empty content still counts.
    m_ctl->writtenFiles().recordWrittenFile(chat, QStringLiteral("write_file"),
                                            writeArgs(QStringLiteral("C:\\work\\app\\main.c"),
                                                      QStringLiteral("int main;")));
    m_ctl->writtenFiles().recordWrittenFile(chat, QStringLiteral("apply_patch"),
                                            writeArgs(QStringLiteral("main.c"), QString()));
    m_ctl->writtenFiles().recordWrittenFile(chat, QStringLiteral("write_file"),
                                            writeArgs(QStringLiteral("/main.c"), QStringLiteral("x")));
    // The tab label and the strip both count the rows: "Files" with none, "Files 3" now.
    QCOMPARE(m_panel->tabButton(Tab::files)->text(), QStringLiteral("Files 3"));
    QCOMPARE(m_panel->strip()->count(), 3);
    QVERIFY(!m_panel->placeholder(Tab::files)->isVisible());
    const WrittenFilesModel *model = m_panel->filesModel();
    QCOMPARE(model->rowCount(), 3);
    // Reads one role of a row as a string; row 0 is the newest write.
    const auto at = [model](int row, int role) { return model->index(row).data(role).toString(); };
    // The last write, "/main.c", is first; its folder is the root, shown as an empty directory.
    QCOMPARE(at(0, WrittenFilesModel::PathRole), QStringLiteral("/main.c"));
    QCOMPARE(at(0, WrittenFilesModel::DirRole), QString());
    QCOMPARE(at(1, WrittenFilesModel::BaseRole), QStringLiteral("main.c"));
    QCOMPARE(at(1, WrittenFilesModel::DirRole), QString());
    // The tool label shows the tool name with its underscore as a space.
    QCOMPARE(at(1, WrittenFilesModel::ToolLabelRole), QStringLiteral("apply patch"));
    QCOMPARE(at(2, WrittenFilesModel::BaseRole), QStringLiteral("main.c"));
    // A Windows path splits on backslashes: "C:\work\app\main.c" gives base "main.c" and directory
    // "C:\work\app".
    QCOMPARE(at(2, WrittenFilesModel::DirRole), QStringLiteral("C:\\work\\app"));
    // The accessible text joins base name, directory and tool label with ", ".
    QCOMPARE(at(2, Qt::AccessibleTextRole), QStringLiteral("main.c, C:\\work\\app, write file"));
}

void TestArtifactPanel::previewStaysWithItsEntry()
{
    m_ctl->setPanelOpen(true);
    const QString chat = newChat();
    m_ctl->writtenFiles().recordWrittenFile(chat, QStringLiteral("write_file"),
                                            writeArgs(QStringLiteral("src/a.py"), QStringLiteral("print('a')\n")));
    m_ctl->writtenFiles().recordWrittenFile(chat, QStringLiteral("write_file"),
                                            writeArgs(QStringLiteral("src/b.py"), QStringLiteral("print('b')\n")));
    makePanel();
    m_panel->setTab(Tab::files);
    // a.py was written first, so after b.py it sits at row 1.
    QCOMPARE(m_panel->filesModel()->file(1).path, QStringLiteral("src/a.py"));

    // A click on the row's header opens its preview; the list's keyboard does the same.
    QListView *list = m_panel->filesView();
    const QRect row1 = list->visualRect(m_panel->filesModel()->index(1));
    // The click lands 20 pixels in and 12 down from the row's top-left corner, inside the row's
    // header.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, row1.topLeft() + QPoint(20, 12));
    QVERIFY(m_panel->isExpanded(1));
    QCOMPARE(m_panel->preview(1)->toPlainText(), QStringLiteral("print('a')\n"));
    QVERIFY(m_panel->preview(1)->isReadOnly());
    QVERIFY(m_panel->preview(1)->height() <= 240);
    // Opening one row leaves the others closed.
    QVERIFY(!m_panel->isExpanded(0));

    // A newer write comes first: the open preview stays with a.py, not with the second row.
    m_ctl->writtenFiles().recordWrittenFile(chat, QStringLiteral("write_file"),
                                            writeArgs(QStringLiteral("src/c.py"), QStringLiteral("print('c')\n")));
    // The newer c.py pushes a.py from row 1 to row 2, and the open state moves with it instead of
    // staying at row 1.
    QCOMPARE(m_panel->filesModel()->file(2).path, QStringLiteral("src/a.py"));
    QVERIFY(m_panel->isExpanded(2));
    QVERIFY(!m_panel->isExpanded(1));
    // Written again, a.py moves to the top with its new text and stays open.
    m_ctl->writtenFiles().recordWrittenFile(chat, QStringLiteral("write_file"),
                                            writeArgs(QStringLiteral("src/a.py"), QStringLiteral("print('A')\n")));
    QCOMPARE(m_panel->filesModel()->file(0).path, QStringLiteral("src/a.py"));
    QVERIFY(m_panel->isExpanded(0));
    QCOMPARE(m_panel->preview(0)->toPlainText(), QStringLiteral("print('A')\n"));

    list->setFocus();
    list->setCurrentIndex(m_panel->filesModel()->index(0));
    // On the current row Space closes an open preview and Return opens it again, as a click does.
    QTest::keyClick(list, Qt::Key_Space);
    QVERIFY(!m_panel->isExpanded(0));
    QTest::keyClick(list, Qt::Key_Return);
    QVERIFY(m_panel->isExpanded(0));

    // A long preview scrolls in a box no taller than 240 pixels.
    QString longText;
    // 400 lines, far taller than the 240-pixel limit, so the box stops at exactly 240 and scrolls.
    for (int i = 0; i < 400; ++i)
        longText += QStringLiteral("line %1\n").arg(i);
    m_ctl->writtenFiles().recordWrittenFile(chat, QStringLiteral("write_file"),
                                            writeArgs(QStringLiteral("long.txt"), longText));
    // long.txt is the newest write, so it is row 0.
    m_panel->activateFile(0);
    QVERIFY(m_panel->isExpanded(0));
    QCOMPARE(m_panel->preview(0)->height(), 240);
    QCOMPARE(m_panel->preview(0)->toPlainText(), longText);
}

void TestArtifactPanel::openPreviewsFitTheirRows()
{
    m_ctl->setPanelOpen(true);
    const QString chat = newChat();
    // Windows line ends and no-break spaces, which the editor gives back changed.
    QString text;
    for (int i = 0; i < 6; ++i)
        text += QStringLiteral("value\u00A0%1 = compute(%1); // a line long enough to wrap in the panel\r\n").arg(i);
    // Eight files with the same text, all opened, are enough to overflow the list.
    for (int i = 0; i < 8; ++i)
        m_ctl->writtenFiles().recordWrittenFile(chat, QStringLiteral("write_file"),
                                                writeArgs(QStringLiteral("src/file%1.cs").arg(i), text));
    makePanel();
    m_panel->setTab(Tab::files);
    for (int row = 0; row < 8; ++row)
        m_panel->activateFile(row);
    QListView *list = m_panel->filesView();
    // The scroll bar showing proves the opened rows no longer fit the list's height.
    BX_TRY_VERIFY(list->verticalScrollBar()->isVisible());
    // A short pause lets pending layout finish before the geometry is read.
    QTest::qWait(20);
    // True when every preview's box lies inside its row's rectangle.
    const auto fits = [&] {
        for (int row = 0; row < 8; ++row) {
            const QRect slot = list->visualRect(m_panel->filesModel()->index(row));
            const QRect box = m_panel->preview(row)->geometry();
            if (!slot.contains(box))
                return false;
        }
        return true;
    };
    QVERIFY(fits());
    // Narrower and back: the rows follow the width.
    m_panel->preview(3)->setFocus();
    QPlainTextEdit *kept = m_panel->preview(3);
    // Narrowing makes the text wrap differently, so every row has to be measured again.
    list->resize(list->width() - 60, list->height());
    BX_TRY_VERIFY(fits());
    // Whatever else changes in the chat, an open preview stays the same box.
    m_chats->renameChat(chat, QStringLiteral("renamed"));
    // A write with only a path adds a row without a preview at the top, pushing the kept preview
    // from row 3 to row 4.
    m_ctl->writtenFiles().recordWrittenFile(chat, QStringLiteral("apply_patch"), {{"path", "other.txt"}});
    // The same editor object at its new row shows the preview was moved, not rebuilt.
    QCOMPARE(m_panel->preview(4), kept);
    QVERIFY(kept->hasFocus());
}

void TestArtifactPanel::reportLinksOpenInTheWorkspace()
{
    m_ctl->setPanelOpen(true);
    const QString chat = newChat();
    QTemporaryDir chatFolder;
    QTemporaryDir runFolder;
    // The chat's workspace is where fetched documents are saved when the run has no folder of its
    // own.
    m_chats->setWorkspace(chat, chatFolder.path());
    const QByteArray href = QByteArrayLiteral("/api/artifacts/r9/notes.md");
    // The fake server answers this path every time it is asked, not only once.
    m_server->setDefault(QByteArrayLiteral("GET"), href,
                         FakeAnswer::raw(200, QByteArrayLiteral("# notes"), "text/markdown"));
    m_chats->addMessageTo(chat, QStringLiteral("assistant"),
                          QStringLiteral("See [notes.md](/api/artifacts/r9/notes.md)"));
    makePanel();
    // Emitted directly, as the view does when a link in the report is activated.
    Q_EMIT m_panel->reportView()->linkActivated(QString::fromLatin1(href), QStringLiteral("notes.md"));
    BX_TRY_COMPARE(m_opened.size(), 1);
    // The markdown document is fetched and opened from the chat's workspace under its link's name.
    QCOMPARE(m_opened.at(0), QUrl::fromLocalFile(QDir(chatFolder.path()).filePath(QStringLiteral("notes.md"))));
    // A run with a folder of its own saves there.
    m_ctl->ensureRun(chat).begin(RunOpening::reattached(nullptr, QString(), runFolder.path(), std::nullopt));
    Q_EMIT m_panel->reportView()->linkActivated(QString::fromLatin1(href), QStringLiteral("notes.md"));
    BX_TRY_COMPARE(m_opened.size(), 2);
    QCOMPARE(m_opened.at(1), QUrl::fromLocalFile(QDir(runFolder.path()).filePath(QStringLiteral("notes.md"))));
    // A link without a target does nothing: a link tapped after it, which waits for the server
    // before it opens, is the next to open.
    const QByteArray later = QByteArrayLiteral("/api/artifacts/r9/later.md");
    m_server->setDefault(QByteArrayLiteral("GET"), later,
                         FakeAnswer::raw(200, QByteArrayLiteral("# later"), "text/markdown"));
    // An empty target opens nothing; the count is checked at once and again after the next link
    // opens.
    Q_EMIT m_panel->reportView()->linkActivated(QString(), QStringLiteral("nothing"));
    QCOMPARE(m_opened.size(), 2);
    // This open waits for the server, so if the empty link had queued anything it would show up
    // here first.
    Q_EMIT m_panel->reportView()->linkActivated(QString::fromLatin1(later), QStringLiteral("later.md"));
    BX_TRY_COMPARE(m_opened.size(), 3);
    QCOMPARE(m_opened.at(2), QUrl::fromLocalFile(QDir(runFolder.path()).filePath(QStringLiteral("later.md"))));
}

void TestArtifactPanel::rowsWithoutPreviewDoNothing()
{
    m_ctl->setPanelOpen(true);
    const QString chat = newChat();
    // Neither row has a preview: the patch carries no content and the write's content is
    // whitespace only.
    m_ctl->writtenFiles().recordWrittenFile(chat, QStringLiteral("apply_patch"), {{"path", "a.txt"}});
    m_ctl->writtenFiles().recordWrittenFile(chat, QStringLiteral("write_file"),
                                            writeArgs(QStringLiteral("b.txt"), QStringLiteral("  \n ")));
    makePanel();
    m_panel->setTab(Tab::files);
    QCOMPARE(m_panel->filesModel()->rowCount(), 2);
    for (int row = 0; row < 2; ++row) {
        QVERIFY(!m_panel->filesModel()->index(row).data(WrittenFilesModel::HasPreviewRole).toBool());
        // Activating such a row neither opens a preview nor hands anything to the opener.
        m_panel->activateFile(row);
        QVERIFY(!m_panel->isExpanded(row));
    }
    QVERIFY(m_opened.isEmpty());
    // A report link tapped after them, which waits for the server before it opens, is the first
    // thing opened.
    QTemporaryDir folder;
    m_chats->setWorkspace(chat, folder.path());
    const QByteArray href = QByteArrayLiteral("/api/artifacts/r9/notes.md");
    m_server->setDefault(QByteArrayLiteral("GET"), href,
                         FakeAnswer::raw(200, QByteArrayLiteral("# notes"), "text/markdown"));
    // Since this open waits for the server, any late open caused by the rows above would arrive
    // before it and fail the check.
    Q_EMIT m_panel->reportView()->linkActivated(QString::fromLatin1(href), QStringLiteral("notes.md"));
    BX_TRY_COMPARE(m_opened.size(), 1);
    QCOMPARE(m_opened.at(0), QUrl::fromLocalFile(QDir(folder.path()).filePath(QStringLiteral("notes.md"))));
}

void TestArtifactPanel::documentsOpenByTheKnownTypesRule_data()
{
    // Columns: the document's file name and whether the file itself is opened, rather than only
    // its folder.
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("opensFile");
    QTest::newRow("pdf") << "report.pdf" << true;
    QTest::newRow("script") << "deploy.bat" << false;
    // Only the last extension counts, so a name ending in .exe is never opened even if an earlier
    // extension is a known type.
    QTest::newRow("double extension") << "report.pdf.exe" << false;
}

void TestArtifactPanel::documentsOpenByTheKnownTypesRule()
{
    QFETCH(QString, name);
    QFETCH(bool, opensFile);
    m_ctl->setPanelOpen(true);
    const QString chat = newChat();
    QTemporaryDir workspace;
    m_chats->setWorkspace(chat, workspace.path());
    const QString href = QStringLiteral("/api/artifacts/a1/") + name;
    // Queued once rather than set as a default, so a second fetch of this path would get no
    // prepared answer.
    m_server->enqueue(QByteArrayLiteral("GET"), href.toUtf8(),
                      FakeAnswer::raw(200, QByteArrayLiteral("document bytes"), "application/octet-stream"));
    FinalPayload answer;
    answer.answer = QStringLiteral("Here it is: [%1](%2)").arg(name, href);
    // A final answer that links an artifact adds a create_document row to the written files.
    m_ctl->handleFinal(answer, chat);
    makePanel();
    m_panel->setTab(Tab::files);
    QCOMPARE(m_panel->filesModel()->rowCount(), 1);
    QCOMPARE(m_panel->filesModel()->file(0).tool, QStringLiteral("create_document"));

    // A tap fetches the document into the workspace and opens it, or only its folder.
    m_panel->activateFile(0);
    BX_TRY_COMPARE(m_opened.size(), 1);
    QVERIFY(!m_panel->isExpanded(0));
    const QString saved = QDir(workspace.path()).filePath(name);
    QFile file(saved);
    // The bytes are saved into the workspace under the link's name whichever way it opens.
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArrayLiteral("document bytes"));
    // Known types open the saved file; other types open only the workspace folder.
    QCOMPARE(m_opened.at(0), QUrl::fromLocalFile(opensFile ? saved : workspace.path()));
    QCOMPARE(m_server->requests(QByteArrayLiteral("GET"), href.toUtf8()).size(), 1);

    // The file is there now: a second tap opens it again without fetching.
    m_panel->activateFile(0);
    BX_TRY_COMPARE(m_opened.size(), 2);
    QCOMPARE(m_server->requests(QByteArrayLiteral("GET"), href.toUtf8()).size(), 1);
}

void TestArtifactPanel::testsTabCountsOnlyTestCards()
{
    m_ctl->setPanelOpen(true);
    const QString chat = newChat();
    makePanel();
    m_panel->setTab(Tab::tests);
    QVERIFY(m_panel->placeholder(Tab::tests)->isVisible());
    QCOMPARE(m_panel->tabButton(Tab::tests)->text(), QStringLiteral("Tests"));

    ChatRun &run = m_ctl->ensureRun(chat);
    // Clears the run's earlier events so the tab is built from these alone.
    run.forgetEvents();
    run.appendEvents({shell("c1", "ls -la"), observed("a b c")});
    // The panel rebuilds the tests tab when told the chat's run changed, so each step emits it by
    // hand.
    Q_EMIT m_ctl->runChanged(chat);
    // A run without test commands shows the placeholder.
    QVERIFY(m_panel->testCards().isEmpty());
    QVERIFY(m_panel->placeholder(Tab::tests)->isVisible());

    run.appendEvent(shell("c2", "pytest -q"));
    Q_EMIT m_ctl->runChanged(chat);
    QCOMPARE(m_panel->testCards().size(), 1);
    OutputCard *first = m_panel->testCards().at(0);
    // No observation has arrived yet for the pytest call.
    QVERIFY(!first->card().observation);
    QCOMPARE(m_panel->tabButton(Tab::tests)->text(), QStringLiteral("Tests 1"));
    QVERIFY(!m_panel->placeholder(Tab::tests)->isVisible());

    // Its result arrives: the same card takes it; a second test run follows it.
    run.appendEvent(observed("ERROR: 2 failed, 10 passed"));
    run.appendEvent(shell("c3", "npm test"));
    Q_EMIT m_ctl->runChanged(chat);
    QCOMPARE(m_panel->testCards().size(), 2);
    // The first card is the same object, updated in place rather than rebuilt.
    QCOMPARE(m_panel->testCards().at(0), first);
    QCOMPARE(first->card().observation, QStringLiteral("ERROR: 2 failed, 10 passed"));
    QVERIFY(!first->card().ok);
    QCOMPARE(m_panel->tabButton(Tab::tests)->text(), QStringLiteral("Tests 2"));

    // A new run of the chat starts its tests afresh.
    run.forgetEvents();
    // After forgetting the events, the old cards go and a build command alone makes none, so the
    // tab label loses its count.
    run.appendEvents({shell("d1", "cargo build")});
    Q_EMIT m_ctl->runChanged(chat);
    QVERIFY(m_panel->testCards().isEmpty());
    QCOMPARE(m_panel->tabButton(Tab::tests)->text(), QStringLiteral("Tests"));

    // A card opened in one run leaves the next run's card at its place closed.
    run.forgetEvents();
    run.appendEvents({shell("e1", "pytest -x")});
    Q_EMIT m_ctl->runChanged(chat);
    // Only the first run's card is opened here.
    m_panel->testCards().at(0)->setOpen(true);
    run.forgetEvents();
    run.appendEvents({shell("f1", "go test ./...")});
    Q_EMIT m_ctl->runChanged(chat);
    QCOMPARE(m_panel->testCards().size(), 1);
    QCOMPARE(m_panel->testCards().at(0)->card().target, QStringLiteral("go test ./..."));
    // The new run's card at the same place starts closed: open state does not pass to another
    // run's card.
    QVERIFY(!m_panel->testCards().at(0)->isOpen());
}

void TestArtifactPanel::tabSurvivesChatSwitchAndClosing()
{
    m_ctl->setPanelOpen(true);
    const QString first = newChat();
    m_ctl->writtenFiles().recordWrittenFile(first, QStringLiteral("write_file"),
                                            writeArgs(QStringLiteral("x.txt"), QStringLiteral("x")));
    makePanel();
    m_panel->tabButton(Tab::files)->click();
    QCOMPARE(m_panel->tab(), Tab::files);
    m_panel->activateFile(0);
    // Opens the only row, x.txt, in the first chat.
    QVERIFY(m_panel->isExpanded(0));

    // Another chat with a file of the same path: its row starts closed.
    const QString second = newChat();
    // Same path in another chat: open state is kept per chat, so this row starts closed.
    m_ctl->writtenFiles().recordWrittenFile(second, QStringLiteral("write_file"),
                                            writeArgs(QStringLiteral("x.txt"), QStringLiteral("y")));
    // Adding a chat does not reset the chosen tab.
    QCOMPARE(m_panel->tab(), Tab::files);
    QCOMPARE(m_panel->filesModel()->rowCount(), 1);
    QVERIFY(!m_panel->isExpanded(0));

    // Closing and reopening through the strip keeps the tab and its button checked.
    m_panel->collapseButton()->click();
    m_panel->strip()->click();
    QCOMPARE(m_panel->tab(), Tab::files);
    QVERIFY(m_panel->tabButton(Tab::files)->isChecked());

    // Back to the first chat: its row is still open.
    m_chats->setActive(first);
    // The first chat's open row comes back with its own text "x", not the second chat's "y".
    QVERIFY(m_panel->isExpanded(0));
    QCOMPARE(m_panel->preview(0)->toPlainText(), QStringLiteral("x"));

    // A panel built anew starts at the report.
    makePanel();
    QCOMPARE(m_panel->tab(), Tab::report);
}

void TestArtifactPanel::chatPageHoldsThePanel()
{
    newChat();
    ChatPage page(m_ctl.get(), m_chats);
    page.resize(1100, 700);
    page.show();
    ArtifactPanel *panel = page.artifactPanel();
    QVERIFY(panel);
    // The panel lives inside the page's slot widget, not directly in the page.
    QCOMPARE(panel->parentWidget(), page.panelSlot());
    // At the reading end: right in English, left in Arabic.
    QVERIFY(page.panelSlot()->geometry().left() > page.width() / 2);
    page.setLayoutDirection(Qt::RightToLeft);
    // Waits for the layout to follow the direction change before the slot is expected in the left
    // half.
    BX_TRY_VERIFY(page.panelSlot()->geometry().right() < page.width() / 2);
}

void TestArtifactPanel::everyControlIsNamed()
{
    m_ctl->setPanelOpen(true);
    const QString chat = newChat(QStringLiteral("llama3"));
    m_chats->addMessageTo(chat, QStringLiteral("assistant"), QStringLiteral("Answer"));
    m_ctl->writtenFiles().recordWrittenFile(chat, QStringLiteral("write_file"),
                                            writeArgs(QStringLiteral("a.txt"), QStringLiteral("a")));
    makePanel();
    // Each tab is shown in turn, with a preview open on the files tab, so the widgets only those
    // views create are checked too.
    for (Tab t : {Tab::report, Tab::files, Tab::tests, Tab::audit}) {
        m_panel->setTab(t);
        if (t == Tab::files)
            m_panel->activateFile(0);
        // The names of any focusable widgets without an accessible name are printed if the check
        // fails.
        QVERIFY2(unnamedFocusable(m_panel.get()).isEmpty(), qPrintable(unnamedFocusable(m_panel.get()).join(", ")));
    }
    // The closed state shows the strip instead of the tabs, so it is checked on its own.
    m_panel->collapseButton()->click();
    QVERIFY2(unnamedFocusable(m_panel.get()).isEmpty(), qPrintable(unnamedFocusable(m_panel.get()).join(", ")));
    QCOMPARE(m_panel->strip()->accessibleName(), QStringLiteral("ARTIFACTS"));
}

void TestArtifactPanel::picture_data()
{
    QTest::addColumn<bool>("dark");
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("view");
    // Two themes by two languages; with six views this makes 24 rows.
    const QList<std::pair<QString, QString>> looks{{QStringLiteral("light"), QStringLiteral("en")},
                                                   {QStringLiteral("dark"), QStringLiteral("en")},
                                                   {QStringLiteral("light"), QStringLiteral("ar")},
                                                   {QStringLiteral("dark"), QStringLiteral("ar")}};
    for (const QString view : {"report", "files", "tests", "audit", "closed", "empty"})
        for (const auto &[shade, language] : looks)
            QTest::newRow(qPrintable(view + QLatin1Char(' ') + shade + QLatin1Char(' ') + language))
                << (shade == QLatin1String("dark")) << language << view;
}

void TestArtifactPanel::picture()
{
    QFETCH(bool, dark);
    QFETCH(QString, language);
    QFETCH(QString, view);
    // Held for the whole test so the theme and language stay set while the panel is built and
    // grabbed.
    const LookScope look(dark, language);

    // The "closed" view pictures the collapsed panel; every other view starts open.
    m_ctl->setPanelOpen(view != QLatin1String("closed"));
    const QString chat = newChat(QStringLiteral("qwen2.5-coder-7b-instruct-Q4_K_M.gguf"));
    // The "empty" view pictures a chat with no answer, files or tests.
    if (view != QLatin1String("empty")) {
        m_chats->addMessageTo(chat, QStringLiteral("user"), QStringLiteral("Fix the failing test"));
        m_chats->addMessageTo(chat, QStringLiteral("assistant"),
                              QStringLiteral(
                                  "## Fixed\n\nThe parser now skips **blank lines**:\n\n```python\n"
                                  "def parse(lines):\n    return [l for l in lines if l.strip()]\n```\n\n"
                                  "- `tests/test_parse.py` passes\n- see [the report](https://example.org)\n"));
        m_ctl->writtenFiles().recordWrittenFile(chat, QStringLiteral("write_file"),
                                                writeArgs(QStringLiteral("src/app/parse.py"),
                                                          QStringLiteral(
                                                              "def parse(lines):\n    return [l for l in lines if "
                                                              "l.strip()]\n")));
        m_ctl->writtenFiles().recordWrittenFile(chat, QStringLiteral("apply_patch"), {{"path", "tests/test_parse.py"}});
        FinalPayload doc;
        doc.answer = QStringLiteral("[summary.pdf](/api/artifacts/r1/summary.pdf)");
        // The final answer's document link adds a summary.pdf row as the newest file.
        m_ctl->handleFinal(doc, chat);
        // A last answer without links, so the report pictures this text.
        m_chats->addMessageTo(chat, QStringLiteral("assistant"),
                              QStringLiteral("## Fixed\n\nThe parser now skips **blank lines**:\n\n```python\n"
                                             "def parse(lines):\n    return [l for l in lines if l.strip()]\n```\n\n"
                                             "- `tests/test_parse.py` passes\n"));
        ChatRun &run = m_ctl->ensureRun(chat);
        run.forgetEvents();
        // One passing and one failing test run, so both card states can show.
        run.appendEvents({shell("c1", "pytest -q tests/test_parse.py"), observed("3 passed in 0.12s"),
                          shell("c2", "npm test"), observed("ERROR: 1 failed\n  parse › keeps order")});
        Q_EMIT m_ctl->runChanged(chat);
    }
    makePanel();
    // Follows the application's current layout direction, so the Arabic rows draw right to left.
    m_panel->setLayoutDirection(QGuiApplication::layoutDirection());
    if (view == QLatin1String("files")) {
        m_panel->setTab(Tab::files);
        // Row 0 is summary.pdf and row 1 the patch with no content, so row 2, parse.py, is the one
        // with a preview to open.
        m_panel->activateFile(2);
    } else if (view == QLatin1String("tests")) {
        m_panel->setTab(Tab::tests);
        // Opens the first card, the passing pytest run, so its output shows.
        m_panel->testCards().at(0)->setOpen(true);
    } else if (view == QLatin1String("audit")) {
        m_panel->setTab(Tab::audit);
    }
    // Keeps the panel's own width, open or closed, and fixes the height at 560 for every picture.
    m_panel->resize(m_panel->width(), 560);
    // A short wait lets pending layout and rendering settle before the grab.
    QTest::qWait(60);
    const QImage shot = m_panel->grab().toImage();
    // The file name carries the view, theme and language, so each of the 24 rows saves its own
    // picture.
    QVERIFY(shot.save(screenshotPath(LookScope::fileName(QStringLiteral("artifact_panel_") + view, dark, language))));
}

// Creates the application and runs every test slot of the class.
QTEST_MAIN(TestArtifactPanel)
#include "tst_artifact_panel.moc"
