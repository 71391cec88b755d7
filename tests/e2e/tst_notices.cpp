// What the assembled client tells its user in the window's snack bar: a refused admin action, a
// full follow-up queue, a tapped link whose document is gone, the refused delete of a running
// chat, the models that went away, and the offer to leave an unavailable model, whose action
// changes the chat. Judged by what the bar shows and what the server received.

#include "e2e_fixture.h"
#include "file_size_limit.h"
#include "looks.h"
#include "markdown_points.h"

#include "chat/chat_controller.h"
#include "chat/server_catalogue.h"
#include "core/async.h"
#include "core/i18n/strings.h"
#include "core/stream.h"
#include "ui/chat/artifact_panel.h"
#include "ui/chat/thread_view.h"
#include "ui/kit/markdown_view.h"
#include "ui/pages/scheduled_tasks_page.h"
#include "ui/pages/users_page.h"
#include "ui/shell/sidebar.h"
#include "waits.h"

#include <QAccessible>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QTextCursor>
#include <QToolButton>

namespace {

QString trk(const char *key, const TrArgs &args = {})
{
    return L10nX::tr(QString::fromLatin1(key), args);
}

// A notice that stays until the user closes it.
Notice lasting(const QString &text)
{
    Notice n = Notice::of(text, 600'000);
    n.persistent = true;
    return n;
}

// The key as the keyboard sends it: to the window with the focus, or to the open menu.
void pressEscape()
{
    QTest::keyClick(static_cast<QWidget *>(nullptr), Qt::Key_Escape);
}

bool activate(QWidget *window)
{
    window->activateWindow();
    return waits::until([window] { return window->isActiveWindow(); });
}

QRect inWindow(const QWidget *w, const QRect &r)
{
    return r.translated(w->mapTo(w->window(), QPoint(0, 0)));
}

} // namespace

class TestNotices : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();

    void refusedAdminAction();
    void scheduledActionsOnEachVisit();
    void fullFollowUpQueue();
    void linkToAGoneDocument();
    void deleteOfARunningChat();
    void modelsThatWentAway();
    void unavailableModelOffer();
    void chatsThatCannotBeSaved();
    void chatsOnAFullDisk();
    void picture_data();
    void picture();
    void escapeClosesTheNotice_data();
    void escapeClosesTheNotice();
    void threadKeepsClearOfTheBar_data();
    void threadKeepsClearOfTheBar();

private:
    std::unique_ptr<Client> c;
};

void TestNotices::init()
{
    c = std::make_unique<Client>();
}

void TestNotices::cleanup()
{
    c.reset();
}

void TestNotices::refusedAdminAction()
{
    c->storeSession(QStringLiteral("admin"));
    Json bob{{"id", "u2"}, {"username", "bob"}, {"email", "bob@example.org"}, {"role", "user"}, {"locked", false}};
    c->server.setDefault("GET", "/api/admin/users", FakeAnswer::json(200, Json{{"users", Json::array({bob})}}));
    c->server.enqueue("PATCH", "/api/admin/users/u2/role",
                      FakeAnswer::json(403, Json{{"detail", "Cannot change the last admin"}}));
    c->start();
    c->shell()->go(AppView::Users);
    auto *users = qobject_cast<UsersPage *>(c->shell()->page());
    QVERIFY(users);
    BX_TRY_VERIFY(!users->isLoading());
    std::unique_ptr<QMenu> menu(users->rowMenu(0));
    QVERIFY(menu);
    QAction *role = menu->findChild<QAction *>(QStringLiteral("usersAction_role"));
    QVERIFY(role);
    role->trigger();
    QVERIFY(c->snackShows(QStringLiteral("Cannot change the last admin")));
    QCOMPARE(c->server.requests("PATCH", "/api/admin/users/u2/role").size(), 1);
    // Shown above the page, named for a screen reader, and with a way to close it.
    SnackBar *bar = c->snack();
    QCOMPARE(bar->accessibleName(), QStringLiteral("Cannot change the last admin"));
    QAccessibleInterface *face = QAccessible::queryAccessibleInterface(bar);
    QVERIFY(face);
    QCOMPARE(face->role(), QAccessible::AlertMessage);
    QVERIFY(bar->closeButton()->isVisible());
    QVERIFY(!bar->actionButton()->isVisible());
    QVERIFY(c->shell()->rect().contains(bar->geometry()));
    bar->closeButton()->click();
    QVERIFY(!bar->isVisible());
}

