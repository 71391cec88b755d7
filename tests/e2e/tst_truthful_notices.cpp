// What the assembled client says must be true: a message too long for one turn is sent as its start
// and its end, and the user is told so at the send and under the bubble, also after a restart; a web
// address that no application opens is not called saved; a sign-in error goes when the address
// changes; destructive questions answer Enter with Cancel; "New chat" opens the empty chat it made
// before; the counts of the next run read in the singular; a new event starts on the minute the
// editor shows; and the program started without a display says why it cannot run. Judged by what
// the screen and the accessibility interface show, what the server received, and the exit status.

#include "e2e_fixture.h"
#include "looks.h"
#include "shown_widget.h"

#include "chat/chat_thread.h"
#include "core/i18n/strings.h"
#include "core/iso_time.h"
#include "ui/chat/chat_page.h"
#include "ui/chat/thread_view.h"
#include "ui/pages/calendar_event_editor.h"
#include "ui/pages/calendar_page.h"
#include "ui/pages/users_page.h"
#include "ui/shell/login_page.h"
#include "ui/shell/sidebar.h"
#include "waits.h"

#include <QAbstractItemView>
#include <QAccessible>
#include <QClipboard>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QProcess>
#include <QPushButton>
#include <QScrollBar>
#include <QTcpServer>
#include <QToolButton>

namespace {

const QByteArray kStream = QByteArrayLiteral("/agent/loop/stream");
const QString kMarker = QStringLiteral("\n …[trimmed] …\n");

QString trk(const char *key, const TrArgs &args = {})
{
    return L10nX::tr(QString::fromLatin1(key), args);
}

// A long text whose every place is distinct: "00000000|00000001|…", so that a wrong offset shows.
QString numbered(int pieces)
{
    QString s;
    s.reserve(pieces * 9);
    for (int i = 0; i < pieces; ++i)
        s += QStringLiteral("%1|").arg(i, 8, 10, QLatin1Char('0'));
    return s;
}

bool activate(QWidget *window)
{
    window->activateWindow();
    return waits::until([window] { return window->isActiveWindow(); });
}

// The message items of the conversation as a screen reader finds them.
QList<QAccessibleInterface *> messageItems(ThreadView *thread)
{
    QList<QAccessibleInterface *> items;
    QAccessibleInterface *list = QAccessible::queryAccessibleInterface(thread->viewport());
    if (!list)
        return items;
    for (int i = 0; i < list->childCount(); ++i)
        if (QAccessibleInterface *item = list->child(i); item && item->role() == QAccessible::ListItem)
            items << item;
    return items;
}

// The texts a page shows: its visible labels, and what its list rows give for display and to a
// screen reader.
QStringList shownTexts(QWidget *page)
{
    QStringList texts;
    for (QLabel *label : page->findChildren<QLabel *>())
        if (label->isVisible())
            texts << visible(label->text());
    for (QAbstractItemView *view : page->findChildren<QAbstractItemView *>()) {
        QAbstractItemModel *model = view->model();
        for (int r = 0; model && r < model->rowCount(); ++r)
            for (int role : {int(Qt::DisplayRole), int(Qt::AccessibleTextRole), int(Qt::ToolTipRole)})
                texts << visible(model->index(r, 0).data(role).toString());
    }
    return texts;
}

QString cutNote(qsizetype head, qsizetype tail, qsizetype left)
{
    const auto n = [](qsizetype v) { return QLocale(QLocale::English, QLocale::UnitedStates).toString(qlonglong(v)); };
    return visible(
        trk("sent_cut_note",
            {{QStringLiteral("head"), n(head)}, {QStringLiteral("tail"), n(tail)}, {QStringLiteral("left"), n(left)}}));
}

} // namespace

