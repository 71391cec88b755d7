// The settings page against the fake server and real stores: the e-mail and password rows and
// their failures (a refusal, no connection, a wrong current password that keeps the session),
// the theme and language selectors, the capability switches and the pinned key, the MCP servers
// (presets, the filesystem preset's folder, the custom form, switching and removing, started
// through stand-in npx and uvx programs), the server's health, signing out, and pictures in the
// four looks.

#include "kit_fixture.h"
#include "scheduled_fixture.h"
#include "session_fixture.h"

#include "chat/account_settings.h"
#include "chat/chat_prompts.h"
#include "chat/server_status.h"
#include "core/state/locale.h"
#include "core/state/sovereignty.h"
#include "core/state/theme_mode.h"
#include "core/text_util.h"
#include "services/mcp/mcp_store.h"
#include "ui/kit/page_scaffold.h"
#include "ui/kit/toggle_switch.h"
#include "ui/pages/settings_page.h"
#include "ui/pages/settings_sections.h"
#include "waits.h"

#include <QAbstractButton>
#include <QDialog>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalSpy>
#include <QToolButton>

namespace {

// Both the e-mail and the password rows show this exact text when the connection drops.
const QString kUnreachable = QStringLiteral("Cannot reach the server. Check the URL and that it is running.");

// The user's answers to the folder picker.
class FolderPrompts : public ChatPrompts {
public:
    // Left empty, pickFolder answers as if the user cancelled; a test sets a path to make it
    // answer with a folder.
    std::optional<QString> folder;
    // Records the title of each folder prompt, in order, so a test can check that the prompt
    // appeared and what it asked.
    QStringList asked;

    // Every other prompt refuses or returns nothing, so a prompt the tests don't expect can never
    // let the page add anything.
    QCoro::Task<bool> confirm(QString, QString) override { co_return false; }
    QCoro::Task<std::optional<QString>> askPassword(QString) override { co_return std::nullopt; }
    QCoro::Task<std::optional<QString>> pickFolder(QString title, QString) override
    {
        asked << title;
        co_return folder;
    }
    QCoro::Task<QStringList> pickFiles(QString, QString, QStringList) override { co_return {}; }
};

// A signed-in session with every store the page shows.
struct SettingsFixture : SessionFixture {
    ThemeController theme;
    LocaleController locale;
    SovereigntyStore sovereignty;
    std::unique_ptr<McpStore> mcp;
    FolderPrompts prompts;

    // The role string goes into the login answer's role field; the tests pass "admin" where the
    // server status card must be visible.
    explicit SettingsFixture(const char *role = "user")
    {
        // init() runs before any server setup; the single queued login answer is used up by the
        // one login below.
        init();
        Json answer = tokenAnswer(QStringLiteral("u1"));
        answer["role"] = role;
        server.enqueue("POST", "/api/auth/login", FakeAnswer::json(200, answer));
        // A default answer serves every health request not covered by a queued one, so any number
        // of refreshes come back healthy.
        server.setDefault("GET", "/health", FakeAnswer::json(200, Json{{"status", "ok"}, {"version", "1.4.2"}}));
        // waitTask blocks until the login ends, so any page built from this fixture starts with a
        // signed-in user.
        waitTask(auth->login(server.baseUrl(), QStringLiteral("alice"), QStringLiteral("pw"), std::nullopt));
        mcp::Limits limits;
        limits.requestMs = 5000;
        limits.closeGraceMs = 100;
        limits.termGraceMs = 200;
        // The limits are filled in before the store is built because McpStore takes them in its
        // constructor; init() is not called here, so tests that use MCP call it themselves.
        mcp = std::make_unique<McpStore>(limits);
    }

