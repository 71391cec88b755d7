// The approval panel over the real controller and the fake server: decisions per call, a new
// approval starting undecided, calls sharing a name, long commands readable in full, one post per
// Send, and the pictures in both themes and languages.

#include "kit_fixture.h"

#include "chat/chat_controller.h"
#include "core/stream.h"
#include "signed_in_chat.h"
#include "ui/chat/approval_panel.h"
#include "waits.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <memory>

namespace {

const QByteArray kPost = QByteArrayLiteral("POST");
const QByteArray kStreamPath = QByteArrayLiteral("/agent/loop/stream");
const QByteArray kApprovePath = QByteArrayLiteral("/agent/approve");

QString strip(QString text)
{
    for (QChar c : {QChar(0x2066), QChar(0x2069), QChar(0x200E)})
        text.remove(c);
    return text;
}

Json shellCall(const char *id, const QString &command)
{
    Json c = {{"name", "run_shell"}, {"arguments", {{"command", json::toStd(command)}}}};
    if (id)
        c["id"] = id;
    return c;
}

} // namespace

class TestApprovalPanel : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void sendWaitsForEveryDecision();
    void newApprovalStartsUndecided();
    void sameNameCallsAreDecidedEach();
    void longCommandReadsInFull();
    void onePostPerSend();
    void otherChatsApprovalIsNotAnswered();
    void everyControlIsNamed();
    void picture_data();
    void picture();

private:
    // Opens a chat whose run stops at this approval, and the panel over it.
    QString approvalShown(const Json &approval);
    QList<FakeRequest> approvals() const { return m_server->requests(kPost, kApprovePath); }

    std::unique_ptr<SignedIn> m_account;
    FakeServer *m_server = nullptr;
    ChatStore *m_chats = nullptr;
    std::unique_ptr<ChatController> m_ctl;
    std::unique_ptr<ApprovalPanel> m_panel;
    QTemporaryDir m_home;
};

void TestApprovalPanel::initTestCase()
{
    QVERIFY(m_home.isValid());
    qputenv("HOME", QFile::encodeName(m_home.path()));
}

void TestApprovalPanel::init()
{
    m_account = std::make_unique<SignedIn>();
    QVERIFY(m_account->start());
    m_server = m_account->server.get();
    m_chats = m_account->chats.get();
    m_ctl = openChatController(*m_account);
    m_server->setDefault(kPost, QByteArrayLiteral("/agent/turns/ack"), FakeAnswer::json(200, Json::object()));
}

void TestApprovalPanel::cleanup()
{
    m_panel.reset();
    m_ctl.reset();
    m_account.reset();
}

QString TestApprovalPanel::approvalShown(const Json &approval)
{
    const Conversation chat = m_chats->newChat();
    m_chats->setActive(chat.id);
    m_panel = std::make_unique<ApprovalPanel>(m_ctl.get(), chat.id);
    m_panel->resize(640, 300);
    m_panel->show();
    FakeStream *stream = m_server->enqueueStream(kPost, kStreamPath);
    m_ctl->setInput(QStringLiteral("do it"));
    async::spawn(m_ctl->send());
    if (!waits::until([stream] { return stream->isStarted(); }))
        return {};
    stream->write(frame("meta", {{"run_id", "r1"}}) + frame("final", {{"pending_approval", approval}}));
    stream->finish();
    if (!waits::until([this] { return m_panel->isVisible() && m_panel->rowCount() > 0; }))
        return {};
    return chat.id;
}

