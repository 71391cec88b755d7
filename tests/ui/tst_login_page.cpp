/*
 * Drives LoginPage against a FakeServer through a SessionFixture, checking what it sends, what it
 * shows and what it stores. Tests set stored preferences and server answers first, then call the
 * fixture's init, and only then build the page, because building the page already asks the server
 * for its domain list. Sign-ins and domain lists finish asynchronously, so tests wait with
 * domainsSettled, submitSettled or BX_TRY_VERIFY before reading results. What the page sent is
 * read back afterwards from the server's record of requests.
 */
#include "session_fixture.h"

#include "ui/shell/login_page.h"
#include "waits.h"

#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

namespace {

// A null name leaves out the "name" key, to match an entry that carries only an id.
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

// Waits until the page has applied (or dropped) every domain answer it asked for.
bool domainsSettled(const LoginPage &page)
{
    // Every caller wraps the returned bool in QVERIFY, so a page that never settles fails the test
    // rather than hanging it.
    return waits::until([&] { return !page.signIn()->isListingDomains(); });
}

// Waits until the sign-in under way has ended.
bool submitSettled(const LoginPage &page)
{
    return waits::until([&] { return !page.isBusy(); });
}

} // namespace

class TestLoginPage : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();

    void startsFromTheStore();
    void trimsAddressAndUserNameButNotPassword();
    void localAccountSendsNoDomain();
    void chosenDomainIsSent();
    void errorMapping_data();
    void errorMapping();
    void noConnectionIsServerUnreachable();
    void busyGuardsAgainstASecondSignIn();
    void newAttemptClearsThePreviousError();
    void rememberedDomain_data();
    void rememberedDomain();
    void emptyServerFieldAsksForNothing();
    void staleDomainAnswerNeverLandsLast();
    void domainItemTexts();
    void sessionExpiredNoticeShownOnce();

private:
    // Rebuilt in init() and destroyed in cleanup(), so no server queue, preference or session
    // carries over from one test to the next.
    std::unique_ptr<SessionFixture> f;
};

void TestLoginPage::init()
{
    f = std::make_unique<SessionFixture>();
}

void TestLoginPage::cleanup()
{
    f.reset();
}

void TestLoginPage::startsFromTheStore()
{
    f->prefs().setString(QStringLiteral("bx_domain"), QStringLiteral("corp"));
    f->server.setDefault("GET", "/api/auth/domains", FakeAnswer::json(200, domainsAnswer({{"corp", "Corp"}})));
    f->init();
    LoginPage page(f->auth.get());
    page.resize(1000, 800);
    page.show();
    QVERIFY(QTest::qWaitForWindowExposed(&page, waits::kLimitMs));
    // The field shows the fixture's server address, and the default backend appears only as the
    // placeholder.
    QCOMPARE(page.serverField()->text(), f->server.baseUrl());
    QCOMPARE(page.serverField()->placeholderText(), AuthStore::defaultBackend());
    QCOMPARE(page.domain(), QStringLiteral("corp"));
    QVERIFY(page.usernameField()->hasFocus());
    QCOMPARE(page.passwordField()->echoMode(), QLineEdit::Password);
    QVERIFY(!page.showsSessionExpired());
    QVERIFY(page.errorText().isEmpty());
    QVERIFY(domainsSettled(page));
    // Constructing and then showing the page asks for the domain list exactly once.
    QCOMPARE(f->server.requests("GET", "/api/auth/domains").size(), 1);
    QVERIFY(page.domainBox()->isVisible());
    // The remembered id "corp" is selected and shown by its name.
    QCOMPARE(page.domainBox()->currentText(), QStringLiteral("Corp"));
}

