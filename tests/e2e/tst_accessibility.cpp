// The assembled client to a keyboard and a screen reader: where Tab goes from the composer, what
// the controls of the signed-in shell say they are, and how the conversation reads.

#include "e2e_fixture.h"

#include "core/i18n/strings.h"
#include "core/state/locale.h"
#include "ui/chat/approval_panel.h"
#include "ui/chat/artifact_panel.h"
#include "ui/chat/thread_view.h"
#include "ui/kit/accessibility.h"
#include "ui/shell/sidebar.h"
#include "waits.h"

#include <QAccessible>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

namespace {

// The fake server path the composer's turn is posted to; sendAndAnswer queues a stream on it
// before sending, so the client's POST meets a waiting stream.
const QByteArray kStream = QByteArrayLiteral("/agent/loop/stream");

// Reads the name a screen reader would speak; a widget with no accessible interface gives an empty
// string, which the check at 316 treats as unnamed.
QString nameOf(QWidget *w)
{
    QAccessibleInterface *face = QAccessible::queryAccessibleInterface(w);
    return face ? face->text(QAccessible::Name) : QString();
}

QString describe(QWidget *w)
{
    // Builds the form used in failure messages, e.g. a button with object name sendButton and
    // accessible name Send reads as sendButton "Send".
    return QStringLiteral("%1 \"%2\"").arg(w->objectName(), nameOf(w));
}

// Describes each widget in the order given, so a failure message shows the Tab walk as it
// happened.
QStringList described(const QList<QWidget *> &widgets)
{
    QStringList out;
    for (QWidget *w : widgets)
        out << describe(w);
    return out;
}

// The widgets Tab reaches from the composer, in order, until it comes back to it.
QList<QWidget *> tabWalk(ChatPage *page)
{
    // Holds the widgets after the composer; the composer itself is never appended, so callers that
    // need the whole cycle prepend it.
    QList<QWidget *> seen;
    QWidget *start = page->field();
    // The Tab reason makes the focus arrive as it would from the keyboard.
    start->setFocus(Qt::TabFocusReason);
    // The cap of 80 steps ends the walk if Tab circles among other widgets without ever coming
    // back to the composer; such a circle leaves repeats in the list, which the once-each check
    // catches.
    for (int i = 0; i < 80; ++i) {
        QWidget *now = QApplication::focusWidget();
        // With nothing focused there is nowhere for Tab to start from, so the walk ends with what
        // it has.
        if (!now)
            break;
        QTest::keyClick(now, Qt::Key_Tab);
        QWidget *next = QApplication::focusWidget();
        // Losing focus ends the walk as well as reaching the composer again.
        if (!next || next == start)
            break;
        seen.append(next);
    }
    return seen;
}

// Every control a keyboard user should reach in the window: shown, enabled, taking Tab.
QList<QWidget *> tabbable(QWidget *window)
{
    QList<QWidget *> out;
    // The window() test leaves out widgets that belong to a separate top-level window, such as a
    // popup parented inside it. The Tab bit is also set by strong and wheel focus policies, so
    // those widgets count too.
    for (QWidget *w : window->findChildren<QWidget *>())
        if (w->isVisible() && w->isEnabled() && (w->focusPolicy() & Qt::TabFocus) && w->window() == window)
            out << w;
    return out;
}

// The named controls shown in the window; a name read twice names two things alike.
QStringList shownNames(QWidget *window)
{
    QStringList names;
    for (QWidget *w : window->findChildren<QWidget *>()) {
        // Hidden widgets and widgets in other top-level windows are not on screen in this window,
        // so their names cannot clash with it.
        if (!w->isVisible() || w->window() != window)
            continue;
        QAccessibleInterface *face = QAccessible::queryAccessibleInterface(w);
        // Only widgets that offer at least one action count as controls here; labels and
        // containers are passed over.
        if (!face || !face->actionInterface() || face->actionInterface()->actionNames().isEmpty())
            continue;
        // Client areas and scroll bars are left out so that, for example, two scroll bars that
        // share a name do not count as a duplicate.
        if (face->role() == QAccessible::Client || face->role() == QAccessible::ScrollBar)
            continue;
        names << face->text(QAccessible::Name);
    }
    return names;
}

// Each repeated name is listed once: for Send, Send, Pin the result is Send alone.
QStringList duplicates(const QStringList &names)
{
    QStringList twice;
    for (const QString &n : names)
        if (names.count(n) > 1 && !twice.contains(n))
            twice << n;
    return twice;
}

QToolButton *searchIcon(Sidebar *sidebar)
{
    // The icon is told apart from the field's other tool buttons by its default action's object
    // name rather than by its own; a null result is reported by the check at 382.
    for (QToolButton *b : sidebar->searchField()->findChildren<QToolButton *>())
        if (b->defaultAction() && b->defaultAction()->objectName() == QLatin1String("searchIcon"))
            return b;
    return nullptr;
}

// The events screen readers were told of while one of these lives.
struct AccessEvents {
    // Type, role and name are copied when the event arrives, so later changes to the widget do not
    // alter what was recorded as announced.
    struct Seen {
        QAccessible::Event type;
        QAccessible::Role role;
        QString name;
    };
    QList<Seen> events;

