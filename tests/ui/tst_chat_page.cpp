// The chat page over a controller that talks to the fake server: the composer's keys, the
// palette, the notices, the six toolbar chips and the pictures in both themes and languages.

#include "kit_fixture.h"

#include "chat/chat_controller.h"
#include "chat/composer_attachments.h"
#include "chat/feature_flags.h"
#include "core/api_session.h"
#include "core/i18n/strings.h"
#include "core/prefs.h"
#include "core/state/auth.h"
#include "core/state/chats.h"
#include "core/state/sovereignty.h"
#include "core/state/token_vault.h"
#include "core/stream.h"
#include "fake_server.h"
#include "platform/secret_store.h"
#include "run_task.h"
#include "signed_in_chat.h"
#include "stream_frames.h"
#include "ui/chat/chat_page.h"
#include "ui/chat/thread_empty_state.h"
#include "ui/chat/thread_view.h"
#include "ui/kit/busy_ring.h"
#include "ui/kit/theme.h"
#include "waits.h"

#include <QAccessible>
#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTextLayout>
#include <QToolButton>

#include <memory>

namespace {

// The method and path of the agent's streaming turn request; counting requests on this pair tells
// whether a send actually went out.
const QByteArray kPost = QByteArrayLiteral("POST");
const QByteArray kStreamPath = QByteArrayLiteral("/agent/loop/stream");

// Returns the name that assistive technology reads for the widget, or an empty string when Qt
// offers no accessible interface for it.
QString accessibleName(QWidget *w)
{
    QAccessibleInterface *face = QAccessible::queryAccessibleInterface(w);
    return face ? face->text(QAccessible::Name) : QString();
}

// Removes the Unicode bidi controls LRI (U+2066), FSI (U+2068), PDI (U+2069) and LRM (U+200E) that
// labels put around names, paths and numbers, so comparisons see only the visible text.
QString strip(QString text)
{
    text.remove(QChar(0x2066));
    text.remove(QChar(0x2068));
    text.remove(QChar(0x2069));
    text.remove(QChar(0x200E));
    return text;
}

} // namespace

class TestChatPage : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void layout();
    void keys_data();
    void keys();
    void paletteKeys_data();
    void paletteKeys();
    void pasteStartsTheImageReader();
    void queuedTurnDisablesTheField();
    void stallMinutesMoveOn();
    void modeChip();
    void supervisorAndLogsChips();
    void workspaceChip();
    void modelChip();
    void resourcesChip();
    void everyControlIsNamed();
    void uploadingShowsARingOnTheAttachButton();
    void attachmentChips();
    void starterCardFillsTheComposer();
    void threadShowsTheChat();
    void composerParagraphsFollowTheirText_data();
    void composerParagraphsFollowTheirText();
    void picture_data();
    void picture();

private:
    // Finds a tool button by object name anywhere under the page; returns nullptr when none
    // matches, which openMenu and everyControlIsNamed check.
    QToolButton *button(const char *name) const { return m_page->findChild<QToolButton *>(QLatin1String(name)); }
    QMenu *openMenu(const char *chipName, const char *menuName);
    // Empty when no chat is active, which modelChip relies on to see that choosing a model creates
    // a chat.
    QString activeChat() const { return m_account->chats->activeId().value_or(QString()); }

    // The signed-in session with its fake server and chat store; rebuilt for every test row in
    // init.
    std::unique_ptr<SignedIn> m_account;
    std::unique_ptr<ChatController> m_ctl;
    std::unique_ptr<ChatPage> m_page;
    // A temporary home folder, set as HOME in initTestCase so that anything the app writes under
    // the home directory goes to a throwaway place.
    QTemporaryDir m_home;
    // Fake time in milliseconds, handed to the run timings through nowMs; stallMinutesMoveOn
    // advances it by whole minutes instead of waiting in real time.
    qint64 m_clock = 10'000'000;
};

void TestChatPage::initTestCase()
{
    QVERIFY(m_home.isValid());
    // This runs once, before init builds the first account, so every row already sees the
    // temporary home.
    qputenv("HOME", QFile::encodeName(m_home.path()));
}

void TestChatPage::init()
{
    m_account = std::make_unique<SignedIn>();
    // Every row starts signed in with the token "tok"; if the session cannot start, the row fails
    // here.
    QVERIFY(m_account->start(QStringLiteral("tok")));

    ChatController::Timings timings;
    timings.frameMs = 0;
    // The watchdog interval is kept short while its idea of "now" comes from m_clock, so a stall
    // is produced by moving the clock forward rather than by real waiting.
    timings.run.watchdogMs = 40;
    timings.run.nowMs = [this] { return m_clock; };
    const ChatController::Services services = chatServices(*m_account);
    m_ctl = std::make_unique<ChatController>(services, timings);
    m_ctl->open();
    // The page receives the same run timings as the controller, so its stall notice reads the same
    // fake clock.
    m_page = std::make_unique<ChatPage>(m_ctl.get(), m_account->chats.get(), timings.run);
    m_page->resize(1000, 640);
    m_page->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_page.get(), waits::kLimitMs));
    // Focus starts in the composer, so key events sent to the field are typed there.
    m_page->field()->setFocus();
}

