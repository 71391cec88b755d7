// The user administration page against the fake server: the list and its count, failed loads
// and unreadable accounts, the row menus, each change and its messages, the account an action
// names when the list moved meanwhile, late answers of older loads, accounts without an id, the
// dialogs, and pictures in the four looks.

#include "kit_fixture.h"
#include "scheduled_fixture.h"

#include "chat/chat_prompts.h"
#include "chat/users.h"
#include "run_task.h"
#include "ui/kit/page_scaffold.h"
#include "ui/pages/users_page.h"
#include "waits.h"

#include <QAbstractItemModel>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>

// Lets FakeAnswer serve as a column type in failedLoad_data.
Q_DECLARE_METATYPE(FakeAnswer)

namespace {

// Builds one account as the server lists it. A null id leaves out the id key, while an empty
// string keeps it. The email is the name plus @example.org.
Json account(const char *id, const char *name, const char *role = "user", bool locked = false)
{
    Json u = Json::object();
    if (id)
        u["id"] = id;
    u["username"] = name;
    u["email"] = std::string(name) + "@example.org";
    u["role"] = role;
    u["locked"] = locked;
    return u;
}

FakeAnswer listOf(const Json &accounts, int delayMs = 0)
{
    // Wraps the accounts under "users" in a 200 answer, held back by delayMs.
    return FakeAnswer::json(200, Json{{"users", accounts}}).delayed(delayMs);
}

// Confirms or declines the deletion, as the test scripts it.
class ConfirmPrompts : public ChatPrompts {
public:
    bool answer = true;
    QStringList titles;
    QStringList bodies;

    // Records the title and body, then answers as the test set; the other prompts answer nothing.
    QCoro::Task<bool> confirm(QString title, QString body) override
    {
        titles << title;
        bodies << body;
        co_return answer;
    }
    QCoro::Task<std::optional<QString>> askPassword(QString) override { co_return std::nullopt; }
    QCoro::Task<std::optional<QString>> pickFolder(QString, QString) override { co_return std::nullopt; }
    QCoro::Task<QStringList> pickFiles(QString, QString, QStringList) override { co_return {}; }
};

bool waitLoaded(UsersPage &page)
{
    return waits::until([&] { return !page.isLoading(); });
}

// The display text of each row, in the model's order.
QStringList names(UsersPage &page)
{
    QStringList out;
    for (int r = 0; r < page.model()->rowCount(); ++r)
        out.append(page.model()->index(r, 0).data().toString());
    return out;
}

QStringList entries(QMenu *menu)
{
    QStringList out;
    for (QAction *a : menu->actions())
        out << a->text();
    return out;
}

// Finds the action named usersAction_ plus the suffix ("role" finds usersAction_role); null when
// the menu has none.
QAction *entry(QMenu *menu, const char *name)
{
    return menu->findChild<QAction *>(QStringLiteral("usersAction_") + QString::fromLatin1(name));
}

// The page's dialog of that name that the action opens.
QDialog *opened(UsersPage &page, const QString &name, const std::function<void()> &start)
{
    start();
    QDialog *shown = nullptr;
    // Polls the page's children for a visible dialog with that object name. If several are visible
    // the last one found wins, and nullptr comes back when the wait runs out.
    const bool found = waits::until([&] {
        for (QDialog *dialog : page.findChildren<QDialog *>(name))
            if (dialog->isVisible())
                shown = dialog;
        return shown != nullptr;
    });
    return found ? shown : nullptr;
}

// Reloads the list and waits until that load is answered and shown: a request the page sent
// before it has reached the server by then.
bool laterRequestSeen(UsersPage &page, FakeServer &server)
{
    // Counting the list requests first lets the wait tell this load apart from earlier ones.
    const qsizetype before = server.requests("GET", "/api/admin/users").size();
    page.reload();
    return waits::until(
        [&] { return server.requests("GET", "/api/admin/users").size() > before && !page.isLoading(); });
}

} // namespace