class TestTruthfulNotices : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();

    void longPasteIsToldAtSendAndUnderTheBubble();
    void longMessageAfterAHistory();
    void trimmedSendPicture_data();
    void trimmedSendPicture();
    void webAddressThatNoApplicationOpens();
    void signInErrorGoesWhenTheAddressChanges();
    void signInPicture_data();
    void signInPicture();
    void enterInTheDeleteChatQuestionCancels();
    void deletePicture_data();
    void deletePicture();
    void enterInTheDeleteUserQuestionCancels();
    void newChatOpensTheEmptyChat();
    void nextRunInTheSingular();
    void newEventStartsOnTheShownMinute();
    void withoutADisplay();

private:
    // Sends a long text as the user does: pasted into the composer, then Enter.
    void paste(const QString &text);
    std::unique_ptr<Client> c;
};

void TestTruthfulNotices::init()
{
    c = std::make_unique<Client>();
}

void TestTruthfulNotices::cleanup()
{
    chat_page::setOsOpener({});
    c.reset();
}

void TestTruthfulNotices::paste(const QString &text)
{
    ComposerField *field = c->page()->field();
    QVERIFY(activate(c->app->window.get()));
    field->setFocus();
    BX_TRY_VERIFY(field->hasFocus());
    QGuiApplication::clipboard()->setText(text);
    QTest::keyClick(field, Qt::Key_V, Qt::ControlModifier);
    BX_TRY_COMPARE(field->toPlainText().size(), text.size());
    QTest::keyClick(field, Qt::Key_Return);
}

void TestTruthfulNotices::longPasteIsToldAtSendAndUnderTheBubble()
{
    c->storeSession();
    c->server.setDefault("POST", "/agent/turns/ack", FakeAnswer::json(200, Json::object()));
    c->start();
    FakeStream *stream = c->server.enqueueStream("POST", kStream);
    const QString text = numbered(60000); // 540,000 characters
    paste(text);
    BX_TRY_VERIFY(stream->isStarted());

    // The server got the first 31,000 and the last 12,000 characters around the marker, nothing more.
    const Json body = c->server.requests("POST", kStream).constFirst().json();
    const QString sent = json::textOr(body, "message");
    QCOMPARE(sent.size(), 43015);
    QCOMPARE(sent, text.left(31000) + kMarker + text.right(12000));

    // Told at the send: how much went and how much was left out; the notice stays until closed.
    const qsizetype left = text.size() - 43000;
    const QString notice = trk("sent_cut_notice",
                               {{QStringLiteral("head"), QStringLiteral("31,000")},
                                {QStringLiteral("tail"), QStringLiteral("12,000")},
                                {QStringLiteral("left"), QLocale(QLocale::English).toString(qlonglong(left))}});
    QVERIFY(c->snackShows(notice));
    QVERIFY(visible(c->snack()->text()).contains(QStringLiteral("497,000")));
    QCOMPARE(visible(c->snack()->accessibleName()), visible(notice));

    // The bubble keeps the whole text, and says under it what the agent got of it.
    ThreadView *thread = c->page()->threadView();
    BX_TRY_VERIFY(!thread->model()->messages().isEmpty());
    thread->layoutNow();
    QList<QAccessibleInterface *> items = messageItems(thread);
    QVERIFY(!items.isEmpty());
    QCOMPARE(items.first()->text(QAccessible::Name), trk("author_you") + QStringLiteral(": ") + text);
    QCOMPARE(visible(items.first()->text(QAccessible::Description)), cutNote(31000, 12000, left));
    QCOMPARE(visible(thread->note(0)), cutNote(31000, 12000, left));
    stream->write(frame("final", {{"answer", "Read what came."}}));
    stream->finish();
    BX_TRY_COMPARE(thread->model()->messages().size(), 2);
    // An answer says nothing of a cut.
    items = messageItems(thread);
    QCOMPARE(items.size(), 2);
    QVERIFY(!visible(items.last()->text(QAccessible::Description)).contains(cutNote(31000, 12000, left)));

    // After a restart the stored text is all there is; the mark is the same.
    const QString chatId = *c->chats()->activeId();
    c->restart();
    c->chats()->setActive(chatId);
    thread = c->page()->threadView();
    BX_TRY_COMPARE(thread->model()->messages().size(), 2);
    thread->layoutNow();
    items = messageItems(thread);
    QVERIFY(!items.isEmpty());
    QCOMPARE(visible(items.first()->text(QAccessible::Description)), cutNote(31000, 12000, left));
}

