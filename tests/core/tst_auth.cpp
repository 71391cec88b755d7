/*
 * Tests the sign-in lifecycle of AuthStore against a local FakeServer, checking what lands in the
 * preferences file, the secret store and the ApiSession it drives. Before each test, init gives it
 * a fresh temporary preferences file, a started server, an in-memory secret store behind a
 * TokenVault, and a session that outlives the stores the test builds. Most steps run a coroutine
 * to completion with waitTask. Races are staged by spawning a coroutine against a delayed server
 * answer, polling with BX_TRY_* until the request arrives, and then signing out or in. Tokens
 * carry a readable expiry so that minutes left select renewal and deferred sign-out. GatedStore
 * holds keyring calls open until the test releases them.
 */
#include "core/api.h"
#include "core/api_session.h"
#include "core/prefs.h"
#include "core/state/auth.h"
#include "core/state/token_vault.h"
#include "fake_server.h"
#include "run_task.h"
#include "waits.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

namespace {

// A token whose payload carries the given expiry (seconds since the epoch).
QString tokenExpiringAt(qint64 expSeconds, const QString &tag = QStringLiteral("t"))
{
    // The payload is JSON with the expiry and a tag, so two tokens with the same expiry can still
    // differ. It is base64url-encoded without padding and placed between a fixed header and
    // signature part, giving three dot-separated parts; only the middle one carries meaning.
    const QByteArray payload = json::dump(Json{{"exp", expSeconds}, {"tag", json::toStd(tag)}});
    return QStringLiteral("h.")
           + QString::fromLatin1(payload.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals))
           + QStringLiteral(".s");
}

// Counts from the current time, so an expiry of -5 minutes lies 300 seconds in the past and gives
// an already-expired token.
QString tokenWithMinutesLeft(int minutes, const QString &tag = QStringLiteral("t"))
{
    return tokenExpiringAt(QDateTime::currentSecsSinceEpoch() + minutes * 60, tag);
}

// A protected store whose writes wait, while a gate is set, until the test opens it: a keyring
// prompt nobody answers.
class GatedStore : public platform::SecretStore {
public:
    // The writes that got through end up here, and tests check this inner store directly for
    // "bx_token".
    std::shared_ptr<platform::MemorySecretStore> inner = std::make_shared<platform::MemorySecretStore>();
    // While this holds a value, writes wait on it, and so do removes when holdRemoves is set;
    // while it is empty every call passes straight to inner.
    std::optional<Completion<bool>> gate;

    // Replaces any current gate with a new, uncompleted one, so each hold starts a fresh wait.
    void hold() { gate = Completion<bool>(); }
    // Releases the calls waiting on the current gate; it does nothing when no gate is set.
    void open()
    {
        if (!gate)
            return;
        // The gate is copied and cleared before completion, so a call that resumes, or one that
        // starts later, finds no gate and is not held again.
        Completion<bool> held = *gate;
        gate.reset();
        held.complete(true);
    }

    // Reads are never held, so init and restarts can load what inner already has.
    QCoro::Task<platform::SecretResult> read(QString key) override { return inner->read(std::move(key)); }
    QCoro::Task<platform::SecretResult> write(QString key, QByteArray secret) override
    {
        // The wait runs on a local copy, so open() can reset the optional while this coroutine is
        // still suspended on it.
        if (gate) {
            const Completion<bool> held = *gate;
            co_await held.wait();
        }
        co_return co_await inner->write(std::move(key), std::move(secret));
    }
    QCoro::Task<platform::SecretResult> remove(QString key) override
    {
        // Removes are held only when both a gate and holdRemoves are set, so one test can let its
        // sign-in write through and hold just the sign-out.
        if (gate && holdRemoves) {
            const Completion<bool> held = *gate;
            co_await held.wait();
        }
        co_return co_await inner->remove(std::move(key));
    }
    // It is false by default, so hold() alone delays only writes.
    bool holdRemoves = false;
};

// This is the preferences key the tests check for a sign-out that the keyring refused to carry
// out.
const QString kSignedOutRecord = QStringLiteral("bx_token_signed_out");

} // namespace

// Each private slot is one test. Qt Test calls init before every slot and cleanup after it, and
// runs each *_data slot to fill the rows of the test with the same name.
class TestAuthStore : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();

    void initWithoutStoredSession();
    void initRestoresStoredSession();
    void loginStoresProfileWithFallbacks();
    void loginWithoutAccessTokenFails_data();
    void loginWithoutAccessTokenFails();
    void loginFailureLeavesSessionAlone();
    void writesComeBeforeNotifications();
    void logoutRemovesExactlyTokenAndUserId();
    void tokenNeverInPreferencesFile();
    void concurrentRenewalsShareOneRefresh();
    void renewalWindow_data();
    void renewalWindow();
    void signOutDuringRefreshKeepsNewTokenOut();
    void resolveUserIdFetchesAndStores();
    void resolveUserIdDropsAnswerAfterAccountChange_data();
    void resolveUserIdDropsAnswerAfterAccountChange();
    void unauthorizedSignsOutAtOnce_data();
    void unauthorizedSignsOutAtOnce();
    void deferredSignOutWaitsForRun();
    void deferredSignOutDroppedByRenewal();
    void loginUnauthorizedDoesNotSignOut();
    void refusedSignOutIsNotUndoneAtNextStart();
    void signInAfterRefusedSignOutIsRestored();
    void unansweredKeyringKeepsTokenForThisRun();
    void unansweredKeyringDoesNotHoldSignOut();

