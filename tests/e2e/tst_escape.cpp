// Escape in the assembled client: every dialog, menu and popup a user can open from the signed-in
// shell closes with it, nothing typed into an editor is saved or sent, and the keyboard goes back
// to the control that opened it. Opened the way a keyboard user opens them.

#include "e2e_fixture.h"

#include "chat/chat_controller.h"
#include "core/api.h"
#include "services/mcp/mcp_store.h"
#include "ui/pages/calendar_event_editor.h"
#include "ui/pages/choice_chip.h"
#include "ui/pages/scheduled_task_editor.h"
#include "ui/shell/sidebar.h"

#include <QDialog>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QToolButton>

namespace {

// What a window manager does when a window opens or its dialog closes; the offscreen platform
// leaves it to the caller.
bool activate(QWidget *window)
{
    // Returns whether the window became active before waits::until gave up. The setup and the
    // final focus check QVERIFY this result, while shown ignores it.
    window->activateWindow();
    return waits::until([window] { return window->isActiveWindow(); });
}

// A widget of a window shown now, by object name, once it shows.
QWidget *shown(const QString &name)
{
    // Stays null if no visible widget with this name appears before waits::until gives up. Callers
    // QVERIFY the result or hand it on, so a missing surface fails there and not here.
    QWidget *found = nullptr;
    (void)waits::until([&] { // a null result tells the caller
        for (QWidget *top : QApplication::topLevelWidgets()) {
            // The top level is matched by its own name first, because a dialog carries its object
            // name on the window itself. A widget embedded in a window is found among that
            // window's descendants instead.
            QWidget *w = top->objectName() == name ? top : top->findChild<QWidget *>(name);
            // A hidden widget with the same name is passed over. Each poll returns the first
            // visible match in topLevelWidgets order.
            if (w && w->isVisible()) {
                found = w;
                return true;
            }
        }
        return false;
    });
    // Only a top-level window that is not a QMenu gets activated. A menu is returned as it is, and
    // the window holding an embedded widget is left untouched.
    if (found && found->isWindow() && !qobject_cast<QMenu *>(found))
        (void)activate(found);
    return found;
}

// Presses a control with the keyboard: it takes the focus, then Space.
void press(QWidget *control)
{
    // Focus comes as if by Tab before Space, so the press goes through the keyboard path rather
    // than a click.
    control->setFocus(Qt::TabFocusReason);
    QTest::keyClick(control, Qt::Key_Space);
}

// Types into the field found by name inside `within`.
void typeInto(QWidget *within, const QString &name, const QString &text)
{
    auto *field = within->findChild<QWidget *>(name);
    QVERIFY2(field, qPrintable(name));
    field->setFocus(Qt::TabFocusReason);
    QTest::keyClicks(field, text);
}

// Picks the menu's entry by its object name with the arrow keys and Enter.
void chooseWithKeys(QMenu *menu, const QString &entry)
{
    // Presses Down at most once per action and stops once the active action carries the entry's
    // name. For example, with three entries and the target second: first pass none active, Down;
    // second pass first active, Down; third pass match, stop. The bound keeps a missing entry from
    // looping forever, and the QVERIFY2 then names it.
    for (int i = 0;
         i < menu->actions().size() && !(menu->activeAction() && menu->activeAction()->objectName() == entry); ++i)
        QTest::keyClick(menu, Qt::Key_Down);
    QVERIFY2(menu->activeAction() && menu->activeAction()->objectName() == entry, qPrintable(entry));
    QTest::keyClick(menu, Qt::Key_Return);
}

QString requestLine(const FakeRequest &r)
{
    // Builds a line such as "POST /api/scheduled" for the failure message that names a non-GET
    // request.
    return QString::fromLatin1(r.method + ' ' + r.rawPath);
}

} // namespace

// One data-driven test in which each row names a surface. init builds a fresh Client before every
// row and cleanup destroys it after, so no row sees another row's windows, server log or chats.
class TestEscape : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();

    void escapeClosesAndKeepsEverything_data();
    void escapeClosesAndKeepsEverything();

private:
    std::unique_ptr<Client> c;
};

void TestEscape::init()
{
    c = std::make_unique<Client>();
}

void TestEscape::cleanup()
{
    c.reset();
}

void TestEscape::escapeClosesAndKeepsEverything_data()
{
    QTest::addColumn<QString>("surface");
    // Row names are parsed below and are not only labels. "user" or "password" anywhere selects
    // the admin session, and prefixes such as "task editor" or "event editor" and words such as
    // "MCP", "picker", "folder" and "custom" route to the setup branch. Renaming a row changes
    // which branch runs.
    for (const char *row : {"task editor", "task editor's moment picker", "event editor", "event editor's date picker",
                            "add MCP server", "custom MCP server", "MCP folder picker", "chat row menu", "rename chat",
                            "delete chat", "mode menu", "workspace menu", "model menu", "resources menu",
                            "command palette", "users row menu", "add user", "reset password", "delete user"})
        QTest::newRow(row) << QString::fromLatin1(row);
}

