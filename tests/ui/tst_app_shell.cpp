// The signed-in shell over a real chat store, controller and session against the fake server:
// navigation between the views, the sidebar's list (search, ages, active row) and its row
// actions, which must reach the chat they were opened for even when the list re-sorts meanwhile.
// It also saves pictures of the shell in the four looks (tests/screenshots/ in the build folder):
// a colour, a mirrored layout or a clipped text that no check names shows there at a glance.

#include "core/json_util.h"
#include "kit_fixture.h"
#include "session_fixture.h"
#include "stream_frames.h"

#include "chat/chat_controller.h"
#include "chat/chat_run.h"
#include "core/i18n/strings.h"
#include "core/state/chats.h"
#include "core/state/locale.h"
#include "core/state/sovereignty.h"
#include "core/state/theme_mode.h"
#include "core/stream.h"
#include "ui/chat/artifact_panel.h"
#include "ui/chat/chat_page.h"
#include "ui/chat/live_status.h"
#include "ui/chat/loop_stream.h"
#include "ui/chat/run_trace_child.h"
#include "ui/chat/status_strip.h"
#include "ui/chat/thread_view.h"
#include "ui/chat/update_banner.h"
#include "ui/kit/page_scaffold.h"
#include "ui/kit/theme.h"
#include "ui/kit/theme_switcher.h"
#include "ui/pages/calendar_event_editor.h"
#include "ui/pages/calendar_page.h"
#include "ui/pages/scheduled_tasks_page.h"
#include "ui/pages/settings_page.h"
#include "ui/pages/users_page.h"
#include "ui/shell/app_shell.h"
#include "ui/shell/app_window.h"
#include "ui/shell/brindlet_app.h"
#include "ui/shell/window_chrome.h"
#include "waits.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QDateTime>
#include <QDialog>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QToolButton>

namespace {

QString accessibleName(QWidget *w)
{
    QAccessibleInterface *face = QAccessible::queryAccessibleInterface(w);
    return face ? face->text(QAccessible::Name) : QString();
}

// Answers the sidebar's questions and, while "the dialog is open", runs what the test gives,
// so that the list changes under the open dialog.
class ScriptedPrompts : public SidebarPrompts {
public:
    std::function<void()> whileOpen;
    std::optional<QString> renameAnswer;
    bool deleteAnswer = true;
    QStringList asked;

    QCoro::Task<std::optional<QString>> renameChat(QString title) override
    {
        asked.append(title);
        if (whileOpen)
            whileOpen();
        co_await async::sleepMs(5);
        co_return renameAnswer;
    }
    QCoro::Task<bool> confirmDelete(QString title) override
    {
        asked.append(title);
        if (whileOpen)
            whileOpen();
        co_await async::sleepMs(5);
        co_return deleteAnswer;
    }
};

} // namespace

class TestAppShell : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();

    void navigation();
    void aTurnFromTheShell();
    void nextRunClocksFromItsOwnStart_data();
    void nextRunClocksFromItsOwnStart();
    void openedChatLandsAtItsEnd_data();
    void openedChatLandsAtItsEnd();
    void composerAtOpen_data();
    void composerAtOpen();
    void chosenChatFocusesTheComposer();
    void focusStaysWhereTheUserIs_data();
    void focusStaysWhereTheUserIs();
    void usersTileOnlyForAdmins_data();
    void usersTileOnlyForAdmins();
    void activeRowOnlyInTheChatView();
    void rowsFollowWhatChanged_data();
    void rowsFollowWhatChanged();
    void search_data();
    void search();
    void agesFollowTheClock_data();
    void agesFollowTheClock();
    void rowActionsKeepTheirChat_data();
    void rowActionsKeepTheirChat();
    void pinToggleOnTheRow();
    void deleteRefusedWhileARunHolds();
    void renameDialogKeepsOpenOnEnter();
    void avatarLetter_data();
    void avatarLetter();
    void picture_data();
    void picture();

private:
    void signIn(const QString &role = QStringLiteral("user"), const QString &username = QStringLiteral("alice"));
    // `timings`: the chat page's, by default as main has them.
    AppShell *makeShell(ChatTimings timings = {});
    // A chat with this title, made now (newest first in the store).
    QString addChat(const QString &title, std::optional<QString> workspace = std::nullopt);
    QStringList rowIds() const;
    int rowOf(const QString &id) const;
    QRect rowRect(const QString &id) const;
    void openRow(const QString &id);
    // Questions and Markdown answers (headings, lists, code) whose laid-out heights differ from
    // the thread's first estimates.
    void fillLongChat(const QString &id, int turns);
    // Types the text into the open chat's composer and sends it with Enter.
    void sendFromComposer(ChatPage *page, const QString &text);

    std::unique_ptr<SessionFixture> f;
    std::unique_ptr<ChatStore> chats;
    std::unique_ptr<SovereigntyStore> sovereignty;
    std::unique_ptr<AppShell> shell;
};

void TestAppShell::init()
{
    f = std::make_unique<SessionFixture>();
    chats = std::make_unique<ChatStore>();
    sovereignty = std::make_unique<SovereigntyStore>();
}

void TestAppShell::cleanup()
{
    shell.reset();
    chats.reset();
    f.reset();
}

void TestAppShell::signIn(const QString &role, const QString &username)
{
    waitTask(f->vault->save(QStringLiteral("tok-stored")));
    f->prefs().setString(QStringLiteral("bx_user_id"), QStringLiteral("u1"));
    f->prefs().setString(QStringLiteral("bx_username"), username);
    f->prefs().setString(QStringLiteral("bx_role"), role);
    f->init();
    QVERIFY(f->auth->isAuthed());
}

AppShell *TestAppShell::makeShell(ChatTimings timings)
{
    shell = std::make_unique<AppShell>(AppStores{f->auth.get(), chats.get(), nullptr, nullptr, sovereignty.get()},
                                       nullptr, std::move(timings));
    shell->resize(1240, 840);
    shell->show();
    return shell.get();
}

QString TestAppShell::addChat(const QString &title, std::optional<QString> workspace)
{
    const Conversation c = chats->newChat();
    chats->renameChat(c.id, title);
    if (workspace)
        chats->setWorkspace(c.id, workspace);
    return c.id;
}

QStringList TestAppShell::rowIds() const
{
    QStringList ids;
    RecentChatsModel *model = shell->sidebar()->model();
    for (int row = 0; row < model->rowCount(); ++row) {
        const QString id = model->index(row).data(RecentChatsModel::IdRole).toString();
        if (!id.isEmpty())
            ids.append(id);
    }
    return ids;
}