void TestLoginPage::trimsAddressAndUserNameButNotPassword()
{
    f->init();
    f->server.enqueue("POST", "/api/auth/login", FakeAnswer::json(200, SessionFixture::tokenAnswer("u1")));
    LoginPage page(f->auth.get());
    // Spaces and a trailing slash around the address: the spaces are trimmed but the slash is
    // kept, as the backend check at the end shows.
    page.serverField()->setText(QStringLiteral("  ") + f->server.baseUrl() + QStringLiteral("/  "));
    // A leading U+FEFF and a trailing tab are stripped from the user name along with the spaces.
    page.usernameField()->setText(QString(QChar(0xFEFF)) + QStringLiteral("  alice \t"));
    // The password keeps its inner and outer spaces exactly.
    page.passwordField()->setText(QStringLiteral(" pass word  "));
    page.submit();
    BX_TRY_VERIFY(f->auth->isAuthed());
    const auto logins = f->server.requests("POST", "/api/auth/login");
    QCOMPARE(logins.size(), 1);
    const Json body = logins[0].json();
    QCOMPARE(body.at("username").get<std::string>(), std::string("alice"));
    QCOMPARE(body.at("password").get<std::string>(), std::string(" pass word  "));
    // With no domain list answered and none chosen, the body carries no "domain" key at all, not
    // an empty one.
    QVERIFY(!body.contains("domain"));
    QCOMPARE(f->auth->backend(), f->server.baseUrl() + QStringLiteral("/"));
}

void TestLoginPage::localAccountSendsNoDomain()
{
    f->prefs().setString(QStringLiteral("bx_domain"), QStringLiteral("corp"));
    f->server.setDefault("GET", "/api/auth/domains", FakeAnswer::json(200, domainsAnswer({{"corp", "Corp"}})));
    f->server.enqueue("POST", "/api/auth/login", FakeAnswer::json(200, SessionFixture::tokenAnswer("u1")));
    f->init();
    LoginPage page(f->auth.get());
    QVERIFY(domainsSettled(page));
    QCOMPARE(page.domain(), QStringLiteral("corp"));
    // Item 0 is "Local account" with empty data. setCurrentIndex does not emit activated, so the
    // signal is emitted by hand to stand for a user's choice.
    page.domainBox()->setCurrentIndex(0);
    Q_EMIT page.domainBox()->activated(0);
    QCOMPARE(page.domain(), QString());
    page.usernameField()->setText(QStringLiteral("alice"));
    page.passwordField()->setText(QStringLiteral("pw"));
    // Return in the password field submits the form.
    QTest::keyClick(page.passwordField(), Qt::Key_Return);
    BX_TRY_VERIFY(f->auth->isAuthed());
    const Json body = f->server.requests("POST", "/api/auth/login").at(0).json();
    QVERIFY(!body.contains("domain"));
    QCOMPARE(f->auth->domain(), QString());
}

void TestLoginPage::chosenDomainIsSent()
{
    f->server.setDefault("GET", "/api/auth/domains",
                         FakeAnswer::json(200, domainsAnswer({{"corp", "Corp"}, {"lab", "Lab"}})));
    f->server.enqueue("POST", "/api/auth/login", FakeAnswer::json(200, SessionFixture::tokenAnswer("u1")));
    f->init();
    LoginPage page(f->auth.get());
    QVERIFY(domainsSettled(page));
    // Three items: "Local account" followed by the two listed domains, so index 2 is "lab".
    QCOMPARE(page.domainBox()->count(), 3);
    page.domainBox()->setCurrentIndex(2);
    Q_EMIT page.domainBox()->activated(2);
    page.usernameField()->setText(QStringLiteral("alice"));
    // Return in the user name field submits too, even with the password left empty.
    QTest::keyClick(page.usernameField(), Qt::Key_Return);
    BX_TRY_VERIFY(f->auth->isAuthed());
    const Json body = f->server.requests("POST", "/api/auth/login").at(0).json();
    QCOMPARE(body.at("domain").get<std::string>(), std::string("lab"));
    QCOMPARE(f->auth->domain(), QStringLiteral("lab"));
}

void TestLoginPage::errorMapping_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("text");
    // The kinds are stored as int in the data table and cast back to compare.
    const int invalid = int(LoginPage::ErrorKind::InvalidCredentials);
    const int message = int(LoginPage::ErrorKind::Message);
    const int unreachable = int(LoginPage::ErrorKind::ServerUnreachable);
    // A 401 maps to the invalid-credentials text whatever its detail says.
    QTest::newRow("401") << 401 << QByteArray(R"({"detail":"Bad credentials"})") << QByteArray("application/json")
                         << invalid << QStringLiteral("Invalid username or password");
    // Other failures show the server's JSON detail or its plain-text body as given.
    QTest::newRow("403 with detail") << 403 << QByteArray(R"({"detail":"Account locked"})")
                                     << QByteArray("application/json") << message << QStringLiteral("Account locked");
    QTest::newRow("500 with text") << 500 << QByteArray("upstream down") << QByteArray("text/plain") << message
                                   << QStringLiteral("upstream down");
    // A 200 whose body cannot be read counts as an unreachable server.
    QTest::newRow("unreadable answer") << 200 << QByteArray("<html>not json</html>") << QByteArray("text/html")
                                       << unreachable
                                       << QStringLiteral(
                                              "Cannot reach the server. Check the URL and that it is running.");
}