void TestChatPage::cleanup()
{
    // Torn down in reverse order of creation, since the page uses the controller and the chat
    // store, and the controller uses the account's services.
    m_page.reset();
    m_ctl.reset();
    m_account.reset();
}

// Clicks the named chip and returns the visible menu of the given object name, or nullptr when the
// chip is missing or no such menu shows within the wait.
QMenu *TestChatPage::openMenu(const char *chipName, const char *menuName)
{
    QToolButton *chip = button(chipName);
    if (!chip)
        return nullptr;
    chip->click();
    // A closed menu deletes itself later: take the one that shows.
    QMenu *menu = nullptr;
    (void)waits::until([&] {
        // Menus closed earlier may still exist until they are deleted, so several may share the
        // name; only one that is visible counts.
        for (QMenu *m : m_page->findChildren<QMenu *>(QLatin1String(menuName))) {
            if (m->isVisible())
                menu = m;
        }
        return menu != nullptr;
    });
    return menu;
}

void TestChatPage::layout()
{
    // Thread, banner and composer in one column; the panel's slot at the reading end.
    QWidget *thread = m_page->threadSlot();
    // Each slot and the composer must exist before their positions are compared below.
    QWidget *composer = m_page->findChild<QWidget *>(QStringLiteral("composer"));
    QVERIFY(thread && m_page->bannerSlot() && composer && m_page->panelSlot());
    const auto top = [this](QWidget *w) { return w->mapTo(m_page.get(), QPoint()).y(); };
    // The thread ends above the banner and the banner starts above the composer, so the three form
    // one vertical column.
    QVERIFY(top(thread) + thread->height() <= top(m_page->bannerSlot()));
    QVERIFY(top(m_page->bannerSlot()) <= top(composer));
    // The composer stays at most 820 px wide even though the page is 1000 px wide.
    QVERIFY(composer->width() <= 820);
    QVERIFY(m_page->showsEmptyState());
    const int panelX = m_page->panelSlot()->x();
    m_page->setLayoutDirection(Qt::RightToLeft);
    // Right-to-left moves the panel slot to the left edge, x 0.
    BX_TRY_COMPARE(m_page->panelSlot()->x(), 0);
    QVERIFY(m_page->panelSlot()->x() <= panelX);
    // Direction is set back so later rows start left to right.
    m_page->setLayoutDirection(Qt::LeftToRight);
}

void TestChatPage::keys_data()
{
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<bool>("sends");
    QTest::newRow("Enter") << int(Qt::Key_Return) << int(Qt::NoModifier) << true;
    // The numpad key arrives as Key_Enter together with KeypadModifier and must send just like
    // Return.
    QTest::newRow("numpad Enter") << int(Qt::Key_Enter) << int(Qt::KeypadModifier) << true;
    QTest::newRow("Shift+Enter") << int(Qt::Key_Return) << int(Qt::ShiftModifier) << false;
    QTest::newRow("Shift+numpad Enter") << int(Qt::Key_Enter) << int(Qt::ShiftModifier | Qt::KeypadModifier) << false;
}

void TestChatPage::keys()
{
    QFETCH(int, key);
    QFETCH(int, modifiers);
    QFETCH(bool, sends);
    // The stream is queued before typing, so the send finds an answer waiting at the fake server.
    FakeStream *stream = m_account->server->enqueueStream(kPost, kStreamPath);
    QTest::keyClicks(m_page->field(), QStringLiteral("hi there"));
    QCOMPARE(m_ctl->input(), QStringLiteral("hi there"));
    QTest::keyClick(m_page->field(), Qt::Key(key), Qt::KeyboardModifiers(modifiers));
    if (!sends) {
        // The Shift variants insert a newline after the text instead of sending it.
        QCOMPARE(m_page->field()->toPlainText(), QStringLiteral("hi there\n"));
        // A send holds a run until its stream request is out: wait until none is working.
        waits::settle();
        // The check passes either once no run is working or as soon as a request has gone out; the
        // count on the next line then requires that none did.
        BX_TRY_VERIFY(!m_ctl->anyRunWorking() || !m_account->server->requests(kPost, kStreamPath).isEmpty());
        QCOMPARE(m_account->server->requests(kPost, kStreamPath).size(), 0);
        return;
    }
    // The turn runs through the controller: the field empties, the answer lands in the chat.
    BX_TRY_VERIFY(stream->isStarted());
    // The request body's "message" field carries exactly what was typed.
    QCOMPARE(json::textOr(m_account->server->requests(kPost, kStreamPath).at(0).json(), "message"),
             QStringLiteral("hi there"));
    QCOMPARE(m_page->field()->toPlainText(), QString());
    QVERIFY(!m_page->showsEmptyState());
    BX_TRY_VERIFY(button("stopButton")->isVisible());
    // One final frame with the answer, then the end of the stream, which must hide the stop
    // button.
    stream->write(frame("final", {{"answer", "Hello"}}));
    stream->finish();
    BX_TRY_VERIFY(!button("stopButton")->isVisible());
    const std::optional<Conversation> chat = m_account->chats->byId(activeChat());
    // Two messages: the user's turn and the answer "Hello".
    QVERIFY(chat && chat->messages.size() == 2);
    QCOMPARE(chat->messages.at(1).content, QStringLiteral("Hello"));
}

