// The sign-in form's logic without a widget, against the fake server: the domain lists of the
// address typed (and the answers that come too late), the sign-in and how its failures read.

#include "chat/sign_in.h"
#include "core/api_session.h"
#include "core/prefs.h"
#include "core/state/auth.h"
#include "core/state/token_vault.h"
#include "fake_server.h"
#include "platform/secret_store.h"
#include "run_task.h"
#include "waits.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

const QByteArray kGet = QByteArrayLiteral("GET");
const QByteArray kPost = QByteArrayLiteral("POST");
const QByteArray kDomains = QByteArrayLiteral("/api/auth/domains");
const QByteArray kLogin = QByteArrayLiteral("/api/auth/login");

// Builds the {"domains": [...]} body; a null name leaves the "name" key out, so a domain can be
// listed by its id alone.
Json domainsAnswer(std::initializer_list<std::pair<const char *, const char *>> domains)
{
    Json list = Json::array();
    for (const auto &[id, name] : domains) {
        Json d = {{"id", id}};
        if (name)
            d["name"] = name;
        list.push_back(d);
    }
    return Json{{"domains", list}};
}

// A login answer whose token and user id come from userId: "u1" gives the access token "tok-u1"
// and the user id "u1", with the username always alice.
Json tokenAnswer(const char *userId)
{
    return Json{{"access_token", std::string("tok-") + userId}, {"user_id", userId}, {"username", "alice"}};
}

// A signed-out session store against the fake server, with the preferences a previous run left.
struct Session {
    // Holds prefs.ini and is declared first, so it is destroyed last, after everything that may
    // still write preferences.
    QTemporaryDir dir;
    FakeServer server;
    std::unique_ptr<ApiSession> session = std::make_unique<ApiSession>();
    std::unique_ptr<TokenVault> vault;
    std::unique_ptr<AuthStore> auth;

    // The preferences are installed and bx_backend pointed at the fake server before the auth
    // store is built, so the store and each form start from that address.
    Session()
    {
        prefs::install(std::make_unique<IniPrefs>(dir.filePath(QStringLiteral("prefs.ini"))));
        QVERIFY(server.start());
        prefs::store().setString(QStringLiteral("bx_backend"), server.baseUrl());
        vault = std::make_unique<TokenVault>(std::make_shared<platform::MemorySecretStore>());
        auth = std::make_unique<AuthStore>(session.get());
        auth->setTokenVault(vault.get());
        auth->setVaultWaitMs(200);
    }
    // The auth store goes before the session it was given, and the preferences are written out
    // before their store is uninstalled.
    ~Session()
    {
        auth.reset();
        session.reset();
        prefs::flushBlocking();
        prefs::install(nullptr);
    }
    // Runs the auth store's start-up to its end; tests set the preferences it should read first
    // and then call this.
    void init() { waitTask(auth->init()); }
};

// Every domain list asked for is back, applied or dropped.
bool listed(const SignIn &form)
{
    // Waits until the form is no longer listing, so every list it asked for has come back, whether
    // applied or dropped.
    return waits::until([&] { return !form.isListingDomains(); });
}

bool signedInOrFailed(const SignIn &form)
{
    // Waits until the form is no longer busy, however the sign-in ended.
    return waits::until([&] { return !form.isBusy(); });
}

} // namespace

class TestSignIn : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();

    void readsTheStoreOnce();
    void listsTheTypedServersDomains_data();
    void listsTheTypedServersDomains();
    void blankAddressAsksNothing();
    void finishedEditAsksOnlyForANewAddress();
    void staleDomainAnswersAreDropped();
    void signsInWithWhatWasTyped_data();
    void signsInWithWhatWasTyped();
    void failuresRead_data();
    void failuresRead();
    void oneSignInAtATime();
    void anotherAddressClearsTheMessage();
    void goneFormTakesNoAnswer();

private:
    // A fresh Session for each test function, made in init and destroyed in cleanup, so no server,
    // preferences or tokens carry over between tests.
    std::unique_ptr<Session> s;
};

void TestSignIn::init()
{
    s = std::make_unique<Session>();
}

void TestSignIn::cleanup()
{
    s.reset();
}

