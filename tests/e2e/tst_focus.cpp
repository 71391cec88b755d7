// Where the keys go when the chat page opens in the assembled client: on every way in (a sign-in
// on the sign-in page, a restored session, a chat chosen in the sidebar, the way back from each
// other page) the first keys the user types land in the composer. Keys are sent to the window
// with the focus, as the keyboard sends them, not to a widget the test picks.

#include "e2e_fixture.h"

#include "core/i18n/strings.h"
#include "ui/kit/page_scaffold.h"
#include "ui/pages/calendar_event_editor.h"
#include "ui/pages/calendar_page.h"
#include "ui/pages/scheduled_tasks_page.h"
#include "ui/pages/settings_page.h"
#include "ui/pages/users_page.h"
#include "ui/shell/login_page.h"
#include "ui/shell/sidebar.h"
#include "waits.h"

#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>

namespace {

// What the keyboard types: the keys go to the window that has the focus, and within it to its
// focused control.
void typeOnKeyboard(const QString &text)
{
    // Passing a null widget leaves the choice of target to QTest, which follows the application's
    // focus. The test never decides where the keys land.
    QTest::keyClicks(static_cast<QWidget *>(nullptr), text);
}

// Gives "objectName (ClassName)" or "no focus", for naming in failure messages where the keys
// went.
QString focusName()
{
    QWidget *w = QApplication::focusWidget();
    return w ? QStringLiteral("%1 (%2)").arg(w->objectName(), QString::fromLatin1(w->metaObject()->className()))
             : QStringLiteral("no focus");
}

// Returns the scaffold for the four pages the "back from" rows open, and null for any other page.
// The caller QVERIFYs that result.
PageScaffold *scaffoldOf(QWidget *page)
{
    if (auto *p = qobject_cast<ScheduledTasksPage *>(page))
        return p->scaffold();
    if (auto *p = qobject_cast<CalendarPage *>(page))
        return p->scaffold();
    if (auto *p = qobject_cast<SettingsPage *>(page))
        return p->scaffold();
    if (auto *p = qobject_cast<UsersPage *>(page))
        return p->scaffold();
    return nullptr;
}

// Returns -1 when the chat is not in the model, which is how a chat filtered out by the search
// shows.
int rowOf(Sidebar *sidebar, const QString &id)
{
    RecentChatsModel *model = sidebar->model();
    for (int row = 0; row < model->rowCount(); ++row)
        if (model->index(row).data(RecentChatsModel::IdRole).toString() == id)
            return row;
    return -1;
}

} // namespace

// Runs one test per way into the chat page, each with a fresh Client made in init and destroyed in
// cleanup.
class TestFocus : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();

    void firstKeysLandInTheComposer_data();
    void firstKeysLandInTheComposer();

private:
    std::unique_ptr<Client> c;
};

void TestFocus::init()
{
    c = std::make_unique<Client>();
}

void TestFocus::cleanup()
{
    c.reset();
}

void TestFocus::firstKeysLandInTheComposer_data()
{
    QTest::addColumn<QString>("way");
    // "sign-in" rows take the login branch, and "back" rows choose a page by their last word.
    // "back with the wordmark" matches none of the page names, so the ternary below falls through
    // to Settings and the row returns via the wordmark.
    for (const char *row :
         {"sign-in with Enter", "sign-in with the button", "restored session", "chosen chat", "back from scheduled",
          "back from calendar", "back from settings", "back from users", "back with the wordmark"})
        QTest::newRow(row) << QString::fromLatin1(row);
}