void TestLoginPage::errorMapping()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, contentType);
    QFETCH(int, kind);
    QFETCH(QString, text);
    f->init();
    f->server.enqueue("POST", "/api/auth/login", FakeAnswer::raw(status, body, contentType));
    LoginPage page(f->auth.get());
    page.usernameField()->setText(QStringLiteral("alice"));
    page.passwordField()->setText(QStringLiteral("wrong"));
    page.submit();
    QVERIFY(submitSettled(page));
    QCOMPARE(int(page.errorKind()), kind);
    QCOMPARE(page.errorText(), text);
    QVERIFY(!page.isBusy());
    QVERIFY(page.signInButton()->isEnabled());
    QVERIFY(!f->auth->isAuthed());
    // The address typed is kept even though the sign-in failed.
    QCOMPARE(f->prefs().getString(QStringLiteral("bx_backend")).value_or(QString()), f->server.baseUrl());
}

void TestLoginPage::noConnectionIsServerUnreachable()
{
    f->init();
    // A port nobody listens on: start a server, note its address, stop it.
    QString deadAddress;
    {
        // Ending this scope closes the server, so deadAddress names a port where nothing answers.
        FakeServer gone;
        QVERIFY(gone.start());
        deadAddress = gone.baseUrl();
    }
    LoginPage page(f->auth.get());
    page.serverField()->setText(deadAddress);
    page.usernameField()->setText(QStringLiteral("alice"));
    page.submit();
    QVERIFY(submitSettled(page));
    QCOMPARE(page.errorKind(), LoginPage::ErrorKind::ServerUnreachable);
    QCOMPARE(page.errorText(), QStringLiteral("Cannot reach the server. Check the URL and that it is running."));

    // A malformed address is the same to the user.
    page.serverField()->setText(QStringLiteral("not a url"));
    page.submit();
    QVERIFY(submitSettled(page));
    QCOMPARE(page.errorKind(), LoginPage::ErrorKind::ServerUnreachable);
}

void TestLoginPage::busyGuardsAgainstASecondSignIn()
{
    f->init();
    // The delay keeps the first request in flight long enough for the repeated presses below to
    // land during it.
    f->server.enqueue("POST", "/api/auth/login", FakeAnswer::raw(401, "{}", "application/json").delayed(400));
    LoginPage page(f->auth.get());
    page.resize(1000, 800);
    page.show();
    QVERIFY(QTest::qWaitForWindowExposed(&page, waits::kLimitMs));
    // Counts status changes: one attempt that begins and ends gives exactly 2.
    QSignalSpy attempts(page.signIn(), &SignIn::statusChanged);
    page.usernameField()->setText(QStringLiteral("alice"));
    page.submit();
    QVERIFY(page.isBusy());
    QVERIFY(!page.signInButton()->isEnabled());
    // While busy, the button's label is emptied and the busy ring is shown in its place.
    QVERIFY(page.signInButton()->text().isEmpty());
    QVERIFY(page.findChild<QWidget *>(QStringLiteral("busyRing"))->isVisible());
    // A second press and Enter in both fields while the first runs.
    page.submit();
    QTest::keyClick(page.usernameField(), Qt::Key_Return);
    QTest::keyClick(page.passwordField(), Qt::Key_Return);
    QVERIFY(submitSettled(page));
    QCOMPARE(f->server.requests("POST", "/api/auth/login").size(), 1);
    QCOMPARE(attempts.count(), 2); // one attempt began and ended
    QVERIFY(!page.isBusy());
    QCOMPARE(page.signInButton()->text(), QStringLiteral("Log in"));
    QVERIFY(!page.findChild<QWidget *>(QStringLiteral("busyRing"))->isVisible());
    // The next sign-in reaches the server; none of the presses while the first ran did before it.
    f->server.enqueue("POST", "/api/auth/login", FakeAnswer::raw(401, "{}", "application/json"));
    page.usernameField()->setText(QStringLiteral("carol"));
    page.submit();
    QVERIFY(submitSettled(page));
    QStringList users;
    for (const FakeRequest &r : f->server.requests("POST", "/api/auth/login"))
        users << QString::fromStdString(r.json().at("username").get<std::string>());
    QCOMPARE(users, (QStringList{QStringLiteral("alice"), QStringLiteral("carol")}));
}