    SettingsPage::Services services()
    {
        // Each call makes a fresh AccountSettings and ServerStatus, so every page has its own busy
        // flags and health state; "1.2.0" and "45" are what the account card shows as "v1.2.0
        // (build 45)".
        return {auth.get(),
                &theme,
                &locale,
                &sovereignty,
                mcp.get(),
                &prompts,
                QStringLiteral("1.2.0"),
                QStringLiteral("45"),
                new AccountSettings(auth.get()),
                new ServerStatus(session.get())};
    }
};

template<typename T = QWidget>
T *child(QObject *page, const char *name)
{
    // Looks the widget up by object name at any depth below the page.
    T *w = page->findChild<T *>(QString::fromLatin1(name));
    // Tests mostly use the result without checking it, so the warning names the missing child
    // before the failure.
    if (!w)
        qWarning("no child %s", name);
    return w;
}

QString labelText(QObject *page, const char *name)
{
    QLabel *l = child<QLabel>(page, name);
    // An empty string for a missing label makes comparisons fail instead of dereferencing null.
    return l ? l->text() : QString();
}

bool waitHealth(SettingsPage &page)
{
    // True once the page's status object has stopped checking health; tests call this before
    // reading the health line.
    return waits::until([&] { return !page.serverStatus()->checkingHealth(); });
}

bool waitEmail(SettingsPage &page)
{
    // True once no e-mail save is running any more, whatever its outcome.
    return waits::until([&] { return !page.account()->savingEmail(); });
}

// Asks the server's health again and waits until that answer is shown: a request the page sent
// before it has reached the server by then.
bool laterRequestSeen(SettingsPage &page, FakeServer &server)
{
    // A check already in flight must end first, otherwise its request could be the one that bumps
    // the count taken next.
    if (!waitHealth(page))
        return false;
    // Counting before reloadHealth means only a request sent after this point can satisfy the
    // wait.
    const qsizetype before = server.requests("GET", "/health").size();
    page.reloadHealth();
    return waits::until(
        [&] { return server.requests("GET", "/health").size() > before && !page.serverStatus()->checkingHealth(); });
}

// The dialog the section opens next, once the action starting it ran.
QDialog *nextDialog(McpSection *section, const std::function<void()> &start)
{
    // The spy exists before start() runs, so a dialog opened synchronously inside it is still
    // caught.
    QSignalSpy opened(section, &McpSection::dialogOpened);
    start();
    // If the signal already fired during start() there is nothing to wait for; otherwise it waits
    // once and gives nullptr on timeout, which callers check with QVERIFY.
    if (opened.isEmpty() && !opened.wait(waits::kLimitMs))
        return nullptr;
    // The signal's first argument is the dialog it opened.
    return opened.first().first().value<QDialog *>();
}

QStringList serverNames(const McpStore &store)
{
    // Names come in the store's order, which shows renamed duplicates such as "git" followed by
    // "git-2".
    QStringList out;
    for (const McpServerConfig &c : store.servers())
        out << c.name;
    return out;
}

// The rows the MCP card shows, by server name: their detail line.
QWidget *mcpRow(QWidget *page, const QString &name)
{
    // findChildren may return more than one widget with this name; only one visible to the page
    // counts, and nullptr means no such row is shown, which the removal test relies on.
    for (QWidget *w : page->findChildren<QWidget *>(QStringLiteral("mcpRow_") + name))
        if (w->isVisibleTo(page))
            return w;
    return nullptr;
}

} // namespace

class TestSettingsPage : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanup() { resetLook(); }
    void accountCard();
    void saveEmail_data();
    void saveEmail();
    void emailBusyButton();
    void savePassword_data();
    void savePassword();
    void selectors();
    void sovereignty();
    void mcpEmpty();
    void mcpPresets();
    void mcpFilesystemAsksFolder();
    void mcpCustom_data();
    void mcpCustom();
    void mcpToggleAndRemove();
    void health_data();
    void health();
    void healthForEveryRoleShownToAdmins();
    void signOut();
    void controlsAreNamed();
    void picture_data();
    void picture();

private:
    // Holds tools.json and the npx and uvx scripts for the whole run; the directory is removed
    // when the test object goes.
    QTemporaryDir m_bin;
};

void TestSettingsPage::initTestCase()
{
    // Stand-ins for npx and uvx first on PATH: uvx runs the scripted MCP server with two tools,
    // npx fails at once, so no preset ever reaches a package registry.
    QVERIFY(m_bin.isValid());
    // The behaviour file lists two tools, so every server started through uvx reports two tools:
    // two git servers make the footer read "4 tools available".
    const QString behaviour = m_bin.filePath(QStringLiteral("tools.json"));
    QFile b(behaviour);
    QVERIFY(b.open(QIODevice::WriteOnly));
    b.write(R"({"tools": [{"name": "status", "description": "s"}, {"name": "diff", "description": "d"}]})");
    b.close();
    // Writes a script into the directory and makes it executable for its owner, so the shell can
    // run it when found on PATH.
    const auto script = [this](const QString &name, const QString &body) {
        QFile f(m_bin.filePath(name));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(body.toUtf8());
        f.close();
        QVERIFY(f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    };
    // Uses the absolute python3 when it exists and otherwise leaves python3 to the PATH lookup.
    const QString python = QFile::exists(QStringLiteral("/usr/bin/python3")) ? QStringLiteral("/usr/bin/python3")
                                                                             : QStringLiteral("python3");
    // exec replaces the shell with Python running mcp_stub.py on the behaviour file; the script
    // passes on no arguments, so what the store gives uvx, such as mcp-server-git, never reaches
    // Python.
    script(QStringLiteral("uvx"),
           QStringLiteral("#!/bin/sh\nexec %1 %2 %3\n")
               .arg(python, QStringLiteral(BX_SOURCE_DIR "/tests/services/data/mcp_stub.py"), behaviour));
    // npx prints an error and exits with status 3 at once, so every npx-based server fails to
    // start, which the filesystem test expects to see on its row.
    script(QStringLiteral("npx"), QStringLiteral("#!/bin/sh\necho 'npx is not here' >&2\nexit 3\n"));
    // Prepending the directory makes these two scripts win over any real npx or uvx for every
    // process the tests start; the colon is the Unix PATH separator.
    qputenv("PATH", (m_bin.path() + QLatin1Char(':') + qEnvironmentVariable("PATH")).toLocal8Bit());
}

void TestSettingsPage::accountCard()
{
    {
        // The inner block destroys this admin fixture and its page before the second fixture signs
        // in as a plain user.
        SettingsFixture f("admin");
        SettingsPage page(f.services());
        // The role is shown capitalised after the user name, with two spaces around the middle
        // dot.
        QCOMPARE(labelText(&page, "accountLine"), QStringLiteral("alice  ·  Admin"));
        QCOMPARE(child<QLineEdit>(&page, "emailField")->text(), QStringLiteral("a@example.org"));
        QCOMPARE(labelText(&page, "appVersion"), QStringLiteral("v1.2.0 (build 45)"));
        QCOMPARE(labelText(&page, "backendAddress"), f.server.baseUrl());
        QCOMPARE(page.scaffold()->title(), QStringLiteral("Settings"));
        QSignalSpy closed(&page, &SettingsPage::closeRequested);
        // Clicking the scaffold's close button emits closeRequested exactly once.
        page.scaffold()->closeButton()->click();
        QCOMPARE(closed.size(), 1);
    }
    SettingsFixture f;
    SettingsPage::Services services = f.services();
    // With no app version the line shows an ellipsis instead of a half-filled version string.
    services.appVersion.clear();
    SettingsPage page(services);
    QCOMPARE(labelText(&page, "accountLine"), QStringLiteral("alice  ·  User"));
    QCOMPARE(labelText(&page, "appVersion"), QStringLiteral("…"));
    // The account line follows the store.
    f.server.enqueue("POST", "/api/auth/login", FakeAnswer::json(200, [] {
                         Json a = SessionFixture::tokenAnswer(QStringLiteral("u2"), QStringLiteral("root"));
                         a["role"] = "admin";
                         return a;
                     }()));
    waitTask(f.auth->login(f.server.baseUrl(), QStringLiteral("root"), QStringLiteral("pw"), std::nullopt));
    QCOMPARE(labelText(&page, "accountLine"), QStringLiteral("root  ·  Admin"));
    QVERIFY(child<QWidget>(&page, "serverStatusCard")->isVisibleTo(&page));
}

void TestSettingsPage::saveEmail_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<int>("status"); // 0: the connection drops
    QTest::addColumn<Json>("answer");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("kept");

    QTest::newRow("trimmed and kept") << QStringLiteral("  b@x.org \t") << 200 << Json{{"id", "u1"}}
                                      << QStringLiteral("Saved") << QStringLiteral("b@x.org");
    // An e-mail in the answer replaces the typed one.
    QTest::newRow("the server's address wins") << QStringLiteral("b@x.org") << 200 << Json{{"email", "c@x.org"}}
                                               << QStringLiteral("Saved") << QStringLiteral("c@x.org");
    // On a refusal the answer's detail text becomes the message and the stored e-mail stays the
    // old one.
    QTest::newRow("refused") << QStringLiteral("b@x.org") << 403 << Json{{"detail", "Not allowed"}}
                             << QStringLiteral("Not allowed") << QStringLiteral("a@example.org");
    QTest::newRow("taken") << QStringLiteral("b@x.org") << 409 << Json{{"detail", "Email already in use"}}
                           << QStringLiteral("Email already in use") << QStringLiteral("a@example.org");
    // A dropped connection shows the unreachable message and also keeps the old e-mail.
    QTest::newRow("network down") << QStringLiteral("b@x.org") << 0 << Json() << kUnreachable
                                  << QStringLiteral("a@example.org");
}