private:
    // Signs in through the fake server with a full profile answer. The keys in extra replace or
    // add fields of that answer.
    QCoro::Task<> signIn(AuthStore &store, QString token, Json extra = Json::object());

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<FakeServer> m_server;
    // This is shared with m_vault, so tests can inject failures into the store the vault uses and
    // look inside it.
    std::shared_ptr<platform::MemorySecretStore> m_secrets;
    // Several tests build a second TokenVault over the same m_secrets, which models a restart that
    // finds the secrets left behind.
    std::unique_ptr<TokenVault> m_vault;
    // Outlives the stores of a test, as start-up's session does.
    std::unique_ptr<ApiSession> m_session;
};

// The order matters: the preferences are installed before any store exists, and a server that
// fails to start ends the test through QVERIFY.
void TestAuthStore::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    prefs::install(std::make_unique<IniPrefs>(m_dir->filePath(QStringLiteral("prefs.ini"))));
    m_server = std::make_unique<FakeServer>();
    QVERIFY(m_server->start());
    m_secrets = std::make_shared<platform::MemorySecretStore>();
    m_vault = std::make_unique<TokenVault>(m_secrets);
    m_session = std::make_unique<ApiSession>();
}

// Only the server is torn down here; the other members are replaced at the next init.
void TestAuthStore::cleanup()
{
    m_server.reset();
}

QCoro::Task<> TestAuthStore::signIn(AuthStore &store, QString token, Json extra)
{
    // This answer carries every profile field, so any test that signs in through this helper ends
    // with user "u1", role admin and a stored e-mail.
    Json answer = {{"access_token", json::toStd(token)},
                   {"user_id", "u1"},
                   {"username", "ada"},
                   {"role", "admin"},
                   {"email", "ada@example.org"}};
    // Keys in extra win. For example, {"user_id":"u-b"} turns "u1" into "u-b", and the other
    // fields stay as they are.
    for (auto it = extra.begin(); it != extra.end(); ++it)
        answer[it.key()] = it.value();
    // The answer is queued before login, so the request finds it waiting.
    m_server->enqueue("POST", "/api/auth/login", FakeAnswer::json(200, answer));
    co_await store.login(m_server->baseUrl(), QStringLiteral("ada"), QStringLiteral("pw"), std::nullopt);
}

// With nothing stored, init falls back to role "user" and the default backend. It also points the
// session at that backend and emits changed exactly once.
void TestAuthStore::initWithoutStoredSession()
{
    AuthStore store(m_session.get());
    store.setTokenVault(m_vault.get());
    QSignalSpy changed(&store, &AuthStore::changed);
    waitTask(store.init());
    QVERIFY(!store.isAuthed());
    QCOMPARE(store.role(), QStringLiteral("user"));
    QCOMPARE(store.backend(), AuthStore::defaultBackend());
    QCOMPARE(m_session->base(), AuthStore::defaultBackend());
    QCOMPARE(m_session->token(), std::nullopt);
    QCOMPARE(changed.count(), 1);
}

// The stored address ends in three slashes, and the session base compared below has none, so init
// strips them before handing the address to the session.
void TestAuthStore::initRestoresStoredSession()
{
    waitTask(m_vault->save(QStringLiteral("stored-token")));
    Prefs &p = prefs::store();
    p.setString(QStringLiteral("bx_user_id"), QStringLiteral("u9"));
    p.setString(QStringLiteral("bx_username"), QStringLiteral("grace"));
    p.setString(QStringLiteral("bx_role"), QStringLiteral("admin"));
    p.setString(QStringLiteral("bx_backend"), m_server->baseUrl() + QStringLiteral("///"));
    p.setString(QStringLiteral("bx_domain"), QStringLiteral("corp"));

    AuthStore store(m_session.get());
    store.setTokenVault(m_vault.get());
    waitTask(store.init());
    QVERIFY(store.isAuthed());
    QVERIFY(store.isAdmin());
    QCOMPARE(store.userId(), QStringLiteral("u9"));
    QCOMPARE(store.username(), QStringLiteral("grace"));
    QCOMPARE(store.domain(), QStringLiteral("corp"));
    QCOMPARE(m_session->token(), std::optional<QString>(QStringLiteral("stored-token")));
    QCOMPARE(m_session->base(), m_server->baseUrl());
}