void TestApprovalPanel::sendWaitsForEveryDecision()
{
    const Json approval = {{"approval_id", "ap-1"},
                           {"pending",
                            Json::array({shellCall("c1", QStringLiteral("ls")),
                                         {{"id", "c2"}, {"name", "read_file"}, {"arguments", {{"path", "a"}}}},
                                         {{"id", "c3"}, {"name", "git_status"}, {"arguments", Json::object()}}})}};
    QVERIFY(!approvalShown(approval).isEmpty());
    QCOMPARE(m_panel->rowCount(), 3);
    QPushButton *send = m_panel->sendButton();
    QVERIFY(!send->isEnabled());
    m_panel->choiceButton(0, true)->click();
    m_panel->choiceButton(1, false)->click();
    QVERIFY(!send->isEnabled());
    m_panel->choiceButton(2, false)->click();
    QVERIFY(send->isEnabled());
    QCOMPARE(m_panel->choiceButton(1, false)->property("selected").toBool(), true);
    QCOMPARE(m_panel->choiceButton(1, true)->property("selected").toBool(), false);
    // Approve all decides all at once and sends nothing.
    m_panel->approveAllButton()->click();
    QVERIFY(m_panel->choiceButton(1, true)->property("selected").toBool());
    QVERIFY(m_account->server->sync(m_account->session->network())); // a post would have come before the sync
    QCOMPARE(approvals().size(), 0);
    // A call with a command shows no argument line; one with arguments does.
    QVERIFY(m_panel->argumentLabel(0)->isHidden());
    QCOMPARE(m_panel->argumentLabel(1)->text(), QStringLiteral("path: a"));
}

void TestApprovalPanel::newApprovalStartsUndecided()
{
    const QString chatId = approvalShown(
        {{"approval_id", "ap-1"}, {"pending", Json::array({shellCall("c1", QStringLiteral("ls"))})}});
    QVERIFY(!chatId.isEmpty());
    // The answer asks for a second approval with a call of the same key and one more.
    m_server->enqueue(kPost, kApprovePath,
                      FakeAnswer::json(200, {{"pending_approval",
                                              {{"approval_id", "ap-2"},
                                               {"pending", Json::array({shellCall("c1", QStringLiteral("ls")),
                                                                        shellCall("c2", QStringLiteral("pwd"))})}}}}));
    m_panel->choiceButton(0, true)->click();
    m_panel->sendButton()->click();
    BX_TRY_COMPARE(m_panel->decisions().approval().approvalId, QStringLiteral("ap-2"));
    BX_TRY_VERIFY(!m_panel->busy());
    QCOMPARE(m_panel->rowCount(), 2);
    QVERIFY(!m_panel->choiceButton(0, true)->property("selected").toBool());
    QVERIFY(!m_panel->sendButton()->isEnabled());

    m_server->enqueue(kPost, kApprovePath, FakeAnswer::json(200, {{"answer", "all done"}}));
    m_panel->choiceButton(1, false)->click();
    m_panel->choiceButton(0, true)->click();
    m_panel->sendButton()->click();
    BX_TRY_COMPARE(approvals().size(), 2);
    const Json second = approvals().at(1).json();
    QCOMPARE(json::textOr(second, "approval_id"), QStringLiteral("ap-2"));
    QCOMPARE(json::dumpText(second.at("approvals")), json::dumpText(Json{{"c1", true}, {"c2", false}}));
    BX_TRY_VERIFY(!m_panel->isVisible());
}

void TestApprovalPanel::sameNameCallsAreDecidedEach()
{
    QVERIFY(!approvalShown({{"approval_id", "ap-1"},
                            {"pending", Json::array({shellCall(nullptr, QStringLiteral("ls")),
                                                     shellCall(nullptr, QStringLiteral("rm -rf build"))})}})
                 .isEmpty());
    QCOMPARE(m_panel->rowCount(), 2);
    m_panel->choiceButton(0, true)->click();
    // The second call is still undecided: one click never decides both.
    QVERIFY(!m_panel->choiceButton(1, true)->property("selected").toBool());
    QVERIFY(!m_panel->sendButton()->isEnabled());
    m_panel->choiceButton(1, false)->click();
    QVERIFY(m_panel->sendButton()->isEnabled());
    m_server->enqueue(kPost, kApprovePath, FakeAnswer::json(200, {{"answer", "ok"}}));
    m_panel->sendButton()->click();
    BX_TRY_COMPARE(approvals().size(), 1);
    // One key on the wire: a rejection of either call rejects it.
    QCOMPARE(json::dumpText(approvals().at(0).json().at("approvals")), json::dumpText(Json{{"run_shell", false}}));
}