void TestChatPage::paletteKeys_data()
{
    QTest::addColumn<int>("key");
    QTest::addColumn<QString>("after");
    QTest::addColumn<bool>("sendsSlash"); // Enter afterwards sends "/pl" to the agent
    const QString prompt = QStringLiteral("Draft a step-by-step plan for: ");
    QTest::newRow("Enter picks") << int(Qt::Key_Return) << prompt << false;
    QTest::newRow("numpad Enter picks") << int(Qt::Key_Enter) << prompt << false;
    QTest::newRow("Tab picks") << int(Qt::Key_Tab) << prompt << false;
    // Escape only closes the palette, leaving "/pl" as plain text; pressing Enter afterwards sends
    // those three characters to the agent as they are.
    QTest::newRow("Esc closes") << int(Qt::Key_Escape) << QStringLiteral("/pl") << true;
}

void TestChatPage::paletteKeys()
{
    QFETCH(int, key);
    QFETCH(QString, after);
    QFETCH(bool, sendsSlash);
    QTest::keyClicks(m_page->field(), QStringLiteral("/pl"));
    QVERIFY(m_page->paletteList()->isVisible());
    // "/pl" matches exactly one palette entry, the plan prompt that the picking keys write into
    // the field.
    QCOMPARE(m_page->paletteList()->count(), 1);
    QTest::keyClick(m_page->field(), Qt::Key(key));
    QCOMPARE(m_page->field()->toPlainText(), after);
    QCOMPARE(m_ctl->input(), after);
    QVERIFY(!m_page->paletteList()->isVisible());
    // A send holds a run until its stream request is out: wait until none is working.
    waits::settle();
    BX_TRY_VERIFY(!m_ctl->anyRunWorking() || !m_account->server->requests(kPost, kStreamPath).isEmpty());
    QCOMPARE(m_account->server->requests(kPost, kStreamPath).size(), 0);
    if (!sendsSlash) {
        // The choice went through the text cursor: Ctrl+Z brings the draft back.
        QTest::keyClick(m_page->field(), Qt::Key_Z, Qt::ControlModifier);
        QCOMPARE(m_page->field()->toPlainText(), QStringLiteral("/pl"));
        return;
    }
    FakeStream *stream = m_account->server->enqueueStream(kPost, kStreamPath);
    QTest::keyClick(m_page->field(), Qt::Key_Return);
    BX_TRY_VERIFY(stream->isStarted());
    QCOMPARE(json::textOr(m_account->server->requests(kPost, kStreamPath).at(0).json(), "message"),
             QStringLiteral("/pl"));
    stream->finish();
}

void TestChatPage::pasteStartsTheImageReader()
{
    QSignalSpy paste(m_page.get(), &ChatPage::pasteImageRequested);
    QApplication::clipboard()->setText(QStringLiteral("pasted"));
    QTest::keyClick(m_page->field(), Qt::Key_V, Qt::ControlModifier);
    // Ctrl+V emits pasteImageRequested once, and the clipboard text is still pasted normally.
    QCOMPARE(paste.size(), 1);
    // The text is pasted as usual.
    QCOMPARE(m_page->field()->toPlainText(), QStringLiteral("pasted"));
}

void TestChatPage::queuedTurnDisablesTheField()
{
    const QString chatId = m_account->chats->newChat().id;
    ChatRun &run = m_ctl->ensureRun(chatId);
    // Holding a queued turn on the run locks the composer and shows the queued text until the turn
    // is dropped.
    run.holdQueued(QueuedTurn{chatId, QStringLiteral("the follow-up")});
    m_page->refresh();
    QVERIFY(!m_page->field()->isEnabled());
    QVERIFY(!button("sendButton")->isEnabled());
    QVERIFY(m_page->findChild<QWidget *>(QStringLiteral("queuedLine"))->isVisible());
    QCOMPARE(m_page->findChild<QLabel *>(QStringLiteral("queuedText"))->text(), QStringLiteral("the follow-up"));
    // Sending while a turn is queued must send nothing.
    m_page->send();
    // A send holds a run until its stream request is out: wait until none is working.
    waits::settle();
    BX_TRY_VERIFY(!m_ctl->anyRunWorking() || !m_account->server->requests(kPost, kStreamPath).isEmpty());
    QCOMPARE(m_account->server->requests(kPost, kStreamPath).size(), 0);

    // Dropping the queued turn and refreshing unlocks the field and hides the queued line.
    run.dropQueued();
    m_page->refresh();
    QVERIFY(m_page->field()->isEnabled());
    QVERIFY(!m_page->findChild<QWidget *>(QStringLiteral("queuedLine"))->isVisible());
}