void TestLoginPage::newAttemptClearsThePreviousError()
{
    f->init();
    // Two answers are queued. The second is delayed so that the cleared error can be observed
    // before it arrives.
    f->server.enqueue("POST", "/api/auth/login", FakeAnswer::raw(401, "{}", "application/json"));
    f->server.enqueue("POST", "/api/auth/login", FakeAnswer::raw(401, "{}", "application/json").delayed(300));
    LoginPage page(f->auth.get());
    page.submit();
    QVERIFY(submitSettled(page));
    QCOMPARE(page.errorKind(), LoginPage::ErrorKind::InvalidCredentials);
    page.submit();
    // Submitting clears the previous error at once, before any answer comes back.
    QCOMPARE(page.errorKind(), LoginPage::ErrorKind::None);
    QVERIFY(page.errorText().isEmpty());
    QVERIFY(submitSettled(page));
    QCOMPARE(page.errorKind(), LoginPage::ErrorKind::InvalidCredentials);
}

void TestLoginPage::rememberedDomain_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<bool>("boxShown");
    // A remembered domain that is still listed is kept, one that has dropped off the list falls
    // back to the local account, and an empty or failed list hides the box.
    QTest::newRow("still listed") << QByteArray(R"({"domains":[{"id":"ad","name":"AD"},{"id":"corp"}]})") << 200
                                  << QStringLiteral("corp") << true;
    QTest::newRow("no longer listed") << QByteArray(R"({"domains":[{"id":"ad","name":"AD"}]})") << 200 << QString()
                                      << true;
    QTest::newRow("none listed") << QByteArray(R"({"domains":[]})") << 200 << QString() << false;
    QTest::newRow("list fails") << QByteArray(R"({"detail":"boom"})") << 500 << QString() << false;
}

void TestLoginPage::rememberedDomain()
{
    QFETCH(QByteArray, answer);
    QFETCH(int, status);
    QFETCH(QString, expected);
    QFETCH(bool, boxShown);
    f->prefs().setString(QStringLiteral("bx_domain"), QStringLiteral("corp"));
    f->server.setDefault("GET", "/api/auth/domains", FakeAnswer::raw(status, answer, "application/json"));
    f->init();
    LoginPage page(f->auth.get());
    page.resize(1000, 800);
    page.show();
    QVERIFY(QTest::qWaitForWindowExposed(&page, waits::kLimitMs));
    QVERIFY(domainsSettled(page));
    QCOMPARE(page.domain(), expected);
    QCOMPARE(page.domainBox()->isVisible(), boxShown);
    // For the "no longer listed" row, the expected value is empty, matching item 0's data.
    if (boxShown)
        QCOMPARE(page.domainBox()->currentData().toString(), expected);
}

void TestLoginPage::emptyServerFieldAsksForNothing()
{
    f->prefs().setString(QStringLiteral("bx_domain"), QStringLiteral("corp"));
    // Both the stored address and the typed one are blank.
    f->prefs().setString(QStringLiteral("bx_backend"), QStringLiteral("   "));
    f->init();
    LoginPage page(f->auth.get());
    page.serverField()->setText(QStringLiteral("  "));
    page.loadDomains();
    // A blank address starts no listing and leaves the remembered domain "corp" in place rather
    // than clearing it.
    QVERIFY(!page.signIn()->isListingDomains());
    // Zero requests, so the constructor did not ask a blank address either.
    QCOMPARE(f->server.requestCount(), 0);
    QCOMPARE(page.domain(), QStringLiteral("corp"));
    // An address typed after it is asked; the blank one was not, before it.
    page.serverField()->setText(f->server.baseUrl());
    page.loadDomains();
    QVERIFY(domainsSettled(page));
    QCOMPARE(f->server.requestCount(), 1);
}