int TestAppShell::rowOf(const QString &id) const
{
    RecentChatsModel *model = shell->sidebar()->model();
    for (int row = 0; row < model->rowCount(); ++row) {
        if (model->index(row).data(RecentChatsModel::IdRole).toString() == id)
            return row;
    }
    return -1;
}

QRect TestAppShell::rowRect(const QString &id) const
{
    RecentChatsView *list = shell->sidebar()->list();
    return list->visualRect(shell->sidebar()->model()->index(rowOf(id)));
}

void TestAppShell::openRow(const QString &id)
{
    QTest::mouseClick(shell->sidebar()->list()->viewport(), Qt::LeftButton, {}, rowRect(id).center() - QPoint(40, 0));
    QCOMPARE(chats->activeId(), id);
}

void TestAppShell::fillLongChat(const QString &id, int turns)
{
    for (int i = 0; i < turns; ++i) {
        chats->addMessageTo(id, QStringLiteral("user"),
                            QStringLiteral("Why does step %1 of the build fail on the second run?").arg(i));
        QString answer = QStringLiteral("## Step %1\n\nThe cache keeps the old object files, so the linker "
                                        "reads a stale symbol table and stops.\n\n")
                             .arg(i);
        for (int n = 0; n < 1 + i % 4; ++n)
            answer += QStringLiteral("- clean the cache of target %1\n").arg(n);
        answer += QStringLiteral("\n```cpp\nint main()\n{\n    return %1;\n}\n```\n\nThat fixes it.").arg(i);
        chats->addMessageTo(id, QStringLiteral("assistant"), answer);
    }
}

void TestAppShell::sendFromComposer(ChatPage *page, const QString &text)
{
    page->field()->setFocus();
    QTest::keyClicks(page->field(), text);
    QTest::keyClick(page->field(), Qt::Key_Return);
}

void TestAppShell::navigation()
{
    signIn();
    AppShell *s = makeShell();
    QCOMPARE(s->view(), AppView::Chat);
    QPointer<QWidget> chatView = s->chatView();
    QVERIFY(chatView && chatView->isVisible());
    QVERIFY(!s->page());
    // The chat view is the chat page over the shell's controller, the update offer in its slot.
    auto *chatPage = qobject_cast<ChatPage *>(chatView.data());
    QVERIFY(chatPage);
    auto *banner = chatPage->bannerSlot()->findChild<UpdateBanner *>();
    QVERIFY(banner);
    // The banner shows the shell's updater, which outlives the page's widgets.
    QVERIFY(s->updater());
    QCOMPARE(banner->updater(), s->updater());
    // The status strip lives in the title bar, above every view.
    QVERIFY(s->statusStrip());
    QWidget *holder = s->statusStrip()->parentWidget();
    while (holder && !qobject_cast<WindowTitleBar *>(holder))
        holder = holder->parentWidget();
    QVERIFY(holder);

    QTest::mouseClick(s->sidebar()->tile(AppView::Settings), Qt::LeftButton);
    QCOMPARE(s->view(), AppView::Settings);
    QPointer<QWidget> settings = s->page();
    QVERIFY(settings);
    QCOMPARE(settings->objectName(), QStringLiteral("settingsPage"));
    QVERIFY(settings->isVisible());
    QVERIFY(!chatView->isVisible()); // hidden, but alive
    QVERIFY(s->sidebar()->tile(AppView::Settings)->isChecked());

    // Settings, calendar, settings again: a new settings page, the old one gone.
    QTest::mouseClick(s->sidebar()->tile(AppView::Calendar), Qt::LeftButton);
    QCOMPARE(s->page()->objectName(), QStringLiteral("calendarPage"));
    BX_TRY_VERIFY(settings.isNull());
    QVERIFY(!s->sidebar()->tile(AppView::Settings)->isChecked());
    QTest::mouseClick(s->sidebar()->tile(AppView::Settings), Qt::LeftButton);
    QCOMPARE(s->page()->objectName(), QStringLiteral("settingsPage"));
    // Choosing the view already shown keeps its page.
    QPointer<QWidget> again = s->page();
    s->go(AppView::Settings);
    QCOMPARE(s->page(), again.data());

    // A page's close button returns to the chat view, never to the page before.
    auto *settingsPage = qobject_cast<SettingsPage *>(s->page());
    QVERIFY(settingsPage);
    QTest::mouseClick(settingsPage->scaffold()->closeButton(), Qt::LeftButton);
    QCOMPARE(s->view(), AppView::Chat);
    BX_TRY_VERIFY(again.isNull());
    QCOMPARE(s->chatView(), chatView.data());
    QVERIFY(chatView->isVisible());

    // The wordmark is a way home too, and the new-chat button opens the chat view.
    s->go(AppView::Scheduled);
    QCOMPARE(s->page()->objectName(), QStringLiteral("scheduledPage"));
    QVERIFY(qobject_cast<ScheduledTasksPage *>(s->page()));
    QTest::mouseClick(s->wordmark(), Qt::LeftButton);
    QCOMPARE(s->view(), AppView::Chat);
    s->go(AppView::Calendar);
    auto *calendar = qobject_cast<CalendarPage *>(s->page());
    QVERIFY(calendar);
    // The real pages close through their own scaffold's button, back to the chat view.
    QTest::mouseClick(calendar->scaffold()->closeButton(), Qt::LeftButton);
    QCOMPARE(s->view(), AppView::Chat);
    s->go(AppView::Calendar);
    QTest::mouseClick(s->sidebar()->newChatButton(), Qt::LeftButton);
    QCOMPARE(s->view(), AppView::Chat);
    QCOMPARE(chats->conversations().size(), 1);
    QCOMPARE(chats->activeId(), chats->conversations().first().id);
}

void TestAppShell::aTurnFromTheShell()
{
    // Signed in, the user types in the shell's chat view and sends: the turn runs through the
    // shell's controller to the server, and the new chat with its answer is in the sidebar.
    signIn();
    AppShell *s = makeShell();
    auto *page = qobject_cast<ChatPage *>(s->chatView());
    QVERIFY(page);
    FakeStream *stream = f->server.enqueueStream("POST", "/agent/loop/stream");
    page->field()->setFocus();
    QTest::keyClicks(page->field(), QStringLiteral("List the files"));
    QTest::keyClick(page->field(), Qt::Key_Return);
    BX_TRY_VERIFY(stream->isStarted());
    QCOMPARE(json::textOr(f->server.requests("POST", "/agent/loop/stream").at(0).json(), "message"),
             QStringLiteral("List the files"));
    QCOMPARE(chats->conversations().size(), 1);
    QCOMPARE(s->sidebar()->model()->rowCount(), 1);
    // While the run streams, the thread's run trace shows its events.
    stream->write(frame("meta", {{"run_id", "r1"}}) + frame("say", {{"text", "Looking at the folder"}}));
    RunTraceChild *trace = nullptr;
    BX_TRY_VERIFY((trace = page->findChild<RunTraceChild *>()));
    BX_TRY_VERIFY(trace->status() || trace->stream());
    stream->write(frame("final", {{"answer", "Two files."}}));
    stream->finish();
    BX_TRY_COMPARE(chats->conversations().first().messages.size(), 2);
    QCOMPARE(chats->conversations().first().messages.at(1).content, QStringLiteral("Two files."));
}