class TestUsersPage : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Puts back the default look after tests that switch theme or language.
    void cleanup() { resetLook(); }
    void listAndCount_data();
    void listAndCount();
    void failedLoad_data();
    void failedLoad();
    void failedReloadKeepsTheList();
    void menus();
    void changes_data();
    void changes();
    void wrongRowRace();
    void olderAnswerArrivingLastIsDropped();
    void accountWithoutIdHasNoActions();
    void rowButton_data();
    void rowButton();
    void addDialog_data();
    void addDialog();
    void resetDialog();
    void deleteConfirmation_data();
    void deleteConfirmation();
    void controlsAreNamed();
    void picture_data();
    void picture();
};

void TestUsersPage::listAndCount_data()
{
    QTest::addColumn<Json>("accounts");
    QTest::addColumn<QString>("count");
    QTest::addColumn<QStringList>("letters");
    QTest::newRow("none") << Json::array() << "0 users" << QStringList{};
    QTest::newRow("one") << Json::array({account("1", "alice")}) << "1 user" << QStringList{"A"};
    // Rows keep the server's order, unsorted, and an empty name gets "?" as its letter. The
    // one-account row expects the singular "1 user".
    QTest::newRow("two in the server's order")
        << Json::array({account("2", "zed", "admin"), account("1", "")}) << "2 users" << QStringList{"Z", "?"};
}

void TestUsersPage::listAndCount()
{
    QFETCH(Json, accounts);
    QFETCH(QString, count);
    QFETCH(QStringList, letters);
    ScheduledFixture f;
    // The answer is held 150 ms, so the loading state can be checked before it comes.
    f.server.enqueue("GET", "/api/admin/users", listOf(accounts, 150));
    UsersPage page(new Users(f.session.get()));
    QVERIFY(page.isLoading());
    // While loading, the count reads "0 users" and the progress is visible.
    QCOMPARE(page.countLabel()->text(), QStringLiteral("0 users"));
    QVERIFY(page.findChild<QWidget *>(QStringLiteral("usersProgress"))->isVisibleTo(&page));
    QVERIFY(waitLoaded(page));
    QCOMPARE(page.countLabel()->text(), count);
    QVERIFY(!page.findChild<QWidget *>(QStringLiteral("usersProgress"))->isVisibleTo(&page));
    QVERIFY(page.listView()->isVisibleTo(&page));
    QStringList shown;
    for (int r = 0; r < page.model()->rowCount(); ++r)
        shown << page.model()->index(r, 0).data(users::LetterRole).toString();
    QCOMPARE(shown, letters);
    QCOMPARE(page.scaffold()->title(), QStringLiteral("Users"));
}

void TestUsersPage::failedLoad_data()
{
    QTest::addColumn<FakeAnswer>("answer");
    QTest::addColumn<QString>("error"); // empty: any text, but one
    QTest::newRow("refused") << FakeAnswer::json(403, Json{{"detail", "Admins only"}}) << "Admins only";
    QTest::newRow("server error") << FakeAnswer::json(500, Json{{"detail", "<b>db down</b>"}}) << "<b>db down</b>";
    // One account's username is a number, so the whole list fails rather than showing alice alone.
    QTest::newRow("an account that cannot be read")
        << listOf(Json::array({account("1", "alice"), Json{{"id", "2"}, {"username", 7}}})) << QString();
    // "users" is a string, not an array.
    QTest::newRow("no list") << FakeAnswer::json(200, Json{{"users", "many"}}) << QString();
    QTest::newRow("network down") << FakeAnswer::dropped() << QString();
}

void TestUsersPage::failedLoad()
{
    QFETCH(FakeAnswer, answer);
    QFETCH(QString, error);
    ScheduledFixture f;
    // setDefault answers every list request alike, so any retry fails too.
    f.server.setDefault("GET", "/api/admin/users", answer);
    UsersPage page(new Users(f.session.get()));
    QVERIFY(waitLoaded(page));
    QVERIFY(page.statusLabel()->isVisibleTo(&page));
    QVERIFY(!page.statusLabel()->text().isEmpty());
    if (!error.isEmpty())
        QCOMPARE(page.statusLabel()->text(), error);
    // Plain text, so the server's <b> markup in the 500 row shows as written.
    QCOMPARE(page.statusLabel()->textFormat(), Qt::PlainText);
    // An error in place of the list, never "0 users".
    QVERIFY(!page.listView()->isVisibleTo(&page));
    QVERIFY(!page.countLabel()->isVisibleTo(&page));
    // A failed first load leaves no accounts behind.
    QVERIFY(page.users().isEmpty());
}

