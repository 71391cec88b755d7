// The user administration's server work without a screen, against the fake server: the list and
// its failures, each change with its body, notice and reload, a refused change, the deletion's
// question, an older load answering after a newer one, and an answer that comes after the
// object is gone.

#include "chat/chat_prompts.h"
#include "chat/users.h"
#include "fake_server.h"
#include "run_task.h"
#include "signed_in.h"
#include "waits.h"

#include <QSignalSpy>
#include <QTest>

#include <memory>

// Registers FakeAnswer with Qt's meta-type system so QTest::addColumn<FakeAnswer> and QFETCH can
// carry whole answers as a column of load_data's table.
Q_DECLARE_METATYPE(FakeAnswer)

namespace {

// The list endpoint; the tests both answer and count requests on this path, so a reload after a
// change shows up as a second GET here.
const QByteArray kList = QByteArrayLiteral("/api/admin/users");

// Builds one account as the list endpoint sends it; a null id leaves the "id" key out entirely,
// which the "no id" row of deletionAsksFirst relies on. The email is the name with a fixed domain
// appended.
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

// Wraps an accounts array as a 200 JSON answer shaped {"users": [...]}, the body a load reads its
// list from.
FakeAnswer listOf(const Json &accounts)
{
    return FakeAnswer::json(200, Json{{"users", accounts}});
}

// Returns the usernames in the order Users keeps them, so a comparison checks the server's order
// as well as the content.
QStringList names(const Users &users)
{
    QStringList out;
    for (const AdminUser &u : users.users())
        out << u.username;
    return out;
}

// Confirms or declines the deletion, as the test scripts it.
class ConfirmPrompts : public ChatPrompts {
public:
    // What every confirmation returns; deletionAsksFirst sets it to false to decline.
    bool answer = true;
    // Each question's title in the order asked; its size is how many times the user was asked,
    // whatever the answer.
    QStringList titles;
    // The action key of each destructive confirmation, in order.
    QStringList actions;

    // Records the title before answering, so a declined question is still counted.
    QCoro::Task<bool> confirm(QString title, QString) override
    {
        titles << title;
        co_return answer;
    }
    // Records the key and then goes through confirm, so one destructive question adds one entry to
    // each list.
    QCoro::Task<bool> confirmDestructive(QString title, QString body, QString actionKey) override
    {
        actions << actionKey;
        return confirm(std::move(title), std::move(body));
    }
    // The other prompts answer as a cancelled dialog would: no password, no folder, no files.
    QCoro::Task<std::optional<QString>> askPassword(QString) override { co_return std::nullopt; }
    QCoro::Task<std::optional<QString>> pickFolder(QString, QString) override { co_return std::nullopt; }
    QCoro::Task<QStringList> pickFiles(QString, QString, QStringList) override { co_return {}; }
};

} // namespace

// Each test gets a new signed-in account in init and loses it in cleanup, so queued answers and
// request logs do not carry over between rows.
class TestUsers : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();

    void load_data();
    void load();
    void failedReloadKeepsTheList();
    void changes_data();
    void changes();
    void refusedChangeKeepsTheList();
    void deletionAsksFirst_data();
    void deletionAsksFirst();
    void olderLoadAnsweringLastIsDropped();
    void answerAfterTheObjectWentIsDropped();

private:
    // Owns the signed-in account, with its session and server; reset in cleanup.
    std::unique_ptr<SignedIn> m_account;
    // Borrowed from m_account's server; cleared before the account goes, so it never points past
    // its owner.
    FakeServer *m_server = nullptr;
};

// If the account fails to start, QVERIFY ends the row here and m_server stays null.
void TestUsers::init()
{
    m_account = std::make_unique<SignedIn>();
    QVERIFY(m_account->start());
    m_server = m_account->server.get();
}

// Drops the borrowed pointer first, then the account that owns the server.
void TestUsers::cleanup()
{
    m_server = nullptr;
    m_account.reset();
}

// Each row gives the list answer, the names expected after the load, and what error is expected.
void TestUsers::load_data()
{
    QTest::addColumn<FakeAnswer>("answer");
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QString>("error"); // "-": none; empty: any text, but one
    QTest::newRow("the server's order") << listOf(
        Json::array({account("2", "zed", "admin"), account("1", "amy", "user", true)}))
                                        << QStringList{"zed", "amy"} << "-";
    QTest::newRow("none") << listOf(Json::array()) << QStringList{} << "-";
    QTest::newRow("refused") << FakeAnswer::json(403, Json{{"detail", "Admins only"}}) << QStringList{}
                             << "Admins only";
    // A username sent as a number spoils the whole answer: even the readable first account is not
    // kept, and some error text is required.
    QTest::newRow("an account that cannot be read")
        << listOf(Json::array({account("1", "alice"), Json{{"id", "2"}, {"username", 7}}})) << QStringList{}
        << QString();
    // The connection closes without an answer; any non-empty error text passes.
    QTest::newRow("network down") << FakeAnswer::dropped() << QStringList{} << QString();
}