void TestChatPage::stallMinutesMoveOn()
{
    FakeStream *stream = m_account->server->enqueueStream(kPost, kStreamPath);
    QTest::keyClicks(m_page->field(), QStringLiteral("long job"));
    QTest::keyClick(m_page->field(), Qt::Key_Return);
    BX_TRY_VERIFY(stream->isStarted());
    // The run for the active chat exists because the Enter above created the chat and its run.
    const ChatRun *run = m_ctl->runFor(activeChat());
    // The run must report its loop before the clock moves, so that the silence is measured against
    // a running turn.
    BX_TRY_VERIFY(run->loop());
    QFrame *notice = m_page->findChild<QFrame *>(QStringLiteral("stallNotice"));
    QLabel *text = m_page->findChild<QLabel *>(QStringLiteral("stallText"));
    QVERIFY(!notice->isVisible());
    // Silence past the limit: the watchdog flags the stall and the notice counts the minutes.
    m_clock += 3 * 60'000;
    BX_TRY_VERIFY(notice->isVisible());
    QVERIFY2(strip(text->text()).contains(QLatin1String(" 3 min")), qPrintable(text->text()));
    // Two more minutes make 5: the text updates from the clock alone, without another frame
    // arriving.
    m_clock += 2 * 60'000;
    BX_TRY_VERIFY2(strip(text->text()).contains(QLatin1String(" 5 min")), qPrintable(text->text()));
    QSignalSpy stop(m_page.get(), &ChatPage::stopRequested);
    button("stallStop")->click();
    QCOMPARE(stop.size(), 1);
    // stopRequested carries the id of the chat whose run should stop.
    QCOMPARE(stop.at(0).at(0).toString(), activeChat());
    stream->finish();
    // Finishing the stream ends the run, which hides the notice.
    BX_TRY_VERIFY(!notice->isVisible());
}

void TestChatPage::modeChip()
{
    QToolButton *chip = button("modeChip");
    // Ask is the starting mode.
    QVERIFY(chip->text().startsWith(QStringLiteral("Ask")));
    QMenu *menu = openMenu("modeChip", "modeMenu");
    QVERIFY(menu);
    // Three modes, the first one checked, the third one Plan.
    QCOMPARE(menu->actions().size(), 3);
    QVERIFY(menu->actions().at(0)->isChecked());
    QVERIFY(menu->actions().at(2)->text().startsWith(QStringLiteral("Plan")));
    menu->actions().at(2)->trigger();
    QCOMPARE(m_ctl->mode(), ChatMode::plan);
    QVERIFY(chip->text().startsWith(QStringLiteral("Plan")));
    // The chosen mode is stored in the preferences as well as on the controller.
    QCOMPARE(chat_mode::loadChatMode(), std::optional<ChatMode>(ChatMode::plan));
    menu->close();

    // Choosing the mode already set saves it again.
    prefs::store().setString(QStringLiteral("chat_mode"), QStringLiteral("ask"));
    menu = openMenu("modeChip", "modeMenu");
    menu->actions().at(2)->trigger();
    QCOMPARE(chat_mode::loadChatMode(), std::optional<ChatMode>(ChatMode::plan));
    menu->close();
}

void TestChatPage::supervisorAndLogsChips()
{
    QToolButton *sup = button("supervisorChip");
    // The chip starts as Direct; a click switches the controller to supervisor and changes both
    // label and tooltip.
    QCOMPARE(sup->text(), QStringLiteral("Direct"));
    QCOMPARE(sup->toolTip(), L10nX::tr(QStringLiteral("direct_tip")));
    sup->click();
    QVERIFY(m_ctl->supervisor());
    QCOMPARE(sup->text(), QStringLiteral("Supervisor"));
    QCOMPARE(sup->toolTip(), L10nX::tr(QStringLiteral("supervisor_tip")));

    QToolButton *logs = button("logsChip");
    // Logs are shown by default; a click hides them and stores false under "show_logs".
    QVERIFY(logs->isChecked());
    logs->click();
    QVERIFY(!m_ctl->showLogs());
    QVERIFY(!logs->isChecked());
    QCOMPARE(prefs::store().getBool(QStringLiteral("show_logs")), std::optional<bool>(false));
}