void TestSettingsPage::saveEmail()
{
    QFETCH(QString, typed);
    QFETCH(int, status);
    QFETCH(Json, answer);
    QFETCH(QString, message);
    QFETCH(QString, kept);
    SettingsFixture f;
    // setDefault makes every PATCH drop, while enqueue scripts only the next one.
    if (status == 0)
        f.server.setDefault("PATCH", "/api/auth/me", FakeAnswer::dropped());
    else
        f.server.enqueue("PATCH", "/api/auth/me", FakeAnswer::json(status, answer));
    // The server's answers are set up before the page exists, so the first save meets them.
    SettingsPage page(f.services());
    child<QLineEdit>(&page, "emailField")->setText(typed);
    child<QPushButton>(&page, "emailSave")->click();
    QVERIFY(waitEmail(page));
    QCOMPARE(labelText(&page, "emailMessage"), message);
    QVERIFY(child<QLabel>(&page, "emailMessage")->isVisibleTo(&page));
    QCOMPARE(f.auth->email(), kept);
    // Whatever the outcome, the busy flag clears and the button is enabled again with its normal
    // label.
    QVERIFY(!page.account()->savingEmail());
    QVERIFY(child<QPushButton>(&page, "emailSave")->isEnabled());
    QCOMPARE(child<QPushButton>(&page, "emailSave")->text(), QStringLiteral("Save"));
    const QList<FakeRequest> sent = f.server.requests("PATCH", "/api/auth/me");
    QVERIFY(!sent.isEmpty());
    // The body is exactly one key, holding the trimmed address.
    QCOMPARE(QString::fromUtf8(sent.first().body), QStringLiteral(R"({"email":"b@x.org"})"));
    // Even a refusal or a dropped connection leaves the user signed in.
    QVERIFY(f.auth->isAuthed());
}

void TestSettingsPage::emailBusyButton()
{
    SettingsFixture f;
    // The 300 ms delay keeps the request in flight long enough to observe the busy state.
    f.server.enqueue("PATCH", "/api/auth/me", FakeAnswer::json(200, Json::object()).delayed(300));
    SettingsPage page(f.services());
    auto *save = child<QPushButton>(&page, "emailSave");
    // One save: it starts, and it ends.
    QSignalSpy done(page.account(), &AccountSettings::changed);
    save->click();
    QVERIFY(page.account()->savingEmail());
    QVERIFY(!save->isEnabled());
    QCOMPARE(save->text(), QStringLiteral("…"));
    page.saveEmail(); // a second press while its own request runs does nothing
    // The two busy flags are apart: the password can be saved meanwhile.
    QVERIFY(child<QPushButton>(&page, "passwordSave")->isEnabled());
    QVERIFY(waitEmail(page));
    // Waiting for a later health request gives a second PATCH, had one been sent, time to reach
    // the server before the count of one is taken.
    QVERIFY(laterRequestSeen(page, f.server));
    QCOMPARE(done.size(), 2);
    QCOMPARE(f.server.requests("PATCH", "/api/auth/me").size(), 1);
}