    // Only events fired between construction and destruction are recorded, so the object must be
    // created before the action whose announcements are being counted.
    AccessEvents()
    {
        // The watcher captures this, so it is cleared in the destructor before the list it appends
        // to goes away.
        accessibility::setWatcher([this](QAccessibleEvent *event) {
            // An event without an interface is still recorded, with no role and an empty name.
            QAccessibleInterface *face = event->accessibleInterface();
            events.append({event->type(), face ? face->role() : QAccessible::NoRole,
                           face ? face->text(QAccessible::Name) : QString()});
        });
    }
    ~AccessEvents() { accessibility::setWatcher(nullptr); }
};

} // namespace

class TestAccessibility : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();

    void tabVisitsEveryControlOnceInReadingOrder_data();
    void tabVisitsEveryControlOnceInReadingOrder();
    void controlsTellTheirRoleNameAndState_data();
    void controlsTellTheirRoleNameAndState();
    void conversationReadsAsAListOfMessages();
    void approvalChoicesTellWhichIsChosen();
    void chatRowsExposeTheirPinAndMenu();
    void artifactTabsSitInTheirTabList();

private:
    // Sends a prompt from the composer and answers it with these frames.
    void sendAndAnswer(const QString &prompt, const QByteArray &frames);

    // Created afresh in init and destroyed in cleanup, so each test function and each data row
    // starts with empty preferences, a new vault and a new fake server.
    std::unique_ptr<Client> c;
};

void TestAccessibility::init()
{
    c = std::make_unique<Client>();
}

void TestAccessibility::cleanup()
{
    // The language is reset to English after the client has gone, since some rows switch it to
    // Arabic and later tests compare English names.
    c.reset();
    L10nX::setLanguage(QStringLiteral("en"));
}

void TestAccessibility::sendAndAnswer(const QString &prompt, const QByteArray &frames)
{
    // Queued before the send so the stream exists when the POST arrives; the wait for isStarted
    // keeps the frames from being written before the client has opened the response.
    FakeStream *stream = c->server.enqueueStream("POST", kStream);
    c->send(prompt);
    BX_TRY_VERIFY(stream->isStarted());
    stream->write(frames);
    // Finishing ends the response, which lets the client close the turn.
    stream->finish();
}

void TestAccessibility::tabVisitsEveryControlOnceInReadingOrder_data()
{
    // Four rows: an empty chat and a conversation, each in a left-to-right and a right-to-left
    // language.
    QTest::addColumn<QString>("language");
    QTest::addColumn<bool>("withMessages");
    QTest::newRow("empty chat, left to right") << QStringLiteral("en") << false;
    QTest::newRow("empty chat, right to left") << QStringLiteral("ar") << false;
    QTest::newRow("conversation, left to right") << QStringLiteral("en") << true;
    QTest::newRow("conversation, right to left") << QStringLiteral("ar") << true;
}