void TestNotices::scheduledActionsOnEachVisit()
{
    c->storeSession();
    const Json task{{"id", "t1"},
                    {"name", "Nightly"},
                    {"enabled", true},
                    {"schedule", {{"repeat", "daily"}, {"time", "morning"}}}};
    c->server.setDefault("GET", "/api/scheduled", FakeAnswer::json(200, Json{{"tasks", Json::array({task})}}));
    c->server.enqueue("POST", "/api/scheduled/t1/run", FakeAnswer::json(409, Json{{"detail", "Not in strict mode"}}));
    c->server.enqueue("POST", "/api/scheduled/t1/run", FakeAnswer::json(200, Json{{"ok", true}}));
    c->start();
    // The page is built afresh on each visit; each one reaches the window's bar.
    const QStringList told{QStringLiteral("Not in strict mode"), trk("sch_queued")};
    for (const QString &expected : told) {
        c->shell()->go(AppView::Chat);
        c->shell()->go(AppView::Scheduled);
        auto *tasks = qobject_cast<ScheduledTasksPage *>(c->shell()->page());
        QVERIFY(tasks);
        BX_TRY_VERIFY(!tasks->isLoading());
        tasks->setActiveOnly(false);
        std::unique_ptr<QMenu> menu(tasks->rowMenu(0));
        QVERIFY(menu);
        auto *run = menu->findChild<QAction *>(QStringLiteral("scheduledAction_run"));
        QVERIFY(run && run->isEnabled());
        run->trigger();
        QVERIFY(c->snackShows(expected));
        c->snack()->dismiss();
    }
    QCOMPARE(c->server.requests("POST", "/api/scheduled/t1/run").size(), 2);
}

void TestNotices::fullFollowUpQueue()
{
    c->storeSession();
    c->start();
    ChatPage *page = c->page();
    FakeStream *stream = c->server.enqueueStream("POST", "/agent/loop/stream");
    // Every injection fails, slowly enough for a second one to leave before the first is told.
    c->server.setDefault("POST", "/agent/inject", FakeAnswer::json(500, Json{{"detail", "busy"}}).delayed(150));
    c->send(QStringLiteral("Look at the logs"));
    BX_TRY_VERIFY(stream->isStarted());
    stream->write(frame("meta", {{"run_id", "r1"}}) + frame("say", {{"text", "Reading"}}));
    BX_TRY_VERIFY(c->shell()->controller()->runFor(c->chats()->activeId())->runId().has_value());

    QTest::keyClicks(page->field(), QStringLiteral("and the config"));
    QTest::keyClick(page->field(), Qt::Key_Return);
    QTest::keyClick(page->field(), Qt::Key_Return);
    QVERIFY(c->snackShows(trk("chat_queueFull")));
    BX_TRY_COMPARE(c->server.requests("POST", "/agent/inject").size(), 2);
    // The first follow-up waits as the chat's queued turn.
    auto *queued = page->findChild<QLabel *>(QStringLiteral("queuedText"));
    QVERIFY(queued);
    BX_TRY_VERIFY(queued->isVisible());
    QCOMPARE(queued->text(), QStringLiteral("and the config"));
    stream->write(frame("final", {{"answer", "Done."}}));
    stream->finish();
}