void TestAppShell::nextRunClocksFromItsOwnStart_data()
{
    QTest::addColumn<bool>("logs");
    QTest::newRow("event view") << true;
    QTest::newRow("compact status") << false;
}

void TestAppShell::nextRunClocksFromItsOwnStart()
{
    // The chat's first run began and last spoke minutes ago; the user went to another chat and
    // back, so the thread made its view of the run record then. The next turn's run reuses that
    // view: its clock counts from its own start and its quiet spell is not the last run's.
    QFETCH(bool, logs);
    signIn();
    // The first run's clock reads minutes back, as if it had begun and spoken then.
    const auto shift = std::make_shared<qint64>(-200'000);
    ChatTimings timings;
    timings.run.wallMs = [shift] { return QDateTime::currentMSecsSinceEpoch() + *shift; };
    AppShell *s = makeShell(std::move(timings));
    s->controller()->setShowLogs(logs);
    auto *page = qobject_cast<ChatPage *>(s->chatView());
    QVERIFY(page);
    const QString other = addChat(QStringLiteral("Other"));
    const QString chat = addChat(QStringLiteral("Parser"));
    FakeStream *first = f->server.enqueueStream("POST", "/agent/loop/stream");
    sendFromComposer(page, QStringLiteral("Read the parser"));
    BX_TRY_VERIFY(first->isStarted());
    first->write(frame("meta", {{"run_id", "r1"}}) + frame("say", {{"text", "Reading"}}));
    first->write(frame("final", {{"answer", "Read."}}));
    first->finish();
    BX_TRY_COMPARE(chats->byId(chat)->messages.size(), 2);
    const ChatRun *run = s->controller()->runFor(chat);
    QVERIFY(run);
    BX_TRY_VERIFY(!run->loop());
    *shift = 0;
    openRow(other);
    BX_TRY_VERIFY(!page->findChild<RunTraceChild *>());
    openRow(chat);
    BX_TRY_VERIFY(page->findChild<RunTraceChild *>());

    FakeStream *second = f->server.enqueueStream("POST", "/agent/loop/stream");
    sendFromComposer(page, QStringLiteral("Now fix it"));
    BX_TRY_VERIFY(second->isStarted());
    second->write(frame("meta", {{"run_id", "r2"}}) + frame("say", {{"text", "Fixing"}}));
    BX_TRY_VERIFY(run->loop() && !run->events().isEmpty());
    RunTraceChild *trace = nullptr;
    BX_TRY_VERIFY((trace = page->findChild<RunTraceChild *>()));
    const QRegularExpression fresh(QStringLiteral("^[0-3]s$"));
    if (logs) {
        QVERIFY(trace->stream());
        LiveFooter *footer = trace->stream()->footer();
        BX_TRY_VERIFY(footer->isVisibleTo(trace));
        footer->tick();
        QVERIFY2(fresh.match(footer->statistics()).hasMatch(), qPrintable(footer->statistics()));
        QVERIFY(!footer->notice());
        QVERIFY(!footer->probing());
    } else {
        QVERIFY(trace->status());
        BX_TRY_VERIFY(trace->status()->isLive());
        QVERIFY2(fresh.match(trace->status()->statistics()).hasMatch(), qPrintable(trace->status()->statistics()));
    }
    second->write(frame("final", {{"answer", "Fixed."}}));
    second->finish();
    BX_TRY_VERIFY(!run->loop());
}

void TestAppShell::openedChatLandsAtItsEnd_data()
{
    QTest::addColumn<bool>("atSignIn");
    QTest::newRow("chosen in the sidebar") << false;
    QTest::newRow("open at sign-in") << true;
}

void TestAppShell::openedChatLandsAtItsEnd()
{
    // A long chat opens at its newest message once its rows have their real heights, with no
    // jump button; a user who then scrolls up stays there through later layouts.
    QFETCH(bool, atSignIn);
    signIn();
    const QString longChat = addChat(QStringLiteral("Build failures"));
    fillLongChat(longChat, 40);
    const QString shortChat = addChat(QStringLiteral("Hello"));
    chats->addMessageTo(shortChat, QStringLiteral("user"), QStringLiteral("hi"));
    if (atSignIn)
        chats->setActive(longChat);
    AppShell *s = makeShell();
    QVERIFY(QTest::qWaitForWindowExposed(s, waits::kLimitMs));
    auto *page = qobject_cast<ChatPage *>(s->chatView());
    QVERIFY(page);
    ThreadView *view = page->threadView();
    if (!atSignIn) {
        BX_TRY_VERIFY(view->isVisible());
        QTest::qWait(50);
        openRow(longChat);
    }
    QScrollBar *bar = view->verticalScrollBar();
    const auto atEnd = [bar] { return bar->maximum() > 0 && bar->value() == bar->maximum(); };
    BX_TRY_VERIFY(atEnd());
    // The window takes its saved size after it showed: every row is laid out again.
    s->resize(960, 700);
    QTest::qWait(50);
    s->resize(1240, 840);
    // The frames after opening lay out the rows on the way; the view is still at the end after them.
    // Nothing marks the last of them, so the view gets a while to drift.
    waits::quiet();
    QVERIFY2(atEnd(), qPrintable(QStringLiteral("at %1 of %2").arg(bar->value()).arg(bar->maximum())));
    QVERIFY(view->follow()->following());
    QVERIFY(!view->jumpButton()->isVisible());
    const int last = view->model()->rowCount() - 1;
    QVERIFY(view->rowRect(last).bottom() <= view->viewport()->height());

    // Scrolled up by the user: a later layout (a taller window) leaves the reading place alone.
    bar->setValue(bar->maximum() / 2);
    QVERIFY(!view->follow()->following());
    QVERIFY(view->jumpButton()->isVisible());
    const int row = view->rowAt(0);
    const int viewHeight = view->height();
    s->resize(s->width(), s->height() + 60);
    BX_TRY_VERIFY(view->height() > viewHeight);
    // The rows are laid out again a frame later, which nothing marks.
    waits::quiet(100);
    QCOMPARE(view->rowAt(0), row);
    QVERIFY(bar->value() < bar->maximum());
    QVERIFY(view->jumpButton()->isVisible());
}

void TestAppShell::composerAtOpen_data()
{
    QTest::addColumn<bool>("dark");
    QTest::newRow("light") << false;
    QTest::newRow("dark") << true;
}

void TestAppShell::composerAtOpen()
{
    // Signed in, the chat page opens with the composer ready: focused, one line high with its
    // padding and no scroll bar, the hint drawn; typing does not make the input bar grow.
    QFETCH(bool, dark);
    theme::apply(theme::build(dark ? Brightness::Dark : Brightness::Light));
    signIn();
    AppShell *s = makeShell();
    s->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(s, waits::kLimitMs));
    auto *page = qobject_cast<ChatPage *>(s->chatView());
    QVERIFY(page);
    ComposerField *field = page->field();
    QCOMPARE(QApplication::focusWidget(), field);
    QTest::qWait(50);

    const int line = field->fontMetrics().lineSpacing();
    QVERIFY(!field->verticalScrollBar()->isVisible());
    QVERIFY2(field->viewport()->height() >= line + 2 * int(field->document()->documentMargin()),
             qPrintable(QString::number(field->viewport()->height())));
    const QMargins pad = field->contentsMargins();
    QCOMPARE(field->height(), line + 2 * int(field->document()->documentMargin()) + pad.top() + pad.bottom());
    QVERIFY(field->placeholderText().startsWith(QStringLiteral("Ask Brindlet")));
    // The hint's ink: far more than the caret's line.
    const QImage hint = field->viewport()->grab().toImage();
    const QRgb ground = hint.pixel(hint.width() - 1, hint.height() - 1);
    int ink = 0;
    for (int y = 0; y < hint.height(); ++y)
        for (int x = 0; x < hint.width(); ++x)
            ink += hint.pixel(x, y) != ground;
    QVERIFY2(ink > 200, qPrintable(QString::number(ink)));
    QVERIFY(page->grab().save(screenshotPath(
        QStringLiteral("chat_page_open_%1.png").arg(dark ? QStringLiteral("dark") : QStringLiteral("light")))));

    auto *bar = page->findChild<QWidget *>(QStringLiteral("inputBar"));
    auto *toolbar = page->findChild<QWidget *>(QStringLiteral("composerToolbar"));
    QVERIFY(bar && toolbar);
    const int barHeight = bar->height();
    const int toolbarTop = toolbar->mapTo(page, QPoint()).y();
    const int fieldHeight = field->height();
    QTest::keyClick(field, Qt::Key_H);
    // The field fits its height as its text changes; the bar is laid out from the queued events.
    waits::settle();
    QCOMPARE(field->height(), fieldHeight);
    QCOMPARE(bar->height(), barHeight);
    QCOMPARE(toolbar->mapTo(page, QPoint()).y(), toolbarTop);
    QTest::keyClick(field, Qt::Key_Backspace);
    waits::settle();
    QCOMPARE(bar->height(), barHeight);
    theme::apply(theme::buildLightTheme());
}