void TestAccessibility::tabVisitsEveryControlOnceInReadingOrder()
{
    QFETCH(QString, language);
    QFETCH(bool, withMessages);
    c->storeSession();
    c->start();
    if (withMessages) {
        // Any POST to the acknowledgement path gets an empty JSON object with status 200.
        c->server.setDefault("POST", "/agent/turns/ack", FakeAnswer::json(200, Json::object()));
        sendAndAnswer(QStringLiteral("Ping"), frame("final", {{"answer", "PONG"}}));
        // Two messages: the user's Ping and the answer PONG.
        BX_TRY_COMPARE(c->page()->threadView()->model()->messages().size(), 2);
    }
    // The language changes after the page is filled, so the walk runs over a relaid, mirrored
    // page; the short wait lets that layout settle.
    c->app->locale->setCode(language);
    QTest::qWait(50);
    QWidget *window = c->page()->window();
    const QList<QWidget *> walk = tabWalk(c->page());
    const QStringList seen = described(walk);

    // Once each, the composer included, and every one named.
    QList<QWidget *> visited = walk;
    // Adding the composer makes the list the whole Tab cycle, so it too is checked for being
    // visited once and named.
    visited.prepend(c->page()->field());
    for (QWidget *w : visited) {
        QVERIFY2(visited.count(w) == 1, qPrintable(describe(w) + QStringLiteral(" twice in ") + seen.join(", ")));
        QVERIFY2(!nameOf(w).isEmpty(), qPrintable(w->objectName()));
    }
    // Every shown, enabled, Tab-taking control must appear in the cycle, so a control Tab skips
    // fails here with the walk shown.
    for (QWidget *w : tabbable(window))
        QVERIFY2(visited.contains(w), qPrintable(describe(w) + QStringLiteral(" never reached: ") + seen.join(", ")));

    // Reading order: the composer's own row, the artifacts at the end of the page, the sidebar
    // from the top, the thread, the toolbar over the composer, then back to the composer.
    QStringList names;
    for (QWidget *w : walk)
        names << w->objectName();
    // The expected order is built from the parts common to both rows plus the parts only one row
    // has.
    QStringList expected{QStringLiteral("sendButton"), QStringLiteral("artifactStrip"), QStringLiteral("newChatButton"),
                         QStringLiteral("searchChats")};
    if (withMessages)
        expected << QStringLiteral("recentChats");
    expected << QStringLiteral("navScheduled") << QStringLiteral("navCalendar") << QStringLiteral("navSettings")
             << QStringLiteral("logOutButton");
    // With messages the thread and its run trace header take the place of the four starter
    // prompts.
    if (withMessages)
        expected << QStringLiteral("threadView") << QStringLiteral("runTraceHeader");
    else
        expected << QStringLiteral("starter_explore") << QStringLiteral("starter_plan")
                 << QStringLiteral("starter_test") << QStringLiteral("starter_explain");
    expected << QStringLiteral("modeChip") << QStringLiteral("supervisorChip") << QStringLiteral("workspaceChip")
             << QStringLiteral("modelChip") << QStringLiteral("logsChip") << QStringLiteral("attachDocument");
    QVERIFY2(names == expected, qPrintable(names.join(", ")));

    // The order is the same in both directions; the places mirror.
    const int mid = window->width() / 2;
    // Uses the horizontal centre of a widget in window coordinates; with a window 1240 wide the
    // middle is 620, so a button centred at 1100 counts as right of it.
    const auto x = [window](QWidget *w) { return w->mapTo(window, QPoint(w->width() / 2, 0)).x(); };
    const bool rtl = language == QLatin1String("ar");
    // In Arabic the sidebar's New chat button moves right of the middle and the artifact strip
    // left of it; in English the reverse.
    QCOMPARE(x(c->shell()->sidebar()->newChatButton()) > mid, rtl);
    QCOMPARE(x(c->page()->findChild<QWidget *>(QStringLiteral("artifactStrip"))) > mid, !rtl);
}