void TestSettingsPage::savePassword_data()
{
    QTest::addColumn<QString>("newPassword");
    QTest::addColumn<int>("status"); // -1: nothing is sent; 0: the connection drops
    QTest::addColumn<Json>("answer");
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("cleared");

    // Seven characters are rejected before anything is sent, and the fields keep their text.
    QTest::newRow("seven are refused here") << QStringLiteral("1234567") << -1 << Json()
                                            << QStringLiteral("New password must be at least 8 characters") << false;
    // The length is counted on the raw text: eight blanks pass, go out untrimmed, and both fields
    // are cleared on success.
    QTest::newRow("eight blanks are sent as typed")
        << QStringLiteral("        ") << 200 << Json{{"id", "u1"}} << QStringLiteral("Password updated") << true;
    // Here a 401 concerns the current password, not the session.
    QTest::newRow("wrong current password")
        << QStringLiteral("new-secret-1") << 401 << Json{{"detail", "Current password is incorrect"}}
        << QStringLiteral("Current password is incorrect") << false;
    QTest::newRow("refused") << QStringLiteral("new-secret-1") << 403 << Json{{"detail", "Forbidden"}}
                             << QStringLiteral("Forbidden") << false;
    QTest::newRow("network down") << QStringLiteral("new-secret-1") << 0 << Json() << kUnreachable << false;
}

void TestSettingsPage::savePassword()
{
    QFETCH(QString, newPassword);
    QFETCH(int, status);
    QFETCH(Json, answer);
    QFETCH(QString, message);
    QFETCH(bool, cleared);
    SettingsFixture f;
    if (status == 0)
        f.server.setDefault("PATCH", "/api/auth/me", FakeAnswer::dropped());
    else if (status > 0)
        f.server.enqueue("PATCH", "/api/auth/me", FakeAnswer::json(status, answer));
    // The spy exists before the page, so any AuthStore change caused by the save would be counted;
    // none is expected.
    QSignalSpy authChanges(f.auth.get(), &AuthStore::changed);
    SettingsPage page(f.services());
    auto *current = child<QLineEdit>(&page, "currentPasswordField");
    auto *fresh = child<QLineEdit>(&page, "newPasswordField");
    QCOMPARE(current->echoMode(), QLineEdit::Password);
    QCOMPARE(fresh->echoMode(), QLineEdit::Password);
    // The blanks around the current password show that it is sent as typed.
    current->setText(QStringLiteral(" old pw "));
    fresh->setText(newPassword);
    child<QPushButton>(&page, "passwordSave")->click();
    QVERIFY(waits::until([&] { return !page.account()->savingPassword(); }));
    QCOMPARE(labelText(&page, "passwordMessage"), message);
    // Both fields clear only on success; every failure leaves the typed text for another try.
    QCOMPARE(current->text().isEmpty(), cleared);
    QCOMPARE(fresh->text().isEmpty(), cleared);
    // When nothing may be sent, waiting for a later request gives a stray PATCH time to arrive
    // before the count of zero is checked.
    if (status < 0)
        QVERIFY(laterRequestSeen(page, f.server));
    const QList<FakeRequest> sent = f.server.requests("PATCH", "/api/auth/me");
    if (status < 0) {
        QCOMPARE(sent.size(), 0);
    } else {
        QVERIFY(!sent.isEmpty());
        // Both sides pass through dumpText, so they are compared in the same serialised form.
        QCOMPARE(json::dumpText(sent.first().json()),
                 json::dumpText(Json{{"new_password", json::toStd(newPassword)}, {"current_password", " old pw "}}));
    }
    // A wrong current password is the user's typing, not a dead session.
    QVERIFY(f.auth->isAuthed());
    QVERIFY(!f.auth->sessionExpired());
    // The token is still the one from the fixture's login, so no new sign-in happened.
    QCOMPARE(f.session->token(), std::optional<QString>(QStringLiteral("tok-u1")));
    QCOMPARE(authChanges.size(), 0);
}

void TestSettingsPage::selectors()
{
    SettingsFixture f;
    SettingsPage page(f.services());
    auto *system = child<QAbstractButton>(&page, "themeSelector_system");
    auto *dark = child<QAbstractButton>(&page, "themeSelector_dark");
    auto *light = child<QAbstractButton>(&page, "themeSelector_light");
    // A fresh page starts with the system theme marked.
    QVERIFY(system->isChecked() && !dark->isChecked());
    dark->click();
    QCOMPARE(f.theme.mode(), ThemeMode::dark);
    QVERIFY(dark->isChecked() && !system->isChecked());
    // The mark follows the store, whoever changes it.
    f.theme.setMode(ThemeMode::light);
    QVERIFY(light->isChecked() && !dark->isChecked());
    light->click();
    QVERIFY(light->isChecked());
    QCOMPARE(f.theme.mode(), ThemeMode::light);
    // The chosen mode is persisted under bx_theme_mode.
    QCOMPARE(prefs::store().getString(QStringLiteral("bx_theme_mode")),
             std::optional<QString>(QStringLiteral("light")));

    auto *arabic = child<QAbstractButton>(&page, "languageSelector_ar");
    QVERIFY(child<QAbstractButton>(&page, "languageSelector_en")->isChecked());
    // Each language button is labelled in its own language.
    QCOMPARE(arabic->text(), QStringLiteral("العربية"));
    arabic->click();
    QCOMPARE(f.locale.code(), QStringLiteral("ar"));
    QVERIFY(arabic->isChecked());
}