// Checks the state and signals around one load: loading from construction on, one changed when the
// load starts and one when it ends, then the names and error from the table.
void TestUsers::load()
{
    QFETCH(FakeAnswer, answer);
    QFETCH(QStringList, names);
    QFETCH(QString, error);
    m_server->setDefault("GET", kList, answer);
    Users users(m_account->session.get());
    // A new Users counts as loading even before load() is called.
    QVERIFY(users.isLoading()); // until the first answer
    // Spied after construction, so the count holds only what load itself emits.
    QSignalSpy changes(&users, &Users::changed);
    auto loading = users.load();
    // The load says at once that it runs, with no error from before.
    QCOMPARE(changes.size(), 1);
    QVERIFY(users.isLoading());
    // Drives the event loop until the load task ends.
    waitTask(std::move(loading));
    QVERIFY(!users.isLoading());
    QCOMPARE(changes.size(), 2);
    QCOMPARE(::names(users), names);
    if (error == QLatin1String("-")) {
        QVERIFY(!users.error());
    } else {
        QVERIFY(users.error());
        QVERIFY(!users.error()->isEmpty());
        if (!error.isEmpty())
            QCOMPARE(*users.error(), error);
    }
    // Asked once (a dropped connection may be asked again by the network layer itself).
    if (!answer.drop)
        QCOMPARE(m_server->requests("GET", kList).size(), 1);
    // The last request carries the session's token as a bearer header; with no token, the
    // comparison expects "Bearer " followed by nothing.
    QCOMPARE(m_server->requests().last().header("Authorization"),
             QByteArray("Bearer ") + m_account->session->token().value_or(QString()).toUtf8());
}

// The three queued answers are served one per GET in this order: a list, a 500, then another list.
void TestUsers::failedReloadKeepsTheList()
{
    m_server->enqueue("GET", kList, listOf(Json::array({account("1", "alice")})));
    m_server->enqueue("GET", kList, FakeAnswer::json(500, Json{{"detail", "later"}}));
    m_server->enqueue("GET", kList, listOf(Json::array({account("2", "bob")})));
    Users users(m_account->session.get());
    waitTask(users.load());
    waitTask(users.load());
    // The failed reload turns the 500's detail into the error but keeps the list from the first
    // load.
    QCOMPARE(users.error(), std::optional<QString>(QStringLiteral("later")));
    QCOMPARE(names(users), QStringList{"alice"});
    // The next good load clears the error.
    waitTask(users.load());
    QVERIFY(!users.error());
    QCOMPARE(names(users), QStringList{"bob"});
}

// Each row names a change, the method and path it must hit, the exact body text, and the notice
// that must follow.
void TestUsers::changes_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QString>("body");
    QTest::addColumn<QString>("notice");

    // The name and email are trimmed before sending, while the password keeps its blanks.
    QTest::newRow("create, names trimmed, the password as typed")
        << "create" << QByteArray("POST") << QByteArray("/api/admin/users")
        << R"({"username":"dana","email":"dana@x.org","password":" pw ","role":"admin"})"
        << "User created";
    // The id "u/1" goes into the path percent-encoded as "u%2F1", so its slash cannot split the
    // path into extra segments.
    QTest::newRow("role") << "role" << QByteArray("PATCH") << QByteArray("/api/admin/users/u%2F1/role")
                          << R"({"role":"admin"})"
                          << "Role updated";
    QTest::newRow("lock") << "lock" << QByteArray("PATCH") << QByteArray("/api/admin/users/u%2F1/lock")
                          << R"({"locked":true})"
                          << "User locked";
    QTest::newRow("unlock") << "unlock" << QByteArray("PATCH") << QByteArray("/api/admin/users/u%2F1/lock")
                            << R"({"locked":false})"
                            << "User unlocked";
    QTest::newRow("reset") << "reset" << QByteArray("POST") << QByteArray("/api/admin/users/u%2F1/password")
                           << R"({"new_password":"n3w pass"})"
                           << "Password reset";
    // A deletion sends no body, so the expected text is empty.
    QTest::newRow("delete") << "delete" << QByteArray("DELETE") << QByteArray("/api/admin/users/u%2F1") << QString()
                            << "User deleted";
}