void TestSignIn::readsTheStoreOnce()
{
    prefs::store().setString(QStringLiteral("bx_domain"), QStringLiteral("corp"));
    s->init();
    s->server.enqueue(kPost, kLogin, FakeAnswer::json(200, tokenAnswer("u1")));
    waitTask(
        s->auth->login(s->server.baseUrl(), QStringLiteral("alice"), QStringLiteral("pw"), QStringLiteral("corp")));
    s->session->expire(); // the server rejected the session
    BX_TRY_VERIFY(!s->auth->isAuthed());
    QVERIFY(s->auth->sessionExpired());

    // A form takes the server, the domain and the expired flag from the auth store when it is
    // built; taking the flag clears it in the store, so only the first form shows it.
    SignIn first(s->auth.get());
    QCOMPARE(first.server(), s->server.baseUrl());
    QCOMPARE(first.domain(), QStringLiteral("corp"));
    QVERIFY(first.showsSessionExpired());
    QVERIFY(!s->auth->sessionExpired()); // no later form tells it again
    QVERIFY(!first.isBusy());
    QCOMPARE(first.errorKind(), SignIn::ErrorKind::None);
    QVERIFY(first.errorText().isEmpty());
    QVERIFY(first.domains().isEmpty());
    QVERIFY(!first.isListingDomains()); // asking is the caller's to start

    SignIn second(s->auth.get());
    QVERIFY(!second.showsSessionExpired());
}

void TestSignIn::listsTheTypedServersDomains_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<int>("status");
    QTest::addColumn<QStringList>("ids");
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QString>("chosen");
    // A domain sent without a name reads back with the name "null", and the remembered corp stays
    // chosen because it is still listed.
    QTest::newRow("remembered one still listed")
        << QByteArray(R"({"domains":[{"id":"ad","name":"AD"},{"id":"corp"}]})") << 200
        << QStringList{QStringLiteral("ad"), QStringLiteral("corp")}
        << QStringList{QStringLiteral("AD"), QStringLiteral("null")} << QStringLiteral("corp");
    // When the list no longer holds the remembered domain, the choice is cleared to empty.
    QTest::newRow("remembered one gone") << QByteArray(R"({"domains":[{"id":"ad","name":"AD"}]})") << 200
                                         << QStringList{QStringLiteral("ad")} << QStringList{QStringLiteral("AD")}
                                         << QString();
    QTest::newRow("none listed") << QByteArray(R"({"domains":[]})") << 200 << QStringList() << QStringList()
                                 << QString();
    // A failed answer or one that is not a map gives an empty list and also clears the choice.
    QTest::newRow("list fails") << QByteArray(R"({"detail":"boom"})") << 500 << QStringList() << QStringList()
                                << QString();
    QTest::newRow("not a map") << QByteArray(R"([{"id":"corp"}])") << 200 << QStringList() << QStringList()
                               << QString();
}

void TestSignIn::listsTheTypedServersDomains()
{
    QFETCH(QByteArray, answer);
    QFETCH(int, status);
    QFETCH(QStringList, ids);
    QFETCH(QStringList, names);
    QFETCH(QString, chosen);
    // A second server, apart from the session's own, stands for the address typed into the form.
    FakeServer typed;
    QVERIFY(typed.start());
    typed.setDefault(kGet, kDomains, FakeAnswer::raw(status, answer, "application/json"));
    prefs::store().setString(QStringLiteral("bx_domain"), QStringLiteral("corp"));
    s->init();
    SignIn form(s->auth.get());
    QSignalSpy changed(&form, &SignIn::domainsChanged);
    // Blanks around the address and its trailing slash are dropped before asking; the typed server
    // is still asked exactly once.
    form.setServer(QStringLiteral("  ") + typed.baseUrl() + QStringLiteral("/ "));
    form.loadDomains();
    // loadDomains only starts the request, so the form is still listing when it returns.
    QVERIFY(form.isListingDomains());
    QVERIFY(listed(form));
    // One domainsChanged for each answer applied, even an empty or failed one.
    QCOMPARE(changed.count(), 1);
    QStringList gotIds;
    QStringList gotNames;
    for (const SignIn::Domain &d : form.domains()) {
        gotIds << d.id;
        gotNames << d.name;
    }
    QCOMPARE(gotIds, ids);
    QCOMPARE(gotNames, names);
    QCOMPARE(form.domain(), chosen);
    // The typed server was asked directly, without the session's token; the session keeps its own.
    QCOMPARE(typed.requests(kGet, kDomains).size(), 1);
    QVERIFY(!typed.requests().at(0).hasHeader("Authorization"));
    QCOMPARE(s->session->base(), s->server.baseUrl());
    QCOMPARE(s->server.requestCount(), 0);
}