void TestChatPage::workspaceChip()
{
    QToolButton *chip = button("workspaceChip");
    QVERIFY(chip->text().startsWith(QStringLiteral("Home")));
    const QString chatId = m_account->chats->newChat().id;
    // A Windows-style path with a trailing backslash; the chip must still show the last folder
    // name, "app".
    m_account->chats->setWorkspace(chatId, QStringLiteral("C:\\work\\app\\"));
    // The page shows the store's changes with its next frame.
    BX_TRY_VERIFY(strip(chip->text()).startsWith(QStringLiteral("app ")));
    // The path is isolated left to right inside the label.
    QVERIFY(chip->text().startsWith(QChar(0x2066)));

    QSignalSpy pick(m_page.get(), &ChatPage::pickWorkspaceRequested);
    QMenu *menu = openMenu("workspaceChip", "workspaceMenu");
    QVERIFY(menu);
    // Two actions: index 0 clears the workspace, index 1 asks the page's owner to pick a folder
    // through pickWorkspaceRequested.
    QCOMPARE(menu->actions().size(), 2);
    menu->actions().at(1)->trigger();
    QCOMPARE(pick.size(), 1);
    menu->close();
    menu = openMenu("workspaceChip", "workspaceMenu");
    menu->actions().at(0)->trigger();
    // Clearing removes the chat's workspace entirely, and the chip returns to "Home".
    QCOMPARE(m_account->chats->byId(chatId)->workspace, std::nullopt);
    menu->close();
    BX_TRY_VERIFY(chip->text().startsWith(QStringLiteral("Home")));
}

void TestChatPage::modelChip()
{
    QToolButton *chip = button("modelChip");
    QVERIFY(chip->text().startsWith(QStringLiteral("Default")));
    // One local model and one network model whose display_name replaces its name in the menu.
    m_page->setModels({Json{{"name", "qwen2.5-coder-7b"}, {"source", "local"}},
                       Json{{"name", "r&d"}, {"source", "network"}, {"display_name", "R&D box"}}});
    QSignalSpy refresh(m_page.get(), &ChatPage::refreshModelsRequested);
    QMenu *menu = openMenu("modelChip", "modelMenu");
    QVERIFY(menu);
    QCOMPARE(refresh.size(), 1); // opening reloads the list
    QStringList texts;
    for (QAction *a : menu->actions())
        texts << (a->isSeparator() ? QStringLiteral("-") : strip(a->text()));
    // Network models are listed before local ones; "R&&D box" is doubled because a single & in
    // QAction text marks a shortcut letter, and the local model appears under its shorter label.
    QCOMPARE(texts, (QStringList{"Default (server)", "-", "ON YOUR NETWORK", "R&&D box", "-", "LOCAL MODELS",
                                 "2.5 coder 7b", "-", "Refresh models"}));
    // Without a chat, choosing a model makes one.
    QVERIFY(activeChat().isEmpty());
    // Index 6 is the local model entry: 0 Default, 1 separator, 2 network header, 3 R&&D box, 4
    // separator, 5 local header, 6 the model.
    menu->actions().at(6)->trigger();
    QVERIFY(!activeChat().isEmpty());
    QCOMPARE(m_account->chats->active()->model, std::optional<QString>(QStringLiteral("qwen2.5-coder-7b")));
    menu->close();
    BX_TRY_VERIFY(strip(chip->text()).startsWith(QStringLiteral("2.5 coder 7b")));

    menu = openMenu("modelChip", "modelMenu");
    menu->actions().last()->trigger();
    // Three reloads: one for each of the two menu openings plus one from the Refresh models
    // action.
    QCOMPARE(refresh.size(), 3);
    menu->close();
    menu = openMenu("modelChip", "modelMenu");
    // Action 0, Default, clears the model stored on the active chat.
    menu->actions().at(0)->trigger();
    QCOMPARE(m_account->chats->active()->model, std::nullopt);
    menu->close();
}

void TestChatPage::resourcesChip()
{
    QToolButton *chip = button("resourcesChip");
    // The chip stays hidden until the page has resources, and its label then counts them.
    QVERIFY(!chip->isVisible());
    m_page->setResources({Json{{"name", "sales"}, {"description", "Sales DB"}, {"type", "mcp"}},
                          Json{{"name", "docs"}, {"type", "folder"}}});
    QVERIFY(chip->isVisible());
    QCOMPARE(chip->text(), QStringLiteral("Resources (2)"));
    QTest::keyClicks(m_page->field(), QStringLiteral("how many?"));
    QMenu *menu = openMenu("resourcesChip", "resourcesMenu");
    QVERIFY(menu);
    // Header, two resources, divider, note.
    QCOMPARE(menu->actions().size(), 5);
    // The header is a disabled entry and cannot be chosen.
    QVERIFY(!menu->actions().at(0)->isEnabled());
    QCOMPARE(menu->actions().at(1)->text(), QStringLiteral("sales\nSales DB"));
    menu->actions().at(1)->trigger();
    // Choosing a resource puts "In sales, " before the draft and keeps the typed question after
    // it.
    QCOMPARE(m_page->field()->toPlainText(), QStringLiteral("In sales, how many?"));
    QCOMPARE(m_ctl->input(), QStringLiteral("In sales, how many?"));
    // Focus goes back to the field first, since the menu took it, so that Ctrl+Z reaches the
    // field's undo.
    m_page->field()->setFocus();
    QTest::keyClick(m_page->field(), Qt::Key_Z, Qt::ControlModifier);
    QCOMPARE(m_page->field()->toPlainText(), QStringLiteral("how many?"));
}

