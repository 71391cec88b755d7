/*
 * Drives the application root through its swaps of home page against a session fixture. With no
 * token the home is the sign-in page, and with a stored token it is the signed-in shell. Sign-in,
 * sign-out and a 401 answer swap it, while changes that keep the same session swap nothing. init
 * builds fresh stores for each case, and makeRoot is called only after a case has seeded the vault
 * and prefs and initialised the fixture, so the root sees that state when it is built. cleanup
 * destroys the root before the fixture and resets the application-wide language, layout direction
 * and theme, which some cases change.
 */
#include "session_fixture.h"

#include "core/i18n/strings.h"
#include "core/state/chats.h"
#include "core/state/locale.h"
#include "core/state/sovereignty.h"
#include "core/state/theme_mode.h"
#include "ui/kit/theme.h"
#include "ui/kit/theme_switcher.h"
#include "ui/shell/app_shell.h"
#include "ui/shell/brand.h"
#include "ui/shell/brindlet_app.h"
#include "ui/shell/login_page.h"
#include "ui/shell/window_chrome.h"
#include "waits.h"

#include <QApplication>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>
#include <QVariantAnimation>

class TestBrindletApp : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();

    void withoutTokenTheHomeIsTheSignInPage();
    void storedTokenStartsSignedIn();
    void signInSwapsToTheSignedInHome_data();
    void signInSwapsToTheSignedInHome();
    void signOutSwapsBack();
    void expirySwapsBackWithTheNotice();
    void sameSessionChangesRebuildNothing();
    void themeFollowsTheStore();
    void languageFollowsTheStoreWithoutRebuilding();

private:
    BrindletApp *makeRoot();

    // Rebuilt by init for every case, so server queues, vault contents and prefs never carry over
    // between cases.
    std::unique_ptr<SessionFixture> f;
    std::unique_ptr<ThemeController> theme;
    std::unique_ptr<LocaleController> locale;
    std::unique_ptr<SovereigntyStore> sovereignty;
    std::unique_ptr<ChatStore> chats;
    // Owned here so that cleanup controls its destruction order relative to the stores it was
    // given.
    std::unique_ptr<BrindletApp> root;
};

void TestBrindletApp::init()
{
    f = std::make_unique<SessionFixture>();
    theme = std::make_unique<ThemeController>();
    locale = std::make_unique<LocaleController>();
    sovereignty = std::make_unique<SovereigntyStore>();
    chats = std::make_unique<ChatStore>();
}

void TestBrindletApp::cleanup()
{
    // The root goes first, because it was built with raw pointers to the fixture's auth store and
    // to the stores above.
    root.reset();
    f.reset();
    // The language and the theme are the application's; put them back for the next case.
    L10nX::setLanguage(QStringLiteral("en"));
    QGuiApplication::setLayoutDirection(Qt::LeftToRight);
    theme::apply(theme::buildLightTheme());
}

BrindletApp *TestBrindletApp::makeRoot()
{
    // Each store is passed as a raw pointer, so all of them must outlive the root.
    root = std::make_unique<BrindletApp>(AppStores{f->auth.get(), chats.get(), theme.get(), locale.get(),
                                                   sovereignty.get()},
                                         nullptr, false);
    root->resize(1240, 840);
    root->show();
    return root.get();
}

void TestBrindletApp::withoutTokenTheHomeIsTheSignInPage()
{
    f->init();
    BrindletApp *app = makeRoot();
    QCOMPARE(app->homeKind(), BrindletApp::Home::SignIn);
    QVERIFY(qobject_cast<LoginPage *>(app->home()));
}

void TestBrindletApp::storedTokenStartsSignedIn()
{
    // A saved token plus a stored user id and username before the fixture's init lets startup
    // begin signed in.
    waitTask(f->vault->save(QStringLiteral("tok-stored")));
    f->prefs().setString(QStringLiteral("bx_user_id"), QStringLiteral("u1"));
    f->prefs().setString(QStringLiteral("bx_username"), QStringLiteral("alice"));
    f->init();
    BrindletApp *app = makeRoot();
    QCOMPARE(app->homeKind(), BrindletApp::Home::SignedIn);
    auto *home = qobject_cast<AppShell *>(app->home());
    QVERIFY(home);
    // The account text begins with the seeded username, which shows that the signed-in home read
    // the prefs.
    QVERIFY(home->sidebar()->accountText().startsWith(QStringLiteral("alice")));
}

void TestBrindletApp::signInSwapsToTheSignedInHome_data()
{
    // Both rows must end signed in. They differ only in whether the notice about a token kept for
    // this run alone is shown.
    QTest::addColumn<bool>("keyringRefuses");
    QTest::newRow("the keyring keeps the token") << false;
    QTest::newRow("the keyring refuses it") << true;
}