void TestTruthfulNotices::longMessageAfterAHistory()
{
    // The server keeps no transcript: the history goes before the text, and takes its share of the
    // start. The notice counts what went of the user's own text.
    c->storeSession();
    c->start();
    FakeStream *first = c->server.enqueueStream("POST", kStream);
    c->send(QStringLiteral("Short question"));
    BX_TRY_VERIFY(first->isStarted());
    first->write(frame("final", {{"answer", "Short answer"}}));
    first->finish();
    BX_TRY_COMPARE(c->chats()->active()->messages.size(), 2);
    QVERIFY(!c->snack()->isVisible() || !visible(c->snack()->text()).contains(QStringLiteral("31,000")));

    FakeStream *second = c->server.enqueueStream("POST", kStream);
    const QString text = numbered(10000); // 90,000 characters
    paste(text);
    BX_TRY_VERIFY(second->isStarted());
    const QString sent = json::textOr(c->server.requests("POST", kStream).constLast().json(), "message");
    QCOMPARE(sent.size(), 43015);
    const qsizetype at = sent.indexOf(kMarker);
    QVERIFY(at > 0);
    const QString before = sent.left(at);
    const qsizetype block = before.indexOf(text.left(9));
    QVERIFY(block > 0);
    const qsizetype head = at - block;
    QVERIFY(head < 31000);
    QCOMPARE(before.mid(block), text.left(head));
    QCOMPARE(sent.mid(at + kMarker.size()), text.right(12000));
    const qsizetype left = text.size() - head - 12000;
    const QString note = cutNote(head, 12000, left);
    const auto n = [](qsizetype v) { return QLocale(QLocale::English).toString(qlonglong(v)); };
    QVERIFY(c->snackShows(trk("sent_cut_notice", {{QStringLiteral("head"), n(head)},
                                                  {QStringLiteral("tail"), n(12000)},
                                                  {QStringLiteral("left"), n(left)}})));
    ThreadView *thread = c->page()->threadView();
    BX_TRY_COMPARE(thread->model()->messages().size(), 3);
    thread->layoutNow();
    const QList<QAccessibleInterface *> items = messageItems(thread);
    QCOMPARE(items.size(), 3);
    QCOMPARE(visible(items.at(2)->text(QAccessible::Description)), note);
    second->write(frame("final", {{"answer", "ok"}}));
    second->finish();
}

void TestTruthfulNotices::trimmedSendPicture_data()
{
    addLookRows();
}

void TestTruthfulNotices::trimmedSendPicture()
{
    QFETCH(bool, dark);
    QFETCH(QString, language);
    c->storeSession();
    c->start();
    LookScope look(dark, language);
    FakeStream *stream = c->server.enqueueStream("POST", kStream);
    paste(numbered(5000) + QStringLiteral(" the end of a long log"));
    BX_TRY_VERIFY(stream->isStarted());
    BX_TRY_VERIFY(c->snack()->isVisible());
    ThreadView *thread = c->page()->threadView();
    thread->layoutNow();
    // The thread follows its end: the bubble's last line and the note above the bar.
    BX_TRY_VERIFY(thread->verticalScrollBar()->value() == thread->verticalScrollBar()->maximum());
    QTest::qWait(300);
    QVERIFY(c->app->window->grab().save(
        screenshotPath(LookScope::fileName(QStringLiteral("trimmed_send"), dark, language))));
    stream->write(frame("final", {{"answer", "ok"}}));
    stream->finish();
}