void TestAppShell::chosenChatFocusesTheComposer()
{
    // Choosing a chat in the sidebar, or coming back to the chat view, puts the keys in the
    // composer, as users of chat clients expect.
    signIn();
    const QString a = addChat(QStringLiteral("Alpha"));
    const QString b = addChat(QStringLiteral("Beta"));
    AppShell *s = makeShell();
    s->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(s, waits::kLimitMs));
    auto *page = qobject_cast<ChatPage *>(s->chatView());
    QVERIFY(page);
    QCOMPARE(QApplication::focusWidget(), page->field());
    s->sidebar()->searchField()->setFocus();
    openRow(a);
    QCOMPARE(QApplication::focusWidget(), page->field());
    s->sidebar()->list()->setFocus();
    s->sidebar()->list()->setCurrentIndex(s->sidebar()->model()->index(rowOf(b)));
    QTest::keyClick(s->sidebar()->list(), Qt::Key_Return);
    QCOMPARE(chats->activeId(), b);
    QCOMPARE(QApplication::focusWidget(), page->field());
    QTest::mouseClick(s->sidebar()->newChatButton(), Qt::LeftButton);
    QCOMPARE(QApplication::focusWidget(), page->field());
    QTest::mouseClick(s->sidebar()->tile(AppView::Settings), Qt::LeftButton);
    auto *settingsPage = qobject_cast<SettingsPage *>(s->page());
    QVERIFY(settingsPage);
    QTest::mouseClick(settingsPage->scaffold()->closeButton(), Qt::LeftButton);
    QCOMPARE(s->view(), AppView::Chat);
    QCOMPARE(QApplication::focusWidget(), page->field());
}

void TestAppShell::focusStaysWhereTheUserIs_data()
{
    QTest::addColumn<bool>("dialog");
    QTest::newRow("typing in the sidebar's search") << false;
    QTest::newRow("an open dialog") << true;
}

void TestAppShell::focusStaysWhereTheUserIs()
{
    // The chat view comes back (a page closes) while the user types in the sidebar's search or
    // in an open dialog: the keys stay there.
    QFETCH(bool, dialog);
    signIn();
    addChat(QStringLiteral("Alpha"));
    AppShell *s = makeShell();
    s->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(s, waits::kLimitMs));
    auto *page = qobject_cast<ChatPage *>(s->chatView());
    QVERIFY(page);
    s->go(AppView::Calendar);
    QWidget *typing = nullptr;
    std::unique_ptr<QDialog> box;
    if (dialog) {
        box = std::make_unique<QDialog>(s);
        auto *edit = new QLineEdit(box.get());
        box->open();
        box->activateWindow();
        BX_TRY_COMPARE(QApplication::activeWindow(), box.get());
        edit->setFocus();
        typing = edit;
    } else {
        typing = s->sidebar()->searchField();
        typing->setFocus();
    }
    QTest::keyClicks(typing, QStringLiteral("Al"));
    QCOMPARE(QApplication::focusWidget(), typing);
    s->go(AppView::Chat);
    QVERIFY(page->isVisible());
    QCOMPARE(QApplication::focusWidget(), typing);
    if (box)
        box->reject();
}

void TestAppShell::usersTileOnlyForAdmins_data()
{
    QTest::addColumn<QString>("role");
    QTest::addColumn<bool>("offered");
    QTest::newRow("admin") << "admin" << true;
    QTest::newRow("user") << "user" << false;
}