void TestSignIn::blankAddressAsksNothing()
{
    prefs::store().setString(QStringLiteral("bx_domain"), QStringLiteral("corp"));
    s->server.setDefault(kGet, kDomains, FakeAnswer::json(200, domainsAnswer({{"lab", "Lab"}})));
    s->init();
    SignIn form(s->auth.get());
    // A blank address asks nothing, whether by loadDomains or by finishing the edit, and the
    // remembered domain stays chosen.
    form.setServer(QStringLiteral(" \t "));
    form.loadDomains();
    form.finishServerEdit();
    QVERIFY(!form.isListingDomains());
    QCOMPARE(form.domain(), QStringLiteral("corp"));
    // An address after it is asked; the blank one was not, before it.
    form.setServer(s->server.baseUrl());
    form.loadDomains();
    QVERIFY(listed(form));
    QCOMPARE(s->server.requestCount(), 1);
    // The real address was asked once, and since its list has only lab, the remembered corp is
    // cleared.
    QCOMPARE(form.domain(), QString());
}

void TestSignIn::finishedEditAsksOnlyForANewAddress()
{
    FakeServer other;
    QVERIFY(other.start());
    s->server.setDefault(kGet, kDomains, FakeAnswer::json(200, domainsAnswer({{"corp", "Corp"}})));
    other.setDefault(kGet, kDomains, FakeAnswer::json(200, domainsAnswer({{"lab", "Lab"}})));
    s->init();
    SignIn form(s->auth.get());
    // The form starts with the session's own address, which is asked here once.
    form.loadDomains();
    QVERIFY(listed(form));
    // Finishing the edit asks only when the trimmed address differs from the last one asked, so
    // trailing blanks alone ask nothing.
    form.setServer(s->server.baseUrl() + QStringLiteral("  ")); // the same address, trimmed
    form.finishServerEdit();
    QVERIFY(!form.isListingDomains());
    form.setServer(other.baseUrl());
    form.finishServerEdit();
    QVERIFY(listed(form));
    QCOMPARE(form.domains().at(0).id, QStringLiteral("lab"));
    form.finishServerEdit(); // already asked
    QVERIFY(!form.isListingDomains());
    // Enter asks again whatever was asked before.
    form.loadDomains();
    QVERIFY(listed(form));
    // In total the first server was asked once and the other twice: once when the edit finished
    // and once by Enter.
    QCOMPARE(s->server.requests(kGet, kDomains).size(), 1);
    QCOMPARE(other.requests(kGet, kDomains).size(), 2);
}

void TestSignIn::staleDomainAnswersAreDropped()
{
    FakeServer other;
    QVERIFY(other.start());
    // The first address answers slowly, the one typed after it at once.
    s->server.setDefault(kGet, kDomains, FakeAnswer::json(200, domainsAnswer({{"old", "Old"}})).delayed(400));
    other.setDefault(kGet, kDomains, FakeAnswer::json(200, domainsAnswer({{"new", "New"}})));
    s->init();
    SignIn form(s->auth.get());
    QSignalSpy changed(&form, &SignIn::domainsChanged);
    // The slow request goes out first; then the address changes and the fast one is asked, and
    // only the answer for the address now typed is applied.
    form.loadDomains();
    form.setServer(other.baseUrl());
    form.loadDomains();
    // Waits for the fast answer, which arrives while the slow one is still on its way.
    BX_TRY_COMPARE(changed.count(), 1);
    QCOMPARE(form.domains().at(0).id, QStringLiteral("new"));
    // Once the slow answer is back too, it has changed nothing.
    QVERIFY(listed(form));
    QCOMPARE(s->server.requests(kGet, kDomains).size(), 1);
    QCOMPARE(changed.count(), 1);
    QCOMPARE(form.domains().size(), 1);
    QCOMPARE(form.domains().at(0).id, QStringLiteral("new"));

    // The newest answer, too, is dropped when the address it was asked for is no longer typed.
    form.loadDomains();
    // Changing the address right after asking makes that answer stale too; the path /elsewhere
    // makes this address different from the other server's.
    form.setServer(s->server.baseUrl() + QStringLiteral("/elsewhere"));
    QVERIFY(listed(form));
    // The request still reached the other server, its second, but changed nothing in the form.
    QCOMPARE(other.requests(kGet, kDomains).size(), 2);
    QCOMPARE(changed.count(), 1);
}

void TestSignIn::signsInWithWhatWasTyped_data()
{
    QTest::addColumn<QString>("domain");
    // An empty domain signs in as a local account, and the login body then has no domain key.
    QTest::newRow("local account") << QString();
    QTest::newRow("a domain") << QStringLiteral("lab");
}