void TestBrindletApp::signInSwapsToTheSignedInHome()
{
    QFETCH(bool, keyringRefuses);
    // Failing every secret-store write means the token from this login cannot be kept in the
    // keyring.
    if (keyringRefuses)
        f->secrets->setFailure(platform::MemorySecretStore::Op::Write, platform::SecretStatus::Failed);
    f->init();
    // A single queued login answer, consumed by the click on the sign-in button below.
    f->server.enqueue("POST", "/api/auth/login", FakeAnswer::json(200, SessionFixture::tokenAnswer("u1", "bob")));
    BrindletApp *app = makeRoot();
    // The spy is attached after the root is built, so the initial home does not count as a swap.
    QSignalSpy swaps(app, &BrindletApp::homeChanged);
    // A QPointer turns null once the page is deleted, which lets a later check tell deletion from
    // hiding.
    QPointer<LoginPage> page = qobject_cast<LoginPage *>(app->home());
    QVERIFY(page);
    page->usernameField()->setText(QStringLiteral("bob"));
    page->passwordField()->setText(QStringLiteral("pw"));
    QTest::mouseClick(page->signInButton(), Qt::LeftButton);
    // The login runs asynchronously, so the swap is awaited rather than checked at once.
    BX_TRY_COMPARE(app->homeKind(), BrindletApp::Home::SignedIn);
    // Exactly one swap: the sign-in page is replaced once, with no intermediate home.
    QCOMPARE(swaps.count(), 1);
    BX_TRY_VERIFY(page.isNull()); // the sign-in page is gone, not just hidden
    auto *home = qobject_cast<AppShell *>(app->home());
    QVERIFY(home);
    QVERIFY(home->isVisible());
    QVERIFY(home->sidebar()->accountText().startsWith(QStringLiteral("bob")));
    // A token kept for this run only is said so: the next start asks to sign in again.
    auto *notice = home->findChild<QWidget *>(QStringLiteral("tokenThisRunNotice"));
    QVERIFY(notice);
    // The notice widget always exists but is visible only when the keyring refused the write. The
    // sidebar's notice text is empty in the other row.
    QCOMPARE(notice->isVisible(), keyringRefuses);
    QCOMPARE(home->sidebar()->noticeText().isEmpty(), !keyringRefuses);
}

void TestBrindletApp::signOutSwapsBack()
{
    waitTask(f->vault->save(QStringLiteral("tok-stored")));
    f->prefs().setString(QStringLiteral("bx_user_id"), QStringLiteral("u1"));
    f->init();
    BrindletApp *app = makeRoot();
    QPointer<AppShell> home = qobject_cast<AppShell *>(app->home());
    QVERIFY(home);
    // Logging out through the sidebar button must bring back the sign-in page and delete the
    // shell.
    QTest::mouseClick(home->sidebar()->logOutButton(), Qt::LeftButton);
    BX_TRY_COMPARE(app->homeKind(), BrindletApp::Home::SignIn);
    BX_TRY_VERIFY(home.isNull());
    auto *page = qobject_cast<LoginPage *>(app->home());
    QVERIFY(page);
    // A deliberate sign-out shows no session-expired notice, unlike the 401 case below.
    QVERIFY(!page->showsSessionExpired());
}

void TestBrindletApp::expirySwapsBackWithTheNotice()
{
    waitTask(f->vault->save(QStringLiteral("tok-stored")));
    f->prefs().setString(QStringLiteral("bx_user_id"), QStringLiteral("u1"));
    f->init();
    BrindletApp *app = makeRoot();
    QCOMPARE(app->homeKind(), BrindletApp::Home::SignedIn);
    // Any REST call the server answers with 401 ends the session.
    f->server.enqueue("GET", "/api/auth/me", FakeAnswer::raw(401, R"({"detail":"expired"})", "application/json"));
    bool rejected = false;
    // Catches the API exception and records whether it carried status 401, so the exception does
    // not escape waitTask.
    auto ask = [](ApiSession *session, bool *rejected) -> QCoro::Task<> {
        try {
            ApiClient client(session);
            // me() requests /api/auth/me, which meets the queued 401 answer.
            co_await client.me();
        } catch (const ApiException &e) {
            *rejected = e.statusCode == 401;
        }
    };
    waitTask(ask(f->session.get(), &rejected));
    QVERIFY(rejected);
    // The 401 alone ends the session. The test does nothing else before awaiting the swap to the
    // sign-in page.
    BX_TRY_COMPARE(app->homeKind(), BrindletApp::Home::SignIn);
    auto *page = qobject_cast<LoginPage *>(app->home());
    QVERIFY(page);
    // A session ended by the server is marked on the sign-in page, unlike a deliberate sign-out.
    QVERIFY(page->showsSessionExpired());
}