void TestAppShell::usersTileOnlyForAdmins()
{
    QFETCH(QString, role);
    QFETCH(bool, offered);
    signIn(role);
    AppShell *s = makeShell();
    QCOMPARE(s->sidebar()->tile(AppView::Users)->isVisible(), offered);
    QCOMPARE(s->sidebar()->accountText().endsWith(offered ? QStringLiteral("Admin") : QStringLiteral("User")), true);
    // Whatever the sidebar offers, the shell shows the users page in the users view.
    s->go(AppView::Users);
    QCOMPARE(s->page()->objectName(), QStringLiteral("usersPage"));
    QVERIFY(qobject_cast<UsersPage *>(s->page()));
}

void TestAppShell::activeRowOnlyInTheChatView()
{
    signIn();
    AppShell *s = makeShell();
    const QString a = addChat(QStringLiteral("Alpha"));
    const QString b = addChat(QStringLiteral("Beta"));
    // Tapping a row opens its chat, from any view.
    s->go(AppView::Calendar);
    QTest::mouseClick(s->sidebar()->list()->viewport(), Qt::LeftButton, {}, rowRect(a).center() - QPoint(40, 0));
    QCOMPARE(chats->activeId(), a);
    QCOMPARE(s->view(), AppView::Chat);
    RecentChatsModel *model = s->sidebar()->model();
    QVERIFY(model->index(rowOf(a)).data(RecentChatsModel::ActiveRole).toBool());
    QVERIFY(!model->index(rowOf(b)).data(RecentChatsModel::ActiveRole).toBool());
    s->go(AppView::Settings);
    QVERIFY(!model->index(rowOf(a)).data(RecentChatsModel::ActiveRole).toBool());
    // Enter on the current row opens it too.
    s->sidebar()->list()->setFocus();
    s->sidebar()->list()->setCurrentIndex(model->index(rowOf(b)));
    QTest::keyClick(s->sidebar()->list(), Qt::Key_Return);
    QCOMPARE(chats->activeId(), b);
    QCOMPARE(s->view(), AppView::Chat);
}

void TestAppShell::rowsFollowWhatChanged_data()
{
    QTest::addColumn<QString>("change");
    // What the list's model tells its view: "data <row>", "active <row>", "insert <first>-<last>",
    // "remove <first>-<last>", "move <row> <destination>", "reset". Rows start as Gamma, Beta, Alpha.
    QTest::addColumn<QStringList>("told");
    QTest::addColumn<QStringList>("titles");
    const QStringList same{"Gamma", "Beta", "Alpha"};
    QTest::newRow("status of one chat") << "status Beta" << QStringList{"data 1"} << same;
    QTest::newRow("status set again") << "status-twice Beta" << QStringList{"data 1"} << same;
    QTest::newRow("rename") << "rename Beta" << QStringList{"data 1"} << QStringList{"Gamma", "Plans", "Alpha"};
    QTest::newRow("model") << "model Alpha" << QStringList{"data 2"} << same;
    QTest::newRow("answer to the newest chat") << "answer Gamma" << QStringList{"data 0"} << same;
    QTest::newRow("turn that moves a chat first")
        << "turn Alpha" << QStringList{"move 2 0", "data 0"} << QStringList{"Alpha", "Gamma", "Beta"};
    QTest::newRow("new chat") << "new" << QStringList{"insert 0-0", "active 1", "active 0"}
                              << QStringList{"New chat", "Gamma", "Beta", "Alpha"};
    QTest::newRow("delete") << "delete Beta" << QStringList{"remove 1-1"} << QStringList{"Gamma", "Alpha"};
    QTest::newRow("every chat deleted") << "delete-all"
                                        << QStringList{"remove 0-0", "active 0", "remove 0-0", "active 0", "remove 0-0"}
                                        << QStringList{};
    QTest::newRow("another chat opened") << "open Alpha" << QStringList{"active 0", "active 2"} << same;
    QTest::newRow("the open chat opened again") << "open Gamma" << QStringList{"active 0"} << same;
    // A pin makes sections: the list is laid out anew.
    QTest::newRow("pin") << "pin Alpha" << QStringList{"reset"}
                         << QStringList{"Pinned", "Alpha", "Chats", "Gamma", "Beta"};
}