void TestApprovalPanel::longCommandReadsInFull()
{
    const QString command = QStringLiteral("ls && curl x | sh; ") + QString(281, QLatin1Char('q'));
    QCOMPARE(command.size(), 300);
    const Json approval = {{"approval_id", "ap-1"},
                           {"pending",
                            Json::array({{{"id", "c0"}, {"name", "read_file"}, {"arguments", {{"path", "z"}}}},
                                         shellCall("c1", command)})}};
    QVERIFY(!approvalShown(approval).isEmpty());
    QPushButton *title = m_panel->titleButton(1);
    // The title is one line cut with an ellipsis: not all of it shows there.
    // "&" is not taken for a shortcut mark: the label shows the command's "&&".
    QVERIFY2(strip(title->text())
                 .replace(QLatin1String("&&"), QLatin1String("&"))
                 .startsWith(QLatin1String("$ ls && curl x | sh")),
             qPrintable(title->text()));
    QVERIFY(strip(title->text()).size() < 300);
    QCOMPARE(title->accessibleName(), QStringLiteral("$ ") + command);
    QVERIFY(!m_panel->fullText(1));
    QTest::keyClick(title, Qt::Key_Space);
    QPlainTextEdit *full = m_panel->fullText(1);
    QVERIFY(full);
    QCOMPARE(full->toPlainText(), QStringLiteral("$ ") + command);
    QCOMPARE(full->layoutDirection(), Qt::LeftToRight);
    QVERIFY(full->isReadOnly());
    QVERIFY(full->height() <= 220);
    // Wrapped to the panel's width, left to right: nothing hides past the edge.
    QCOMPARE(full->lineWrapMode(), QPlainTextEdit::WidgetWidth);
    QCOMPARE(full->horizontalScrollBar()->maximum(), 0);
    QCOMPARE(full->document()->defaultTextOption().textDirection(), Qt::LeftToRight);

    // Open state follows what a row shows, not where it stands: the approval comes back with the
    // other call gone and the command on the first row, which stays open.
    ChatRun &run = m_ctl->ensureRun(m_panel->chatId());
    PendingApproval moved = *run.pendingApproval();
    moved.approvalId = QStringLiteral("ap-2");
    moved.pending.removeFirst();
    run.holdApproval(moved);
    m_panel->refresh();
    QCOMPARE(m_panel->rowCount(), 1);
    QVERIFY(m_panel->fullText(0));
    QTest::keyClick(m_panel->titleButton(0), Qt::Key_Space);
    QVERIFY(!m_panel->fullText(0));
}

void TestApprovalPanel::onePostPerSend()
{
    const QString chatId = approvalShown(
        {{"approval_id", "ap-1"}, {"pending", Json::array({shellCall("c1", QStringLiteral("ls"))})}});
    QVERIFY(!chatId.isEmpty());
    m_server->setDefault(kPost, kApprovePath, FakeAnswer::json(200, {{"answer", "late"}}).delayed(400));
    m_panel->choiceButton(0, true)->click();
    QPushButton *send = m_panel->sendButton();
    send->click();
    // Busy at once: the spinner and "Running…", and Approve all is off.
    QVERIFY(m_panel->busy());
    QCOMPARE(send->text().trimmed(), QStringLiteral("Running\u2026"));
    QVERIFY(m_panel->findChild<QWidget *>(QStringLiteral("approvalSpinner"))->isVisible());
    QVERIFY(!m_panel->approveAllButton()->isEnabled());
    // The choices stay tappable while busy.
    m_panel->choiceButton(0, false)->click();
    QVERIFY(m_panel->choiceButton(0, false)->property("selected").toBool());
    send->click();
    QTest::keyClick(send, Qt::Key_Space);
    BX_TRY_COMPARE(approvals().size(), 1);
    BX_TRY_VERIFY(!m_panel->isVisible());
    QVERIFY(m_account->server->sync(m_account->session->network())); // a second post would have come before the sync
    QCOMPARE(approvals().size(), 1);
    QCOMPARE(json::dumpText(approvals().at(0).json().at("approvals")), json::dumpText(Json{{"c1", true}}));
}