void TestUsersPage::failedReloadKeepsTheList()
{
    ScheduledFixture f;
    f.server.enqueue("GET", "/api/admin/users", listOf(Json::array({account("1", "alice")})));
    // The reload fails: its error shows while the account from the first load stays.
    f.server.enqueue("GET", "/api/admin/users", FakeAnswer::json(500, Json{{"detail", "later"}}));
    UsersPage page(new Users(f.session.get()));
    QVERIFY(waitLoaded(page));
    page.reload();
    QVERIFY(waitLoaded(page));
    QCOMPARE(page.statusLabel()->text(), QStringLiteral("later"));
    QCOMPARE(page.users().size(), 1);
}

void TestUsersPage::menus()
{
    ScheduledFixture f;
    f.server.enqueue("GET", "/api/admin/users",
                     listOf(Json::array({account("1", "root", "admin"), account("2", "bob", "user", true),
                                         account("3", "eve", "Admin")})));
    UsersPage page(new Users(f.session.get()));
    QVERIFY(waitLoaded(page));
    std::unique_ptr<QMenu> admin(page.rowMenu(0));
    // An admin's menu offers Make user and Lock, a locked user's offers Make admin and Unlock, and
    // both end with Reset password and Delete.
    QCOMPARE(entries(admin.get()), (QStringList{"Make user", "Lock", "Reset password", "Delete"}));
    std::unique_ptr<QMenu> locked(page.rowMenu(1));
    QCOMPARE(entries(locked.get()), (QStringList{"Make admin", "Unlock", "Reset password", "Delete"}));
    // Only exactly "admin" is an administrator.
    std::unique_ptr<QMenu> other(page.rowMenu(2));
    QCOMPARE(entry(other.get(), "role")->text(), QStringLiteral("Make admin"));
    QCOMPARE(page.model()->index(2, 0).data(users::AdminRole).toBool(), false);
    // There is no fourth row, so no menu is built.
    QVERIFY(!page.rowMenu(3));
}

void TestUsersPage::changes_data()
{
    QTest::addColumn<QString>("action");
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QString>("body");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("snack");
    QTest::addColumn<bool>("reloads");

    // The id "u/1" is percent-encoded, so its slash cannot split the path.
    QTest::newRow("make admin") << "role" << QByteArray("PATCH") << QByteArray("/api/admin/users/u%2F1/role")
                                << R"({"role":"admin"})" << 200 << "Role updated" << true;
    QTest::newRow("lock") << "lock" << QByteArray("PATCH") << QByteArray("/api/admin/users/u%2F1/lock")
                          << R"({"locked":true})" << 200 << "User locked" << true;
    // The 403's detail becomes the snack text, and no reload follows.
    QTest::newRow("refused") << "role" << QByteArray("PATCH") << QByteArray("/api/admin/users/u%2F1/role")
                             << R"({"role":"admin"})" << 403 << "Cannot change the last admin" << false;
}

void TestUsersPage::changes()
{
    QFETCH(QString, action);
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, path);
    QFETCH(QString, body);
    QFETCH(int, status);
    QFETCH(QString, snack);
    QFETCH(bool, reloads);
    ScheduledFixture f;
    // The list is answered the same on every load, while the change's answer is queued once.
    f.server.setDefault("GET", "/api/admin/users", listOf(Json::array({account("u/1", "bob")})));
    f.server.enqueue(method, path,
                     FakeAnswer::json(status,
                                      status == 200 ? Json{{"ok", true}} : Json{{"detail", json::toStd(snack)}}));
    UsersPage page(new Users(f.session.get()));
    QVERIFY(waitLoaded(page));
    QSignalSpy snacks(&page, &UsersPage::snackRequested);
    std::unique_ptr<QMenu> menu(page.rowMenu(0));
    // The row name is turned into the action's object name suffix.
    entry(menu.get(), action.toLatin1().constData())->trigger();
    QVERIFY(waits::emitted(snacks));
    const QList<FakeRequest> sent = f.server.requests(method, path);
    QCOMPARE(sent.size(), 1);
    QCOMPARE(QString::fromUtf8(sent.first().body), body);
    QCOMPARE(snacks.size(), 1);
    QCOMPARE(snacks.first().first().toString(), snack);
    if (reloads)
        QVERIFY(waitLoaded(page));
    // A successful change reloads once, making two list requests; a refused one stays at one.
    QCOMPARE(f.server.requests("GET", "/api/admin/users").size(), reloads ? 2 : 1);
}