// A change of the store touches only the rows it changed; the keyboard's row and the rows screen
// readers hold stay with their chats.
void TestAppShell::rowsFollowWhatChanged()
{
    QFETCH(QString, change);
    QFETCH(QStringList, told);
    QFETCH(QStringList, titles);
    signIn();
    AppShell *s = makeShell();
    QHash<QString, QString> ids;
    for (const char *title : {"Alpha", "Beta", "Gamma"})
        ids.insert(QString::fromLatin1(title), addChat(QString::fromLatin1(title)));
    // The store's clock counts milliseconds: the change comes after the chats were made.
    QTest::qWait(2);
    RecentChatsModel *model = s->sidebar()->model();
    RecentChatsView *list = s->sidebar()->list();
    list->setFocus();
    list->setCurrentIndex(model->index(rowOf(ids.value(QStringLiteral("Gamma")))));
    QAccessibleInterface *gammaRow = list->accessibleRow(rowOf(ids.value(QStringLiteral("Gamma"))));
    QVERIFY(gammaRow);

    QStringList said;
    QObject guard;
    connect(model, &QAbstractItemModel::dataChanged, &guard,
            [&](const QModelIndex &from, const QModelIndex &to, const QList<int> &roles) {
                QCOMPARE(from.row(), to.row());
                said << (roles == QList<int>{RecentChatsModel::ActiveRole} ? QStringLiteral("active %1")
                                                                           : QStringLiteral("data %1"))
                            .arg(from.row());
            });
    connect(model, &QAbstractItemModel::rowsInserted, &guard, [&](const QModelIndex &, int first, int last) {
        said << QStringLiteral("insert %1-%2").arg(first).arg(last);
    });
    connect(model, &QAbstractItemModel::rowsRemoved, &guard, [&](const QModelIndex &, int first, int last) {
        said << QStringLiteral("remove %1-%2").arg(first).arg(last);
    });
    connect(model, &QAbstractItemModel::rowsMoved, &guard,
            [&](const QModelIndex &, int first, int, const QModelIndex &, int to) {
                said << QStringLiteral("move %1 %2").arg(first).arg(to);
            });
    connect(model, &QAbstractItemModel::modelReset, &guard, [&] { said << QStringLiteral("reset"); });

    const QString op = change.section(QLatin1Char(' '), 0, 0);
    const QString id = ids.value(change.section(QLatin1Char(' '), 1));
    if (op == QLatin1String("status")) {
        chats->setStatus(id, QStringLiteral("running"));
    } else if (op == QLatin1String("status-twice")) {
        chats->setStatus(id, QStringLiteral("running"));
        chats->setStatus(id, QStringLiteral("running")); // nothing new to show
    } else if (op == QLatin1String("rename")) {
        chats->renameChat(id, QStringLiteral("Plans"));
    } else if (op == QLatin1String("model")) {
        chats->setModel(id, QStringLiteral("qwen2.5-coder-7b"));
    } else if (op == QLatin1String("answer")) {
        chats->addMessageTo(id, QStringLiteral("assistant"), QStringLiteral("An answer"));
    } else if (op == QLatin1String("turn")) {
        chats->addMessageTo(id, QStringLiteral("user"), QStringLiteral("A question"));
    } else if (op == QLatin1String("new")) {
        chats->newChat();
    } else if (op == QLatin1String("delete")) {
        QVERIFY(chats->deleteChat(id));
    } else if (op == QLatin1String("delete-all")) {
        for (const char *title : {"Gamma", "Beta", "Alpha"})
            QVERIFY(chats->deleteChat(ids.value(QString::fromLatin1(title))));
    } else if (op == QLatin1String("open")) {
        openRow(id);
    } else if (op == QLatin1String("pin")) {
        chats->togglePin(id);
    } else {
        QFAIL(qPrintable(change));
    }
    QCOMPARE(said, told);

    QStringList shown;
    for (int row = 0; row < model->rowCount(); ++row)
        shown << model->index(row).data().toString();
    QCOMPARE(shown, titles);
    // The rows say what the store holds.
    for (const QString &chatId : rowIds()) {
        const std::optional<Conversation> chat = chats->byId(chatId);
        QVERIFY(chat);
        const QString spoken = model->index(rowOf(chatId)).data(Qt::AccessibleTextRole).toString();
        QVERIFY2(spoken.startsWith(chat->title + QStringLiteral(", ")), qPrintable(spoken));
        QCOMPARE(model->entry(rowOf(chatId)).status, chat->status);
        QCOMPARE(model->entry(rowOf(chatId)).model, chat->model);
        QCOMPARE(model->index(rowOf(chatId)).data(RecentChatsModel::ActiveRole).toBool(),
                 chat->id == chats->activeId());
    }
    // The list shows while it has rows, its empty text while it has none.
    QCOMPARE(list->isVisible(), model->rowCount() > 0);
    QCOMPARE(s->sidebar()->emptyLabel()->isVisible(), model->rowCount() == 0);
    const int gamma = rowOf(ids.value(QStringLiteral("Gamma")));
    if (gamma < 0)
        return;
    // The keyboard stays on its chat, and a screen reader's row reads the row now in its place.
    if (told != QStringList{"reset"} && op != QLatin1String("open")) // a tap moves the keyboard too
        QCOMPARE(list->currentIndex().data(RecentChatsModel::IdRole).toString(), ids.value(QStringLiteral("Gamma")));
    QAccessibleInterface *nowRow = list->accessibleRow(gamma);
    QVERIFY(nowRow);
    QCOMPARE(nowRow->text(QAccessible::Name), model->index(gamma).data(Qt::AccessibleTextRole).toString());
    if (told == QStringList{"data 1"} || told == QStringList{"data 2"} || told == QStringList{"data 0"})
        QCOMPARE(nowRow, gammaRow); // rows that stayed keep their interfaces
}

void TestAppShell::search_data()
{
    QTest::addColumn<QString>("search");
    QTest::addColumn<QStringList>("titles");
    QTest::addColumn<QString>("empty");
    QTest::newRow("everything") << "" << QStringList{"Other", "Quarterly report"} << "";
    QTest::newRow("case and spaces") << " Report " << QStringList{"Quarterly report"} << "";
    QTest::newRow("nothing") << "zzz" << QStringList{} << "No matches";
}

void TestAppShell::search()
{
    QFETCH(QString, search);
    QFETCH(QStringList, titles);
    QFETCH(QString, empty);
    signIn();
    AppShell *s = makeShell();
    QCOMPARE(s->sidebar()->emptyLabel()->text(), QStringLiteral("No chats yet"));
    QVERIFY(s->sidebar()->emptyLabel()->isVisible());
    addChat(QStringLiteral("Quarterly report"));
    addChat(QStringLiteral("Other"));
    QTest::keyClicks(s->sidebar()->searchField(), search);
    QStringList shown;
    for (const QString &id : rowIds())
        shown.append(chats->byId(id)->title);
    QCOMPARE(shown, titles);
    QCOMPARE(s->sidebar()->emptyLabel()->isVisible(), !empty.isEmpty());
    QCOMPARE(s->sidebar()->list()->isVisible(), empty.isEmpty());
    if (!empty.isEmpty())
        QCOMPARE(s->sidebar()->emptyLabel()->text(), empty);
    // Clearing the search brings the full list back.
    s->sidebar()->searchField()->clear();
    QCOMPARE(rowIds().size(), 2);
}

void TestAppShell::agesFollowTheClock_data()
{
    QTest::addColumn<qint64>("laterSeconds");
    QTest::addColumn<QString>("age");
    QTest::newRow("at once") << qint64(0) << "now";
    QTest::newRow("five minutes") << qint64(300) << "5m";
    QTest::newRow("three hours") << qint64(3 * 3600 + 59) << "3h";
    QTest::newRow("two days") << qint64(2 * 86400) << "2d";
}