void TestNotices::linkToAGoneDocument()
{
    c->storeSession();
    QTemporaryDir workspace;
    c->start();
    ChatStore *chats = c->chats();
    const QString id = chats->newChat().id;
    chats->setWorkspace(id, workspace.path());
    chats->addMessageTo(id, QStringLiteral("user"), QStringLiteral("Write the notes"));
    chats->addMessageTo(id, QStringLiteral("assistant"),
                        QStringLiteral("Here are [the notes](/api/artifacts/s1/notes.md)."), FinalPayload{});
    c->shell()->controller()->setPanelOpen(true);
    ArtifactPanel *panel = c->page()->artifactPanel();
    BX_TRY_VERIFY(panel->isOpen() && panel->reportView()->isVisible());
    MarkdownView *report = panel->reportView();
    BX_TRY_VERIFY(report->toPlainText().contains(QStringLiteral("the notes")));
    QTest::mouseClick(report->viewport(), Qt::LeftButton, {}, pointOf(*report, QStringLiteral("the notes")));
    const TrArgs named{{QStringLiteral("name"), QStringLiteral("notes.md")}};
    QVERIFY(c->snackShows(trk("doc_fetching", named)));
    // The next notice follows once the first has been read.
    QVERIFY(c->snackShows(trk("doc_unavailable", named), 8000));
    QCOMPARE(c->server.requests("GET", "/api/artifacts/s1/notes.md").size(), 1);
    QVERIFY(!QFileInfo::exists(workspace.filePath(QStringLiteral("notes.md"))));
}

void TestNotices::deleteOfARunningChat()
{
    c->storeSession();
    c->start();
    FakeStream *stream = c->server.enqueueStream("POST", "/agent/loop/stream");
    c->send(QStringLiteral("Count the lines"));
    BX_TRY_VERIFY(stream->isStarted());
    const QString id = *c->chats()->activeId();
    // The run took the chat while the confirmation was open: the store refuses, and says so.
    async::spawn(c->shell()->sidebar()->deleteFlow(id));
    QDialog *dialog = nullptr;
    BX_TRY_VERIFY((dialog = c->app->window->findChild<QDialog *>(QStringLiteral("deleteChatDialog"))));
    BX_TRY_VERIFY(dialog->isVisible());
    auto *confirm = dialog->findChild<QPushButton *>(QStringLiteral("deleteConfirm"));
    QVERIFY(confirm);
    confirm->click();
    QVERIFY(c->snackShows(trk("delete_refused_running")));
    QVERIFY(c->chats()->byId(id));
    stream->write(frame("final", {{"answer", "12"}}));
    stream->finish();
}

void TestNotices::modelsThatWentAway()
{
    c->storeSession();
    c->start();
    ChatStore *chats = c->chats();
    const QString a = chats->newChat().id;
    chats->setModel(a, QStringLiteral("old-model.gguf"));
    const QString b = chats->newChat().id;
    chats->setModel(b, QStringLiteral("gone-too"));
    c->server.setDefault("GET", "/models",
                         FakeAnswer::json(200, Json{{"models", Json::array({{{"name", "m1"}, {"source", "cloud"}}})}}));
    waitTask(c->shell()->controller()->catalogue()->loadModels());
    // Newest chat first, as the store lists them; shown longer than a short notice.
    QVERIFY(c->snackShows(trk("pin_gone", {{QStringLiteral("model"), QStringLiteral("gone-too, old-model.gguf")}})));
    QVERIFY(!chats->byId(a)->model && !chats->byId(b)->model);
}

void TestNotices::unavailableModelOffer()
{
    c->storeSession();
    c->start();
    ChatStore *chats = c->chats();
    const QString id = chats->newChat().id;
    chats->setModel(id, QStringLiteral("big-model"));
    c->server.setDefault("GET", "/models",
                         FakeAnswer::json(200, Json{{"models", Json::array({{{"name", "big-model"},
                                                                             {"source", "cloud"},
                                                                             {"available", false},
                                                                             {"reason", "its server is offline"}},
                                                                            {{"name", "m1"}, {"source", "cloud"}}})}}));
    waitTask(c->shell()->controller()->catalogue()->loadModels());
    const QString offer = trk("pin_unavailable", {{QStringLiteral("reason"), QStringLiteral("its server is offline")}});
    QVERIFY(c->snackShows(offer));
    SnackBar *bar = c->snack();
    QVERIFY(bar->actionButton()->isVisible());
    QCOMPARE(bar->actionButton()->text(), trk("use_default"));
    QCOMPARE(chats->byId(id)->model, std::optional<QString>(QStringLiteral("big-model")));
    // Reached with the keyboard like any button.
    QVERIFY(bar->actionButton()->focusPolicy() & Qt::TabFocus);
    bar->actionButton()->click();
    QVERIFY(!chats->byId(id)->model);
    QVERIFY(!bar->isVisible());
    // The model chip says so.
    auto *chip = c->page()->findChild<QToolButton *>(QStringLiteral("modelChip"));
    QVERIFY(chip);
    BX_TRY_VERIFY(chip->text().startsWith(trk("default_label")));
    // The offer is made once per chat and model.
    waitTask(c->shell()->controller()->catalogue()->loadModels());
    // A second offer would come from the loaded list at once, from the events it queued.
    waits::settle();
    QVERIFY(!bar->isVisible());
}