void TestChatPage::everyControlIsNamed()
{
    // Resources, image analysis and a document are set up so that their chips and buttons are
    // visible and get checked as well.
    m_page->setResources({Json{{"name", "sales"}}});
    m_ctl->features()->setImageAnalysis(true);
    m_ctl->attachments()->setDocuments({Json{{"name", "a.txt"}, {"session_id", "s"}}});
    m_page->refresh();
    QStringList unnamed;
    for (QWidget *w : m_page->findChildren<QWidget *>()) {
        // Only controls a user can reach are checked: visible, enabled and taking focus.
        if (!w->isVisible() || w->focusPolicy() == Qt::NoFocus || !w->isEnabled())
            continue;
        // A control needs both an object name and an accessible name; it is reported by object
        // name, or by class name when it has none.
        if (w->objectName().isEmpty() || accessibleName(w).isEmpty())
            unnamed << (w->objectName().isEmpty() ? QString::fromLatin1(w->metaObject()->className())
                                                  : w->objectName());
    }
    // Joining the names makes a failure list every unnamed control at once.
    QCOMPARE(unnamed.join(QStringLiteral(", ")), QString());
    // The chips, the field and the buttons are reached with Tab.
    for (const char *name : {"modeChip", "supervisorChip", "workspaceChip", "modelChip", "resourcesChip", "logsChip",
                             "attachDocument", "attachImage", "sendButton"})
        QVERIFY2(button(name) && button(name)->focusPolicy() & Qt::TabFocus, name);
}

void TestChatPage::uploadingShowsARingOnTheAttachButton()
{
    // While documents upload, a turning ring stands in the attach button's place and the button
    // takes no click; its name and tooltip still say what it does.
    QToolButton *attach = button("attachDocument");
    QVERIFY(attach && attach->isEnabled());
    const QString tip = L10nX::tr(QStringLiteral("attach_file_tip"));
    QSignalSpy picks(m_page.get(), &ChatPage::pickDocumentsRequested);
    m_page->setUploading(true);
    auto *ring = m_page->findChild<BusyRing *>(QStringLiteral("attachDocumentBusy"));
    QVERIFY(ring);
    BX_TRY_VERIFY(ring->isVisible());
    const QRect place(attach->mapToGlobal(QPoint()), attach->size());
    const QRect drawn(ring->mapToGlobal(QPoint()), ring->size());
    // The ring lies inside the button's rectangle, with the two centres at most 1 px apart on each
    // axis.
    QVERIFY(place.contains(drawn));
    QVERIFY(qAbs(drawn.center().x() - place.center().x()) <= 1 && qAbs(drawn.center().y() - place.center().y()) <= 1);
    // The icon is cleared while uploading, so only the ring shows in that place.
    QVERIFY(attach->icon().isNull());
    QVERIFY(!attach->isEnabled());
    QCOMPARE(attach->toolTip(), tip);
    QCOMPARE(accessibleName(attach), tip);
    QVERIFY(!ring->accessibleName().isEmpty());
    // The button is disabled, so this click must not emit pickDocumentsRequested.
    QTest::mouseClick(attach, Qt::LeftButton);
    QCOMPARE(picks.count(), 0);
    const int angle = ring->angle();
    // The angle changes over time, showing that the ring is animating.
    BX_TRY_VERIFY(ring->angle() != angle);

    m_page->setUploading(false);
    QVERIFY(!ring->isVisible());
    QVERIFY(attach->isEnabled());
    QVERIFY(!attach->icon().isNull());
    QTest::mouseClick(attach, Qt::LeftButton);
    // After the upload the same click asks for documents once.
    QCOMPARE(picks.count(), 1);
}