// The answer holds only a token, so every other profile field comes from fallbacks.
void TestAuthStore::loginStoresProfileWithFallbacks()
{
    AuthStore store(m_session.get());
    store.setTokenVault(m_vault.get());
    waitTask(store.init());
    QSignalSpy changed(&store, &AuthStore::changed);

    // Only a token: the typed user name, role "user", empty id and e-mail.
    m_server->enqueue("POST", "/api/auth/login", FakeAnswer::json(200, Json{{"access_token", "tok-1"}}));
    // The address is padded with spaces and still compares equal to the bare base URL below, so
    // login trims it. The password is sent untrimmed.
    waitTask(store.login(QStringLiteral("  ") + m_server->baseUrl() + QStringLiteral("  "), QStringLiteral("typed"),
                         QStringLiteral(" pw "), QStringLiteral("corp")));

    QVERIFY(store.isAuthed());
    QCOMPARE(store.username(), QStringLiteral("typed"));
    QCOMPARE(store.role(), QStringLiteral("user"));
    QCOMPARE(store.userId(), QString());
    QCOMPARE(store.domain(), QStringLiteral("corp"));
    QCOMPARE(store.backend(), m_server->baseUrl());
    // It fires at least twice: once when the address is stored and once when the session is.
    QVERIFY(changed.count() >= 2); // the address, then the session

    // The body of the most recent login request shows what was sent.
    const Json body = m_server->requests("POST", "/api/auth/login").last().json();
    QCOMPARE(json::textForm(body["username"]), QStringLiteral("typed"));
    QCOMPARE(json::textForm(body["password"]), QStringLiteral(" pw "));
    QCOMPARE(json::textForm(body["domain"]), QStringLiteral("corp"));

    Prefs &p = prefs::store();
    QCOMPARE(p.getString(QStringLiteral("bx_username")), std::optional<QString>(QStringLiteral("typed")));
    QCOMPARE(p.getString(QStringLiteral("bx_role")), std::optional<QString>(QStringLiteral("user")));
    QCOMPARE(p.getString(QStringLiteral("bx_domain")), std::optional<QString>(QStringLiteral("corp")));
    // An absent user_id is stored as an empty string, not left out, which differs from logout,
    // which removes the key.
    QCOMPARE(p.getString(QStringLiteral("bx_user_id")), std::optional<QString>(QString()));
    QCOMPARE(waitTask(m_vault->load()), std::optional<QString>(QStringLiteral("tok-1")));
}

// The first four rows cover an empty, missing, null or blank token. The last row checks that the
// exception carries the server's own status (201), not a fixed code.
void TestAuthStore::loginWithoutAccessTokenFails_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("answer");
    QTest::newRow("empty token") << 200 << QByteArray(R"({"user_id":"u1","access_token":""})");
    QTest::newRow("no token") << 200 << QByteArray(R"({"user_id":"u1","username":"a"})");
    QTest::newRow("null token") << 200 << QByteArray(R"({"user_id":"u1","access_token":null})");
    QTest::newRow("blank token") << 200 << QByteArray(R"({"user_id":"u1","access_token":" \t"})");
    QTest::newRow("the answer's own status") << 201 << QByteArray(R"({"user_id":"u1","access_token":""})");
}

void TestAuthStore::loginWithoutAccessTokenFails()
{
    QFETCH(int, status);
    QFETCH(QByteArray, answer);
    AuthStore store(m_session.get());
    store.setTokenVault(m_vault.get());
    waitTask(store.init());
    m_server->enqueue("POST", "/api/auth/login", FakeAnswer::raw(status, answer, "application/json"));
    try {
        waitTask(store.login(m_server->baseUrl(), QStringLiteral("a"), QStringLiteral("b"), std::nullopt));
        QFAIL("login without a token succeeded");
    } catch (const ApiException &e) {
        QCOMPARE(e.statusCode, status);
        QCOMPARE(e.message, QStringLiteral("login: no access_token"));
    }
    QVERIFY(!store.isAuthed());
    QCOMPARE(m_session->token(), std::nullopt);
    // A failed login writes none of the profile keys.
    for (const char *key : {"bx_user_id", "bx_username", "bx_role", "bx_email", "bx_domain"})
        QVERIFY2(!prefs::store().contains(QString::fromLatin1(key)), key);
    QCOMPARE(waitTask(m_vault->load()), std::nullopt);
}

// A login refused with 403 throws and leaves the store signed out.
void TestAuthStore::loginFailureLeavesSessionAlone()
{
    AuthStore store(m_session.get());
    store.setTokenVault(m_vault.get());
    waitTask(store.init());
    m_server->enqueue("POST", "/api/auth/login", FakeAnswer::json(403, Json{{"detail", "locked"}}));
    QVERIFY_THROWS_EXCEPTION(ApiException, waitTask(store.login(m_server->baseUrl(), QStringLiteral("a"),
                                                                QStringLiteral("b"), std::nullopt)));
    QVERIFY(!store.isAuthed());
    // The address typed is kept even though the sign-in failed.
    QCOMPARE(prefs::store().getString(QStringLiteral("bx_backend")), std::optional<QString>(m_server->baseUrl()));
}