void TestEscape::escapeClosesAndKeepsEverything()
{
    QFETCH(QString, surface);
    // True for "users row menu", "add user", "reset password" and "delete user", the rows that
    // open the users page. False for every other row.
    const bool admin = surface.contains(QLatin1String("user")) || surface.contains(QLatin1String("password"));
    c->storeSession(admin ? QStringLiteral("admin") : QStringLiteral("user"));
    // Default answers let each page load. The scheduled and calendar lists come back empty,
    // resources hold one folder "docs", and users hold only bob, whose row the users menu opens
    // on.
    c->server.setDefault("GET", "/api/scheduled", FakeAnswer::json(200, Json{{"tasks", Json::array()}}));
    c->server.setDefault("GET", "/api/calendar/events", FakeAnswer::json(200, Json{{"events", Json::array()}}));
    c->server.setDefault("GET", "/api/resources/mine",
                         FakeAnswer::json(200, Json{{"resources",
                                                     Json::array({Json{{"name", "docs"}, {"type", "folder"}}})}}));
    c->server.setDefault("GET", "/api/admin/users",
                         FakeAnswer::json(200, Json{{"users", Json::array({Json{{"id", "7"},
                                                                                {"username", "bob"},
                                                                                {"email", "bob@example.org"},
                                                                                {"role", "user"},
                                                                                {"locked", false}}})}}));
    c->start();
    const Conversation chat = c->chats()->newChat();
    c->chats()->addMessageTo(chat.id, QStringLiteral("user"), QStringLiteral("Tidy the build"));
    c->chats()->setActive(chat.id);
    // Title, mode, model and MCP server count are read before anything opens, so the checks after
    // Escape can prove each is unchanged.
    const QString title = c->chats()->byId(chat.id)->title;
    ChatController *controller = c->shell()->controller();
    const ChatMode mode = controller->mode();
    const auto model = c->chats()->byId(chat.id)->model;
    McpStore *mcp = c->app->mcp.get();
    // With no MCP store the count is 0 and the later comparison is skipped.
    const qsizetype servers = mcp ? mcp->servers().size() : 0;
    Sidebar *sidebar = c->shell()->sidebar();
    ChatPage *page = c->page();
    // Keys sent before the main window is active could go nowhere on the offscreen platform.
    QVERIFY(activate(c->app->window.get()));

    // Both are QPointers, so a surface deleted on close reads as null instead of dangling. The
    // check after Escape accepts either null or hidden.
    QPointer<QWidget> opener; // where the keyboard was when the surface opened
    QPointer<QWidget> open;   // the dialog, menu or palette Escape should close
    int requestsBefore = 0;

    // The sidebar's row menu on the chat, opened with the menu key on its row.
    const auto rowMenu = [&]() -> QMenu * {
        QListView *list = sidebar->list();
        // Returns null if the list never shows a row. The callers QVERIFY the menu, so the failure
        // lands there.
        if (!waits::until([list] { return list->isVisible() && list->model()->rowCount() > 0; }))
            return nullptr;
        list->setFocus(Qt::TabFocusReason);
        // Makes the test chat current by its id rather than by position, so the menu opens on that
        // chat.
        for (int row = 0; row < list->model()->rowCount(); ++row)
            if (list->model()->index(row, 0).data(RecentChatsModel::IdRole).toString() == chat.id)
                list->setCurrentIndex(list->model()->index(row, 0));
        QTest::keyClick(list, Qt::Key_Menu);
        // The list, not a row, is what focus must return to after Escape.
        opener = list;
        return qobject_cast<QMenu *>(shown(QStringLiteral("chatRowMenu")));
    };
    // The users page's row menu on bob, opened with the menu key.
    const auto usersMenu = [&]() -> QMenu * {
        c->shell()->go(AppView::Users);
        auto *list = c->shell()->page()->findChild<QListView *>();
        if (!list || !waits::until([list] { return list->isVisible() && list->model()->rowCount() > 0; }))
            return nullptr;
        list->setFocus(Qt::TabFocusReason);
        // Row 0 is bob, the only user the fake server lists.
        list->setCurrentIndex(list->model()->index(0, 0));
        QTest::keyClick(list, Qt::Key_Menu);
        opener = list;
        return qobject_cast<QMenu *>(shown(QStringLiteral("usersRowMenu")));
    };

    // The picker row shares this prefix. It first opens the editor with typed text, then opens the
    // picker from inside it.
    if (surface.startsWith(QLatin1String("task editor"))) {
        c->shell()->go(AppView::Scheduled);
        auto *add = c->shell()->page()->findChild<QPushButton *>(QStringLiteral("scheduledAddTask"));
        QVERIFY(add);
        BX_TRY_VERIFY(add->isVisible() && add->isEnabled());
        press(add);
        opener = add;
        open = shown(QStringLiteral("scheduledTaskEditor"));
        QVERIFY(open);
        // Text is typed so that a save on Escape would show up as a write request or a changed
        // list.
        typeInto(open, QStringLiteral("editorPrompt"), QStringLiteral("Summarise the week"));
        typeInto(open, QStringLiteral("editorName"), QStringLiteral("Digest"));
        if (surface.contains(QLatin1String("picker"))) {
            auto *editor = static_cast<ScheduledTaskEditor *>(open.data());
            // Choosing the "once" chip comes before the moment button, and the QVERIFY below
            // checks that the button is then visible.
            editor->chip(QStringLiteral("repeat"), QStringLiteral("once"))->click();
            auto *moment = open->findChild<QPushButton *>(QStringLiteral("editorMoment"));
            QVERIFY(moment && moment->isVisible());
            press(moment);
            // The opener becomes the moment button inside the editor. Escape must close only the
            // picker, which the "editor's" check further down confirms.
            opener = moment;
            open = shown(QStringLiteral("editorMomentPicker"));
        }
    } else if (surface.startsWith(QLatin1String("event editor"))) {
        c->shell()->go(AppView::Calendar);
        auto *add = c->shell()->page()->findChild<QToolButton *>(QStringLiteral("calendarAddButton"));
        QVERIFY(add);
        BX_TRY_VERIFY(add->isVisible() && add->isEnabled());
        press(add);
        opener = add;
        open = shown(QStringLiteral("calendarEventEditor"));
        QVERIFY(open);
        typeInto(open, QStringLiteral("calendarTitleField"), QStringLiteral("Review"));
        if (surface.contains(QLatin1String("picker"))) {
            auto *start = open->findChild<QPushButton *>(QStringLiteral("calendarStartButton"));
            QVERIFY(start && start->isVisible());
            press(start);
            opener = start;
            open = shown(QStringLiteral("calendarDatePicker"));
        }
    } else if (surface.contains(QLatin1String("MCP"))) {
        c->shell()->go(AppView::Settings);
        auto *add = c->shell()->page()->findChild<QPushButton *>(QStringLiteral("mcpAdd"));
        QVERIFY(add);
        BX_TRY_VERIFY(add->isVisible());
        press(add);
        opener = add;
        open = shown(QStringLiteral("mcpAddDialog"));
        if (surface.startsWith(QLatin1String("custom"))) {
            QVERIFY(open);
            // Only the dialog reference moves on here. The opener stays mcpAdd, so focus must end
            // up back on the Settings page's add button.
            press(open->findChild<QPushButton *>(QStringLiteral("mcpPresetCustom")));
            open = shown(QStringLiteral("mcpCustomDialog"));
            QVERIFY(open);
            typeInto(open, QStringLiteral("mcpCustomName"), QStringLiteral("tools"));
            typeInto(open, QStringLiteral("mcpCustomCommand"), QStringLiteral("true"));
        } else if (surface.contains(QLatin1String("folder"))) {
            QVERIFY(open);
            press(open->findChild<QPushButton *>(QStringLiteral("mcpPreset_filesystem")));
            open = shown(QStringLiteral("pickFolderDialog"));
        }
    } else if (surface == QLatin1String("chat row menu")) {
        open = rowMenu();
    } else if (surface == QLatin1String("rename chat") || surface == QLatin1String("delete chat")) {
        QMenu *menu = rowMenu();
        QVERIFY(menu);
        const bool rename = surface.startsWith(QLatin1String("rename"));
        chooseWithKeys(menu, rename ? QStringLiteral("renameChat") : QStringLiteral("deleteChat"));
        open = shown(rename ? QStringLiteral("renameChatDialog") : QStringLiteral("deleteChatDialog"));
        if (rename && open) {
            auto *field = open->findChild<QLineEdit *>(QStringLiteral("renameField"));
            // The rename dialog must open with its field focused before anything is typed into it.
            QVERIFY(field && field->hasFocus());
            QTest::keyClicks(field, QStringLiteral("Another title"));
        }
    } else if (surface.endsWith(QLatin1String(" menu")) && !surface.startsWith(QLatin1String("users"))) {
        // The first word picks the chip and the menu. For example, "model menu" gives modelChip
        // and modelMenu. "chat row menu" is caught by an earlier branch and never reaches this
        // one.
        const QString chip = surface.section(QLatin1Char(' '), 0, 0) + QStringLiteral("Chip");
        auto *button = page->findChild<QWidget *>(chip);
        QVERIFY(button);
        BX_TRY_VERIFY(button->isVisible());
        press(button);
        opener = button;
        open = shown(surface.section(QLatin1Char(' '), 0, 0) + QStringLiteral("Menu"));
    } else if (surface == QLatin1String("command palette")) {
        // The composer is both opener and trigger. Typing "/" opens the palette, and after Escape
        // the composer must still hold exactly that "/".
        opener = page->field();
        page->field()->setFocus(Qt::TabFocusReason);
        QTest::keyClicks(page->field(), QStringLiteral("/"));
        open = shown(QStringLiteral("commandPalette"));
    } else if (surface == QLatin1String("users row menu")) {
        open = usersMenu();
    } else if (surface == QLatin1String("add user")) {
        c->shell()->go(AppView::Users);
        auto *add = c->shell()->page()->findChild<QPushButton *>(QStringLiteral("usersAdd"));
        QVERIFY(add);
        BX_TRY_VERIFY(add->isVisible() && add->isEnabled());
        press(add);
        opener = add;
        open = shown(QStringLiteral("usersAddDialog"));
        QVERIFY(open);
        typeInto(open, QStringLiteral("usersAddName"), QStringLiteral("carol"));
        typeInto(open, QStringLiteral("usersAddPassword"), QStringLiteral("long enough"));
    } else if (surface == QLatin1String("reset password") || surface == QLatin1String("delete user")) {
        QMenu *menu = usersMenu();
        QVERIFY(menu);
        const bool reset = surface.startsWith(QLatin1String("reset"));
        chooseWithKeys(menu, reset ? QStringLiteral("usersAction_reset") : QStringLiteral("usersAction_delete"));
        // Deleting a user goes through the generic confirmDialog, while a reset has its own
        // dialog.
        open = shown(reset ? QStringLiteral("usersResetDialog") : QStringLiteral("confirmDialog"));
        if (reset && open)
            typeInto(open, QStringLiteral("usersResetPassword"), QStringLiteral("long enough"));
    }
    QVERIFY2(open, "not shown");
    QVERIFY(opener);
    // Counted after the surface is open, so GETs made while opening it are left out. Only requests
    // from Escape onward are examined.
    requestsBefore = c->server.requestCount();

    // The key goes where the keyboard is: the open menu, else the focused control, which is inside
    // the surface.
    QWidget *keys = QApplication::activePopupWidget();
    // With no popup and a window as the surface, focus must already sit inside that window.
    // Otherwise Escape would be tested on the wrong widget.
    if (!keys && open->isWindow()) {
        keys = QApplication::focusWidget();
        QVERIFY2(keys && (keys == open || open->isAncestorOf(keys)),
                 qPrintable(keys ? keys->objectName() : QStringLiteral("no focus")));
    } else if (!keys) {
        // A surface that is neither a popup nor a window must have left focus on the control that
        // opened it.
        keys = QApplication::focusWidget();
        QCOMPARE(keys, opener.data());
    }
    QTest::keyClick(keys, Qt::Key_Escape);
    // Passes once the surface is hidden or has been deleted.
    BX_TRY_VERIFY2(!open || !open->isVisible(), qPrintable(surface + QStringLiteral(" still shown")));

    // Nothing asked of the server beyond reading, nothing kept. A write would be a request sent
    // on the close, before the sync.
    QVERIFY(c->server.sync(c->app->session->network()));
    const QList<FakeRequest> log = c->server.requests();
    // Every request from requestsBefore onward must be a GET, and a failure prints the offending
    // method and path.
    for (qsizetype i = requestsBefore; i < log.size(); ++i)
        QVERIFY2(log.at(i).method == "GET", qPrintable(requestLine(log.at(i))));
    QVERIFY(c->chats()->byId(chat.id));
    QCOMPARE(c->chats()->byId(chat.id)->title, title);
    QCOMPARE(c->chats()->byId(chat.id)->model, model);
    QCOMPARE(controller->mode(), mode);
    if (mcp)
        QCOMPARE(mcp->servers().size(), servers);
    // Only the palette row typed into the composer. For every other row, an empty composer shows
    // that no keys typed in a surface leaked into it.
    if (surface == QLatin1String("command palette"))
        QCOMPARE(page->field()->toPlainText(), QStringLiteral("/"));
    else
        QVERIFY(page->field()->toPlainText().isEmpty());
    // A nested picker leaves the editor it belongs to open.
    if (surface.contains(QLatin1String("editor's")))
        QVERIFY(opener && opener->window()->isVisible());

    // The keyboard is back where it was, once the opener's window is active again.
    QVERIFY(opener && activate(opener->window()));
    BX_TRY_VERIFY2(QApplication::focusWidget() == opener,
                   qPrintable(QApplication::focusWidget() ? QApplication::focusWidget()->objectName()
                                                          : QStringLiteral("no focus")));
}

QTEST_MAIN(TestEscape)
#include "tst_escape.moc"