void TestChatPage::attachmentChips()
{
    // Attached images and documents show as chips with a remove control each; a streaming run
    // leaves them as they are, and removing one drops it from what the turn will send.
    QImage red(40, 30, QImage::Format_RGB32);
    red.fill(Qt::red);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    red.save(&buffer, "PNG");
    // A data URL of a 40 by 30 red PNG, built in memory.
    const QString image = QStringLiteral("data:image/png;base64,") + QString::fromLatin1(png.toBase64());
    // The server offers image analysis whenever the page asks.
    m_account->server->setDefault("GET", "/api/governance/my-features",
                                  FakeAnswer::json(200, Json{{"enabled_features",
                                                              Json::array({"multimodal.image_analysis"})}}));
    m_ctl->features()->setImageAnalysis(true);
    // The second image differs by a trailing "=", so the two entries are distinct and give two
    // thumbnails.
    m_ctl->attachments()->setImages({image, image + QStringLiteral("=")});
    m_ctl->attachments()->setDocuments({Json{{"name", "report.pdf"}, {"session_id", "s1"}}});
    // Only visible thumbnails count, since hidden ones may still exist as widgets.
    const auto thumbs = [this] {
        QList<QLabel *> out;
        for (QLabel *l : m_page->findChildren<QLabel *>(QStringLiteral("imageThumb")))
            if (l->isVisible())
                out << l;
        return out;
    };
    BX_TRY_COMPARE(thumbs().size(), 2);
    QVERIFY(!thumbs().first()->pixmap().isNull());
    auto *name = m_page->findChild<QLabel *>(QStringLiteral("documentName"));
    QVERIFY(name && name->isVisible());
    QCOMPARE(strip(name->text()), QStringLiteral("report.pdf"));

    // A run streams: the chips stay the very same ones.
    FakeStream *stream = m_account->server->enqueueStream(kPost, kStreamPath);
    m_page->field()->setFocus();
    QTest::keyClicks(m_page->field(), QStringLiteral("Describe these"));
    QTest::keyClick(m_page->field(), Qt::Key_Return);
    BX_TRY_VERIFY(stream->isStarted());
    // The turn took them along; new ones are attached for the next turn while it streams.
    m_ctl->attachments()->setImages({image});
    BX_TRY_COMPARE(thumbs().size(), 1);
    // The QPointer shows whether this thumbnail widget gets destroyed while tokens arrive.
    QPointer<QLabel> kept = thumbs().first();
    // The page hears of each token through the run's change, after it has shown it.
    QSignalSpy told(m_ctl.get(), &ChatController::runChanged);
    stream->write(frame("meta", {{"run_id", "r1"}}) + frame("token", {{"text", "A red "}}));
    QVERIFY(waits::emitted(told));
    told.clear();
    stream->write(frame("token", {{"text", "square."}}));
    QVERIFY(waits::emitted(told));
    QVERIFY(kept);
    // The very same widget is still in place, so token updates do not rebuild the chips.
    QCOMPARE(thumbs().first(), kept.data());
    stream->write(frame("final", {{"answer", "A red square."}}));
    stream->finish();

    auto *remove = thumbs().first()->findChild<QToolButton *>(QStringLiteral("removeImage"));
    QVERIFY(remove);
    QVERIFY(!accessibleName(remove).isEmpty());
    remove->click();
    BX_TRY_COMPARE(thumbs().size(), 0);
    // Removing the chip also removes the image from the attachments the next turn will send.
    QVERIFY(m_ctl->attachments()->images().isEmpty());
}

void TestChatPage::starterCardFillsTheComposer()
{
    QVERIFY(m_page->showsEmptyState());
    QVERIFY(m_page->emptyState()->isVisible());
    // With no chat, the empty state stands where the thread would be.
    QVERIFY(!m_page->threadView()->isVisible());
    QTest::keyClicks(m_page->field(), QStringLiteral("draft"));
    // Card 1 is the plan starter, whose prompt is read below from the "starter_plan_prompt"
    // string.
    m_page->emptyState()->cards().at(1)->click();
    const QString prompt = L10nX::tr(QStringLiteral("starter_plan_prompt"));
    // The prompt replaces the text, the caret at its end; nothing is sent.
    QCOMPARE(m_page->field()->toPlainText(), prompt);
    // The caret stands at the end of the prompt, at its length in characters.
    QCOMPARE(m_page->field()->textCursor().position(), int(prompt.size()));
    QCOMPARE(m_ctl->input(), prompt);
    // A send holds a run until its stream request is out: wait until none is working.
    waits::settle();
    BX_TRY_VERIFY(!m_ctl->anyRunWorking() || !m_account->server->requests(kPost, kStreamPath).isEmpty());
    QCOMPARE(m_account->server->requests(kPost, kStreamPath).size(), 0);
}

void TestChatPage::threadShowsTheChat()
{
    const QString chatId = m_account->chats->newChat().id;
    // One user message is enough for the page to show the thread instead of the empty state.
    m_account->chats->addMessageTo(chatId, QStringLiteral("user"), QStringLiteral("hello"));
    m_page->refresh();
    QVERIFY(!m_page->showsEmptyState());
    QVERIFY(m_page->threadView()->isVisible());
    QCOMPARE(m_page->threadView()->model()->rowCount(), 1);
    QVERIFY(m_page->threadView()->width() > 0);
    // Stopped with its prompt: Run again goes to the controller, which sends it again.
    m_ctl->ensureRun(chatId).stop();
    m_page->refresh();
    // The thread lays out at once, so the marker widget exists before it is searched for.
    m_page->threadView()->layoutNow();
    auto *marker = m_page->threadView()->findChild<StoppedMarker *>();
    QVERIFY(marker);
    QVERIFY(marker->runAgainButton()->isEnabled());
}

void TestChatPage::composerParagraphsFollowTheirText_data()
{
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("sides"); // per paragraph: "l" starts at the left edge, "r" at the right
    const QString arabic = QStringLiteral("مرحبا، اشرح هذا الملف");
    const QString english = QStringLiteral("Explain this file");
    QTest::newRow("arabic text, english page") << "en" << arabic << "r";
    QTest::newRow("arabic text, arabic page") << "ar" << arabic << "r";
    QTest::newRow("english text, arabic page") << "ar" << english << "l";
    QTest::newRow("english then arabic") << "en" << english + QLatin1Char('\n') + arabic << "lr";
    QTest::newRow("arabic then english") << "ar" << arabic + QLatin1Char('\n') + english << "rl";
    // A leading number is neutral in direction, so the Arabic after it decides the side: right.
    QTest::newRow("a number first, then arabic") << "en" << QStringLiteral("12 ") + arabic << "r";
    // An empty paragraph follows the page's language: right for Arabic, left for English.
    QTest::newRow("empty, arabic page") << "ar" << QString() << "r";
    QTest::newRow("empty, english page") << "en" << QString() << "l";
}

