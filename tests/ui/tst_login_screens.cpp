// Saves pictures of the sign-in page, in the light and the dark theme, in English and in Arabic,
// into the build folder (tests/screenshots/), where what no check names shows. The checks are that each
// picture was taken, that the card sits in the middle of the window and that every control of the
// form has an object name and a name for screen readers, in either language.

#include "kit_fixture.h"
#include "session_fixture.h"

#include "core/i18n/strings.h"
#include "core/state/locale.h"
#include "core/state/sovereignty.h"
#include "core/state/theme_mode.h"
#include "ui/kit/theme_switcher.h"
#include "ui/shell/app_window.h"
#include "ui/shell/brindlet_app.h"
#include "ui/shell/login_page.h"
#include "waits.h"

#include <QAccessible>
#include <QComboBox>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

namespace {

QString accessibleName(QWidget *w)
{
    QAccessibleInterface *face = QAccessible::queryAccessibleInterface(w);
    return face ? face->text(QAccessible::Name) : QString();
}

// The fields, the drop-down and the button: each with its object name and a spoken name.
QString unnamedControls(LoginPage *page)
{
    QStringList unnamed;
    for (QWidget *w : QList<QWidget *>{page->serverField(), page->usernameField(), page->passwordField(),
                                       page->domainBox(), page->signInButton()}) {
        if (w->objectName().isEmpty() || accessibleName(w).isEmpty())
            unnamed.append(w->objectName().isEmpty() ? QString::fromLatin1(w->metaObject()->className())
                                                     : w->objectName());
    }
    return unnamed.join(QStringLiteral(", "));
}

} // namespace

class TestLoginScreens : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void picture_data();
    void picture();
    void pictureWithNoticeAndError();
};

void TestLoginScreens::picture_data()
{
    addLookRows();
}

void TestLoginScreens::picture()
{
    QFETCH(bool, dark);
    QFETCH(QString, language);
    SessionFixture f;
    f.server.setDefault("GET", "/api/auth/domains",
                        FakeAnswer::json(200, Json{{"domains",
                                                    Json::array({Json{{"id", "corp"}, {"name", "Corporate SSO"}}})}}));
    f.init();
    ThemeController theme;
    LocaleController locale;
    SovereigntyStore sovereignty;
    theme.setMode(dark ? ThemeMode::dark : ThemeMode::light);
    locale.setCode(language);

    AppWindow window;
    window.prepare();
    auto *root = new BrindletApp(AppStores{f.auth.get(), nullptr, &theme, &locale, &sovereignty}, nullptr, false);
    window.setRoot(root);
    QVERIFY(QTest::qWaitForWindowExposed(&window, waits::kLimitMs));
    auto *page = qobject_cast<LoginPage *>(root->home());
    QVERIFY(page);
    QVERIFY(waits::until([&] { return !page->signIn()->isListingDomains(); }));
    page->usernameField()->setText(QStringLiteral("alice"));
    page->passwordField()->setText(QStringLiteral("secret"));
    // Keep the pointer off the window buttons, whichever edge they stand at.
    QTest::mouseMove(&window, QPoint(620, 820));
    QTest::qWait(50);

    const QImage shot = window.grab().toImage();
    const QString name =
        QStringLiteral("login_%1_%2.png").arg(dark ? QStringLiteral("dark") : QStringLiteral("light"), language);
    QVERIFY(shot.save(screenshotPath(name)));
    QCOMPARE(shot.size(), QSize(1240, 840) * shot.devicePixelRatio());
    QWidget *card = page->findChild<QWidget *>(QStringLiteral("loginCard"));
    const QRect r(card->mapTo(&window, QPoint(0, 0)), card->size());
    QVERIFY(qAbs(r.center().x() - 620) <= 1);
    QCOMPARE(r.width(), 380);
    QCOMPARE(unnamedControls(page), QString());
    QCOMPARE(accessibleName(page->usernameField()), L10nX::tr(QStringLiteral("username")));

    L10nX::setLanguage(QStringLiteral("en"));
    QGuiApplication::setLayoutDirection(Qt::LeftToRight);
}

void TestLoginScreens::pictureWithNoticeAndError()
{
    SessionFixture f;
    f.init();
    f.server.enqueue("POST", "/api/auth/login", FakeAnswer::json(200, SessionFixture::tokenAnswer("u1")));
    waitTask(f.auth->login(f.server.baseUrl(), QStringLiteral("alice"), QStringLiteral("pw"), std::nullopt));
    f.session->expire(); // the server rejected the session
    BX_TRY_VERIFY(!f.auth->isAuthed());
    f.server.enqueue("POST", "/api/auth/login", FakeAnswer::raw(401, R"({"detail":"bad"})", "application/json"));

    ThemeController theme;
    LocaleController locale;
    SovereigntyStore sovereignty;
    theme.setMode(ThemeMode::light);
    AppWindow window;
    window.prepare();
    auto *root = new BrindletApp(AppStores{f.auth.get(), nullptr, &theme, &locale, &sovereignty}, nullptr, false);
    window.setRoot(root);
    QVERIFY(QTest::qWaitForWindowExposed(&window, waits::kLimitMs));
    auto *page = qobject_cast<LoginPage *>(root->home());
    QVERIFY(page && page->showsSessionExpired());
    page->passwordField()->setText(QStringLiteral("wrong"));
    page->submit();
    QVERIFY(waits::until([&] { return !page->isBusy(); }));
    QTest::mouseMove(&window, QPoint(620, 820));
    QVERIFY(window.grab().toImage().save(screenshotPath(QStringLiteral("login_light_en_notice_error.png"))));

    // And while a sign-in runs: the button disabled, its text replaced by the ring.
    // The answer is held back long enough that the request is still open when the page is seen.
    f.server.enqueue("POST", "/api/auth/login",
                     FakeAnswer::raw(401, R"({"detail":"bad"})", "application/json").delayed(3000));
    const qsizetype sent = f.server.requests("POST", "/api/auth/login").size();
    page->submit();
    BX_TRY_COMPARE(f.server.requests("POST", "/api/auth/login").size(), sent + 1);
    QVERIFY(page->isBusy());
    // The ring stands in for the button's text, not for its name.
    QCOMPARE(accessibleName(page->signInButton()), L10nX::tr(QStringLiteral("login")));
    QCOMPARE(page->findChild<QWidget *>(QStringLiteral("busyRing"))->accessibleName(),
             L10nX::tr(QStringLiteral("working")));
    QCOMPARE(page->findChild<QWidget *>(QStringLiteral("loginCard"))->accessibleName(),
             L10nX::tr(QStringLiteral("login")));
    QVERIFY(window.grab().toImage().save(screenshotPath(QStringLiteral("login_light_en_busy.png"))));
    QVERIFY(waits::until([&] { return !page->isBusy(); }));
}

QTEST_MAIN(TestLoginScreens)
#include "tst_login_screens.moc"