void TestAccessibility::controlsTellTheirRoleNameAndState_data()
{
    QTest::addColumn<QString>("control");
    // Roles are carried as int and compared as int at 385.
    QTest::addColumn<int>("role");
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("selected");
    QTest::addColumn<bool>("checkable");

    const int button = QAccessible::Button;
    const int tab = QAccessible::PageTab;
    QTest::newRow("minimise") << "minimiseButton" << button << "Minimise" << false << false;
    QTest::newRow("maximise") << "maximiseButton" << button << "Maximise" << false << false;
    QTest::newRow("close") << "closeButton" << button << "Close" << false << false;
    QTest::newRow("search icon") << "searchIcon" << button << "Search" << false << false;
    QTest::newRow("scheduled tile") << "navScheduled" << tab << "Scheduled" << false << false;
    QTest::newRow("settings tile") << "navSettings" << tab << "Settings" << false << false;
    // The report tab is the only row expected to be selected.
    QTest::newRow("report tab, chosen") << "reportTab" << tab << "Report" << true << false;
    QTest::newRow("files tab") << "filesTab" << tab << "Files" << false << false;
    QTest::newRow("new chat") << "newChatButton" << button << "New chat" << false << false;
}

void TestAccessibility::controlsTellTheirRoleNameAndState()
{
    QFETCH(QString, control);
    QFETCH(int, role);
    QFETCH(QString, name);
    QFETCH(bool, selected);
    QFETCH(bool, checkable);
    c->storeSession();
    c->start();
    QWidget *window = c->page()->window();
    // The search icon is found through its default action, since the other controls are looked up
    // by object name.
    QWidget *w = control == QLatin1String("searchIcon") ? searchIcon(c->shell()->sidebar())
                                                        : window->findChild<QWidget *>(control);
    QVERIFY2(w, qPrintable(control));
    QAccessibleInterface *face = QAccessible::queryAccessibleInterface(w);
    QVERIFY(face);
    QCOMPARE(int(face->role()), role);
    QCOMPARE(face->text(QAccessible::Name), name);
    // The state flags are bit fields, so each is turned into a bool before it is compared with the
    // row's value.
    QCOMPARE(bool(face->state().selected), selected);
    QCOMPARE(bool(face->state().checkable), checkable);
    // Every one of them can be pressed by an assistive technology.
    QVERIFY(face->actionInterface());
    // Each control must offer the press action so assistive technology can activate it.
    QVERIFY(face->actionInterface()->actionNames().contains(QAccessibleActionInterface::pressAction()));
}