// Checks the order of writes against notifications. Every listener must already find the new
// values stored when changed fires.
void TestAuthStore::writesComeBeforeNotifications()
{
    AuthStore store(m_session.get());
    store.setTokenVault(m_vault.get());
    waitTask(store.init());
    // What a listener finds stored when it hears of a change: address, e-mail, user id, token.
    QStringList seen;
    // At each emission this records the address, the e-mail, the user id, and whether a token is
    // present, with "-" for anything absent.
    connect(&store, &AuthStore::changed, &store, [this, &seen] {
        Prefs &p = prefs::store();
        QStringList stored;
        for (const char *key : {"bx_backend", "bx_email", "bx_user_id"})
            stored << p.getString(QString::fromLatin1(key)).value_or(QStringLiteral("-"));
        stored << (m_secrets->contains(QStringLiteral("bx_token")) ? QStringLiteral("token") : QStringLiteral("-"));
        seen << stored.join(QLatin1Char('|'));
    });
    // The address is stored as typed, trimmed by the house rule (a pasted byte order mark too);
    // only the REST client's base loses the trailing "/".
    store.setBackend(QStringLiteral("\uFEFF http://h:7001/ \n"));
    QCOMPARE(store.backend(), QStringLiteral("http://h:7001/"));
    QCOMPARE(m_session->base(), QStringLiteral("http://h:7001"));
    // The e-mail is kept exactly as given, spaces included, unlike the address.
    store.setEmail(QStringLiteral(" a@b "));
    QCOMPARE(store.email(), QStringLiteral(" a@b "));
    waitTask(signIn(store, QStringLiteral("tok")));
    waitTask(store.logout());
    const QString base = m_server->baseUrl();
    // There are five emissions: setBackend, setEmail, the login's address, the login's session,
    // and logout. Logout clears the user id and the token but keeps the address and the e-mail.
    QCOMPARE(seen, (QStringList{QStringLiteral("http://h:7001/|-|-|-"), QStringLiteral("http://h:7001/| a@b |-|-"),
                                base + QStringLiteral("| a@b |-|-"), base + QStringLiteral("|ada@example.org|u1|token"),
                                base + QStringLiteral("|ada@example.org|-|-")}));
}

// Logout must emit changed exactly once, clear only the user id and the token, and keep the rest
// of the profile, along with the in-memory user name.
void TestAuthStore::logoutRemovesExactlyTokenAndUserId()
{
    AuthStore store(m_session.get());
    store.setTokenVault(m_vault.get());
    waitTask(store.init());
    waitTask(signIn(store, QStringLiteral("tok")));
    QSignalSpy changed(&store, &AuthStore::changed);
    waitTask(store.logout());
    QCOMPARE(changed.count(), 1);
    QVERIFY(!store.isAuthed());
    QCOMPARE(store.userId(), QString());
    QCOMPARE(m_session->token(), std::nullopt);
    Prefs &p = prefs::store();
    QVERIFY(!p.contains(QStringLiteral("bx_user_id")));
    QCOMPARE(waitTask(m_vault->load()), std::nullopt);
    for (const char *kept : {"bx_username", "bx_role", "bx_email", "bx_backend", "bx_domain"})
        QVERIFY2(p.contains(QString::fromLatin1(kept)), kept);
    QCOMPARE(store.username(), QStringLiteral("ada"));
}

void TestAuthStore::tokenNeverInPreferencesFile()
{
    // No protected store on this machine: the token is kept for this run only.
    m_secrets->setFailure(platform::MemorySecretStore::Op::Write, platform::SecretStatus::Unavailable);
    AuthStore store(m_session.get());
    store.setTokenVault(m_vault.get());
    waitTask(store.init());
    const QString secret = QStringLiteral("very-secret-token-value");
    waitTask(signIn(store, secret));
    QVERIFY(store.isAuthed());
    QVERIFY(m_vault->memoryOnly());
    // Forcing the preferences to disk before reading the file means the search below checks what
    // was actually written.
    prefs::flushBlocking();
    QFile f(m_dir->filePath(QStringLiteral("prefs.ini")));
    QVERIFY(f.open(QIODevice::ReadOnly));
    QVERIFY(!f.readAll().contains(secret.toUtf8()));
}