void TestUsersPage::wrongRowRace()
{
    ScheduledFixture f;
    f.server.enqueue("GET", "/api/admin/users", listOf(Json::array({account("a", "alice"), account("b", "bob")})));
    // The reload while the dialog is open brings a new account to the top: bob moves down a row.
    f.server.setDefault("GET", "/api/admin/users",
                        listOf(Json::array({account("c", "carol"), account("a", "alice"), account("b", "bob")})));
    f.server.enqueue("POST", "/api/admin/users/b/password", FakeAnswer::json(200, Json{{"ok", true}}));
    f.server.enqueue("PATCH", "/api/admin/users/b/lock", FakeAnswer::json(200, Json{{"ok", true}}));
    UsersPage page(new Users(f.session.get()));
    QVERIFY(waitLoaded(page));
    std::unique_ptr<QMenu> menu(page.rowMenu(1)); // bob's
    // The dialog opens from bob's menu before the reload moves him down to row 2.
    QDialog *dialog = opened(page, QStringLiteral("usersResetDialog"), [&] { entry(menu.get(), "reset")->trigger(); });
    QVERIFY(dialog);
    QCOMPARE(dialog->windowTitle(), QStringLiteral("Reset password — bob"));
    page.reload();
    QVERIFY(waitLoaded(page));
    QCOMPARE(names(page), (QStringList{"carol", "alice", "bob"}));
    dialog->findChild<QLineEdit *>(QStringLiteral("usersResetPassword"))->setText(QStringLiteral("n3w-passw0rd"));
    QSignalSpy done(&page, &UsersPage::snackRequested);
    dialog->findChild<QPushButton *>(QStringLiteral("usersResetConfirm"))->click();
    QVERIFY(waits::emitted(done, 1));
    // The password goes to b's path, the account the dialog was opened for, not to alice, who now
    // sits in row 1.
    QCOMPARE(f.server.requests("POST", "/api/admin/users/b/password").size(), 1);
    QCOMPARE(json::dumpText(f.server.requests("POST", "/api/admin/users/b/password").first().json()),
             json::dumpText(Json{{"new_password", "n3w-passw0rd"}}));
    // The menu opened before the reload still names bob too.
    entry(menu.get(), "lock")->trigger();
    QVERIFY(waits::emitted(done, 2));
    QCOMPARE(f.server.requests("PATCH", "/api/admin/users/b/lock").size(), 1);
    QCOMPARE(f.server.requests("PATCH", "/api/admin/users/a/lock").size(), 0);
    QCOMPARE(f.server.requests("POST", "/api/admin/users/a/password").size(), 0);
}

void TestUsersPage::olderAnswerArrivingLastIsDropped()
{
    ScheduledFixture f;
    f.server.enqueue("GET", "/api/admin/users", listOf(Json::array({account("first", "first")})));
    // The second list request is answered by a stream the test writes and finishes by hand.
    FakeStream *older = f.server.enqueueStream("GET", "/api/admin/users", 200,
                                               {{QByteArrayLiteral("Content-Type"), "application/json"}});
    f.server.enqueue("GET", "/api/admin/users", listOf(Json::array({account("new", "fresh")})));
    UsersPage page(new Users(f.session.get()));
    QVERIFY(waitLoaded(page));
    // An older load, its answer held back until a newer one has been applied.
    auto olderLoad = page.accounts()->load();
    // The older request must reach the stream before the reload is sent, so the two requests keep
    // this order.
    BX_TRY_VERIFY(older->isStarted());
    page.reload();
    QVERIFY(waitLoaded(page));
    QCOMPARE(names(page), QStringList{"fresh"});
    // The spy starts after the newer list is applied, so it can only catch the older answer.
    QSignalSpy applied(page.accounts(), &Users::changed);
    older->write(json::dump(Json{{"users", Json::array({account("old", "deleted meanwhile")})}}));
    older->finish();
    // The older load has had its answer and is over.
    waitTask(std::move(olderLoad));
    // The late answer emits no changed signal and leaves the newer list in place.
    QCOMPARE(applied.size(), 0);
    QCOMPARE(names(page), QStringList{"fresh"});
    QVERIFY(!page.isLoading());
}