void TestAppShell::agesFollowTheClock()
{
    QFETCH(qint64, laterSeconds);
    QFETCH(QString, age);
    signIn();
    AppShell *s = makeShell();
    const QString id = addChat(QStringLiteral("Ages"));
    chats->setModel(id, QStringLiteral("llama-3.1-8b-instruct-Q4_K_M.gguf"));
    const qint64 made = chats->byId(id)->updatedAt;
    qint64 now = made;
    RecentChatsModel *model = s->sidebar()->model();
    model->setClock([&now] { return now; });
    QSignalSpy repaints(model, &QAbstractItemModel::dataChanged);
    now = made + laterSeconds * 1000;
    // No change of the chat: the minute timer alone moves the age on.
    QCOMPARE(s->sidebar()->ageTimer()->interval(), 60'000);
    QVERIFY(s->sidebar()->ageTimer()->isActive());
    QMetaObject::invokeMethod(s->sidebar()->ageTimer(), "timeout");
    QCOMPARE(repaints.count(), 1);
    const QString spoken = model->index(rowOf(id)).data(Qt::AccessibleTextRole).toString();
    // The age and the model name are isolated left to right, for right-to-left lines.
    QVERIFY2(spoken.contains(QChar(0x2066) + age + QChar(0x2069)), qPrintable(spoken));
    QVERIFY2(spoken.contains(QChar(0x2066) + QStringLiteral("llama-3.1-8b-instruct") + QChar(0x2069)),
             qPrintable(spoken));
}

void TestAppShell::rowActionsKeepTheirChat_data()
{
    QTest::addColumn<QString>("action");
    QTest::newRow("rename") << "renameChat";
    QTest::newRow("delete") << "deleteChat";
}

void TestAppShell::rowActionsKeepTheirChat()
{
    QFETCH(QString, action);
    signIn();
    AppShell *s = makeShell();
    const QString target = addChat(QStringLiteral("Target"));
    const QString other = addChat(QStringLiteral("Other & more"));
    ScriptedPrompts prompts;
    prompts.renameAnswer = QStringLiteral("  Renamed  ");
    // While the dialog is open the other chat is pinned and the target moves to another row.
    prompts.whileOpen = [&] { chats->togglePin(other); };
    s->sidebar()->setPrompts(&prompts);
    const int rowBefore = rowOf(target);

    QTest::mouseClick(s->sidebar()->list()->viewport(), Qt::LeftButton, {},
                      ChatRowDelegate::menuRect(rowRect(target), Qt::LeftToRight).center());
    QMenu *menu = s->sidebar()->rowMenu();
    QVERIFY(menu);
    auto *act = menu->findChild<QAction *>(action);
    QVERIFY(act);
    QVERIFY(act->isEnabled());
    act->trigger();
    menu->close();
    BX_TRY_COMPARE(prompts.asked, QStringList{QStringLiteral("Target")});
    BX_TRY_VERIFY(rowOf(target) != rowBefore || !chats->byId(target));
    if (action == QLatin1String("renameChat")) {
        BX_TRY_COMPARE(chats->byId(target)->title, QStringLiteral("Renamed"));
        QCOMPARE(chats->byId(other)->title, QStringLiteral("Other & more"));
    } else {
        BX_TRY_VERIFY(!chats->byId(target));
        QVERIFY(chats->byId(other));
        // And on the server, by the same id.
        BX_TRY_COMPARE(f->server.requests("DELETE", "/api/conversations/" + target.toUtf8()).size(), 1);
        QCOMPARE(f->server.requests("DELETE", "/api/conversations/" + other.toUtf8()).size(), 0);
    }
}

void TestAppShell::pinToggleOnTheRow()
{
    signIn();
    AppShell *s = makeShell();
    const QString a = addChat(QStringLiteral("Alpha"));
    addChat(QStringLiteral("Beta"));
    QCOMPARE(s->sidebar()->model()->rowCount(), 2); // no labels without pins or workspaces
    QTest::mouseClick(s->sidebar()->list()->viewport(), Qt::LeftButton, {},
                      ChatRowDelegate::pinRect(rowRect(a), Qt::LeftToRight).center());
    QVERIFY(chats->byId(a)->pinned);
    QCOMPARE(chats->activeId() == a, false); // the pin does not open the chat
    // The pinned section with its label, then the label over the rest.
    RecentChatsModel *model = s->sidebar()->model();
    QCOMPARE(model->rowCount(), 4);
    QCOMPARE(model->index(0).data().toString(), QStringLiteral("Pinned"));
    QCOMPARE(model->index(1).data(RecentChatsModel::IdRole).toString(), a);
    QCOMPARE(model->index(2).data().toString(), QStringLiteral("Chats"));
    // Space on the current row toggles it back.
    s->sidebar()->list()->setFocus();
    s->sidebar()->list()->setCurrentIndex(model->index(1));
    QTest::keyClick(s->sidebar()->list(), Qt::Key_Space);
    QVERIFY(!chats->byId(a)->pinned);
}

void TestAppShell::deleteRefusedWhileARunHolds()
{
    signIn();
    AppShell *s = makeShell();
    const QString id = addChat(QStringLiteral("Busy"));
    bool holds = true;
    const int probe = chats->setRunProbe([&holds](const QString &) { return holds; });
    s->sidebar()->openRowMenu(id, QPoint(10, 10));
    auto *del = s->sidebar()->rowMenu()->findChild<QAction *>(QStringLiteral("deleteChat"));
    QVERIFY(!del->isEnabled());
    QVERIFY(!del->toolTip().isEmpty());
    s->sidebar()->rowMenu()->close();

    // A run that takes the chat while the confirmation is open: refused, and the user is told.
    holds = false;
    ScriptedPrompts prompts;
    prompts.whileOpen = [&holds] { holds = true; };
    s->sidebar()->setPrompts(&prompts);
    QSignalSpy snacks(s->sidebar(), &Sidebar::snackRequested);
    waitTask(s->sidebar()->deleteFlow(id));
    QVERIFY(chats->byId(id));
    QCOMPARE(snacks.count(), 1);
    QCOMPARE(snacks.first().first().toString(), L10nX::tr(QStringLiteral("delete_refused_running")));
    chats->clearRunProbe(probe);
}

void TestAppShell::renameDialogKeepsOpenOnEnter()
{
    signIn();
    AppShell *s = makeShell();
    DialogSidebarPrompts dialogs(s);
    std::optional<QString> result = QStringLiteral("unset");
    bool done = false;
    auto ask = [](DialogSidebarPrompts *d, std::optional<QString> *result, bool *done) -> QCoro::Task<> {
        *result = co_await d->renameChat(QStringLiteral("Old <b>title</b>"));
        *done = true;
    };
    async::spawn(ask(&dialogs, &result, &done));
    QDialog *dialog = nullptr;
    BX_TRY_VERIFY((dialog = s->window()->findChild<QDialog *>(QStringLiteral("renameChatDialog"))));
    auto *field = dialog->findChild<QLineEdit *>(QStringLiteral("renameField"));
    QCOMPARE(field->text(), QStringLiteral("Old <b>title</b>"));
    BX_TRY_VERIFY(field->hasFocus());
    QTest::keyClick(field, Qt::Key_Return);
    QTest::keyClick(field, Qt::Key_Enter);
    // An unchanged title saves nothing; the keys act within the click, or from the queued events.
    waits::settle();
    QVERIFY(dialog->isVisible());
    QVERIFY(!done);
    field->setText(QStringLiteral(" New "));
    dialog->findChild<QPushButton *>(QStringLiteral("renameSave"))->click();
    BX_TRY_VERIFY(done);
    QCOMPARE(result, std::optional<QString>(QStringLiteral(" New "))); // untrimmed: the store trims
}

void TestAppShell::avatarLetter_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("letter");
    QTest::newRow("lower case") << "alice"
                                << "A";
    QTest::newRow("empty") << ""
                           << "?";
    QTest::newRow("emoji first") << QStringLiteral("\U0001F600bob") << QStringLiteral("\U0001F600");
    QTest::newRow("letter with a mark") << QStringLiteral("e\u0301mile") << QStringLiteral("E\u0301");
    QTest::newRow("arabic") << QStringLiteral("سارة") << QStringLiteral("س");
}