// Ninety minutes left puts the token inside the renewal window, and the 200 ms delay keeps the
// first refresh in flight while the second caller arrives.
void TestAuthStore::concurrentRenewalsShareOneRefresh()
{
    AuthStore store(m_session.get());
    store.setTokenVault(m_vault.get());
    waitTask(store.init());
    const QString old = tokenWithMinutesLeft(90);
    waitTask(signIn(store, old));
    m_server->enqueue("POST", "/api/auth/refresh",
                      FakeAnswer::json(200, Json{{"access_token", "renewed"}}).delayed(200));
    QSignalSpy changed(&store, &AuthStore::changed);

    bool first = false, second = false;
    // The store and flag are passed as parameters rather than captured. A coroutine lambda's
    // captures live in the closure object, which may already be gone when the spawned coroutine
    // resumes.
    auto waitOne = [](AuthStore *s, bool *flag) -> QCoro::Task<> {
        co_await s->ensureFreshToken();
        *flag = true;
    };
    async::spawn(waitOne(&store, &first));
    async::spawn(waitOne(&store, &second));
    BX_TRY_VERIFY(first && second);
    QCOMPARE(m_server->requests("POST", "/api/auth/refresh").size(), 1);
    // The refresh request sends the old token in its body as "token" and carries no Authorization
    // header.
    QCOMPARE(json::textForm(m_server->requests("POST", "/api/auth/refresh").first().json()["token"]), old);
    QVERIFY(!m_server->requests("POST", "/api/auth/refresh").first().hasHeader("Authorization"));
    QCOMPARE(store.token(), std::optional<QString>(QStringLiteral("renewed")));
    QCOMPARE(m_session->token(), std::optional<QString>(QStringLiteral("renewed")));
    QCOMPARE(waitTask(m_vault->load()), std::optional<QString>(QStringLiteral("renewed")));
    // A renewal updates the store, the session and the vault, yet emits no changed.
    QCOMPARE(changed.count(), 0); // a renewal does not notify
}

// Only the 90-minute token is renewed. A 3-hour token, an expired one and one whose expiry cannot
// be read are all left as they are.
void TestAuthStore::renewalWindow_data()
{
    QTest::addColumn<QString>("token");
    QTest::addColumn<bool>("renewed");
    QTest::newRow("90 minutes left") << tokenWithMinutesLeft(90) << true;
    QTest::newRow("3 hours left") << tokenWithMinutesLeft(180) << false;
    QTest::newRow("expired") << tokenWithMinutesLeft(-5) << false;
    QTest::newRow("unreadable expiry") << QStringLiteral("opaque-token") << false;
}

void TestAuthStore::renewalWindow()
{
    QFETCH(QString, token);
    QFETCH(bool, renewed);
    AuthStore store(m_session.get());
    store.setTokenVault(m_vault.get());
    waitTask(store.init());
    waitTask(signIn(store, token));
    // With a default answer, a refresh that should not happen still finds one, so any refresh
    // shows up in the request count below.
    m_server->setDefault("POST", "/api/auth/refresh", FakeAnswer::json(200, Json{{"access_token", "new"}}));
    // Renewing through the session reaches the store, because the store was constructed with this
    // session.
    waitTask(m_session->renew()); // the store renews the session it was given
    QCOMPARE(m_server->requests("POST", "/api/auth/refresh").size(), renewed ? 1 : 0);
    QCOMPARE(*store.token(), renewed ? QStringLiteral("new") : token);
}

// Signs out while a renewal is still waiting for its answer; the token that comes back late must
// not be put back into the store, the session or the vault.
void TestAuthStore::signOutDuringRefreshKeepsNewTokenOut()
{
    AuthStore store(m_session.get());
    store.setTokenVault(m_vault.get());
    waitTask(store.init());
    waitTask(signIn(store, tokenWithMinutesLeft(30)));
    m_server->enqueue("POST", "/api/auth/refresh", FakeAnswer::json(200, Json{{"access_token", "late"}}).delayed(300));
    bool done = false;
    auto renew = [](AuthStore *s, bool *flag) -> QCoro::Task<> {
        co_await s->ensureFreshToken();
        *flag = true;
    };
    async::spawn(renew(&store, &done));
    // The test waits until the refresh has actually reached the server, so logout runs while that
    // request is in flight.
    BX_TRY_COMPARE(m_server->requests("POST", "/api/auth/refresh").size(), 1);
    waitTask(store.logout());
    BX_TRY_VERIFY(done);
    QVERIFY(!store.isAuthed());
    QCOMPARE(m_session->token(), std::nullopt);
    QCOMPARE(waitTask(m_vault->load()), std::nullopt);
}

// A stored token and address without a user id make init restore a signed-in session whose id is
// empty.
void TestAuthStore::resolveUserIdFetchesAndStores()
{
    waitTask(m_vault->save(QStringLiteral("tok")));
    prefs::store().setString(QStringLiteral("bx_backend"), m_server->baseUrl());
    AuthStore store(m_session.get());
    store.setTokenVault(m_vault.get());
    waitTask(store.init());
    QCOMPARE(store.userId(), QString());
    m_server->enqueue("GET", "/api/auth/me", FakeAnswer::json(200, Json{{"user_id", "u42"}}));
    QSignalSpy changed(&store, &AuthStore::changed);
    // The id comes from /api/auth/me and is stored in the preferences, with no changed emitted.
    QCOMPARE(waitTask(store.resolveUserId()), QStringLiteral("u42"));
    QCOMPARE(store.userId(), QStringLiteral("u42"));
    QCOMPARE(prefs::store().getString(QStringLiteral("bx_user_id")), std::optional<QString>(QStringLiteral("u42")));
    QCOMPARE(changed.count(), 0);
    // Known now: no second request, and the store keeps knowing it.
    QCOMPARE(waitTask(store.resolveUserId()), QStringLiteral("u42"));
    QCOMPARE(store.userId(), QStringLiteral("u42"));
    QCOMPARE(waitTask(store.resolveUserId()), QStringLiteral("u42"));
    QCOMPARE(m_server->requests("GET", "/api/auth/me").size(), 1);

    // A "user_id" of another type gives the empty text.
    AuthStore other(m_session.get());
    other.setTokenVault(m_vault.get());
    // The stored id is removed so that the second store starts without one and has to ask the
    // server.
    prefs::store().remove(QStringLiteral("bx_user_id"));
    waitTask(other.init());
    m_server->enqueue("GET", "/api/auth/me", FakeAnswer::json(200, Json{{"user_id", 42}}));
    QCOMPARE(waitTask(other.resolveUserId()), QString());
}