// Loads one account, makes a change, then checks the one request sent, its body, the notice, and
// the reload that follows.
void TestUsers::changes()
{
    QFETCH(QString, change);
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, path);
    QFETCH(QString, body);
    QFETCH(QString, notice);
    // The first list is for the initial load; the second, with dana added, answers the reload
    // after the change.
    m_server->enqueue("GET", kList, listOf(Json::array({account("u/1", "bob")})));
    m_server->enqueue("GET", kList, listOf(Json::array({account("u/1", "bob"), account("2", "dana")})));
    m_server->enqueue(method, path, FakeAnswer::json(200, Json{{"ok", true}}));
    ConfirmPrompts prompts;
    Users users(m_account->session.get(), &prompts);
    waitTask(users.load());
    QSignalSpy snacks(&users, &Users::snackRequested);
    // Copied before the change, since the reload replaces the list that users() returns.
    const AdminUser bob = users.users().first();
    if (change == QLatin1String("create"))
        waitTask(users.create(QStringLiteral("  dana "), QStringLiteral(" dana@x.org"), QStringLiteral(" pw "),
                              QStringLiteral("admin")));
    else if (change == QLatin1String("role"))
        waitTask(users.setRole(bob.id, QStringLiteral("admin")));
    else if (change == QLatin1String("lock"))
        waitTask(users.setLock(bob.id, true));
    else if (change == QLatin1String("unlock"))
        waitTask(users.setLock(bob.id, false));
    else if (change == QLatin1String("reset"))
        waitTask(users.resetPassword(bob.id, QStringLiteral("n3w pass")));
    else
        waitTask(users.remove(bob));
    // Filtered by method and path, so the list GETs do not count here.
    const QList<FakeRequest> sent = m_server->requests(method, path);
    QCOMPARE(sent.size(), 1);
    // Compared as exact text, so key order and spacing are part of what the server receives.
    QCOMPARE(QString::fromUtf8(sent.first().body), body);
    QCOMPARE(snacks.size(), 1);
    // The notice is the first argument of snackRequested.
    QCOMPARE(snacks.first().first().toString(), notice);
    // The notice first, then the whole list again, in the server's words.
    QCOMPARE(m_server->requests("GET", kList).size(), 2);
    QCOMPARE(names(users), (QStringList{"bob", "dana"}));
    QVERIFY(!users.isLoading());
}

// A creation the server refuses with a 422, and a lock whose connection drops, must each show one
// notice and leave the list as it was.
void TestUsers::refusedChangeKeepsTheList()
{
    m_server->enqueue("GET", kList, listOf(Json::array({account("1", "bob")})));
    m_server->enqueue("POST", "/api/admin/users",
                      FakeAnswer::json(422, Json{{"detail", "Password must be at least 8 characters"}}));
    // setDefault drops every lock request, including any sent again by the network layer.
    m_server->setDefault("PATCH", "/api/admin/users/1/lock", FakeAnswer::dropped());
    Users users(m_account->session.get());
    waitTask(users.load());
    QSignalSpy snacks(&users, &Users::snackRequested);
    // Spied after the first load, so a count of zero means neither failure reloaded or changed
    // anything.
    QSignalSpy changes(&users, &Users::changed);
    // The request still goes out with an empty email and a short password; the server's detail
    // becomes the notice.
    waitTask(users.create(QStringLiteral("x"), QString(), QStringLiteral("short"), QStringLiteral("user")));
    QCOMPARE(snacks.size(), 1);
    QCOMPARE(snacks.first().first().toString(), QStringLiteral("Password must be at least 8 characters"));
    // No connection: the failure's own text, never a success.
    waitTask(users.setLock(QStringLiteral("1"), true));
    QCOMPARE(snacks.size(), 2);
    QVERIFY(!snacks.last().first().toString().isEmpty());
    QVERIFY(snacks.last().first().toString() != QStringLiteral("User locked"));
    // Nothing reloaded, nothing changed.
    QCOMPARE(m_server->requests("GET", kList).size(), 1);
    QCOMPARE(changes.size(), 0);
    QCOMPARE(names(users), QStringList{"bob"});
}