void TestAccessibility::conversationReadsAsAListOfMessages()
{
    c->storeSession();
    c->start();
    c->server.setDefault("POST", "/agent/turns/ack", FakeAnswer::json(200, Json::object()));
    // Sixty extra words make the answer longer than 200 characters, so the item name check at 432
    // shows the whole answer is read rather than a shortened one.
    QString longTail;
    for (int i = 0; i < 60; ++i)
        longTail += QStringLiteral(" word%1").arg(i);
    const QString answer = QStringLiteral("**Bold** and `code` then") + longTail;
    // The same text as the answer with its Markdown marks taken out: **Bold** and `code` become
    // Bold and code.
    const QString plain = QStringLiteral("Bold and code then") + longTail;
    QVERIFY(plain.size() > 200);

    // Created before the send so the announcement made when the answer ends is recorded.
    AccessEvents events;
    sendAndAnswer(QStringLiteral("Ping *me*"), frame("final", {{"answer", json::toStd(answer)},
                                                               {"verdict", "verified"},
                                                               {"confidence", 0.92},
                                                               {"model_used", "qwen-coder"}}));
    ThreadView *thread = c->page()->threadView();
    BX_TRY_COMPARE(thread->model()->messages().size(), 2);
    // Laying out at once makes the list's items exist before the accessible tree is read.
    thread->layoutNow();

    QAccessibleInterface *list = QAccessible::queryAccessibleInterface(thread->viewport());
    QVERIFY(list);
    QCOMPARE(list->role(), QAccessible::List);
    QCOMPARE(list->text(QAccessible::Name), QStringLiteral("Conversation"));
    QStringList items;
    QAccessibleInterface *answerItem = nullptr;
    // Children that are not list items are skipped; answerItem ends as the last list item, which
    // is the answer.
    for (int i = 0; i < list->childCount(); ++i) {
        QAccessibleInterface *item = list->child(i);
        QVERIFY(item);
        // Each child must report the same index it was fetched by, or a screen reader could not
        // walk the list in order.
        QCOMPARE(list->indexOfChild(item), i);
        if (item->role() != QAccessible::ListItem)
            continue;
        QCOMPARE(item->parent(), list);
        items << item->text(QAccessible::Name);
        answerItem = item;
    }
    // The user's text as typed; the answer as shown, whole, without its Markdown marks.
    QCOMPARE(items, (QStringList{QStringLiteral("You: Ping *me*"), QStringLiteral("Assistant: ") + plain}));
    QVERIFY(answerItem);
    // The assurance chips under the answer are read with it.
    QStringList chips;
    // Reads the chips of the last row, the answer; with labels A and B the description must read
    // A, B.
    for (const auto &chip : thread->chips(thread->model()->rowCount() - 1))
        chips << chip.first;
    QVERIFY(!chips.isEmpty());
    QCOMPARE(answerItem->text(QAccessible::Description), chips.join(QStringLiteral(", ")));

    // The end of the answer was announced once, on its item.
    int alerts = 0;
    // Only alerts on list items count, and each must carry the whole plain answer; exactly one is
    // allowed.
    for (const AccessEvents::Seen &e : events.events)
        if (e.type == QAccessible::Alert && e.role == QAccessible::ListItem) {
            ++alerts;
            QCOMPARE(e.name, QStringLiteral("Assistant: ") + plain);
        }
    QCOMPARE(alerts, 1);

    // Up makes the answer the focused item of the list, the keys staying with the list; Enter
    // goes into its selectable text, which reads the same as its item.
    thread->setFocus();
    // Up moves the list's current item to the answer while the keyboard focus stays on the thread
    // itself.
    QTest::keyClick(thread, Qt::Key_Up);
    QCOMPARE(QApplication::focusWidget(), static_cast<QWidget *>(thread));
    QAccessibleInterface *focused = list->focusChild();
    QVERIFY(focused);
    QCOMPARE(focused->text(QAccessible::Name), QStringLiteral("Assistant: ") + plain);
    QVERIFY(focused->state().focused);
    // Return moves the keyboard focus into a child widget of the thread, which must read as the
    // item and be one of the list's children.
    QTest::keyClick(thread, Qt::Key_Return);
    QWidget *live = QApplication::focusWidget();
    QVERIFY(live && thread->isAncestorOf(live));
    QCOMPARE(nameOf(live), QStringLiteral("Assistant: ") + plain);
    QVERIFY(list->indexOfChild(QAccessible::queryAccessibleInterface(live)) >= 0);
}