void TestTruthfulNotices::webAddressThatNoApplicationOpens()
{
    QList<QUrl> asked;
    chat_page::setOsOpener([&asked](const QUrl &url) {
        asked << url;
        return false;
    });
    c->storeSession();
    c->start();
    ChatStore *chats = c->chats();
    const QString id = chats->newChat().id;
    chats->addMessageTo(id, QStringLiteral("user"), QStringLiteral("Where are the docs?"));
    chats->addMessageTo(id, QStringLiteral("assistant"), QStringLiteral("[docs](https://example.org/docs) are there."),
                        FinalPayload{});
    ThreadView *thread = c->page()->threadView();
    BX_TRY_COMPARE(thread->model()->messages().size(), 2);
    thread->layoutNow();
    const int row = thread->model()->rowCount() - 1;
    const QRect text = thread->textRect(row);
    QVERIFY(!text.isNull());
    QTest::mouseClick(thread->viewport(), Qt::LeftButton, {}, text.topLeft() + QPoint(8, 8));
    BX_TRY_COMPARE(asked.size(), 1);
    QCOMPARE(asked.first(), QUrl(QStringLiteral("https://example.org/docs")));
    const QString told = trk("link_no_opener",
                             {{QStringLiteral("address"), QStringLiteral("https://example.org/docs")}});
    QVERIFY(c->snackShows(told));
    QVERIFY(!c->snack()->text().contains(QStringLiteral("Saved to")));
    QVERIFY(!c->snack()->text().contains(trk("doc_no_opener").section(QLatin1Char('{'), 0, 0)));
}

void TestTruthfulNotices::signInErrorGoesWhenTheAddressChanges()
{
    // Nobody listens at this address.
    QTcpServer closed;
    QVERIFY(closed.listen(QHostAddress::LocalHost));
    const QString address = QStringLiteral("http://127.0.0.1:%1").arg(closed.serverPort());
    closed.close();
    prefs::store().setString(QStringLiteral("bx_backend"), address);
    c->start();
    auto *login = qobject_cast<LoginPage *>(c->app->root->home());
    QVERIFY(login);
    QVERIFY(activate(c->app->window.get()));
    auto *server = login->findChild<QLineEdit *>(QStringLiteral("serverField"));
    auto *user = login->findChild<QLineEdit *>(QStringLiteral("usernameField"));
    auto *password = login->findChild<QLineEdit *>(QStringLiteral("passwordField"));
    auto *error = login->findChild<QLabel *>(QStringLiteral("errorBox"));
    QVERIFY(server && user && password && error);
    user->setFocus();
    QTest::keyClicks(user, QStringLiteral("alice"));
    QTest::keyClicks(password, QStringLiteral("secret"));
    QTest::keyClick(password, Qt::Key_Return);
    BX_TRY_VERIFY(error->isVisible());
    QCOMPARE(error->text(), trk("server_unreachable"));

    // The user mends the address: the old verdict goes at once.
    server->setFocus();
    QTest::keyClick(server, Qt::Key_End);
    QTest::keyClick(server, Qt::Key_Backspace);
    QVERIFY(!error->isVisible());
    QVERIFY(error->text().isEmpty());
    // Typing elsewhere does not bring it back, and a new failure shows again.
    QTest::keyClicks(server, QStringLiteral("9"));
    QTest::keyClick(password, Qt::Key_Return);
    BX_TRY_VERIFY(error->isVisible());
}

void TestTruthfulNotices::signInPicture_data()
{
    addLookRows();
}