// The first row signs out while /me is pending. The second row then also signs in as another user
// before the late answer arrives.
void TestAuthStore::resolveUserIdDropsAnswerAfterAccountChange_data()
{
    QTest::addColumn<bool>("signInAgain");
    QTest::newRow("signed out meanwhile") << false;
    QTest::newRow("signed in as someone else meanwhile") << true;
}

void TestAuthStore::resolveUserIdDropsAnswerAfterAccountChange()
{
    QFETCH(bool, signInAgain);
    waitTask(m_vault->save(QStringLiteral("tok")));
    prefs::store().setString(QStringLiteral("bx_backend"), m_server->baseUrl());
    AuthStore store(m_session.get());
    store.setTokenVault(m_vault.get());
    waitTask(store.init());
    // The 300 ms delay lets logout, and possibly a new sign-in, finish before the answer "stale"
    // returns.
    m_server->enqueue("GET", "/api/auth/me", FakeAnswer::json(200, Json{{"user_id", "stale"}}).delayed(300));
    QString result = QStringLiteral("unset");
    auto resolve = [](AuthStore *s, QString *out) -> QCoro::Task<> { *out = co_await s->resolveUserId(); };
    async::spawn(resolve(&store, &result));
    BX_TRY_COMPARE(m_server->requests("GET", "/api/auth/me").size(), 1);
    waitTask(store.logout());
    if (signInAgain)
        waitTask(signIn(store, QStringLiteral("tok-b"), Json{{"user_id", "u-b"}}));
    BX_TRY_VERIFY(result != QStringLiteral("unset"));
    // The late answer is dropped: the caller gets an empty string, and the new user's id "u-b" is
    // neither overwritten nor stored again.
    QCOMPARE(result, QString());
    if (signInAgain) {
        QCOMPARE(store.userId(), QStringLiteral("u-b"));
        QCOMPARE(prefs::store().getString(QStringLiteral("bx_user_id")), std::optional<QString>(QStringLiteral("u-b")));
    } else {
        QCOMPARE(store.userId(), QString());
        QVERIFY(!prefs::store().contains(QStringLiteral("bx_user_id")));
    }
}

// In every row a 401 signs out at once: 60 seconds left with no run in progress, an hour left
// during a run, or an unreadable expiry during a run. Compare deferredSignOutWaitsForRun, where 60
// seconds left during a run defers the sign-out.
void TestAuthStore::unauthorizedSignsOutAtOnce_data()
{
    QTest::addColumn<QString>("token");
    QTest::addColumn<bool>("running");
    QTest::newRow("60 s left, no run") << tokenExpiringAt(QDateTime::currentSecsSinceEpoch() + 60) << false;
    QTest::newRow("an hour left, running") << tokenWithMinutesLeft(60) << true;
    QTest::newRow("unreadable expiry, running") << QStringLiteral("opaque") << true;
}

void TestAuthStore::unauthorizedSignsOutAtOnce()
{
    QFETCH(QString, token);
    QFETCH(bool, running);
    AuthStore store(m_session.get());
    store.setTokenVault(m_vault.get());
    waitTask(store.init());
    waitTask(signIn(store, token));
    // The store calls this predicate to learn whether a run is in progress.
    store.setRunInFlight([running] { return running; });
    m_server->enqueue("GET", "/api/auth/me", FakeAnswer::json(401, Json{{"detail", "expired"}}));
    // A separate ApiClient on the same session gets the 401, and the store sees it through that
    // session.
    QVERIFY_THROWS_EXCEPTION(ApiException, waitTask(ApiClient(m_session.get()).me()));
    // At once: by the time the failure reached the caller, and without a poll.
    QVERIFY(!store.isAuthed());
    // No QTimer child means no deferred sign-out was scheduled.
    QCOMPARE(store.findChildren<QTimer *>().size(), 0);
    QVERIFY(store.sessionExpired());
}