void TestSettingsPage::sovereignty()
{
    SettingsFixture f;
    // The pinned id is set before the page is built, so the field starts with it.
    f.sovereignty.setPinnedKeyId(QStringLiteral("k-old"));
    SettingsPage page(f.services());
    auto *enforce = child<ToggleSwitch>(&page, "enforceCapSwitch");
    auto *unsignedDev = child<ToggleSwitch>(&page, "allowUnsignedSwitch");
    auto *pin = child<QLineEdit>(&page, "pinnedKeyField");
    QVERIFY(enforce->isChecked());
    // The unsigned-development exemption starts off but can be switched while enforcement is on.
    QVERIFY(!unsignedDev->isChecked() && unsignedDev->isEnabled());
    QCOMPARE(pin->text(), QStringLiteral("k-old"));

    unsignedDev->click();
    QVERIFY(f.sovereignty.allowUnsignedDev());
    enforce->click();
    QVERIFY(!f.sovereignty.enforceCap());
    // Off, the exemption keeps its value but cannot be switched.
    QVERIFY(unsignedDev->isChecked());
    QVERIFY(!unsignedDev->isEnabled());
    f.sovereignty.setEnforceCap(true); // from elsewhere
    QVERIFY(enforce->isChecked() && unsignedDev->isEnabled());

    // Every edit goes to the store, trimmed there; the field keeps what is typed.
    pin->clear();
    // keyClicks types character by character, so the store sees each intermediate edit and ends
    // with the trimmed "k2".
    QTest::keyClicks(pin, QStringLiteral(" k2 "));
    QCOMPARE(f.sovereignty.pinnedKeyId(), QStringLiteral("k2"));
    QCOMPARE(pin->text(), QStringLiteral(" k2 "));
    QCOMPARE(prefs::store().getString(QStringLiteral("bx_pinned_key_id")),
             std::optional<QString>(QStringLiteral("k2")));
    // Unlike the theme selectors, the pinned-key field does not follow a change made in the store
    // from elsewhere.
    f.sovereignty.setPinnedKeyId(QStringLiteral("k3"));
    QCOMPARE(pin->text(), QStringLiteral(" k2 "));
}

void TestSettingsPage::mcpEmpty()
{
    SettingsFixture f;
    // init() with nothing added yields the empty card: the none label, a zero count and the add
    // button, but no reconnect button.
    waitTask(f.mcp->init());
    SettingsPage page(f.services());
    QVERIFY(child<QLabel>(&page, "mcpNone")->isVisibleTo(&page));
    QCOMPARE(labelText(&page, "mcpFooterText"), QStringLiteral("0 tools available"));
    QVERIFY(!child<QPushButton>(&page, "mcpReconnect")->isVisibleTo(&page));
    QVERIFY(child<QPushButton>(&page, "mcpAdd")->isVisibleTo(&page));
}

void TestSettingsPage::mcpPresets()
{
    SettingsFixture f;
    waitTask(f.mcp->init());
    SettingsPage page(f.services());
    McpSection *section = page.mcpSection();
    // The git preset is added twice; the second gets the name "git-2" because "git" is taken.
    for (int round = 0; round < 2; ++round) {
        QDialog *dialog = nextDialog(section, [&] { child<QPushButton>(&page, "mcpAdd")->click(); });
        QVERIFY(dialog);
        QCOMPARE(dialog->windowTitle(), QStringLiteral("Add MCP server"));
        QStringList presets;
        for (QPushButton *b : dialog->findChildren<QPushButton *>())
            presets << b->objectName();
        // The preset buttons come in this fixed order, with the custom entry last.
        QCOMPARE(presets, (QStringList{"mcpPreset_filesystem", "mcpPreset_git", "mcpPreset_fetch", "mcpPreset_memory",
                                       "mcpPreset_sequential-thinking", "mcpPreset_github", "mcpPresetCustom"}));
        // A new spy each round, made before the click, so each round waits for its own add.
        QSignalSpy done(section, &McpSection::actionFinished);
        dialog->findChild<QPushButton *>(QStringLiteral("mcpPreset_git"))->click();
        QVERIFY(done.wait(waits::kLimitMs));
    }
    QCOMPARE(serverNames(*f.mcp), (QStringList{"git", "git-2"}));
    for (const McpServerConfig &c : f.mcp->servers()) {
        QVERIFY(c.enabled);
        QCOMPARE(c.command, QStringLiteral("uvx"));
        QCOMPARE(c.args, QStringList{"mcp-server-git"});
    }
    // Both started: their rows say so, and the footer counts their tools.
    BX_TRY_COMPARE(labelText(&page, "mcpFooterText"), QStringLiteral("4 tools available"));
    QWidget *row = mcpRow(&page, QStringLiteral("git-2"));
    QVERIFY(row);
    // A started server's row shows the check icon.
    QCOMPARE(int(row->findChild<StatusIcon *>()->kind()), int(StatusIcon::Kind::check));
    QVERIFY(child<QPushButton>(&page, "mcpReconnect")->isVisibleTo(&page));
    QVERIFY(!child<QLabel>(&page, "mcpNone")->isVisibleTo(&page));

    // Dismissing the dialog adds nothing.
    QPointer<QDialog> dialog = nextDialog(section, [&] { section->add(); });
    QVERIFY(dialog);
    dialog->reject();
    // It goes once the section has acted on the answer.
    BX_TRY_VERIFY(!dialog);
    QCOMPARE(f.mcp->servers().size(), 2);
}