void TestSignIn::signsInWithWhatWasTyped()
{
    QFETCH(QString, domain);
    prefs::store().setString(QStringLiteral("bx_domain"), QStringLiteral("corp"));
    s->init();
    s->server.enqueue(kPost, kLogin, FakeAnswer::json(200, tokenAnswer("u1")));
    SignIn form(s->auth.get());
    QSignalSpy status(&form, &SignIn::statusChanged);
    // The choice made in the form replaces the remembered corp, even when that choice is empty.
    form.chooseDomain(domain);
    form.setServer(QStringLiteral(" ") + s->server.baseUrl() + QStringLiteral("/ "));
    // The username is trimmed, leading U+FEFF included, but the password is sent exactly as typed,
    // blanks and all.
    form.submit(QString(QChar(0xFEFF)) + QStringLiteral(" alice\t"), QStringLiteral(" pass word "));
    QVERIFY(form.isBusy());
    // statusChanged fires once when the sign-in starts and once more when it ends.
    QCOMPARE(status.count(), 1);
    QVERIFY(signedInOrFailed(form));
    QVERIFY(s->auth->isAuthed());
    QCOMPARE(status.count(), 2);
    QCOMPARE(form.errorKind(), SignIn::ErrorKind::None);
    const QList<FakeRequest> logins = s->server.requests(kPost, kLogin);
    QCOMPARE(logins.size(), 1);
    const Json body = logins[0].json();
    QCOMPARE(body.at("username").get<std::string>(), std::string("alice"));
    QCOMPARE(body.at("password").get<std::string>(), std::string(" pass word "));
    QCOMPARE(body.contains("domain"), !domain.isEmpty());
    if (!domain.isEmpty())
        QCOMPARE(body.at("domain").get<std::string>(), domain.toStdString());
    QCOMPARE(s->auth->domain(), domain);
    // The backend kept is the typed address without its blanks but with its trailing slash.
    QCOMPARE(s->auth->backend(), s->server.baseUrl() + QStringLiteral("/"));
}

void TestSignIn::failuresRead_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("text");
    const int invalid = int(SignIn::ErrorKind::InvalidCredentials);
    const int message = int(SignIn::ErrorKind::Message);
    const int unreachable = int(SignIn::ErrorKind::ServerUnreachable);
    // A 401 reads as invalid credentials with a fixed text, whatever its detail says.
    QTest::newRow("401") << 401 << QByteArray(R"({"detail":"Bad credentials"})") << QByteArray("application/json")
                         << invalid << QStringLiteral("Invalid username or password");
    // Other failures show the server's own words: the detail from JSON, or a plain-text body as it
    // came.
    QTest::newRow("403 with detail") << 403 << QByteArray(R"({"detail":"Account locked"})")
                                     << QByteArray("application/json") << message << QStringLiteral("Account locked");
    QTest::newRow("500 with text") << 500 << QByteArray("upstream down") << QByteArray("text/plain") << message
                                   << QStringLiteral("upstream down");
    // A 200 whose body is not JSON reads the same as no connection: the server is unreachable.
    QTest::newRow("unreadable answer") << 200 << QByteArray("<html>not json</html>") << QByteArray("text/html")
                                       << unreachable
                                       << QStringLiteral(
                                              "Cannot reach the server. Check the URL and that it is running.");
    // Status 0 marks the row where no server answers at all.
    QTest::newRow("no connection") << 0 << QByteArray() << QByteArray() << unreachable
                                   << QStringLiteral("Cannot reach the server. Check the URL and that it is running.");
}

void TestSignIn::failuresRead()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, contentType);
    QFETCH(int, kind);
    QFETCH(QString, text);
    s->init();
    SignIn form(s->auth.get());
    if (status == 0) {
        // A port nobody listens on: start a server, note its address, stop it.
        FakeServer gone;
        QVERIFY(gone.start());
        form.setServer(gone.baseUrl());
    } else {
        // The other rows are answered by the session's server, the address the form starts with.
        s->server.enqueue(kPost, kLogin, FakeAnswer::raw(status, body, contentType));
    }
    form.submit(QStringLiteral("alice"), QStringLiteral("wrong"));
    QVERIFY(signedInOrFailed(form));
    QCOMPARE(int(form.errorKind()), kind);
    QCOMPARE(form.errorText(), text);
    QVERIFY(!s->auth->isAuthed());
}