void TestAuthStore::deferredSignOutWaitsForRun()
{
    AuthStore store(m_session.get());
    store.setTokenVault(m_vault.get());
    waitTask(store.init());
    waitTask(signIn(store, tokenExpiringAt(QDateTime::currentSecsSinceEpoch() + 60)));
    bool running = true;
    store.setRunInFlight([&running] { return running; });
    // A default answer makes every /me call fail with 401, including the second one below.
    m_server->setDefault("GET", "/api/auth/me", FakeAnswer::json(401, Json{{"detail", "expired"}}));
    QVERIFY_THROWS_EXCEPTION(ApiException, waitTask(ApiClient(m_session.get()).me()));
    // A second 401 while a sign-out is already deferred must not add another timer, as the count
    // of one below confirms.
    QVERIFY_THROWS_EXCEPTION(ApiException, waitTask(ApiClient(m_session.get()).me())); // no second timer
    // A poll of the deferred sign-out finds the run still working.
    QSignalSpy polled(store.findChild<QTimer *>(), &QTimer::timeout);
    QVERIFY(waits::emitted(polled));
    QVERIFY(store.isAuthed());
    QCOMPARE(store.findChildren<QTimer *>().size(), 1);
    // Once the run reports idle, the next poll signs out and marks the session expired.
    running = false;
    BX_TRY_VERIFY(!store.isAuthed());
    QVERIFY(store.sessionExpired());
}

// A renewal after a deferred 401 cancels the pending sign-out: the timer goes away and the store
// stays signed in and not expired.
void TestAuthStore::deferredSignOutDroppedByRenewal()
{
    AuthStore store(m_session.get());
    store.setTokenVault(m_vault.get());
    waitTask(store.init());
    waitTask(signIn(store, tokenExpiringAt(QDateTime::currentSecsSinceEpoch() + 60)));
    store.setRunInFlight([] { return true; });
    m_server->enqueue("GET", "/api/auth/me", FakeAnswer::json(401, Json{{"detail", "expired"}}));
    QVERIFY_THROWS_EXCEPTION(ApiException, waitTask(ApiClient(m_session.get()).me()));
    m_server->enqueue("POST", "/api/auth/refresh", FakeAnswer::json(200, Json{{"access_token", "renewed"}}));
    waitTask(store.ensureFreshToken());
    QCOMPARE(store.token(), std::optional<QString>(QStringLiteral("renewed")));
    BX_TRY_COMPARE(store.findChildren<QTimer *>().size(), 0);
    QVERIFY(store.isAuthed());
    QVERIFY(!store.sessionExpired());
}

// A 401 on the login request itself is a failed sign-in, not an expired session.
void TestAuthStore::loginUnauthorizedDoesNotSignOut()
{
    AuthStore store(m_session.get());
    store.setTokenVault(m_vault.get());
    waitTask(store.init());
    waitTask(signIn(store, QStringLiteral("tok")));
    m_server->enqueue("POST", "/api/auth/login", FakeAnswer::json(401, Json{{"detail", "bad"}}));
    QVERIFY_THROWS_EXCEPTION(ApiException, waitTask(store.login(m_server->baseUrl(), QStringLiteral("x"),
                                                                QStringLiteral("y"), std::nullopt)));
    QVERIFY(!store.sessionExpired());
}

void TestAuthStore::refusedSignOutIsNotUndoneAtNextStart()
{
    using Op = platform::MemorySecretStore::Op;
    {
        // The inner scope destroys the first store before the restarts below, as closing the
        // application would.
        AuthStore store(m_session.get());
        store.setTokenVault(m_vault.get());
        waitTask(store.init());
        waitTask(signIn(store, QStringLiteral("tok")));
        // Removes now fail, so logout cannot delete the token from the keyring and records the
        // sign-out in the preferences instead.
        m_secrets->setFailure(Op::Remove, platform::SecretStatus::Failed, QStringLiteral("the keyring is locked"));
        waitTask(store.logout());
        QVERIFY(!store.isAuthed());
    }
    QVERIFY(m_secrets->contains(QStringLiteral("bx_token"))); // the locked keyring kept it
    QCOMPARE(prefs::store().getBool(kSignedOutRecord), std::optional<bool>(true));

    // The next start, the keyring still locked: the token left behind is not restored.
    TokenVault second(m_secrets);
    AuthStore restarted(m_session.get());
    restarted.setTokenVault(&second);
    waitTask(restarted.init());
    QVERIFY(!restarted.isAuthed());
    QCOMPARE(m_session->token(), std::nullopt);
    QVERIFY(m_secrets->contains(QStringLiteral("bx_token")));

    // Unlocked at the start after: the token is removed and the record goes with it.
    m_secrets->setFailure(Op::Remove, platform::SecretStatus::Ok);
    TokenVault third(m_secrets);
    AuthStore unlocked(m_session.get());
    unlocked.setTokenVault(&third);
    waitTask(unlocked.init());
    QVERIFY(!unlocked.isAuthed());
    QVERIFY(!m_secrets->contains(QStringLiteral("bx_token")));
    QVERIFY(!prefs::store().contains(kSignedOutRecord));
}