void TestSettingsPage::mcpFilesystemAsksFolder()
{
    SettingsFixture f;
    waitTask(f.mcp->init());
    SettingsPage page(f.services());
    McpSection *section = page.mcpSection();
    // Cancelled: no server, and never the client's own working folder.
    QPointer<QDialog> dialog = nextDialog(section, [&] { section->add(); });
    QVERIFY(dialog);
    dialog->findChild<QPushButton *>(QStringLiteral("mcpPreset_filesystem"))->click();
    // The prompt runs asynchronously after the click, hence the retrying comparison.
    BX_TRY_COMPARE(f.prompts.asked.size(), 1);
    QCOMPARE(f.prompts.asked.first(), QStringLiteral("Choose the folder this server may read and write"));
    // It goes once the section has acted on the choice.
    BX_TRY_VERIFY(!dialog);
    // A cancelled folder choice adds no server at all.
    QVERIFY(f.mcp->servers().isEmpty());

    QTemporaryDir project;
    // The temporary folder lives until the end of the test, so its path stays valid while the
    // server is configured.
    f.prompts.folder = project.path();
    dialog = nextDialog(section, [&] { section->add(); });
    QSignalSpy done(section, &McpSection::actionFinished);
    dialog->findChild<QPushButton *>(QStringLiteral("mcpPreset_filesystem"))->click();
    QVERIFY(done.wait(waits::kLimitMs));
    QCOMPARE(f.mcp->servers().size(), 1);
    const McpServerConfig &fs = f.mcp->servers().first();
    QCOMPARE(fs.name, QStringLiteral("filesystem"));
    // The chosen folder is appended after the package name as the server's last argument.
    QCOMPARE(fs.args, (QStringList{"-y", "@modelcontextprotocol/server-filesystem", project.path()}));
    QVERIFY(fs.enabled);
    // The stand-in npx fails: the row shows the hourglass and the error.
    BX_TRY_VERIFY(mcpRow(&page, QStringLiteral("filesystem"))
                  && mcpRow(&page, QStringLiteral("filesystem"))
                         ->findChild<QWidget *>(QStringLiteral("mcpDetail"))
                         ->accessibleName()
                         .contains(QStringLiteral("  ·  error: ")));
    QCOMPARE(int(mcpRow(&page, QStringLiteral("filesystem"))->findChild<StatusIcon *>()->kind()),
             int(StatusIcon::Kind::hourglass));
}

void TestSettingsPage::mcpCustom_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("args");
    QTest::addColumn<bool>("accept");
    QTest::addColumn<QStringList>("expectedArgs"); // empty name: nothing added

    // Name and command are trimmed, and the arguments are split at runs of blanks.
    QTest::newRow("split at runs of blanks") << " my-tools "
                                             << " uvx "
                                             << "-y  pkg" << true << QStringList{"-y", "pkg"};
    // Arguments made only of blanks give an empty list.
    QTest::newRow("no arguments") << "bare"
                                  << "uvx"
                                  << "   " << true << QStringList{};
    // A blank name or a blank command adds nothing, even when confirmed.
    QTest::newRow("blank name") << "  "
                                << "uvx"
                                << "x" << true << QStringList{"-"};
    QTest::newRow("blank command") << "n"
                                   << " "
                                   << "x" << true << QStringList{"-"};
    QTest::newRow("cancelled") << "n"
                               << "uvx"
                               << "x" << false << QStringList{"-"};
}

void TestSettingsPage::mcpCustom()
{
    QFETCH(QString, name);
    QFETCH(QString, command);
    QFETCH(QString, args);
    QFETCH(bool, accept);
    QFETCH(QStringList, expectedArgs);
    // A list holding only "-" marks the rows where nothing is added.
    const bool adds = expectedArgs != QStringList{"-"};
    SettingsFixture f;
    waitTask(f.mcp->init());
    SettingsPage page(f.services());
    McpSection *section = page.mcpSection();
    QDialog *chooser = nextDialog(section, [&] { section->add(); });
    QVERIFY(chooser);
    // Choosing the custom entry opens a second dialog, the form, which the section also announces
    // through dialogOpened.
    QPointer<QDialog> form = nextDialog(section, [&] {
        chooser->findChild<QPushButton *>(QStringLiteral("mcpPresetCustom"))->click();
    });
    QVERIFY(form);
    QCOMPARE(form->windowTitle(), QStringLiteral("Custom MCP server"));
    form->findChild<QLineEdit *>(QStringLiteral("mcpCustomName"))->setText(name);
    form->findChild<QLineEdit *>(QStringLiteral("mcpCustomCommand"))->setText(command);
    form->findChild<QLineEdit *>(QStringLiteral("mcpCustomArgs"))->setText(args);
    QSignalSpy done(section, &McpSection::actionFinished);
    form->findChild<QPushButton *>(accept ? QStringLiteral("mcpCustomConfirm") : QStringLiteral("mcpCustomCancel"))
        ->click();
    if (adds) {
        QVERIFY(done.wait(waits::kLimitMs));
        QCOMPARE(f.mcp->servers().size(), 1);
        const McpServerConfig &c = f.mcp->servers().first();
        // " uvx " is trimmed to "uvx", and no environment is set for a custom server.
        QCOMPARE(c.name, text::trimmed(name));
        QCOMPARE(c.command, QStringLiteral("uvx"));
        QCOMPARE(c.args, expectedArgs);
        QVERIFY(c.env.empty());
        QVERIFY(c.enabled);
    } else {
        // It goes once the section has acted on the answer.
        BX_TRY_VERIFY(!form);
        QVERIFY(f.mcp->servers().isEmpty());
    }
}