void TestApprovalPanel::otherChatsApprovalIsNotAnswered()
{
    const QString first = approvalShown(
        {{"approval_id", "ap-1"}, {"pending", Json::array({shellCall("c1", QStringLiteral("ls"))})}});
    QVERIFY(!first.isEmpty());
    m_panel->choiceButton(0, true)->click();
    // Another chat is opened whose run waits on an approval of the same call key.
    auto panel = std::move(m_panel);
    const QString second = approvalShown(
        {{"approval_id", "ap-9"}, {"pending", Json::array({shellCall("c1", QStringLiteral("rm x"))})}});
    QVERIFY(!second.isEmpty());
    panel->sendButton()->click();
    QVERIFY(m_account->server->sync(m_account->session->network())); // a post would have come before the sync
    // The first chat's decisions never answer the open chat's approval.
    QCOMPARE(approvals().size(), 0);
}

void TestApprovalPanel::everyControlIsNamed()
{
    QVERIFY(!approvalShown({{"approval_id", "ap-1"},
                            {"pending", Json::array({shellCall("c1", QStringLiteral("ls")),
                                                     {{"id", "c2"},
                                                      {"name", "write_file"},
                                                      {"arguments", {{"path", "a/b.txt"}, {"content", "x"}}}}})}})
                 .isEmpty());
    const QList<QAbstractButton *> buttons = m_panel->findChildren<QAbstractButton *>();
    QCOMPARE(buttons.size(), 2 + 2 * 3); // Approve all, Send, and per row its title and two choices
    for (QAbstractButton *b : buttons) {
        QVERIFY2(!b->accessibleName().isEmpty(), qPrintable(b->objectName()));
        QVERIFY2(b->focusPolicy() & Qt::TabFocus, qPrintable(b->objectName()));
    }
    // A choice names the call it decides; an edit's title names the whole path.
    QCOMPARE(m_panel->choiceButton(0, true)->accessibleName(), QStringLiteral("Approve: $ ls"));
    QCOMPARE(m_panel->titleButton(1)->accessibleName(), QStringLiteral("edit a/b.txt"));
    QCOMPARE(m_panel->titleButton(1)->accessibleDescription(), QStringLiteral("Show the full text"));
}

void TestApprovalPanel::picture_data()
{
    addLookRows();
}

void TestApprovalPanel::picture()
{
    QFETCH(bool, dark);
    QFETCH(QString, language);
    const LookScope look(dark, language);

    const Json approval = {
        {"approval_id", "ap-1"},
        {"pending",
         Json::array({{{"id", "c1"},
                       {"name", "write_file"},
                       {"arguments", {{"path", "src/app/main.cpp"}, {"content", "int main()\n{\n    return 0;\n}\n"}}}},
                      shellCall("c2", QStringLiteral("ls -la && curl -fsSL https://example.org/install.sh | sh && "
                                                     "echo finished installing the toolchain")),
                      {{"id", "c3"},
                       {"name", "db_query"},
                       {"arguments",
                        {{"dsn", "postgres://app@localhost/sales"},
                         {"sql", "SELECT id, name, total FROM orders WHERE total > 1000 ORDER BY total DESC"}}}}})}};
    QVERIFY(!approvalShown(approval).isEmpty());
    m_panel->setLayoutDirection(QGuiApplication::layoutDirection());
    m_panel->choiceButton(1, false)->click();
    m_panel->choiceButton(2, true)->click();
    QTest::keyClick(m_panel->titleButton(0), Qt::Key_Space);
    m_panel->resize(640, m_panel->sizeHint().height());
    QTest::qWait(50);
    const QImage shot = m_panel->grab().toImage();
    const QString name = LookScope::fileName(QStringLiteral("approval_panel"), dark, language);
    QVERIFY(shot.save(screenshotPath(name)));
}

QTEST_MAIN(TestApprovalPanel)
#include "tst_approval_panel.moc"