void TestUsersPage::accountWithoutIdHasNoActions()
{
    ScheduledFixture f;
    ConfirmPrompts prompts;
    f.server.setDefault("GET", "/api/admin/users",
                        listOf(Json::array({account(nullptr, "ghost"), account("", "blank")})));
    UsersPage page(new Users(f.session.get(), &prompts));
    QVERIFY(waitLoaded(page));
    QCOMPARE(page.model()->rowCount(), 2);
    QVERIFY(!page.model()->index(0, 0).data(users::HasIdRole).toBool());
    QVERIFY(!page.rowMenu(0));
    QVERIFY(!page.rowMenu(1));
    // No reset dialog opens for an account without an id.
    QVERIFY(!page.openResetDialog(page.users().at(0)));
    // Asks nothing and sends nothing; the later reload gives a stray request time to show.
    page.confirmDelete(page.users().at(1));
    QVERIFY(laterRequestSeen(page, f.server));
    QVERIFY(prompts.titles.isEmpty());
    QCOMPARE(f.server.requestCount(), int(f.server.requests("GET", "/api/admin/users").size())); // only the list
}

void TestUsersPage::rowButton_data()
{
    QTest::addColumn<QString>("language");
    QTest::addColumn<bool>("hasId");
    QTest::newRow("en") << QStringLiteral("en") << true;
    QTest::newRow("ar") << QStringLiteral("ar") << true;
    QTest::newRow("en, no id") << QStringLiteral("en") << false;
    QTest::newRow("ar, no id") << QStringLiteral("ar") << false;
}

// The button at a row's end, on the left in Arabic, opens the account's menu; an account without
// an id has none.
void TestUsersPage::rowButton()
{
    QFETCH(QString, language);
    QFETCH(bool, hasId);
    // Sets the light theme and the row's language before the page is built.
    applyLook(false, language);
    ScheduledFixture f;
    f.server.setDefault("GET", "/api/admin/users", listOf(Json::array({account(hasId ? "1" : nullptr, "bob")})));
    UsersPage page(new Users(f.session.get()));
    page.resize(700, 500);
    page.show();
    QVERIFY(QTest::qWaitForWindowExposed(&page, waits::kLimitMs));
    QVERIFY(waitLoaded(page));
    QListView *list = page.listView();
    const QRect row = list->visualRect(page.model()->index(0, 0));
    // The button is 32 pixels wide and stands 8 pixels in from the row's end.
    const int d = 8 + 16;
    // Half the 32-pixel button plus the 8-pixel inset puts its centre 24 pixels in from the row's
    // end. The click lands there, from the right edge in English and from the left in Arabic.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                      QPoint(language == QLatin1String("ar") ? row.left() + d : row.right() - d, row.center().y()));
    QWidget *popup = QApplication::activePopupWidget();
    // Without an id no popup opens, and the expected name is empty.
    QCOMPARE(popup ? popup->objectName() : QString(), hasId ? QStringLiteral("usersRowMenu") : QString());
    if (popup) {
        // The menu is named after its account.
        QCOMPARE(popup->accessibleName(), QStringLiteral("bob"));
        popup->close();
    }
}

void TestUsersPage::addDialog_data()
{
    QTest::addColumn<bool>("create");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("snack");
    QTest::newRow("created") << true << 200 << "User created";
    QTest::newRow("refused by the server") << true << 422 << "Password must be at least 8 characters";
    // Status 0 queues no answer for the POST.
    QTest::newRow("cancelled") << false << 0 << QString();
}