void TestSettingsPage::mcpToggleAndRemove()
{
    SettingsFixture f;
    waitTask(f.mcp->init());
    McpServerConfig one;
    one.name = QStringLiteral("one");
    one.command = QStringLiteral("uvx");
    one.args = {QStringLiteral("a")};
    // two copies one's command and arguments and differs only in name and in being disabled.
    McpServerConfig two = one;
    two.name = QStringLiteral("two");
    two.enabled = false;
    waitTask(f.mcp->add(one));
    waitTask(f.mcp->add(two));
    SettingsPage page(f.services());
    // Rows may appear after the page is built, so the check retries.
    BX_TRY_VERIFY(mcpRow(&page, QStringLiteral("two")));
    // A disabled server shows the paused icon, and its detail ends with its command line and
    // "disabled".
    QCOMPARE(int(mcpRow(&page, QStringLiteral("two"))->findChild<StatusIcon *>()->kind()),
             int(StatusIcon::Kind::paused));
    QVERIFY(mcpRow(&page, QStringLiteral("two"))
                ->findChild<QWidget *>(QStringLiteral("mcpDetail"))
                ->accessibleName()
                .endsWith(QStringLiteral("uvx a  ·  disabled")));

    McpSection *section = page.mcpSection();
    QSignalSpy done(section, &McpSection::actionFinished);
    // Toggling "one" off stops it; actionFinished marks the end of that change.
    mcpRow(&page, QStringLiteral("one"))->findChild<ToggleSwitch *>()->click();
    QVERIFY(done.wait(waits::kLimitMs));
    QVERIFY(!f.mcp->servers().at(0).enabled);
    // With "one" off and "two" disabled, no tools remain.
    BX_TRY_COMPARE(labelText(&page, "mcpFooterText"), QStringLiteral("0 tools available"));
    BX_TRY_VERIFY(mcpRow(&page, QStringLiteral("one"))
                  && !mcpRow(&page, QStringLiteral("one"))->findChild<ToggleSwitch *>()->isChecked());

    // With nothing left to start, the change may end before the click returns.
    mcpRow(&page, QStringLiteral("two"))->findChild<QToolButton *>(QStringLiteral("mcpRemove"))->click();
    // The retrying comparison passes whether the removal finished during the click or after it.
    BX_TRY_COMPARE(done.size(), 2);
    QCOMPARE(serverNames(*f.mcp), QStringList{"one"});
    BX_TRY_VERIFY(!mcpRow(&page, QStringLiteral("two")));
    // The persisted server list no longer mentions "two"; value_or gives an empty string when
    // nothing is saved.
    const QString saved = prefs::store().getString(QStringLiteral("bx_mcp_servers_v1")).value_or(QString());
    QVERIFY(!saved.contains(QLatin1String("\"two\"")));
}

void TestSettingsPage::health_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<Json>("answer");
    QTest::addColumn<QString>("line");
    QTest::addColumn<bool>("icon");
    QTest::addColumn<int>("kind");

    // A healthy answer shows its status and version and the check icon.
    QTest::newRow("ok") << 200 << Json{{"status", "ok"}, {"version", "1.4.2"}} << QStringLiteral("ok  ·  v1.4.2")
                        << true << int(StatusIcon::Kind::check);
    // An empty map reads as ok, with "v?" for the missing version.
    QTest::newRow("nothing said reads ok")
        << 200 << Json::object() << QStringLiteral("ok  ·  v?") << true << int(StatusIcon::Kind::check);
    // Any status other than ok shows the warning icon.
    QTest::newRow("degraded is not healthy")
        << 200 << Json{{"status", "degraded"}, {"version", "1.4.2"}} << QStringLiteral("degraded  ·  v1.4.2") << true
        << int(StatusIcon::Kind::warning);
    // A server error or a non-map answer shows "Unreachable" with no icon, so the kind column is
    // unused there.
    QTest::newRow("server error") << 500 << Json{{"detail", "boom"}} << QStringLiteral("Unreachable") << false << 0;
    QTest::newRow("not a map") << 200 << Json::array({1}) << QStringLiteral("Unreachable") << false << 0;
}

