/*
 * Tests how chat history follows the signed-in account, first with an AccountListener linking the
 * fixture's auth state to a ChatStore, then through the whole start-up run by startup::run. Each
 * test gets a fresh SessionFixture and store from init. History is seeded beforehand by a separate
 * ChatStore that writes to the shared preferences, and f->init() comes after that seeding and
 * after any stored id. In the background-id tests the token is stored but the id is not, so
 * start-up asks /api/auth/me, and a delayed answer lets the window show before the id arrives.
 */
#include "session_fixture.h"

#include "core/state/account_listener.h"
#include "core/state/chats.h"
#include "core/state/locale.h"
#include "core/state/theme_mode.h"
#include "ui/kit/theme.h"
#include "ui/shell/app_window.h"
#include "ui/shell/brindlet_app.h"
#include "ui/shell/startup.h"
#include "waits.h"

#include <QGuiApplication>
#include <QSignalSpy>
#include <QTest>

namespace {

// Leaves a chat titled `title` in the stored history of the account.
void seedChats(const QString &account, const QString &title)
{
    // A store of its own, dropped on return: only what it wrote to the preferences is left for the
    // test's store to read.
    ChatStore store;
    // The load must finish first so that the new chat belongs to `account` and is saved under its
    // key.
    waitTask(store.loadFor(account));
    const Conversation chat = store.newChat();
    store.renameChat(chat.id, title);
    // The save may land later, so this retries until the account's stored chats hold the title,
    // e.g. under chatsKeyFor("u1") for account "u1".
    BX_TRY_VERIFY(prefs::store().getString(ChatStore::chatsKeyFor(account)).value_or(QString()).contains(title));
}

// A reload starts as soon as the listener hears of a change and reads the history on a worker;
// once none is being read, what a reload would tell has been told.
bool historyRead(const ChatStore &store)
{
    // Gives the wait's result, so a false here means the store was still loading or reading when
    // the wait ended.
    return waits::until([&] { return !store.isLoading() && !store.isReading(); });
}

// Titles in the store's order, so a comparison with a one-element list also fails on an extra or a
// leftover chat.
QStringList titles(const ChatStore &store)
{
    QStringList out;
    for (const Conversation &c : store.conversations())
        out << c.title;
    return out;
}

} // namespace

class TestStartup : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();

    void signInLoadsThatAccountsChats();
    void signOutClearsAndNextAccountLoadsItsOwn();
    void sameAccountNotificationsDoNothing();
    void signInWithoutAccountIdLoadsNothing();
    void storedIdWithoutTokenLoadsAndFirstNotificationClears();

    void startUpSignedOut();
    void startUpWithStoredSession();
    void backgroundIdIsRecordedAndSignOutClears();
    void backgroundIdAfterSignOutLoadsNothing();

private:
    // Each call uses up one queued login answer, which names `account` as the user id; the user
    // name and password are the same for every account.
    void login(const QString &account);

    // Both are made fresh in init, so no test sees another's account or history.
    std::unique_ptr<SessionFixture> f;
    std::unique_ptr<ChatStore> chats;
};

void TestStartup::init()
{
    f = std::make_unique<SessionFixture>();
    chats = std::make_unique<ChatStore>();
}

void TestStartup::cleanup()
{
    // Released in the reverse of the order init made them.
    chats.reset();
    f.reset();
}

void TestStartup::login(const QString &account)
{
    f->server.enqueue("POST", "/api/auth/login", FakeAnswer::json(200, SessionFixture::tokenAnswer(account)));
    waitTask(f->auth->login(f->server.baseUrl(), QStringLiteral("alice"), QStringLiteral("pw"), std::nullopt));
}

void TestStartup::signInLoadsThatAccountsChats()
{
    seedChats(QStringLiteral("u1"), QStringLiteral("Alpha"));
    f->init();
    AccountListener listener(f->auth.get(), chats.get());
    // Without start the listener hears no notification, so it must come before the login it should
    // react to.
    listener.start();
    login(QStringLiteral("u1"));
    // Retried because the history is read on a worker after the listener hears the login.
    BX_TRY_COMPARE(titles(*chats), QStringList{QStringLiteral("Alpha")});
    QCOMPARE(chats->accountKey(), std::optional<QString>(QStringLiteral("u1")));
    QCOMPARE(listener.lastSeen(), QStringLiteral("u1"));
}