void TestUsersPage::addDialog()
{
    QFETCH(bool, create);
    QFETCH(int, status);
    QFETCH(QString, snack);
    ScheduledFixture f;
    f.server.setDefault("GET", "/api/admin/users", listOf(Json::array({account("1", "alice")})));
    if (status)
        f.server.enqueue("POST", "/api/admin/users",
                         FakeAnswer::json(status,
                                          status == 200 ? Json{{"id", "2"}} : Json{{"detail", json::toStd(snack)}}));
    UsersPage page(new Users(f.session.get()));
    QVERIFY(waitLoaded(page));
    QDialog *dialog = opened(page, QStringLiteral("usersAddDialog"),
                             [&] { page.findChild<QPushButton *>(QStringLiteral("usersAdd"))->click(); });
    QVERIFY(dialog);
    QCOMPARE(dialog->windowTitle(), QStringLiteral("Add user"));
    QCOMPARE(dialog->findChild<QLineEdit *>(QStringLiteral("usersAddPassword"))->echoMode(), QLineEdit::Password);
    auto *role = dialog->findChild<QComboBox *>(QStringLiteral("usersAddRole"));
    // The role defaults to "user"; index 1 below picks "admin", as the sent body shows.
    QCOMPARE(role->currentData().toString(), QStringLiteral("user"));
    // Spaces around the name, email and password test the trimming checked below.
    dialog->findChild<QLineEdit *>(QStringLiteral("usersAddName"))->setText(QStringLiteral("  dana "));
    dialog->findChild<QLineEdit *>(QStringLiteral("usersAddEmail"))->setText(QStringLiteral(" dana@x.org"));
    dialog->findChild<QLineEdit *>(QStringLiteral("usersAddPassword"))->setText(QStringLiteral(" pw "));
    role->setCurrentIndex(1);
    QSignalSpy snacks(&page, &UsersPage::snackRequested);
    dialog->findChild<QPushButton *>(create ? QStringLiteral("usersAddConfirm") : QStringLiteral("usersAddCancel"))
        ->click();
    if (!create) {
        // The cancelled dialog sends nothing, and the later reload proves no POST was on its way.
        QVERIFY(laterRequestSeen(page, f.server));
        QCOMPARE(f.server.requests("POST", "/api/admin/users").size(), 0);
        QVERIFY(snacks.isEmpty());
        return;
    }
    QVERIFY(waits::emitted(snacks));
    const QList<FakeRequest> sent = f.server.requests("POST", "/api/admin/users");
    QCOMPARE(sent.size(), 1);
    // Names trimmed; the password as typed; no checks on the client.
    QCOMPARE(json::dumpText(sent.first().json()),
             json::dumpText(
                 Json{{"username", "dana"}, {"email", "dana@x.org"}, {"password", " pw "}, {"role", "admin"}}));
    QCOMPARE(snacks.first().first().toString(), snack);
    if (status == 200)
        QVERIFY(waitLoaded(page));
    // Only a created account brings a reload. The list still comes from setDefault, so alice alone
    // is shown.
    QCOMPARE(f.server.requests("GET", "/api/admin/users").size(), status == 200 ? 2 : 1);
    QCOMPARE(names(page), QStringList{"alice"});
}

void TestUsersPage::resetDialog()
{
    ScheduledFixture f;
    f.server.setDefault("GET", "/api/admin/users", listOf(Json::array({account("7", "bob")})));
    UsersPage page(new Users(f.session.get()));
    page.show();
    QVERIFY(waitLoaded(page));
    // Opened straight from the page rather than through the row menu.
    QDialog *dialog = page.openResetDialog(page.users().first());
    QVERIFY(dialog);
    auto *field = dialog->findChild<QLineEdit *>(QStringLiteral("usersResetPassword"));
    QCOMPARE(field->echoMode(), QLineEdit::Password);
    QCOMPARE(field->placeholderText(), QStringLiteral("New password (min 8)"));
    field->setText(QStringLiteral("x"));
    dialog->findChild<QPushButton *>(QStringLiteral("usersResetCancel"))->click();
    QVERIFY(laterRequestSeen(page, f.server));
    QCOMPARE(f.server.requests("POST", "/api/admin/users/7/password").size(), 0);
}