void TestTruthfulNotices::signInPicture()
{
    QFETCH(bool, dark);
    QFETCH(QString, language);
    QTcpServer closed;
    QVERIFY(closed.listen(QHostAddress::LocalHost));
    prefs::store().setString(QStringLiteral("bx_backend"),
                             QStringLiteral("http://127.0.0.1:%1").arg(closed.serverPort()));
    closed.close();
    c->start();
    LookScope look(dark, language);
    auto *login = qobject_cast<LoginPage *>(c->app->root->home());
    QVERIFY(login);
    auto *server = login->findChild<QLineEdit *>(QStringLiteral("serverField"));
    auto *password = login->findChild<QLineEdit *>(QStringLiteral("passwordField"));
    auto *error = login->findChild<QLabel *>(QStringLiteral("errorBox"));
    QTest::keyClicks(login->findChild<QLineEdit *>(QStringLiteral("usernameField")), QStringLiteral("alice"));
    QTest::keyClicks(password, QStringLiteral("secret"));
    QTest::keyClick(password, Qt::Key_Return);
    BX_TRY_VERIFY(error->isVisible());
    QVERIFY(c->app->window->grab().save(
        screenshotPath(LookScope::fileName(QStringLiteral("sign_in_unreachable"), dark, language))));
    QTest::keyClick(server, Qt::Key_Backspace);
    QVERIFY(!error->isVisible());
    QTest::qWait(50);
    QVERIFY(c->app->window->grab().save(
        screenshotPath(LookScope::fileName(QStringLiteral("sign_in_address_edited"), dark, language))));
}

void TestTruthfulNotices::enterInTheDeleteChatQuestionCancels()
{
    c->storeSession();
    c->start();
    const QString id = c->chats()->newChat().id;
    c->chats()->addMessageTo(id, QStringLiteral("user"), QStringLiteral("Keep me"));
    QVERIFY(activate(c->app->window.get()));
    async::spawn(c->shell()->sidebar()->deleteFlow(id));
    QPointer<QDialog> dialog = shownWidget<QDialog>(QStringLiteral("deleteChatDialog"));
    QVERIFY(dialog);
    QVERIFY(activate(dialog));
    auto *cancel = dialog->findChild<QPushButton *>(QStringLiteral("deleteCancel"));
    auto *del = dialog->findChild<QPushButton *>(QStringLiteral("deleteConfirm"));
    QVERIFY(cancel && del);
    // The keyboard starts on Cancel, and Enter answers with it.
    BX_TRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget *>(cancel));
    QVERIFY(!del->hasFocus());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    BX_TRY_VERIFY(!dialog || !dialog->isVisible());
    QVERIFY(c->server.sync(c->app->session->network())); // a deletion would have been sent first
    QVERIFY(c->chats()->byId(id));
    for (const FakeRequest &r : c->server.requests())
        QVERIFY(r.method != "DELETE");

    // Space on the focused button is the same answer; Delete needs a deliberate move to it.
    async::spawn(c->shell()->sidebar()->deleteFlow(id));
    dialog = shownWidget<QDialog>(QStringLiteral("deleteChatDialog"));
    QVERIFY(dialog && activate(dialog));
    BX_TRY_VERIFY(QApplication::focusWidget() && QApplication::focusWidget()->objectName() == "deleteCancel");
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    BX_TRY_VERIFY(!dialog || !dialog->isVisible());
    QVERIFY(c->chats()->byId(id));
}

void TestTruthfulNotices::deletePicture_data()
{
    addLookRows();
}

void TestTruthfulNotices::deletePicture()
{
    QFETCH(bool, dark);
    QFETCH(QString, language);
    c->storeSession();
    c->start();
    LookScope look(dark, language);
    const QString id = c->chats()->newChat().id;
    c->chats()->addMessageTo(id, QStringLiteral("user"), QStringLiteral("Quarterly report"));
    async::spawn(c->shell()->sidebar()->deleteFlow(id));
    QPointer<QDialog> dialog = shownWidget<QDialog>(QStringLiteral("deleteChatDialog"));
    QVERIFY(dialog);
    QTest::qWait(50);
    QVERIFY(dialog->grab().save(screenshotPath(LookScope::fileName(QStringLiteral("delete_chat"), dark, language))));
    dialog->reject();
}