void TestNotices::picture_data()
{
    addLookRows();
}

void TestNotices::picture()
{
    // The bar in the signed-in window, above the composer: where it covers something shows here.
    QFETCH(bool, dark);
    QFETCH(QString, language);
    c->storeSession();
    c->start();
    LookScope look(dark, language);
    QTest::qWait(50);
    Notice offer;
    offer.text = trk("pin_unavailable", {{QStringLiteral("reason"), QStringLiteral("its server is offline")}});
    offer.actionLabel = trk("use_default");
    offer.action = [] {};
    c->snack()->post(offer);
    QTest::qWait(50);
    const QRect bar = c->snack()->geometry();
    const QWidget *composer = c->page()->composer();
    QVERIFY(bar.bottom() < composer->mapTo(c->shell(), QPoint(0, 0)).y());
    QVERIFY(c->app->window->grab().save(
        screenshotPath(LookScope::fileName(QStringLiteral("shell_snack"), dark, language))));
}

void TestNotices::escapeClosesTheNotice_data()
{
    // Where the keys are when the user presses Escape, and whether the control there gives
    // Escape a meaning of its own, which it keeps.
    QTest::addColumn<QString>("where");
    QTest::addColumn<bool>("ownEscape");
    QTest::newRow("composer") << "composer" << false;
    QTest::newRow("sidebar search") << "sidebar search" << false;
    QTest::newRow("recent chats") << "recent chats" << false;
    QTest::newRow("toolbar chip") << "toolbar chip" << false;
    QTest::newRow("nothing focused") << "nothing focused" << false;
    QTest::newRow("the bar's close button") << "close button" << false;
    QTest::newRow("a field of the settings page") << "settings field" << false;
    QTest::newRow("command palette") << "command palette" << true;
    QTest::newRow("mode menu") << "mode menu" << true;
    QTest::newRow("rename dialog") << "rename dialog" << true;
    QTest::newRow("the answer's text") << "answer text" << false;
}