void TestStartup::signOutClearsAndNextAccountLoadsItsOwn()
{
    seedChats(QStringLiteral("u1"), QStringLiteral("Alpha"));
    seedChats(QStringLiteral("u2"), QStringLiteral("Beta"));
    f->init();
    AccountListener listener(f->auth.get(), chats.get());
    listener.start();
    login(QStringLiteral("u1"));
    BX_TRY_COMPARE(titles(*chats), QStringList{QStringLiteral("Alpha")});
    waitTask(f->auth->logout());
    // Checked without a retry: the clearing happens while logout is answered, not later on a
    // worker.
    QVERIFY(!chats->accountKey());
    QVERIFY(chats->conversations().isEmpty());
    login(QStringLiteral("u2"));
    BX_TRY_COMPARE(titles(*chats), QStringList{QStringLiteral("Beta")});
}

void TestStartup::sameAccountNotificationsDoNothing()
{
    seedChats(QStringLiteral("u1"), QStringLiteral("Alpha"));
    f->init();
    AccountListener listener(f->auth.get(), chats.get());
    listener.start();
    login(QStringLiteral("u1"));
    BX_TRY_COMPARE(titles(*chats), QStringList{QStringLiteral("Alpha")});
    // The spy is attached only after the load has settled, so it counts only what the two
    // notifications below cause.
    QSignalSpy changes(chats.get(), &ChatStore::listChanged);
    // Both calls notify the listener, but neither changes the account, which stays "u1".
    f->auth->setEmail(QStringLiteral("new@example.org"));
    f->auth->setBackend(f->server.baseUrl());
    // Waiting for any reload first keeps a zero count meaningful: counted too early, a reload
    // still running would go unseen.
    QVERIFY(historyRead(*chats));
    QCOMPARE(changes.count(), 0);
    QCOMPARE(chats->accountKey(), std::optional<QString>(QStringLiteral("u1")));
}

void TestStartup::signInWithoutAccountIdLoadsNothing()
{
    f->init();
    AccountListener listener(f->auth.get(), chats.get());
    listener.start();
    Json answer = SessionFixture::tokenAnswer(QStringLiteral("x"));
    // Without user_id the login still succeeds (checked below), but it names no account to load.
    answer.erase("user_id");
    f->server.enqueue("POST", "/api/auth/login", FakeAnswer::json(200, answer));
    waitTask(f->auth->login(f->server.baseUrl(), QStringLiteral("alice"), QStringLiteral("pw"), std::nullopt));
    QVERIFY(f->auth->isAuthed());
    // The listener answers the notification as it is made, and a load names its account before
    // it waits for anything: there is nothing later to wait for.
    QVERIFY(!chats->accountKey());
}

void TestStartup::storedIdWithoutTokenLoadsAndFirstNotificationClears()
{
    seedChats(QStringLiteral("u1"), QStringLiteral("Alpha"));
    // An id is stored but no token is saved in the vault, so auth is not signed in while userId()
    // still gives "u1".
    f->prefs().setString(QStringLiteral("bx_user_id"), QStringLiteral("u1"));
    f->init();
    QVERIFY(!f->auth->isAuthed());
    // The test loads the chats itself, before the listener exists; start then takes "u1" as the
    // account it last saw.
    waitTask(chats->loadFor(f->auth->userId()));
    AccountListener listener(f->auth.get(), chats.get());
    listener.start();
    QCOMPARE(listener.lastSeen(), QStringLiteral("u1"));
    QCOMPARE(titles(*chats), QStringList{QStringLiteral("Alpha")});
    // Any notification while signed out: the effective account is none.
    f->auth->setBackend(f->server.baseUrl());
    QVERIFY(!chats->accountKey());
    QCOMPARE(listener.lastSeen(), QString());
}

namespace {

// Runs the whole start-up against the fixture's preferences and server.
struct Started {
    // Filled in by startup::run: the window, root, session, auth, chats, listener, locale and
    // theme read by the tests below.
    startup::App app;
    explicit Started(SessionFixture &f)
    {
        app.tokenVault = f.vault.get();
        // Desktop watching is turned off for these runs.
        app.watchDesktop = false;
        waitTask(startup::run(&app));
    }
};

} // namespace