void TestTruthfulNotices::enterInTheDeleteUserQuestionCancels()
{
    c->storeSession(QStringLiteral("admin"));
    Json bob{{"id", "u2"}, {"username", "bob"}, {"email", "bob@example.org"}, {"role", "user"}, {"locked", false}};
    c->server.setDefault("GET", "/api/admin/users", FakeAnswer::json(200, Json{{"users", Json::array({bob})}}));
    c->server.setDefault("DELETE", "/api/admin/users/u2", FakeAnswer::json(200, Json{{"ok", true}}));
    c->start();
    c->shell()->go(AppView::Users);
    auto *users = qobject_cast<UsersPage *>(c->shell()->page());
    QVERIFY(users);
    BX_TRY_VERIFY(!users->isLoading());
    std::unique_ptr<QMenu> menu(users->rowMenu(0));
    QVERIFY(menu);
    QAction *remove = menu->findChild<QAction *>(QStringLiteral("usersAction_delete"));
    QVERIFY(remove);
    remove->trigger();
    QPointer<QDialog> dialog = shownWidget<QDialog>(QStringLiteral("confirmDialog"));
    QVERIFY(dialog && activate(dialog));
    auto *go = dialog->findChild<QPushButton *>(QStringLiteral("confirmContinue"));
    QVERIFY(go);
    QCOMPARE(go->text(), trk("delete"));
    BX_TRY_VERIFY(QApplication::focusWidget() && QApplication::focusWidget()->objectName() == "confirmCancel");
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    BX_TRY_VERIFY(!dialog || !dialog->isVisible());
    // A reload, asked after any deletion the answer could have sent and answered in full.
    const qsizetype lists = c->server.requests("GET", "/api/admin/users").size();
    users->reload();
    BX_TRY_VERIFY(c->server.requests("GET", "/api/admin/users").size() > lists && !users->isLoading());
    QCOMPARE(c->server.requests("DELETE", "/api/admin/users/u2").size(), 0);
}

void TestTruthfulNotices::newChatOpensTheEmptyChat()
{
    c->storeSession();
    c->start();
    auto *button = c->shell()->sidebar()->findChild<QPushButton *>(QStringLiteral("newChatButton"));
    QVERIFY(button);
    QVERIFY(activate(c->app->window.get()));
    const auto press = [&] {
        button->setFocus(Qt::TabFocusReason);
        QTest::keyClick(button, Qt::Key_Space);
    };
    const qsizetype before = c->chats()->conversations().size();
    press();
    BX_TRY_COMPARE(c->chats()->conversations().size(), before + 1);
    const QString made = *c->chats()->activeId();
    press();
    press();
    waits::settle(); // the button acts within the click
    QCOMPARE(c->chats()->conversations().size(), before + 1);
    QCOMPARE(*c->chats()->activeId(), made);
    // The chat is there to be written to.
    BX_TRY_VERIFY(c->page()->field()->hasFocus());

    // From another chat, "New chat" goes back to the empty one.
    const QString other = c->chats()->newChat().id;
    c->chats()->addMessageTo(other, QStringLiteral("user"), QStringLiteral("Something"));
    c->chats()->setActive(other);
    press();
    BX_TRY_COMPARE(*c->chats()->activeId(), made);
    QCOMPARE(c->chats()->conversations().size(), before + 2);

    // Once it holds a message it is no longer new: the next click makes another.
    FakeStream *stream = c->server.enqueueStream("POST", kStream);
    c->send(QStringLiteral("Hello"));
    BX_TRY_VERIFY(stream->isStarted());
    stream->write(frame("final", {{"answer", "Hi"}}));
    stream->finish();
    BX_TRY_COMPARE(c->chats()->byId(made)->messages.size(), 2);
    press();
    BX_TRY_COMPARE(c->chats()->conversations().size(), before + 3);
    QVERIFY(*c->chats()->activeId() != made);
}