void TestAccessibility::approvalChoicesTellWhichIsChosen()
{
    c->storeSession();
    c->start();
    c->server.setDefault("POST", "/agent/turns/ack", FakeAnswer::json(200, Json::object()));
    // One pending call, run_shell with the command ls, under the approval ap-1.
    const Json approval = {{"approval_id", "ap-1"},
                           {"pending",
                            Json::array({{{"id", "c1"}, {"name", "run_shell"}, {"arguments", {{"command", "ls"}}}}})}};
    // The meta frame gives the run id before the final frame brings the approval.
    sendAndAnswer(QStringLiteral("List"),
                  frame("meta", {{"run_id", "r1"}}) + frame("final", {{"pending_approval", approval}}));
    ApprovalPanel *panel = nullptr;
    // The assignment inside the retried condition leaves panel pointing at the last panel found.
    BX_TRY_VERIFY((panel = c->page()->findChild<ApprovalPanel *>()) && panel->isVisible() && panel->rowCount() == 1);

    QAccessibleInterface *approve = QAccessible::queryAccessibleInterface(panel->choiceButton(0, true));
    QAccessibleInterface *reject = QAccessible::queryAccessibleInterface(panel->choiceButton(0, false));
    QCOMPARE(approve->role(), QAccessible::Button);
    // The name includes the command, shown as $ ls, so approving and rejecting several calls can
    // be told apart.
    QCOMPARE(approve->text(QAccessible::Name), QStringLiteral("Approve: $ ls"));
    QVERIFY(approve->state().checkable);
    QVERIFY(!approve->state().checked && !reject->state().checked);
    // Pressed through the accessibility action, as an assistive technology would.
    approve->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    QVERIFY(approve->state().checked);
    QVERIFY(!reject->state().checked);
    // Choosing Reject clears Approve: the two choices of a row exclude each other.
    QTest::mouseClick(panel->choiceButton(0, false), Qt::LeftButton);
    QVERIFY(!approve->state().checked);
    QVERIFY(reject->state().checked);
    // Pressing the chosen one again keeps it chosen.
    QTest::mouseClick(panel->choiceButton(0, false), Qt::LeftButton);
    QVERIFY(reject->state().checked);

    // No two controls on screen share a name: the panel's Send is not the composer's.
    QWidget *window = c->page()->window();
    // Collected after a choice is made, with the panel shown, so the panel's controls and the
    // composer's are compared together.
    const QStringList names = shownNames(window);
    QVERIFY2(duplicates(names).isEmpty(), qPrintable(duplicates(names).join(", ")));
    QCOMPARE(nameOf(panel->sendButton()), QStringLiteral("Send decisions"));
}

void TestAccessibility::chatRowsExposeTheirPinAndMenu()
{
    c->storeSession();
    c->start();
    // A new chat with one message gives the sidebar a row whose name starts with that message.
    const Conversation chat = c->chats()->newChat();
    c->chats()->addMessageTo(chat.id, QStringLiteral("user"), QStringLiteral("Tidy the build"));
    Sidebar *sidebar = c->shell()->sidebar();
    BX_TRY_VERIFY(sidebar->list()->isVisible());

    QAccessibleInterface *list = QAccessible::queryAccessibleInterface(sidebar->list());
    QCOMPARE(list->role(), QAccessible::List);
    QAccessibleInterface *row = nullptr;
    // Keeps the last list item, which must be the last child of the list.
    for (int i = 0; i < list->childCount(); ++i)
        if (list->child(i)->role() == QAccessible::ListItem)
            row = list->child(i);
    QVERIFY(row);
    QCOMPARE(list->indexOfChild(row), list->childCount() - 1);
    QVERIFY(row->text(QAccessible::Name).startsWith(QStringLiteral("Tidy the build, ")));
    // Exactly two children, the pin first and the options menu second.
    QCOMPARE(row->childCount(), 2);
    QAccessibleInterface *pin = row->child(0);
    QAccessibleInterface *menu = row->child(1);
    QCOMPARE(pin->parent(), row);
    QCOMPARE(pin->role(), QAccessible::Button);
    QCOMPARE(pin->text(QAccessible::Name), QStringLiteral("Pin"));
    QVERIFY(pin->state().checkable && !pin->state().checked);
    QCOMPARE(menu->role(), QAccessible::ButtonMenu);
    QCOMPARE(menu->text(QAccessible::Name), QStringLiteral("Chat options"));
    // Where they are painted, and what a tap there does.
    QVERIFY(row->rect().contains(pin->rect()) && row->rect().contains(menu->rect()));
    // A hit test at the middle of the menu's painted rect must return the menu, so a tap there
    // reaches it rather than the row.
    QCOMPARE(row->childAt(menu->rect().center().x(), menu->rect().center().y()), menu);

    // The pin is pressed through its action; the store is polled until it shows the chat pinned.
    pin->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    BX_TRY_VERIFY(c->chats()->byId(chat.id)->pinned);
    // The list was rebuilt: the row is found again, now as pinned.
    row = nullptr;
    for (int i = 0; i < list->childCount(); ++i)
        if (list->child(i)->role() == QAccessible::ListItem)
            row = list->child(i);
    QVERIFY(row);
    QCOMPARE(row->child(0)->text(QAccessible::Name), QStringLiteral("Unpin"));
    QVERIFY(row->child(0)->state().checked);

    // Pressing the second child opens the row's menu.
    row->child(1)->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    BX_TRY_VERIFY(sidebar->rowMenu() && sidebar->rowMenu()->isVisible());
    // Escape closes it again.
    QTest::keyClick(sidebar->rowMenu(), Qt::Key_Escape);
    BX_TRY_VERIFY(!sidebar->rowMenu() || !sidebar->rowMenu()->isVisible());

    // Opening through the row's own action shows the chat.
    row->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    BX_TRY_COMPARE(c->chats()->active()->id, chat.id);
}