void TestSignIn::oneSignInAtATime()
{
    s->init();
    // The first answer is delayed, so the second submit comes while the first sign-in still runs.
    s->server.enqueue(kPost, kLogin, FakeAnswer::raw(401, "{}", "application/json").delayed(300));
    s->server.enqueue(kPost, kLogin, FakeAnswer::raw(401, "{}", "application/json"));
    SignIn form(s->auth.get());
    QSignalSpy status(&form, &SignIn::statusChanged);
    form.submit(QStringLiteral("alice"), QStringLiteral("pw"));
    // This submit is ignored, not queued: only the two status changes of the first sign-in follow.
    form.submit(QStringLiteral("bob"), QStringLiteral("pw"));
    QVERIFY(signedInOrFailed(form));
    QCOMPARE(status.count(), 2);
    QCOMPARE(form.errorKind(), SignIn::ErrorKind::InvalidCredentials);
    // The next sign-in after it is sent; the one pressed while the first ran never was.
    form.submit(QStringLiteral("carol"), QStringLiteral("pw"));
    QVERIFY(signedInOrFailed(form));
    QStringList users;
    for (const FakeRequest &r : s->server.requests(kPost, kLogin))
        users << QString::fromStdString(r.json().at("username").get<std::string>());
    // The server saw alice and carol, never bob.
    QCOMPARE(users, (QStringList{QStringLiteral("alice"), QStringLiteral("carol")}));
}

void TestSignIn::anotherAddressClearsTheMessage()
{
    s->init();
    s->server.enqueue(kPost, kLogin, FakeAnswer::raw(401, "{}", "application/json"));
    // The second answer is delayed so the cleared message can be checked before it arrives.
    s->server.enqueue(kPost, kLogin, FakeAnswer::raw(401, "{}", "application/json").delayed(200));
    SignIn form(s->auth.get());
    QSignalSpy status(&form, &SignIn::statusChanged);
    form.submit(QStringLiteral("alice"), QStringLiteral("pw"));
    QVERIFY(signedInOrFailed(form));
    QCOMPARE(form.errorKind(), SignIn::ErrorKind::InvalidCredentials);
    const int before = status.count();
    form.setServer(s->server.baseUrl()); // the same text: not another address
    QCOMPARE(status.count(), before);
    QCOMPARE(form.errorKind(), SignIn::ErrorKind::InvalidCredentials);
    // A trailing slash counts as another address: it clears the error and signals once.
    form.setServer(s->server.baseUrl() + QStringLiteral("/"));
    QCOMPARE(status.count(), before + 1);
    QCOMPARE(form.errorKind(), SignIn::ErrorKind::None);
    QVERIFY(form.errorText().isEmpty());
    form.setServer(s->server.baseUrl()); // nothing more to clear
    QCOMPARE(status.count(), before + 1);
    // And a new attempt clears the message before it starts.
    form.submit(QStringLiteral("alice"), QStringLiteral("pw"));
    QVERIFY(signedInOrFailed(form));
    QCOMPARE(form.errorKind(), SignIn::ErrorKind::InvalidCredentials);
    form.submit(QStringLiteral("alice"), QStringLiteral("pw"));
    // Submitting clears the message at once, before any answer comes back.
    QCOMPARE(form.errorKind(), SignIn::ErrorKind::None);
    QVERIFY(signedInOrFailed(form));
}

void TestSignIn::goneFormTakesNoAnswer()
{
    s->init();
    // Both answers are delayed, so the form can be destroyed while its two requests are still
    // pending.
    s->server.setDefault(kGet, kDomains, FakeAnswer::json(200, domainsAnswer({{"corp", "Corp"}})).delayed(200));
    s->server.enqueue(kPost, kLogin, FakeAnswer::raw(401, "{}", "application/json").delayed(200));
    auto form = std::make_unique<SignIn>(s->auth.get());
    form->loadDomains();
    form->submit(QStringLiteral("alice"), QStringLiteral("pw"));
    // Waits until both requests have reached the server, so both are in flight when the form goes.
    BX_TRY_COMPARE(s->server.requestCount(), 2);
    form.reset();
    // Both answers come back to a form that is gone; a sign-in after them still works.
    s->server.enqueue(kPost, kLogin, FakeAnswer::json(200, tokenAnswer("u1")));
    // A new form on the same auth store still signs in after the answers meant for the old one
    // came back.
    SignIn next(s->auth.get());
    next.submit(QStringLiteral("alice"), QStringLiteral("pw"));
    QVERIFY(signedInOrFailed(next));
    QVERIFY(s->auth->isAuthed());
}

QTEST_GUILESS_MAIN(TestSignIn)
#include "tst_sign_in.moc"