void TestTruthfulNotices::nextRunInTheSingular()
{
    c->storeSession();
    const QDateTime soon = QDateTime::currentDateTimeUtc().addSecs(65 * 60);
    const Json task{{"id", "t1"},
                    {"name", "Nightly"},
                    {"enabled", true},
                    {"next_run", json::toStd(iso_time::utcText(soon, 0))},
                    {"schedule", {{"repeat", "daily"}, {"time", "morning"}}}};
    c->server.setDefault("GET", "/api/scheduled", FakeAnswer::json(200, Json{{"tasks", Json::array({task})}}));
    c->start();
    c->shell()->go(AppView::Scheduled);
    QWidget *page = c->shell()->page();
    QVERIFY(page);
    // The row's line and what a screen reader hears of it.
    const auto said = [page] { return shownTexts(page).join(QLatin1Char('|')); };
    QVERIFY2(waits::until([&] { return said().contains(QStringLiteral("Next run in 1 hour")); }), qPrintable(said()));
    QVERIFY(!said().contains(QStringLiteral("Next run in 1 hours")));
}

void TestTruthfulNotices::newEventStartsOnTheShownMinute()
{
    c->storeSession();
    c->server.setDefault("GET", "/api/calendar/events", FakeAnswer::json(200, Json{{"events", Json::array()}}));
    c->server.setDefault("POST", "/api/calendar/events", FakeAnswer::json(200, Json{{"id", "e1"}}));
    c->start();
    c->shell()->go(AppView::Calendar);
    auto *calendar = qobject_cast<CalendarPage *>(c->shell()->page());
    QVERIFY(calendar);
    auto *add = calendar->findChild<QToolButton *>(QStringLiteral("calendarAddButton"));
    QVERIFY(add);
    BX_TRY_VERIFY(add->isVisible() && add->isEnabled());
    add->click();
    QPointer<CalendarEventEditor> editor = shownWidget<CalendarEventEditor>(QStringLiteral("calendarEventEditor"));
    QVERIFY(editor);
    auto *start = editor->findChild<QPushButton *>(QStringLiteral("calendarStartButton"));
    QVERIFY(start);
    const QString shown = visible(start->text()).trimmed();
    auto *title = editor->findChild<QLineEdit *>(QStringLiteral("calendarTitleField"));
    QVERIFY(title);
    QTest::keyClicks(title, QStringLiteral("Review"));
    QTest::keyClick(title, Qt::Key_Return);
    BX_TRY_COMPARE(c->server.requests("POST", "/api/calendar/events").size(), 1);
    const Json body = c->server.requests("POST", "/api/calendar/events").constFirst().json();
    const QString sent = json::textOr(body, "start");
    // Whole minutes, and the minute the button showed.
    QVERIFY2(sent.endsWith(QLatin1String(":00.000Z")), qPrintable(sent));
    const QDateTime at = QDateTime::fromString(sent, Qt::ISODateWithMs).toLocalTime();
    QCOMPARE(at.toString(QStringLiteral("yyyy-MM-dd  HH:mm")), shown);
}

void TestTruthfulNotices::withoutADisplay()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        env.remove(QString::fromLatin1(name));
    QTemporaryDir home;
    env.insert(QStringLiteral("HOME"), home.path());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
    QProcess app;
    app.setProcessEnvironment(env);
    app.start(QStringLiteral(BX_APP_PATH), {});
    QVERIFY(app.waitForFinished(30000));
    QCOMPARE(app.exitStatus(), QProcess::NormalExit);
    QCOMPARE(app.exitCode(), 1);
    QVERIFY2(app.readAllStandardError().contains("Brindlet needs a graphical session"), "no plain word");

    // A platform that is named but cannot be opened ends the same way, not with an abort.
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    app.setProcessEnvironment(env);
    app.start(QStringLiteral(BX_APP_PATH), {});
    QVERIFY(app.waitForFinished(30000));
    QCOMPARE(app.exitStatus(), QProcess::NormalExit);
    QCOMPARE(app.exitCode(), 1);
    QVERIFY(app.readAllStandardError().contains("Brindlet needs a graphical session"));
}

QTEST_MAIN(TestTruthfulNotices)
#include "tst_truthful_notices.moc"