void TestStartup::startUpSignedOut()
{
    Started s(*f);
    QVERIFY(s.app.window->isVisible());
    // With nothing stored, the window opens at this size on the sign-in home.
    QCOMPARE(s.app.window->size(), QSize(1240, 840));
    QVERIFY(s.app.root);
    QCOMPARE(s.app.window->root(), s.app.root.data());
    QCOMPARE(s.app.root->homeKind(), BrindletApp::Home::SignIn);
    QCOMPARE(s.app.session->base(), f->server.baseUrl());
    QCOMPARE(s.app.auth->session(), s.app.session.get());
}

void TestStartup::startUpWithStoredSession()
{
    seedChats(QStringLiteral("u1"), QStringLiteral("Alpha"));
    // Token, id, theme and locale are all stored, so start-up has no need to ask the server who
    // the user is (checked below).
    waitTask(f->vault->save(QStringLiteral("tok-u1")));
    f->prefs().setString(QStringLiteral("bx_user_id"), QStringLiteral("u1"));
    f->prefs().setString(QStringLiteral("bx_theme_mode"), QStringLiteral("dark"));
    f->prefs().setString(QStringLiteral("bx_locale"), QStringLiteral("ar"));
    Started s(*f);
    QCOMPARE(s.app.root->homeKind(), BrindletApp::Home::SignedIn);
    QCOMPARE(titles(*s.app.chats), QStringList{QStringLiteral("Alpha")});
    QCOMPARE(s.app.listener->lastSeen(), QStringLiteral("u1"));
    QVERIFY(theme::current().isDark());
    QCOMPARE(QGuiApplication::layoutDirection(), Qt::RightToLeft);
    QCOMPARE(f->server.requests("GET", "/api/auth/me").size(), 0);
    // Puts back English and the light theme, since the direction and theme checked above are
    // application-wide.
    s.app.locale->setCode(QStringLiteral("en"));
    s.app.theme->setMode(ThemeMode::light);
}

void TestStartup::backgroundIdIsRecordedAndSignOutClears()
{
    seedChats(QStringLiteral("u1"), QStringLiteral("Alpha"));
    waitTask(f->vault->save(QStringLiteral("tok-u1")));
    // Only the token is stored, so start-up asks /api/auth/me, and its answer comes 200 ms late.
    f->server.enqueue("GET", "/api/auth/me", FakeAnswer::json(200, Json{{"user_id", "u1"}}).delayed(200));
    Started s(*f);
    // The signed-in home shows at once, without chats; they arrive with the id.
    QCOMPARE(s.app.root->homeKind(), BrindletApp::Home::SignedIn);
    QVERIFY(s.app.chats->conversations().isEmpty());
    BX_TRY_COMPARE(titles(*s.app.chats), QStringList{QStringLiteral("Alpha")});
    QCOMPARE(s.app.listener->lastSeen(), QStringLiteral("u1"));

    // A notification that keeps the account does not load the same chats again.
    QSignalSpy changes(s.app.chats.get(), &ChatStore::listChanged);
    s.app.auth->setEmail(QStringLiteral("x@example.org"));
    QVERIFY(historyRead(*s.app.chats));
    QCOMPARE(changes.count(), 0);

    // Signing out empties the chats: nothing of this account stays for the next one.
    waitTask(s.app.auth->logout());
    QVERIFY(s.app.chats->conversations().isEmpty());
    QVERIFY(!s.app.chats->accountKey());
    BX_TRY_COMPARE(s.app.root->homeKind(), BrindletApp::Home::SignIn);
}

void TestStartup::backgroundIdAfterSignOutLoadsNothing()
{
    seedChats(QStringLiteral("u1"), QStringLiteral("Alpha"));
    waitTask(f->vault->save(QStringLiteral("tok-u1")));
    f->server.enqueue("GET", "/api/auth/me", FakeAnswer::json(200, Json{{"user_id", "u1"}}).delayed(300));
    Started s(*f);
    waitTask(s.app.auth->logout());
    // First the request must reach the server; only then is there a late answer for the listener
    // to drop.
    BX_TRY_COMPARE(f->server.requests("GET", "/api/auth/me").size(), 1);
    // The late answer comes 300 ms after the request and marks nothing when it is dropped.
    QVERIFY(waits::until([&] { return !s.app.listener->isResolving(); }));
    QVERIFY(s.app.chats->conversations().isEmpty());
    QVERIFY(!s.app.chats->accountKey());
}

QTEST_MAIN(TestStartup)
#include "tst_startup.moc"