// After a refused sign-out, a new sign-in replaces the token left behind and clears the record, so
// the next start restores the new token.
void TestAuthStore::signInAfterRefusedSignOutIsRestored()
{
    using Op = platform::MemorySecretStore::Op;
    AuthStore store(m_session.get());
    store.setTokenVault(m_vault.get());
    waitTask(store.init());
    waitTask(signIn(store, QStringLiteral("old")));
    m_secrets->setFailure(Op::Remove, platform::SecretStatus::Failed);
    waitTask(store.logout());
    QVERIFY(prefs::store().contains(kSignedOutRecord));
    // A new sign-in stores its token in place of the old one and ends the record.
    waitTask(signIn(store, QStringLiteral("new")));
    QVERIFY(!prefs::store().contains(kSignedOutRecord));
    QVERIFY(!store.tokenForThisRunOnly());

    TokenVault next(m_secrets);
    AuthStore restarted(m_session.get());
    restarted.setTokenVault(&next);
    waitTask(restarted.init());
    QCOMPARE(restarted.token(), std::optional<QString>(QStringLiteral("new")));
}

void TestAuthStore::unansweredKeyringKeepsTokenForThisRun()
{
    // The gate is set before sign-in, so the token write to the keyring waits until open().
    auto gated = std::make_shared<GatedStore>();
    gated->hold();
    TokenVault vault(gated);
    AuthStore store(m_session.get());
    store.setTokenVault(&vault);
    // The store waits only 150 ms for the vault before going on. The bounds below (10 s for the
    // task, 5 s measured) show that sign-in does not hang on the keyring.
    store.setVaultWaitMs(150);
    waitTask(store.init());
    QSignalSpy changed(&store, &AuthStore::changed);
    QElapsedTimer clock;
    clock.start();
    waitTask(signIn(store, QStringLiteral("tok")), 10'000);
    QVERIFY(clock.elapsed() < 5'000);
    QVERIFY(store.isAuthed());
    // The token is kept in memory for this run, and the profile is still stored.
    QVERIFY(store.tokenForThisRunOnly());
    QCOMPARE(m_session->token(), std::optional<QString>(QStringLiteral("tok")));
    QVERIFY(changed.count() >= 1);
    QCOMPARE(prefs::store().getString(QStringLiteral("bx_username")), std::optional<QString>(QStringLiteral("ada")));

    // Signed out before the keyring answered: the write that lands afterwards is taken back.
    waitTask(store.logout());
    QVERIFY(!store.tokenForThisRunOnly());
    gated->open();
    // The test waits until the record is gone. By then the late write must be removed from inner
    // as well, so a restart finds nothing to restore.
    BX_TRY_VERIFY(!prefs::store().contains(kSignedOutRecord));
    QVERIFY(!gated->inner->contains(QStringLiteral("bx_token")));
    TokenVault next(gated);
    AuthStore restarted(m_session.get());
    restarted.setTokenVault(&next);
    waitTask(restarted.init());
    QVERIFY(!restarted.isAuthed());

    // A keyring that answers in time keeps the token and says nothing.
    waitTask(signIn(store, QStringLiteral("tok-2")));
    QVERIFY(!store.tokenForThisRunOnly());
    QCOMPARE(gated->inner->value(QStringLiteral("bx_token")), std::optional<QByteArray>("tok-2"));
}

// Signs in with the keyring answering, then holds only removes, so that logout meets a keyring
// that does not answer.
void TestAuthStore::unansweredKeyringDoesNotHoldSignOut()
{
    auto gated = std::make_shared<GatedStore>();
    TokenVault vault(gated);
    AuthStore store(m_session.get());
    store.setTokenVault(&vault);
    store.setVaultWaitMs(150);
    waitTask(store.init());
    waitTask(signIn(store, QStringLiteral("tok")));
    QVERIFY(gated->inner->contains(QStringLiteral("bx_token")));

    gated->holdRemoves = true;
    gated->hold();
    QSignalSpy changed(&store, &AuthStore::changed);
    QElapsedTimer clock;
    clock.start();
    // Logout must return well within the bound, sign out, and emit changed once, even though the
    // remove is still held.
    waitTask(store.logout(), 10'000);
    QVERIFY(clock.elapsed() < 5'000);
    QVERIFY(!store.isAuthed());
    QCOMPARE(changed.count(), 1);
    QVERIFY(!m_session->token());

    // The token is still in the keyring, but the recorded sign-out keeps it from coming back.
    QVERIFY(gated->inner->contains(QStringLiteral("bx_token")));
    QVERIFY(prefs::store().contains(kSignedOutRecord));
    gated->holdRemoves = false;
    // Releasing the gate lets the held remove go on; the restart below must come up signed out
    // either way.
    gated->open();
    TokenVault next(gated);
    AuthStore restarted(m_session.get());
    restarted.setTokenVault(&next);
    waitTask(restarted.init(), 10'000);
    QVERIFY(!restarted.isAuthed());
}

// Runs the tests under a QCoreApplication with no GUI. The moc include after it is needed because
// a Q_OBJECT class is declared in this .cpp file.
QTEST_GUILESS_MAIN(TestAuthStore)
#include "tst_auth.moc"