void TestChatPage::composerParagraphsFollowTheirText()
{
    QFETCH(QString, language);
    QFETCH(QString, text);
    QFETCH(QString, sides);
    LookScope look(false, language);
    // The page takes the application's layout direction for the language that LookScope applied.
    m_page->setLayoutDirection(QGuiApplication::layoutDirection());
    ComposerField *field = m_page->field();
    // Entered line by line through the field's own editing, as typing or an input method does.
    for (const QString &line : text.split(QLatin1Char('\n'))) {
        // An empty QTextDocument already counts one character for its final paragraph, so a
        // newline goes in only between lines, never before the first.
        if (field->document()->characterCount() > 1)
            field->insertPlainText(QStringLiteral("\n"));
        field->insertPlainText(line);
    }
    QCOMPARE(field->toPlainText(), text);
    // A short wait and a repaint let the layouts settle before their positions are read.
    QTest::qWait(20);
    field->viewport()->repaint();
    const int width = field->viewport()->width();
    QTextBlock block = field->document()->begin();
    for (QChar side : sides) {
        QVERIFY(block.isValid());
        QTextLayout *layout = block.layout();
        QVERIFY(layout && layout->lineCount() > 0);
        const QRectF line = layout->lineAt(0).naturalTextRect();
        // Where an empty paragraph's caret stands.
        const qreal caret = layout->lineAt(0).cursorToX(0);
        // An empty paragraph has no text rectangle, so both ends are taken from where its caret
        // stands.
        const qreal left = block.text().isEmpty() ? caret : line.left();
        const qreal right = block.text().isEmpty() ? caret : line.right();
        if (side == QLatin1Char('r'))
            QVERIFY2(right > width - 24 && left > width / 3.0,
                     qPrintable(QStringLiteral("%1..%2 of %3").arg(left).arg(right).arg(width)));
        else
            QVERIFY2(left < 24, qPrintable(QStringLiteral("%1..%2 of %3").arg(left).arg(right).arg(width)));
        block = block.next();
    }
    // The placeholder and the caret of an empty field stand on the page's start side.
    if (text.isEmpty())
        QCOMPARE(field->cursorRect().center().x() > width / 2, language == QLatin1String("ar"));
    if (language == QLatin1String("ar") && sides == QLatin1String("rl"))
        QVERIFY(m_page->grab().toImage().save(screenshotPath(QStringLiteral("composer_mixed_light_ar.png"))));
}

void TestChatPage::picture_data()
{
    // addLookRows supplies the dark and language columns read below.
    addLookRows();
}

void TestChatPage::picture()
{
    QFETCH(bool, dark);
    QFETCH(QString, language);
    theme::apply(theme::build(dark ? Brightness::Dark : Brightness::Light));
    L10nX::setLanguage(language);
    QGuiApplication::setLayoutDirection(strings::isRightToLeft(language) ? Qt::RightToLeft : Qt::LeftToRight);
    m_page->setLayoutDirection(QGuiApplication::layoutDirection());

    const QString chatId = m_account->chats->newChat().id;
    // A long workspace path, a model, two resources, a document and a history marker fill the page
    // before the picture is taken.
    m_account->chats->setWorkspace(chatId, QStringLiteral("/home/alice/projects/brindlet-app"));
    m_account->chats->setModel(chatId, QStringLiteral("qwen2.5-coder-7b"));
    m_page->setResources({Json{{"name", "sales"}}, Json{{"name", "docs"}}});
    m_ctl->attachments()->setDocuments({Json{{"name", "requirements.pdf"}, {"session_id", "s"}}});
    m_ctl->ensureRun(chatId).markHistoryNotSent();
    m_page->refresh();
    // A lone "/" opens the palette with all its entries, five of them, which also show in the
    // picture.
    QTest::keyClicks(m_page->field(), QStringLiteral("/"));
    QTest::qWait(50);

    const QImage shot = m_page->grab().toImage();
    const QString name =
        QStringLiteral("chat_page_%1_%2.png").arg(dark ? QStringLiteral("dark") : QStringLiteral("light"), language);
    QVERIFY(shot.save(screenshotPath(name)));
    QCOMPARE(m_page->paletteList()->count(), 5);

    // Language, direction and theme go back to English, left to right and light, so later rows do
    // not inherit this row's look.
    L10nX::setLanguage(QStringLiteral("en"));
    QGuiApplication::setLayoutDirection(Qt::LeftToRight);
    theme::apply(theme::build(Brightness::Light));
}

QTEST_MAIN(TestChatPage)
#include "tst_chat_page.moc"