void TestNotices::escapeClosesTheNotice()
{
    QFETCH(QString, where);
    QFETCH(bool, ownEscape);
    c->storeSession();
    c->start();
    QVERIFY(activate(c->app->window.get()));
    ChatStore *chats = c->chats();
    const QString id = chats->newChat().id;
    chats->addMessageTo(id, QStringLiteral("user"), QStringLiteral("Tidy the build"));
    chats->addMessageTo(id, QStringLiteral("assistant"), QStringLiteral("The build is tidy now."), FinalPayload{});
    chats->setActive(id);
    ChatPage *page = c->page();
    Sidebar *sidebar = c->shell()->sidebar();
    ThreadView *thread = page->threadView();
    BX_TRY_VERIFY(thread->isVisible() && thread->model()->rowCount() == 2);

    QPointer<QWidget> surface; // what Escape closes or leaves, where the control has its own Escape
    const QString told = QStringLiteral("The workspace folder is read-only");
    if (where == QLatin1String("composer")) {
        page->field()->setFocus(Qt::TabFocusReason);
        QTest::keyClicks(page->field(), QStringLiteral("half a question"));
    } else if (where == QLatin1String("sidebar search")) {
        QTest::mouseClick(sidebar->searchField(), Qt::LeftButton);
        QTest::keyClicks(sidebar->searchField(), QStringLiteral("Tidy"));
    } else if (where == QLatin1String("recent chats")) {
        sidebar->list()->setFocus(Qt::TabFocusReason);
    } else if (where == QLatin1String("toolbar chip")) {
        page->findChild<QToolButton *>(QStringLiteral("modeChip"))->setFocus(Qt::TabFocusReason);
    } else if (where == QLatin1String("nothing focused")) {
        if (QWidget *focus = QApplication::focusWidget())
            focus->clearFocus();
        QVERIFY(!QApplication::focusWidget());
    } else if (where == QLatin1String("settings field")) {
        QTest::mouseClick(sidebar->tile(AppView::Settings), Qt::LeftButton);
        BX_TRY_VERIFY(c->shell()->page() && c->shell()->page()->isVisible());
        QLineEdit *field = nullptr;
        BX_TRY_VERIFY((field = c->shell()->page()->findChild<QLineEdit *>()) && field->isVisible());
        field->setFocus(Qt::TabFocusReason);
        QCOMPARE(QApplication::focusWidget(), static_cast<QWidget *>(field));
    } else if (where == QLatin1String("answer text")) {
        // Up from the thread makes the answer's text live, to select and copy.
        thread->setFocus(Qt::TabFocusReason);
        QTest::keyClick(thread, Qt::Key_Up);
        surface = QApplication::focusWidget();
        QVERIFY(surface && thread->isAncestorOf(surface));
    }
    c->snack()->post(lasting(told));
    QVERIFY(c->snackShows(told));
    if (where == QLatin1String("close button")) {
        c->snack()->closeButton()->setFocus(Qt::TabFocusReason);
    } else if (where == QLatin1String("command palette")) {
        page->field()->setFocus(Qt::TabFocusReason);
        QTest::keyClicks(page->field(), QStringLiteral("/"));
        surface = page->paletteList();
        BX_TRY_VERIFY(surface->isVisible());
    } else if (where == QLatin1String("mode menu")) {
        auto *chip = page->findChild<QToolButton *>(QStringLiteral("modeChip"));
        chip->setFocus(Qt::TabFocusReason);
        QTest::keyClick(chip, Qt::Key_Space);
        BX_TRY_VERIFY((surface = QApplication::activePopupWidget()));
    } else if (where == QLatin1String("rename dialog")) {
        async::spawn(sidebar->renameFlow(id));
        BX_TRY_VERIFY((surface = c->app->window->findChild<QDialog *>(QStringLiteral("renameChatDialog")))
                      && surface->isVisible());
        QVERIFY(activate(surface));
    }

    pressEscape();
    if (!ownEscape) {
        BX_TRY_VERIFY(!c->snack()->isVisible());
        QVERIFY(!c->snack()->showing());
        if (where == QLatin1String("composer"))
            QCOMPARE(page->field()->toPlainText(), QStringLiteral("half a question"));
        if (where == QLatin1String("sidebar search"))
            QCOMPARE(sidebar->searchField()->text(), QStringLiteral("Tidy"));
        return;
    }
    // The control's own Escape: the palette, the menu and the dialog close. The notice stays for
    // the next Escape.
    BX_TRY_VERIFY(!surface || !surface->isVisible());
    QVERIFY(c->snack()->isVisible());
    QCOMPARE(c->snack()->text(), told);
    QCOMPARE(chats->byId(id)->title, QStringLiteral("Tidy the build"));
    QVERIFY(activate(c->app->window.get()));
    pressEscape();
    BX_TRY_VERIFY(!c->snack()->isVisible());
}

void TestNotices::threadKeepsClearOfTheBar_data()
{
    addLookRows();
}