void TestAccessibility::artifactTabsSitInTheirTabList()
{
    c->storeSession();
    c->start();
    auto *panel = c->page()->findChild<ArtifactPanel *>();
    QVERIFY(panel);
    QToolButton *report = panel->tabButton(artifact_rules::ArtifactTab::report);
    QVERIFY(report);
    // A screen reader reaches a tab through the list that holds it, and tells where in it it is.
    QAccessibleInterface *list = QAccessible::queryAccessibleInterface(report)->parent();
    QVERIFY(list);
    QCOMPARE(list->role(), QAccessible::PageTabList);
    QCOMPARE(list->text(QAccessible::Name), QStringLiteral("ARTIFACTS"));
    QStringList tabs;
    for (int i = 0; i < list->childCount(); ++i) {
        QAccessibleInterface *tab = list->child(i);
        QCOMPARE(tab->role(), QAccessible::PageTab);
        QCOMPARE(tab->parent(), list);
        tabs << tab->text(QAccessible::Name);
    }
    QCOMPARE(tabs, (QStringList{QStringLiteral("Report"), QStringLiteral("Files"), QStringLiteral("Tests"),
                                QStringLiteral("Audit")}));
    // Each tab's index in the list must equal its enum value, so the enum order report, files,
    // tests, audit must match the order the tabs are shown in.
    for (artifact_rules::ArtifactTab t : {artifact_rules::ArtifactTab::report, artifact_rules::ArtifactTab::files,
                                          artifact_rules::ArtifactTab::tests, artifact_rules::ArtifactTab::audit})
        QCOMPARE(list->indexOfChild(QAccessible::queryAccessibleInterface(panel->tabButton(t))), int(t));
    // The list's name follows the language, as the tabs' do.
    c->app->locale->setCode(QStringLiteral("ar"));
    // Retried because the name follows the language change; the next check makes sure the Arabic
    // name is not the English one, so the comparison proves a change.
    BX_TRY_COMPARE(list->text(QAccessible::Name), L10nX::tr(QStringLiteral("artifacts")));
    QVERIFY(list->text(QAccessible::Name) != QStringLiteral("ARTIFACTS"));
}

// Creates the application and runs every test slot, calling init before and cleanup after each
// function and each data row.
QTEST_MAIN(TestAccessibility)
#include "tst_accessibility.moc"