// asked is how many questions are expected: one when there is both an id and someone to ask, none
// otherwise.
void TestUsers::deletionAsksFirst_data()
{
    QTest::addColumn<bool>("answer");
    QTest::addColumn<bool>("withId");
    QTest::addColumn<bool>("withPrompts");
    QTest::addColumn<int>("asked");
    QTest::newRow("confirmed") << true << true << true << 1;
    QTest::newRow("declined") << false << true << true << 1;
    QTest::newRow("no id") << true << false << true << 0;
    QTest::newRow("nobody to ask") << true << true << false << 0;
}

void TestUsers::deletionAsksFirst()
{
    QFETCH(bool, answer);
    QFETCH(bool, withId);
    QFETCH(bool, withPrompts);
    QFETCH(int, asked);
    // setDefault serves the same list to every GET, so a reload after a deletion is answered too.
    m_server->setDefault("GET", kList, listOf(Json::array({account(withId ? "7" : nullptr, "bob {user}")})));
    m_server->setDefault("DELETE", "/api/admin/users/7", FakeAnswer::json(200, Json{{"ok", true}}));
    ConfirmPrompts prompts;
    prompts.answer = answer;
    // A null prompts object stands for nobody to ask.
    Users users(m_account->session.get(), withPrompts ? &prompts : nullptr);
    waitTask(users.load());
    QSignalSpy snacks(&users, &Users::snackRequested);
    waitTask(users.remove(users.users().first()));
    QCOMPARE(prompts.titles.size(), asked);
    if (asked) {
        // Only the first placeholder is the name; the name's own braces stay as they are.
        QCOMPARE(prompts.titles.first(), QStringLiteral("Delete bob {user}?"));
        QCOMPARE(prompts.actions.first(), QStringLiteral("delete"));
    }
    // The task ends only after the question's answer and what follows it: nothing was sent before.
    const bool deletes = asked && answer;
    QCOMPARE(m_server->requests("DELETE", "/api/admin/users/7").size(), deletes ? 1 : 0);
    QCOMPARE(snacks.size(), deletes ? 1 : 0);
    QCOMPARE(m_server->requests("GET", kList).size(), deletes ? 2 : 1);
}

// The older load's answer is held open as a stream until a newer load has finished.
void TestUsers::olderLoadAnsweringLastIsDropped()
{
    // The stream is queued first, so the first load gets it and the second load gets the list.
    FakeStream *older = m_server->enqueueStream("GET", kList, 200,
                                                {{QByteArrayLiteral("Content-Type"), "application/json"}});
    m_server->enqueue("GET", kList, listOf(Json::array({account("new", "fresh")})));
    Users users(m_account->session.get());
    auto first = users.load();
    // Waits until the first request reached the server, so the two loads go out in a known order.
    BX_TRY_VERIFY(older->isStarted());
    waitTask(users.load());
    QCOMPARE(names(users), QStringList{"fresh"});
    // Spied after the newer load, so any count here would come from the older answer.
    QSignalSpy changes(&users, &Users::changed);
    older->write(json::dump(Json{{"users", Json::array({account("old", "deleted meanwhile")})}}));
    older->finish();
    // The older load has its answer and is over; it changed nothing.
    waitTask(std::move(first));
    QCOMPARE(changes.size(), 0);
    QCOMPARE(names(users), QStringList{"fresh"});
    QVERIFY(!users.isLoading());
    QVERIFY(!users.error());
}

// The load's answer arrives only after its Users object was destroyed.
void TestUsers::answerAfterTheObjectWentIsDropped()
{
    FakeStream *answer = m_server->enqueueStream("GET", kList, 200,
                                                 {{QByteArrayLiteral("Content-Type"), "application/json"}});
    // Held in a unique_ptr so the test can destroy Users while its load is still waiting.
    auto users = std::make_unique<Users>(m_account->session.get());
    QSignalSpy changes(users.get(), &Users::changed);
    auto loading = users->load();
    // The start of the load emitted one changed.
    QCOMPARE(changes.size(), 1);
    BX_TRY_VERIFY(answer->isStarted());
    // The page, and the account with it, went (a sign-out takes the shell and its pages).
    users.reset();
    answer->write(json::dump(Json{{"users", Json::array({account("1", "alice")})}}));
    answer->finish();
    // The task still runs to its end after its owner went, and the count stays 1: the late answer
    // emitted nothing.
    waitTask(std::move(loading));
    QCOMPARE(changes.size(), 1);
}

// Runs the tests with a core application and no GUI.
QTEST_GUILESS_MAIN(TestUsers)
#include "tst_users.moc"