void TestNotices::threadKeepsClearOfTheBar()
{
    // An answer has just come in, with its self-check under it, when a notice shows above the
    // composer: the thread makes room, and the answer stays whole and in view above the bar.
    QFETCH(bool, dark);
    QFETCH(QString, language);
    c->storeSession();
    c->start();
    LookScope look(dark, language);
    c->server.setDefault("POST", "/agent/turns/ack", FakeAnswer::json(200, Json::object()));
    ChatStore *chats = c->chats();
    const QString id = chats->newChat().id;
    for (int i = 0; i < 6; ++i) {
        chats->addMessageTo(id, QStringLiteral("user"), QStringLiteral("Question %1 about the build").arg(i));
        chats->addMessageTo(id, QStringLiteral("assistant"),
                            QStringLiteral("Answer %1: the cache kept old objects; clean it and build again.\n\n"
                                           "- one\n- two\n- three")
                                .arg(i),
                            FinalPayload{});
    }
    chats->setActive(id);
    ChatPage *page = c->page();
    FakeStream *stream = c->server.enqueueStream("POST", "/agent/loop/stream");
    c->send(QStringLiteral("And the tests?"));
    BX_TRY_VERIFY(stream->isStarted());
    stream->write(frame("final", {{"answer", "They pass."}, {"verdict", "verified"}, {"model_used", "qwen-coder"}}));
    stream->finish();
    ThreadView *thread = page->threadView();
    BX_TRY_COMPARE(thread->model()->messages().size(), 14);
    const int last = thread->model()->rowCount() - 1;
    QVERIFY(!thread->chips(last).isEmpty());
    QCOMPARE(thread->chips(last).first().first, trk("verdict_verified"));
    QWidget *viewport = thread->viewport();
    const auto answerInView = [&] {
        thread->layoutNow();
        const QRect row = thread->rowRect(last);
        return !row.isEmpty() && row.top() >= 0 && row.bottom() < viewport->height();
    };
    BX_TRY_VERIFY(answerInView());
    const int threadEnd = inWindow(viewport, viewport->rect()).bottom();

    Notice offer;
    offer.text = trk("pin_unavailable", {{QStringLiteral("reason"), QStringLiteral("its server is offline")}});
    offer.actionLabel = trk("use_default");
    offer.action = [] {};
    offer.durationMs = 600'000;
    c->snack()->post(offer);
    QVERIFY(c->snackShows(offer.text));
    SnackBar *bar = c->snack();
    const auto clear = [&] {
        const QRect barRect = inWindow(bar, bar->rect());
        const QRect shown = inWindow(viewport, viewport->rect());
        return answerInView() && !shown.intersects(barRect)
               && !inWindow(viewport, thread->rowRect(last)).intersects(barRect);
    };
    BX_TRY_VERIFY2(clear(), qPrintable(QStringLiteral("bar %1,%2 %3x%4; thread ends at %5; answer ends at %6")
                                           .arg(inWindow(bar, bar->rect()).x())
                                           .arg(inWindow(bar, bar->rect()).y())
                                           .arg(bar->width())
                                           .arg(bar->height())
                                           .arg(inWindow(viewport, viewport->rect()).bottom())
                                           .arg(inWindow(viewport, thread->rowRect(last)).bottom())));
    // Still above the composer, and the banner's place above the room.
    QVERIFY(inWindow(bar, bar->rect()).bottom() < inWindow(page->composer(), page->composer()->rect()).top());
    QVERIFY(inWindow(page->bannerSlot(), page->bannerSlot()->rect()).bottom() < inWindow(bar, bar->rect()).top());
    QVERIFY(c->app->window->grab().save(
        screenshotPath(LookScope::fileName(QStringLiteral("shell_snack_over_answer"), dark, language))));

    // The room goes with the notice; the answer is still at the end of the view.
    bar->dismiss();
    BX_TRY_VERIFY(!page->noticeRoom()->isVisible());
    BX_TRY_COMPARE(inWindow(viewport, viewport->rect()).bottom(), threadEnd);
    BX_TRY_VERIFY(answerInView());
}