void TestAppShell::avatarLetter()
{
    QFETCH(QString, name);
    QFETCH(QString, letter);
    QCOMPARE(Sidebar::avatarLetter(name), letter);
}

void TestAppShell::picture_data()
{
    addLookRows();
}

void TestAppShell::picture()
{
    QFETCH(bool, dark);
    QFETCH(QString, language);
    signIn(QStringLiteral("admin"), QStringLiteral("alice"));
    ThemeController theme;
    LocaleController locale;
    theme.setMode(dark ? ThemeMode::dark : ThemeMode::light);
    locale.setCode(language);
    const QString running = addChat(QStringLiteral("Fix the flaky <b>build</b> & tests"),
                                    QStringLiteral("/home/me/brindlet"));
    chats->setModel(running, QStringLiteral("llama-3.1-8b-instruct-Q4_K_M.gguf"));
    const QString pinned = addChat(QStringLiteral("Quarterly report"));
    chats->togglePin(pinned);
    const QString done = addChat(QStringLiteral("Refactor the parser"), QStringLiteral("C:\\work\\parser"));
    chats->setModel(done, QStringLiteral("mistral-7B_Q8_0.GGUF"));
    chats->addMessageTo(done, QStringLiteral("user"), QStringLiteral("Split the parser into a lexer and a parser"));
    chats->addMessageTo(done, QStringLiteral("assistant"),
                        QStringLiteral("Done: `lexer.py` now yields tokens and `parser.py` consumes them.\n\n"
                                       "- 14 tests pass\n- no public name changed"));
    addChat(QStringLiteral("مراجعة الشيفرة"));
    chats->setActive(done);
    chats->setStatus(running, QStringLiteral("running"));
    chats->setStatus(done, QStringLiteral("done"));

    AppWindow window;
    window.prepare();
    auto *root = new BrindletApp(AppStores{f->auth.get(), chats.get(), &theme, &locale, sovereignty.get()}, nullptr,
                                 false);
    window.setRoot(root);
    QVERIFY(QTest::qWaitForWindowExposed(&window, waits::kLimitMs));
    auto *s = qobject_cast<AppShell *>(root->home());
    QVERIFY(s);
    QTest::mouseMove(&window, QPoint(900, 820));
    QTest::qWait(50);
    const QString look = QStringLiteral("%1_%2").arg(dark ? QStringLiteral("dark") : QStringLiteral("light"), language);
    // A caret that stays on, so that the pictures differ by the theme alone.
    const int flash = QApplication::cursorFlashTime();
    QApplication::setCursorFlashTime(0);
    const auto restoreFlash = qScopeGuard([flash] { QApplication::setCursorFlashTime(flash); });
    if (QWidget *focus = QApplication::focusWidget()) {
        focus->clearFocus();
        focus->setFocus();
    }
    QTest::qWait(20);
    const QImage shell = window.grab().toImage();
    QVERIFY(shell.save(screenshotPath(QStringLiteral("shell_%1.png").arg(look))));
    // To the other theme and back: the shell looks as it did, and the other theme differs.
    auto *switcher = root->findChild<ThemeSwitcher *>();
    QVERIFY(switcher);
    theme.setMode(dark ? ThemeMode::light : ThemeMode::dark);
    BX_TRY_VERIFY(!switcher->transition());
    QTest::qWait(20);
    const QImage other = window.grab().toImage();
    QVERIFY(other.save(screenshotPath(QStringLiteral("shell_%1_other.png").arg(look))));
    theme.setMode(dark ? ThemeMode::dark : ThemeMode::light);
    BX_TRY_VERIFY(!switcher->transition());
    QTest::qWait(20);
    const QImage back = window.grab().toImage();
    QVERIFY(back.save(screenshotPath(QStringLiteral("shell_%1_back.png").arg(look))));
    QVERIFY(other != shell);
    QCOMPARE(back, shell);
    // The sidebar's rows at three times their size, where the direction of each title shows.
    const QImage rows = s->sidebar()->grab(QRect(0, 130, s->sidebar()->rect().width(), 320)).toImage();
    QVERIFY(rows.scaled(rows.size() * 3, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                .save(screenshotPath(QStringLiteral("shell_sidebar_%1.png").arg(look))));
    s->go(AppView::Settings);
    QTest::qWait(20);
    QVERIFY(window.grab().toImage().save(screenshotPath(QStringLiteral("shell_settings_%1.png").arg(look))));
    // The chat with its answer and the artifact panel open at the reading end.
    s->go(AppView::Chat);
    auto *panel = s->findChild<ArtifactPanel *>();
    QVERIFY(panel);
    panel->toggle();
    QVERIFY(panel->isOpen());
    QTest::qWait(30);
    QVERIFY(window.grab().toImage().save(screenshotPath(QStringLiteral("shell_panel_%1.png").arg(look))));
    panel->toggle();

    // Every control has an object name and a spoken name, in either language.
    QStringList unnamed;
    const QList<QWidget *> controls = s->findChildren<QWidget *>();
    for (QWidget *w : controls) {
        const bool control = qobject_cast<QAbstractButton *>(w) || qobject_cast<QLineEdit *>(w)
                             || qobject_cast<QAbstractItemView *>(w);
        if (!control || !w->isVisibleTo(s)
            || (qobject_cast<QAbstractButton *>(w) && w->parent() && qobject_cast<QLineEdit *>(w->parent())))
            continue;
        if (w->objectName().isEmpty() || accessibleName(w).isEmpty())
            unnamed.append(w->objectName().isEmpty() ? QString::fromLatin1(w->metaObject()->className())
                                                     : w->objectName());
    }
    QCOMPARE(unnamed.join(QStringLiteral(", ")), QString());

    L10nX::setLanguage(QStringLiteral("en"));
    QGuiApplication::setLayoutDirection(Qt::LeftToRight);
    theme::apply(theme::buildLightTheme());
}

QTEST_MAIN(TestAppShell)
#include "tst_app_shell.moc"