void TestLoginPage::staleDomainAnswerNeverLandsLast()
{
    FakeServer other;
    QVERIFY(other.start());
    // The first address answers slowly, the one that replaced it quickly.
    f->server.setDefault("GET", "/api/auth/domains",
                         FakeAnswer::json(200, domainsAnswer({{"old", "Old"}})).delayed(400));
    other.setDefault("GET", "/api/auth/domains", FakeAnswer::json(200, domainsAnswer({{"new", "New"}})));
    f->init();
    LoginPage page(f->auth.get()); // asks the first address
    // The slow answer from the first address is still pending when the page switches to the
    // second.
    page.serverField()->setText(other.baseUrl());
    page.loadDomains();
    QVERIFY(domainsSettled(page));
    // Only the newer list is shown. The old answer, which arrives later, is dropped rather than
    // overwriting it.
    QCOMPARE(page.domains().size(), 1);
    QCOMPARE(page.domains().at(0).id, QStringLiteral("new"));
    QCOMPARE(f->server.requests("GET", "/api/auth/domains").size(), 1);
    // The other address was asked directly: the session keeps its server until a sign-in.
    QCOMPARE(f->session->base(), f->server.baseUrl());
    QVERIFY(!other.requests().at(0).hasHeader("Authorization"));
}

void TestLoginPage::domainItemTexts()
{
    f->server.setDefault("GET", "/api/auth/domains",
                         FakeAnswer::raw(200, R"({"domains":[{"id":"corp","name":"Corporate"},{"id":"lab"}]})",
                                         "application/json"));
    f->init();
    LoginPage page(f->auth.get());
    QVERIFY(domainsSettled(page));
    QCOMPARE(page.domainBox()->count(), 3);
    QCOMPARE(page.domainBox()->itemText(0), QStringLiteral("Local account"));
    QCOMPARE(page.domainBox()->itemData(0).toString(), QString());
    QCOMPARE(page.domainBox()->itemText(1), QStringLiteral("Corporate"));
    QCOMPARE(page.domainBox()->itemData(1).toString(), QStringLiteral("corp"));
    // No name: the id stands in (never the text "null").
    QCOMPARE(page.domainBox()->itemText(2), QStringLiteral("lab"));
    QCOMPARE(page.domainBox()->itemData(2).toString(), QStringLiteral("lab"));
}

void TestLoginPage::sessionExpiredNoticeShownOnce()
{
    f->init();
    f->server.enqueue("POST", "/api/auth/login", FakeAnswer::json(200, SessionFixture::tokenAnswer("u1")));
    // Signs in through the auth object directly, with no domain, and waits for the task to finish.
    waitTask(f->auth->login(f->server.baseUrl(), QStringLiteral("alice"), QStringLiteral("pw"), std::nullopt));
    QVERIFY(f->auth->isAuthed());
    // The server rejects the token (one without a readable expiry): the session ends at once.
    f->session->expire();
    BX_TRY_VERIFY(!f->auth->isAuthed());
    QVERIFY(f->auth->sessionExpired());

    auto first = std::make_unique<LoginPage>(f->auth.get());
    first->resize(1000, 800);
    first->show();
    QVERIFY(QTest::qWaitForWindowExposed(first.get(), waits::kLimitMs));
    // Showing the notice consumes the flag: once a page has shown it, sessionExpired() is false.
    QVERIFY(first->showsSessionExpired());
    QVERIFY(first->findChild<QWidget *>(QStringLiteral("sessionExpiredNotice"))->isVisible());
    QVERIFY(!f->auth->sessionExpired());
    // Typing does not take it away.
    QTest::keyClicks(first->usernameField(), QStringLiteral("bob"));
    QVERIFY(first->findChild<QWidget *>(QStringLiteral("sessionExpiredNotice"))->isVisible());
    // The first page is destroyed before the second is built.
    first.reset();

    // The next page (another sign-out without an expiry) does not show it.
    LoginPage second(f->auth.get());
    // The flag was consumed by the first page, so a second page shows no notice.
    QVERIFY(!second.showsSessionExpired());
}

QTEST_MAIN(TestLoginPage)
#include "tst_login_page.moc"