void TestFocus::firstKeysLandInTheComposer()
{
    QFETCH(QString, way);
    c->server.setDefault("GET", "/api/scheduled", FakeAnswer::json(200, Json{{"tasks", Json::array()}}));
    c->server.setDefault("GET", "/api/calendar/events", FakeAnswer::json(200, Json{{"events", Json::array()}}));
    c->server.setDefault("GET", "/api/admin/users", FakeAnswer::json(200, Json{{"users", Json::array()}}));

    if (way.startsWith(QLatin1String("sign-in"))) {
        // The login answer is queued once and carries a token with 600 minutes left. Exactly one
        // POST is expected further down.
        const Json login = {{"access_token", json::toStd(tokenWithMinutesLeft(600))},
                            {"user_id", "u1"},
                            {"username", "alice"},
                            {"role", "user"}};
        c->server.enqueue("POST", "/api/auth/login", FakeAnswer::json(200, login));
        c->start();
        QVERIFY(c->app->window->isActiveWindow() || QTest::qWaitForWindowActive(c->app->window.get()));
        auto *login_ = qobject_cast<LoginPage *>(c->app->root->home());
        QVERIFY(login_);
        // The user name field has the keys as the page opens; the password field is clicked into.
        BX_TRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget *>(login_->usernameField()));
        typeOnKeyboard(QStringLiteral("alice"));
        QTest::mouseClick(login_->passwordField(), Qt::LeftButton);
        typeOnKeyboard(QStringLiteral("secret"));
        if (way.endsWith(QLatin1String("Enter")))
            QTest::keyClick(static_cast<QWidget *>(nullptr), Qt::Key_Return);
        else
            QTest::mouseClick(login_->signInButton(), Qt::LeftButton);
        BX_TRY_VERIFY(c->page() && c->page()->isVisible());
        const QList<FakeRequest> sent = c->server.requests("POST", "/api/auth/login");
        QCOMPARE(sent.size(), 1);
        // One POST carrying "alice" shows that the typed keys reached the user name field.
        QCOMPARE(json::parse(sent.first().body).value("username", std::string()), std::string("alice"));
    } else {
        // Only the users page needs the admin session.
        c->storeSession(way == QLatin1String("back from users") ? QStringLiteral("admin") : QStringLiteral("user"));
        c->start();
        QVERIFY(c->app->window->isActiveWindow() || QTest::qWaitForWindowActive(c->app->window.get()));
    }
    ChatPage *page = c->page();
    QVERIFY(page);
    AppShell *shell = c->shell();

    if (way == QLatin1String("chosen chat")) {
        const QString first = c->chats()->newChat().id;
        c->chats()->addMessageTo(first, QStringLiteral("user"), QStringLiteral("Alpha question"));
        const QString second = c->chats()->newChat().id;
        c->chats()->addMessageTo(second, QStringLiteral("user"), QStringLiteral("Beta question"));
        // The user searches the sidebar, then clicks the chat it found.
        Sidebar *sidebar = shell->sidebar();
        QTest::mouseClick(sidebar->searchField(), Qt::LeftButton);
        typeOnKeyboard(QStringLiteral("Alpha"));
        // Typing "Alpha" must keep the first chat and filter out the second before the click.
        BX_TRY_VERIFY(rowOf(sidebar, first) >= 0 && rowOf(sidebar, second) < 0);
        // The row's rectangle is looked up after filtering, and the click lands 40 pixels left of
        // its centre.
        const QRect row = sidebar->list()->visualRect(sidebar->model()->index(rowOf(sidebar, first)));
        QTest::mouseClick(sidebar->list()->viewport(), Qt::LeftButton, {}, row.center() - QPoint(40, 0));
        BX_TRY_COMPARE(c->chats()->activeId(), std::optional<QString>(first));
    } else if (way.startsWith(QLatin1String("back "))) {
        const AppView view = way.endsWith(QLatin1String("scheduled"))  ? AppView::Scheduled
                             : way.endsWith(QLatin1String("calendar")) ? AppView::Calendar
                             : way.endsWith(QLatin1String("users"))    ? AppView::Users
                                                                       : AppView::Settings;
        QTest::mouseClick(shell->sidebar()->tile(view), Qt::LeftButton);
        BX_TRY_VERIFY(shell->page() && shell->page()->isVisible());
        QWidget *other = shell->page();
        QVERIFY(!page->isVisible());
        // The user worked in the page: typed into its first field, where it has one.
        if (auto *field = other->findChild<QLineEdit *>(); field && field->isVisible() && field->isEnabled()) {
            QTest::mouseClick(field, Qt::LeftButton);
            QCOMPARE(QApplication::focusWidget(), static_cast<QWidget *>(field));
            typeOnKeyboard(QStringLiteral("x"));
        }
        if (way.endsWith(QLatin1String("wordmark"))) {
            QTest::mouseClick(shell->wordmark(), Qt::LeftButton);
        } else {
            PageScaffold *scaffold = scaffoldOf(other);
            QVERIFY(scaffold);
            QTest::mouseClick(scaffold->closeButton(), Qt::LeftButton);
        }
        BX_TRY_COMPARE(shell->view(), AppView::Chat);
        QVERIFY(page->isVisible());
    }

    // Called before the keys are typed, after every way in has finished its clicks.
    waits::settle();
    typeOnKeyboard(QStringLiteral("hello"));
    // An exact match fails both if keys went elsewhere and if earlier text reached the composer.
    // The message names the widget that held focus.
    QVERIFY2(page->field()->toPlainText() == QLatin1String("hello"),
             qPrintable(QStringLiteral("composer holds \"%1\", the keys went to %2")
                            .arg(page->field()->toPlainText(), focusName())));
    QCOMPARE(QApplication::focusWidget(), static_cast<QWidget *>(page->field()));
}

QTEST_MAIN(TestFocus)
#include "tst_focus.moc"