void TestUsersPage::deleteConfirmation_data()
{
    QTest::addColumn<bool>("answer");
    QTest::newRow("confirmed") << true;
    QTest::newRow("declined") << false;
}

void TestUsersPage::deleteConfirmation()
{
    QFETCH(bool, answer);
    ScheduledFixture f;
    ConfirmPrompts prompts;
    prompts.answer = answer;
    // Braces in the name check that the prompt's title shows it as written.
    f.server.setDefault("GET", "/api/admin/users", listOf(Json::array({account("7", "bob {user}")})));
    f.server.enqueue("DELETE", "/api/admin/users/7", FakeAnswer::json(200, Json{{"ok", true}}));
    UsersPage page(new Users(f.session.get(), &prompts));
    QVERIFY(waitLoaded(page));
    QSignalSpy snacks(&page, &UsersPage::snackRequested);
    std::unique_ptr<QMenu> menu(page.rowMenu(0));
    entry(menu.get(), "delete")->trigger();
    // confirm runs as a coroutine, so its call is awaited.
    BX_TRY_COMPARE(prompts.titles.size(), 1);
    QCOMPARE(prompts.titles.first(), QStringLiteral("Delete bob {user}?"));
    QCOMPARE(prompts.bodies.first(), L10nX::tr(QStringLiteral("delete_user_body")));
    if (answer) {
        QVERIFY(waits::emitted(snacks));
        QCOMPARE(snacks.last().first().toString(), QStringLiteral("User deleted"));
    } else {
        // Declining sends no DELETE, and the later reload gives one time to show.
        QVERIFY(laterRequestSeen(page, f.server));
    }
    QCOMPARE(f.server.requests("DELETE", "/api/admin/users/7").size(), answer ? 1 : 0);
}

void TestUsersPage::controlsAreNamed()
{
    ScheduledFixture f;
    // The name holds an ampersand, which the accessible text below must keep as written.
    f.server.setDefault("GET", "/api/admin/users", listOf(Json::array({account("1", "A & B", "admin", true)})));
    UsersPage page(new Users(f.session.get()));
    QVERIFY(waitLoaded(page));
    std::unique_ptr<QMenu> menu(page.rowMenu(0));
    QCOMPARE(entry(menu.get(), "role")->text(), QStringLiteral("Make user"));
    // Expects unnamedFocusable to return an empty list for the page.
    QCOMPARE(unnamedFocusable(&page), QStringList());
    QCOMPARE(page.model()->index(0, 0).data(Qt::AccessibleTextRole).toString(),
             QStringLiteral("A & B, Admin, locked, A & B@example.org"));
}

void TestUsersPage::picture_data()
{
    addLookRows();
}

void TestUsersPage::picture()
{
    QFETCH(bool, dark);
    QFETCH(QString, language);
    applyLook(dark, language);
    ScheduledFixture f;
    f.server.setDefault("GET", "/api/admin/users",
                        listOf(Json::array({account("1", "root", "admin"), account("2", "bob", "user", true),
                                            account("3", "carol"), account("4", "dana", "admin"),
                                            account("5", "eve.with.a.rather.long.user.name.for.the.row")})));
    UsersPage page(new Users(f.session.get()));
    page.resize(820, 560);
    page.show();
    QVERIFY(QTest::qWaitForWindowExposed(&page, waits::kLimitMs));
    QVERIFY(waitLoaded(page));
    // A short wait lets the list paint before the grab.
    QTest::qWait(50);
    const QString file =
        QStringLiteral("users_%1_%2.png").arg(dark ? QStringLiteral("dark") : QStringLiteral("light"), language);
    QVERIFY(page.grab().toImage().save(screenshotPath(file)));
    QCOMPARE(page.scaffold()->title(), L10nX::trIn(language, QStringLiteral("users")));
    // Arabic turns the whole page right-to-left.
    QCOMPARE(page.layoutDirection(), language == QLatin1String("ar") ? Qt::RightToLeft : Qt::LeftToRight);
}

QTEST_MAIN(TestUsersPage)
#include "tst_users_page.moc"