void TestBrindletApp::sameSessionChangesRebuildNothing()
{
    waitTask(f->vault->save(QStringLiteral("tok-stored")));
    f->prefs().setString(QStringLiteral("bx_user_id"), QStringLiteral("u1"));
    f->init();
    BrindletApp *app = makeRoot();
    QSignalSpy swaps(app, &BrindletApp::homeChanged);
    QPointer<QWidget> home = app->home();
    // The email and the backend address change while the same user stays signed in.
    f->auth->setEmail(QStringLiteral("new@example.org"));
    f->auth->setBackend(QStringLiteral("http://127.0.0.1:1"));
    // The root answers each notification as it is made; a swap would have posted the old home's
    // deletion, so the events posted by then run before the look.
    waits::settle();
    // A home that had been deleted would have nulled the QPointer.
    QVERIFY(home);
    QCOMPARE(app->home(), home.data());
    QCOMPARE(swaps.count(), 0);

    // The same on the sign-in page: typing an address there changes the store's address, and
    // a failed sign-in notifies, yet the page stays the same page.
    waitTask(f->auth->logout());
    BX_TRY_COMPARE(app->homeKind(), BrindletApp::Home::SignIn);
    QWidget *page = app->home();
    const int before = swaps.count();
    // Pointing the backend back at the fake server changes the store's address while the sign-in
    // page is showing. The home and the swap count must both stay as they were.
    f->auth->setBackend(f->server.baseUrl());
    QCOMPARE(app->home(), page);
    QCOMPARE(swaps.count(), before);
}

void TestBrindletApp::themeFollowsTheStore()
{
    f->init();
    // The store is set to light before the root exists, and the checks after makeRoot confirm that
    // the applied theme and palette match it.
    theme->setMode(ThemeMode::light);
    BrindletApp *app = makeRoot();
    QVERIFY(!theme::current().isDark());
    QCOMPARE(QApplication::palette().color(QPalette::Window), QColor::fromRgba(0xFFFFFFFF));
    QWidget *page = app->home();

    // The store's mode change applies the dark theme at once. The palette, the border colour and
    // the wordmark path are checked with no wait in between.
    theme->setMode(ThemeMode::dark);
    QVERIFY(theme::current().isDark());
    QCOMPARE(QApplication::palette().color(QPalette::Window), QColor::fromRgba(0xFF1C1C1C));
    QCOMPARE(theme::bx().border, QColor::fromRgba(0xFF333333));
    QCOMPARE(BrandWordmark::imagePath(), QStringLiteral(":/assets/wordmark_white.png"));
    // The change fades over the root's 200 ms.
    QVERIFY(app->themeSwitcher()->transition());
    QCOMPARE(app->themeSwitcher()->transition()->duration(), 200);
    // A theme change keeps the same home object.
    QCOMPARE(app->home(), page);

    theme->setMode(ThemeMode::light);
    QVERIFY(!theme::current().isDark());
    QCOMPARE(BrandWordmark::imagePath(), QStringLiteral(":/assets/wordmark_dark.png"));
}

void TestBrindletApp::languageFollowsTheStoreWithoutRebuilding()
{
    f->init();
    BrindletApp *app = makeRoot();
    // Waits for exposure so that the title bar has a laid-out geometry for the position checks
    // below.
    QVERIFY(QTest::qWaitForWindowExposed(app, waits::kLimitMs));
    auto *page = qobject_cast<LoginPage *>(app->home());
    QVERIFY(page);
    QCOMPARE(page->signInButton()->text(), QStringLiteral("Log in"));
    QCOMPARE(QGuiApplication::layoutDirection(), Qt::LeftToRight);

    // Arabic sets the global language, flips the layout direction to right-to-left and
    // retranslates the existing page in place.
    locale->setCode(QStringLiteral("ar"));
    QCOMPARE(app->home(), page);
    QCOMPARE(L10nX::language(), QStringLiteral("ar"));
    QCOMPARE(QGuiApplication::layoutDirection(), Qt::RightToLeft);
    // The expected label comes from the same string table, read for Arabic, so no translation is
    // written into the test.
    QCOMPARE(page->signInButton()->text(), L10nX::trIn(QStringLiteral("ar"), QStringLiteral("login")));
    QVERIFY(page->signInButton()->text() != QStringLiteral("Log in"));
    // The title bar mirrors: the close button stands at the left edge.
    auto *bar = page->findChild<WindowTitleBar *>();
    QVERIFY(bar);
    // An x of 0 relative to the bar means the close button's left edge is the bar's left edge.
    // Layout runs after the direction change, so the check is retried.
    BX_TRY_COMPARE(bar->findChild<QWidget *>(QStringLiteral("closeButton"))->mapTo(bar, QPoint(0, 0)).x(), 0);
    // Qt's own controls speak Arabic too (the context menu of a text field, for one).
    QVERIFY(QCoreApplication::translate("QLineEdit", "&Copy") != QStringLiteral("&Copy"));

    // Back to English, each change above must be undone: direction, button text, Qt's own
    // translations and the close button's place.
    locale->setCode(QStringLiteral("en"));
    QCOMPARE(QGuiApplication::layoutDirection(), Qt::LeftToRight);
    QCOMPARE(page->signInButton()->text(), QStringLiteral("Log in"));
    QCOMPARE(QCoreApplication::translate("QLineEdit", "&Copy"), QStringLiteral("&Copy"));
    BX_TRY_VERIFY(bar->findChild<QWidget *>(QStringLiteral("closeButton"))->mapTo(bar, QPoint(0, 0)).x() > 0);
}

QTEST_MAIN(TestBrindletApp)
#include "tst_brindlet_app.moc"