void TestSettingsPage::health()
{
    QFETCH(int, status);
    QFETCH(Json, answer);
    QFETCH(QString, line);
    QFETCH(bool, icon);
    QFETCH(int, kind);
    SettingsFixture f("admin");
    // The delayed answer serves the page's first check; the refresh below gets the healthy
    // default, making two requests in all.
    f.server.enqueue("GET", "/health", FakeAnswer::json(status, answer).delayed(100));
    SettingsPage page(f.services());
    // The page starts a health check as soon as it is built.
    QVERIFY(page.serverStatus()->checkingHealth());
    QCOMPARE(labelText(&page, "healthLine"), QStringLiteral("Checking…"));
    // Refresh is disabled while a check runs.
    QVERIFY(!child<QToolButton>(&page, "healthRefresh")->isEnabled());
    QVERIFY(waitHealth(page));
    QCOMPARE(labelText(&page, "healthLine"), line);
    auto *mark = child<StatusIcon>(&page, "healthIcon");
    QCOMPARE(mark->isVisibleTo(&page), icon);
    if (icon)
        QCOMPARE(int(mark->kind()), kind);
    // Refresh asks again (the default answer is healthy).
    auto *refresh = child<QToolButton>(&page, "healthRefresh");
    QVERIFY(refresh->isEnabled());
    refresh->click();
    QVERIFY(waitHealth(page));
    QCOMPARE(labelText(&page, "healthLine"), QStringLiteral("ok  ·  v1.4.2"));
    QCOMPARE(f.server.requests("GET", "/health").size(), 2);
}

void TestSettingsPage::healthForEveryRoleShownToAdmins()
{
    // For a plain user the health check still runs once, but the card stays hidden.
    SettingsFixture f;
    SettingsPage page(f.services());
    QVERIFY(waitHealth(page));
    QCOMPARE(f.server.requests("GET", "/health").size(), 1);
    QVERIFY(!child<QWidget>(&page, "serverStatusCard")->isVisibleTo(&page));
}

void TestSettingsPage::signOut()
{
    SettingsFixture f;
    f.auth->setVaultWaitMs(200);
    SettingsPage page(f.services());
    QSignalSpy changed(f.auth.get(), &AuthStore::changed);
    child<QPushButton>(&page, "signOut")->click();
    // The session ends at once on the click; the store's changed signal may come later, and the
    // token is gone after it.
    QVERIFY(!f.auth->isAuthed());
    QVERIFY(changed.wait(waits::kLimitMs));
    QVERIFY(!f.session->token());
}

void TestSettingsPage::controlsAreNamed()
{
    SettingsFixture f("admin");
    waitTask(f.mcp->init());
    McpServerConfig one;
    one.name = QStringLiteral("one");
    one.command = QStringLiteral("uvx");
    waitTask(f.mcp->add(one));
    SettingsPage page(f.services());
    BX_TRY_VERIFY(mcpRow(&page, QStringLiteral("one")));
    // With the admin card and one MCP row shown, every focusable control must carry a name.
    QCOMPARE(unnamedFocusable(&page), QStringList());
}

void TestSettingsPage::picture_data()
{
    // The rows provide the dark and language columns fetched below.
    addLookRows();
}

void TestSettingsPage::picture()
{
    QFETCH(bool, dark);
    QFETCH(QString, language);
    applyLook(dark, language);
    SettingsFixture f("admin");
    // A degraded health answer and a refused e-mail change give the picture its warning icon and
    // an error message.
    f.server.setDefault("GET", "/health", FakeAnswer::json(200, Json{{"status", "degraded"}, {"version", "1.4.2"}}));
    f.server.enqueue("PATCH", "/api/auth/me",
                     FakeAnswer::json(403, Json{{"detail", "Email changes are managed by your directory"}}));
    waitTask(f.mcp->init());
    McpServerConfig git;
    git.name = QStringLiteral("git");
    git.command = QStringLiteral("uvx");
    git.args = {QStringLiteral("mcp-server-git")};
    McpServerConfig memory;
    memory.name = QStringLiteral("memory");
    memory.command = QStringLiteral("npx");
    memory.args = {QStringLiteral("-y"), QStringLiteral("@modelcontextprotocol/server-memory")};
    memory.enabled = false;
    waitTask(f.mcp->add(git));
    waitTask(f.mcp->add(memory));
    f.sovereignty.setPinnedKeyId(QStringLiteral("box-2026-06"));
    SettingsPage page(f.services());
    // The page is made tall enough for every card to fit in one grab.
    page.resize(820, 2250);
    page.show();
    QVERIFY(QTest::qWaitForWindowExposed(&page, waits::kLimitMs));
    QVERIFY(waitHealth(page));
    // Saving the unchanged e-mail meets the queued 403, so its message is in the picture.
    page.saveEmail();
    QVERIFY(waitEmail(page));
    // Five characters fail the length check, so the password message shows without any request.
    child<QLineEdit>(&page, "newPasswordField")->setText(QStringLiteral("short"));
    page.savePassword();
    // The short wait lets the page process pending events before the grab.
    QTest::qWait(80);
    const QString file =
        QStringLiteral("settings_%1_%2.png").arg(dark ? QStringLiteral("dark") : QStringLiteral("light"), language);
    // The file name is built from the look, such as settings_dark_ar.png.
    QVERIFY(page.grab().toImage().save(screenshotPath(file)));
    QCOMPARE(page.scaffold()->title(), L10nX::trIn(language, QStringLiteral("settings")));
    // Arabic lays the page out right to left; every other language left to right.
    QCOMPARE(page.layoutDirection(), language == QLatin1String("ar") ? Qt::RightToLeft : Qt::LeftToRight);
}

QTEST_MAIN(TestSettingsPage)
#include "tst_settings_page.moc"