QTEST_MAIN(TestNotices)
void TestNotices::chatsThatCannotBeSaved()
{
    // The histories live in a folder below "blocker". A plain file put in the place of "blocker"
    // fails every save, also for root (whom a read-only folder would not stop).
    const QString blocker = c->dir.filePath(QStringLiteral("blocker"));
    const QString away = blocker + QStringLiteral(".away");
    const QString dataDir = blocker + QStringLiteral("/prefs");
    QVERIFY(QDir().mkpath(blocker));
    prefs::install(std::make_unique<IniPrefs>(c->dir.filePath(QStringLiteral("prefs.ini")), dataDir));
    c->storeSession();
    c->start();
    ChatStore *chats = c->chats();
    const QString id = chats->newChat().id;
    chats->renameChat(id, QStringLiteral("Saved"));
    waitTask(prefs::store().flush());
    // The save's report is queued before the flush ends; a notice would follow it at once.
    waits::settle();
    QVERIFY(!c->snack()->showing()); // a save that works is not news

    QVERIFY(QDir().rename(blocker, away));
    QFile file(blocker);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    chats->renameChat(id, QStringLiteral("Lost"));
    const QString failed = trk("chats_save_failed", {{QStringLiteral("reason"),
                                                      QStringLiteral("the folder ") + QDir::toNativeSeparators(dataDir)
                                                          + QStringLiteral(" cannot be made")}});
    QVERIFY(c->snackShows(failed));
    // Told once for the whole streak, however many saves fail after it.
    for (const char *title : {"Lost again", "Lost once more"}) {
        chats->renameChat(id, QString::fromLatin1(title));
        waitTask(prefs::store().flush());
    }
    waits::settle(); // the saves' reports came before the flushes ended; a notice follows at once
    QCOMPARE(c->snack()->text(), failed);
    QCOMPARE(c->snack()->repeats(), 0);
    QCOMPARE(c->snack()->pending(), 0);
    // The last good file is kept.
    QVERIFY(QFile::exists(away + QStringLiteral("/prefs")));

    QVERIFY(QFile::remove(blocker));
    QVERIFY(QDir().rename(away, blocker));
    chats->renameChat(id, QStringLiteral("Saved again"));
    // After the failure's own time (it stays up until then, being worth reading).
    QVERIFY(c->snackShows(trk("chats_saved_again"), 20000));
    c->restart();
    QCOMPARE(c->chats()->byId(id)->title, QStringLiteral("Saved again"));
}

// A disk that takes the first bytes of a save and refuses the rest: the history file keeps the last
// save that reached the disk whole, the user is told once, and the next start shows that save.
void TestNotices::chatsOnAFullDisk()
{
    const QString dataDir = c->dir.filePath(QStringLiteral("data"));
    prefs::install(std::make_unique<IniPrefs>(c->dir.filePath(QStringLiteral("prefs.ini")), dataDir));
    c->storeSession();
    c->start();
    ChatStore *chats = c->chats();
    const QString id = chats->newChat().id;
    chats->renameChat(id, QStringLiteral("Saved"));
    waitTask(prefs::store().flush());
    QDir data(dataDir);
    const QStringList files = data.entryList(QDir::Files | QDir::Hidden);
    QCOMPARE(files.size(), 1);
    QFile history(data.filePath(files.first()));
    QVERIFY(history.open(QIODevice::ReadOnly));
    const QByteArray good = history.readAll();
    history.close();
    QVERIFY(good.size() > 64);

    const QString failed = trk("chats_save_failed", {{QStringLiteral("reason"), QStringLiteral("File too large")}});
    {
        FileSizeLimit full(32);
        QVERIFY(full.isSet());
        for (const char *title : {"Lost", "Lost again", "Lost once more"}) {
            chats->renameChat(id, QString::fromLatin1(title));
            waitTask(prefs::store().flush());
        }
        QVERIFY(c->snackShows(failed));
    }
    waits::settle(); // the saves' reports came before the flushes ended; a notice follows at once
    QCOMPARE(c->snack()->text(), failed);
    QCOMPARE(c->snack()->repeats(), 0);
    QCOMPARE(c->snack()->pending(), 0);
    // The last good file whole, and nothing half-written beside it.
    QCOMPARE(data.entryList(QDir::Files | QDir::Hidden), files);
    QVERIFY(history.open(QIODevice::ReadOnly));
    QCOMPARE(history.readAll(), good);
    history.close();

    c->restart();
    QCOMPARE(c->chats()->byId(id)->title, QStringLiteral("Saved"));
}

#include "tst_notices.moc"
