// The scheduled tasks page against the fake server: the list under both filters, the next-run
// labels, the row actions, late answers of older loads, tasks without an id, and pictures in
// the four looks.

#include "kit_fixture.h"
#include "scheduled_fixture.h"
#include "visible_text.h"

#include "ui/kit/page_scaffold.h"
#include "ui/pages/choice_chip.h"
#include "ui/pages/scheduled_task_editor.h"
#include "ui/pages/scheduled_tasks_page.h"
#include "waits.h"

#include <QAbstractItemModel>
#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QPlainTextEdit>
#include <QSignalSpy>
#include <QTimeZone>
#include <QToolButton>

namespace {

const QTimeZone kBerlin("Europe/Berlin");

// Builds one task map for the fake list answer. A null id, an empty optional or a null repeat
// leaves out the "id" key, the "enabled" key or the whole "schedule", and any schedule given has
// the time "morning". This lets rows test how the page treats missing fields.
Json task(const char *id, const char *name, std::optional<bool> enabled, const char *repeat = "daily")
{
    Json t = Json::object();
    if (id)
        t["id"] = id;
    t["name"] = name;
    if (enabled)
        t["enabled"] = *enabled;
    if (repeat)
        t["schedule"] = Json{{"repeat", repeat}, {"time", "morning"}};
    return t;
}

// Reads the display text of column 0 for every row of the page's model, in row order. After a
// filter change this is what the list shows.
QStringList names(ScheduledTasksPage &page)
{
    QStringList out;
    for (int r = 0; r < page.model()->rowCount(); ++r)
        out.append(page.model()->index(r, 0).data().toString());
    return out;
}

// Reads the second line of a row, such as "Daily · No next run", through the model's SublineRole.
QString subline(ScheduledTasksPage &page, int row)
{
    return page.model()->index(row, 0).data(scheduled::SublineRole).toString();
}

// Waits until the newest load's answer (or failure) is applied.
bool waitLoaded(ScheduledTasksPage &page)
{
    // The result is returned so that each caller wraps it in QVERIFY and the test fails there if
    // loading never ends.
    return waits::until([&page] { return !page.isLoading(); });
}

} // namespace

// Each private slot is one test function. Qt Test runs a slot named with _data first to build its
// table of rows.
class TestScheduledTasksPage : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Qt Test calls cleanup after every test function. It resets the look because rowButtons and
    // picture change the theme and language for the whole application.
    void cleanup() { resetLook(); }
    void listAndFilters_data();
    void listAndFilters();
    void whenNext_data();
    void whenNext();
    void failedLoadShowsTheError();
    void strictNoteAlsoWhileLoading();
    void rowActions_data();
    void rowActions();
    void olderAnswerArrivingLastIsDropped();
    void taskWithoutIdHasNoActions();
    void rowButtons_data();
    void rowButtons();
    void menuTextsAndControlsAreNamed();
    void editorSavedReloads();
    void picture_data();
    void picture();
};

void TestScheduledTasksPage::listAndFilters_data()
{
    QTest::addColumn<Json>("tasks");
    QTest::addColumn<bool>("activeOnly");
    QTest::addColumn<QStringList>("shown");
    QTest::addColumn<QStringList>("sublines");
    QTest::addColumn<QString>("statusKey"); // the text in place of the list; empty when the list shows

    // The mix holds Alpha, enabled and daily; Beta, with no "enabled" key and no schedule; Gamma,
    // paused and monitoring; a bare string that is not a map; and Delta, whose "enabled" is the
    // string "true". The rows below expect the string to be skipped, so five entries give four
    // rows.
    const Json mixed = Json::array({task("a", "Alpha", true), task("b", "Beta", std::nullopt, nullptr),
                                    task("c", "Gamma", false, "monitoring"), Json("not a map"), [] {
                                        Json t = task("d", "Delta", true, "weekly");
                                        t["enabled"] = "true"; // only exactly true counts
                                        return t;
                                    }()});
    // Only Alpha has enabled set to exactly true. Having no next_run, its second line ends in "No
    // next run".
    QTest::newRow("active hides paused and not-true")
        << mixed << true << QStringList{"Alpha"} << QStringList{"Daily · No next run"} << QString();
    // The server's order is kept. Beta has no schedule and is read as Once. Each task not counted
    // as active shows "Paused" where the next-run text would be.
    QTest::newRow("all shows every map in order")
        << mixed << false << QStringList{"Alpha", "Beta", "Gamma", "Delta"}
        << QStringList{"Daily · No next run", "Once · Paused", "Monitoring · Paused", "Weekly · Paused"} << QString();
    // When tasks exist but the active filter hides them all, the list is replaced by the
    // sch_empty_active text.
    QTest::newRow("active over only paused tasks")
        << Json::array({task("b", "Beta", false)}) << true << QStringList{} << QStringList{} << "sch_empty_active";
    // An empty answer gives the same sch_empty text under either filter, shown by this row and the
    // next.
    QTest::newRow("all over nothing") << Json::array() << false << QStringList{} << QStringList{} << "sch_empty";
    QTest::newRow("active over nothing") << Json::array() << true << QStringList{} << QStringList{} << "sch_empty";
    // A repeat with no known label shows its raw key "sch_repeat_yearly". A last_status of
    // "refused" leaves the second line unchanged.
    QTest::newRow("unknown repeat shows its key")
        << Json::array({task("x", "X", true, "yearly"),
                        [] {
                            Json t = task("y", "Y", true);
                            t["last_status"] = "refused";
                            return t;
                        }()})
        << true << QStringList{"X", "Y"} << QStringList{"sch_repeat_yearly · No next run", "Daily · No next run"}
        << QString();
}

void TestScheduledTasksPage::listAndFilters()
{
    QFETCH(Json, tasks);
    QFETCH(bool, activeOnly);
    QFETCH(QStringList, shown);
    QFETCH(QStringList, sublines);
    QFETCH(QString, statusKey);
    ScheduledFixture f;
    f.answerList(tasks);
    ScheduledTasks logic(f.session.get());
    ScheduledTasksPage page(&logic);
    // Right after construction, before any answer is applied, the status label already reads
    // "Loading…".
    QVERIFY(page.statusLabel()->text() == QStringLiteral("Loading…"));
    QVERIFY(waitLoaded(page));
    // The filter is set only after loading, so the check below covers filtering of rows that are
    // already loaded.
    page.setActiveOnly(activeOnly);
    QCOMPARE(names(page), shown);
    QStringList lines;
    for (int r = 0; r < page.model()->rowCount(); ++r)
        lines.append(subline(page, r));
    QCOMPARE(lines, sublines);
    // The status label and the list are never both visible: the label shows only when a status key
    // is expected.
    QCOMPARE(page.statusLabel()->isVisibleTo(&page), !statusKey.isEmpty());
    QCOMPARE(page.listView()->isVisibleTo(&page), statusKey.isEmpty());
    if (!statusKey.isEmpty())
        QCOMPARE(page.statusLabel()->text(), L10nX::tr(statusKey));
    // Filters are the page's own: one list request in all.
    QCOMPARE(f.server.requests("GET", "/api/scheduled").size(), 1);
}

void TestScheduledTasksPage::whenNext_data()
{
    QTest::addColumn<QString>("nextRun");
    QTest::addColumn<QString>("expected");
    // Now is 20:00 in Berlin (UTC+2 in summer), 18:00 UTC.
    QTest::newRow("missing") << QString() << "No next run";
    QTest::newRow("not a date") << "soon"
                                << "No next run";
    QTest::newRow("slashes and a space") << "2026/06/10 19:00"
                                         << "No next run";
    QTest::newRow("full stops and a space") << "2026.06.10 19:00"
                                            << "No next run";
    QTest::newRow("space for the T") << "2026-06-10 19:00:00Z"
                                     << "No next run";
    // Any time at or before now, down to the exact second, is shown as due.
    QTest::newRow("in the past") << "2026-06-10T17:00:00Z"
                                 << "Due now";
    QTest::newRow("exactly now") << "2026-06-10T18:00:00Z"
                                 << "Due now";
    // Minutes are rounded to the nearest whole minute. 29 s rounds down to 0 min and 30 s rounds
    // up to 1 min.
    QTest::newRow("29 seconds") << "2026-06-10T18:00:29Z"
                                << "Next run in 0 min";
    QTest::newRow("30 seconds rounds up") << "2026-06-10T18:00:30Z"
                                          << "Next run in 1 min";
    // 59 min 30 s rounds to 60 min and is then shown as 1 hour.
    QTest::newRow("59 min 30 s") << "2026-06-10T18:59:30Z"
                                 << "Next run in 1 hour";
    // 90 min is 1.5 hours, which rounds up to 2 hours.
    QTest::newRow("90 min") << "2026-06-10T19:30:00Z"
                            << "Next run in 2 hours";
    // Days are counted by Berlin calendar dates, not by 24-hour spans. 17:30 UTC on the 11th is
    // 19:30 in Berlin on the 11th, one date after now, so the label is "tomorrow".
    QTest::newRow("23 h 30 is the next date") << "2026-06-11T17:30:00Z"
                                              << "Next run tomorrow";
    // 05:00 UTC on the 12th is 07:00 in Berlin on the 12th. That is two dates on, so the label is
    // "in 2 days" even though only 35 hours pass.
    QTest::newRow("35 h is two dates on") << "2026-06-12T05:00:00Z"
                                          << "Next run in 2 days";
    QTest::newRow("36 h") << "2026-06-12T06:00:00Z"
                          << "Next run in 2 days";
    // 08:00+02:00 on the 17th is seven Berlin dates after the 10th.
    QTest::newRow("a week") << "2026-06-17T08:00:00+02:00"
                            << "Next run in 7 days";
    // 19:00 with no offset is read as UTC, which is one hour after 18:00 UTC.
    QTest::newRow("without offset is UTC") << "2026-06-10T19:00:00"
                                           << "Next run in 1 hour";
    // 21:00+02:00 is 19:00 UTC, which is also one hour ahead.
    QTest::newRow("with an offset") << "2026-06-10T21:00:00+02:00"
                                    << "Next run in 1 hour";
}

void TestScheduledTasksPage::whenNext()
{
    QFETCH(QString, nextRun);
    QFETCH(QString, expected);
    // Now is given with the Berlin zone, so date counting uses Berlin dates.
    const QDateTime now(QDate(2026, 6, 10), QTime(20, 0), kBerlin);
    // A null string from the "missing" row is passed as an empty optional. Every other row passes
    // its text.
    QCOMPARE(visible(scheduled::whenNext(nextRun.isNull() ? std::nullopt : std::optional<QString>(nextRun), now)),
             expected);
}

void TestScheduledTasksPage::failedLoadShowsTheError()
{
    ScheduledFixture f;
    // The first GET fails with HTML in its detail. The success queued next answers the reload,
    // because the test relies on queued answers being served in order.
    f.server.enqueue("GET", "/api/scheduled", FakeAnswer::json(500, Json{{"detail", "<b>down</b>"}}));
    f.answerList(Json::array({task("a", "Alpha", true)}));
    ScheduledTasks logic(f.session.get());
    ScheduledTasksPage page(&logic);
    QVERIFY(waitLoaded(page));
    // The error text is prefixed with the exception kind and status. The label uses plain text, so
    // the <b> tags show as characters and are not rendered.
    QCOMPARE(page.statusLabel()->text(), QStringLiteral("ApiException(500): <b>down</b>"));
    QCOMPARE(page.statusLabel()->textFormat(), Qt::PlainText);
    QVERIFY(!page.listView()->isVisibleTo(&page));
    // A reload after a failure brings the list back and hides the error.
    page.reload();
    QVERIFY(waitLoaded(page));
    QCOMPARE(names(page), QStringList{"Alpha"});
    QVERIFY(page.listView()->isVisibleTo(&page));
}

void TestScheduledTasksPage::strictNoteAlsoWhileLoading()
{
    ScheduledFixture f;
    // Two strict-mode answers are queued, one for the first load and one for the reload.
    f.answerList(Json::array(), QStringLiteral("strict"));
    f.answerList(Json::array(), QStringLiteral("strict"), 300);
    ScheduledTasks logic(f.session.get());
    ScheduledTasksPage page(&logic);
    // The note stays hidden until an answer has reported the mode.
    QVERIFY(!page.strictNote()->isVisibleTo(&page));
    QVERIFY(waitLoaded(page));
    QVERIFY(page.strictNote()->isVisibleTo(&page));
    page.reload();
    // While the reload is pending, the note from the last answer stays shown and is not hidden.
    QVERIFY(page.isLoading());
    QVERIFY(page.strictNote()->isVisibleTo(&page));
    QVERIFY(waitLoaded(page));
}

void TestScheduledTasksPage::rowActions_data()
{
    QTest::addColumn<QString>("choice");
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<int>("status");
    QTest::addColumn<Json>("answer");
    QTest::addColumn<QString>("expectedBody"); // empty: no body checked
    QTest::addColumn<QString>("snack");        // empty: none
    QTest::addColumn<bool>("reloads");

    // The task id "t 1" is sent percent-encoded as "t%201" in every action path. A successful run
    // shows the queued notice and reloads.
    QTest::newRow("run now") << "run" << true << QByteArray("POST") << QByteArray("/api/scheduled/t%201/run") << 200
                             << Json{{"ok", true}} << QString() << "Queued — it will run shortly." << true;
    // A 409 shows the server's detail as it is and does not reload.
    QTest::newRow("run refused") << "run" << true << QByteArray("POST") << QByteArray("/api/scheduled/t%201/run") << 409
                                 << Json{{"detail", "Not in strict mode"}} << QString() << "Not in strict mode"
                                 << false;
    // A 500 shows the exception text, as a failed load does, and still reloads.
    QTest::newRow("run fails") << "run" << true << QByteArray("POST") << QByteArray("/api/scheduled/t%201/run") << 500
                               << Json{{"detail", "boom"}} << QString() << "ApiException(500): boom" << true;
    // Toggle sends the opposite of the task's current enabled value. An enabled task is paused.
    QTest::newRow("pause") << "toggle" << true << QByteArray("PATCH") << QByteArray("/api/scheduled/t%201") << 200
                           << Json{{"task", Json::object()}} << R"({"enabled":false})" << QString() << true;
    QTest::newRow("resume") << "toggle" << false << QByteArray("PATCH") << QByteArray("/api/scheduled/t%201") << 200
                            << Json{{"task", Json::object()}} << R"({"enabled":true})" << QString() << true;
    // Delete shows no notice but reloads.
    QTest::newRow("delete") << "delete" << true << QByteArray("DELETE") << QByteArray("/api/scheduled/t%201") << 200
                            << Json{{"ok", true}} << QString() << QString() << true;
}

void TestScheduledTasksPage::rowActions()
{
    QFETCH(QString, choice);
    QFETCH(bool, enabled);
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, path);
    QFETCH(int, status);
    QFETCH(Json, answer);
    QFETCH(QString, expectedBody);
    QFETCH(QString, snack);
    QFETCH(bool, reloads);
    ScheduledFixture f;
    // Every GET gets the same one-task list, so the first load and the reload both answer.
    f.server.setDefault("GET", "/api/scheduled",
                        FakeAnswer::json(200, Json{{"tasks", Json::array({task("t 1", "One", enabled)})}}));
    // The action's own answer is queued once, for its method and path.
    f.server.enqueue(method, path, FakeAnswer::json(status, answer));
    ScheduledTasks logic(f.session.get());
    ScheduledTasksPage page(&logic);
    QVERIFY(waitLoaded(page));
    // The filter is widened so that a paused task, in the "resume" row, is still row 0.
    page.setActiveOnly(false);
    QSignalSpy snacks(&logic, &ScheduledTasks::snackRequested);
    // rowMenu hands back a menu that the test deletes itself at the end.
    QMenu *menu = page.rowMenu(0);
    QVERIFY(menu);
    // Each action is found by its object name, "scheduledAction_" followed by the choice.
    auto *action = menu->findChild<QAction *>(QStringLiteral("scheduledAction_") + choice);
    QVERIFY(action && action->isEnabled());
    action->trigger();
    // An action ends with its notice and then the reload, both in the step its answer arrives:
    // once the server sees the reload, any notice has come; a refused run ends with its notice,
    // and a reload would have begun (the page loading) in that same step.
    QVERIFY(waits::until(
        [&] { return reloads ? f.server.requests("GET", "/api/scheduled").size() == 2 : !snacks.isEmpty(); }));
    // The action sends exactly one request, and the "pause" and "resume" rows also check its JSON
    // body.
    const QList<FakeRequest> sent = f.server.requests(method, path);
    QCOMPARE(sent.size(), 1);
    if (!expectedBody.isEmpty())
        QCOMPARE(QString::fromUtf8(sent.first().body), expectedBody);
    QCOMPARE(snacks.size(), snack.isEmpty() ? 0 : 1);
    if (!snack.isEmpty())
        QCOMPARE(snacks.first().first().toString(), snack);
    // Either the reload finishes, or, for a refused run, no load was started in the step where the
    // notice came.
    if (reloads)
        QVERIFY(waitLoaded(page));
    else
        QVERIFY(!page.isLoading());
    QCOMPARE(f.server.requests("GET", "/api/scheduled").size(), reloads ? 2 : 1);
    delete menu;
}

void TestScheduledTasksPage::olderAnswerArrivingLastIsDropped()
{
    ScheduledFixture f;
    // The first load is slow and still holds the task that the second, later one no longer has.
    FakeStream *slow = f.server.enqueueStream("GET", "/api/scheduled", 200, {{"Content-Type", "application/json"}});
    // Two fresh answers are queued, one for each later reload.
    f.answerList(Json::array({task("new", "Fresh", true)}), QStringLiteral("strict"));
    f.answerList(Json::array({task("new", "Fresh", true)}), QStringLiteral("strict"));
    ScheduledTasks logic(f.session.get());
    ScheduledTasksPage page(&logic);
    // The first load must reach the server before the reload, so the slow answer belongs to the
    // older load.
    BX_TRY_COMPARE(f.server.requestCount(), 1);
    // What each change of the tasks' state put on the page.
    QList<QStringList> applied;
    // The handler records the shown names each time a change is applied outside loading. If the
    // stale answer were applied, "Deleted meanwhile" would be recorded.
    connect(&logic, &ScheduledTasks::changed, &page, [&] {
        if (!page.isLoading())
            applied.append(names(page));
    });
    // This reload supersedes the slow first load and is answered at once.
    page.reload();
    QVERIFY(waitLoaded(page));
    QCOMPARE(names(page), QStringList{"Fresh"});
    // Let the slow answer arrive too: it changes nothing. A load asked after it was written
    // answers after it was read.
    slow->write(json::dump(
        Json{{"tasks", Json::array({task("old", "Deleted meanwhile", true)})}, {"sovereignty_mode", "standard"}}));
    slow->finish();
    // Finishing the stale answer makes no new request.
    QCOMPARE(f.server.requestCount(), 2);
    // A third load, asked after the stale answer was read, proves the stale answer has been
    // handled before the checks below.
    page.reload();
    QVERIFY(waitLoaded(page));
    // Only the two fresh answers were applied. The stale answer added no entry.
    QCOMPARE(applied.size(), 2);
    QCOMPARE(applied, (QList<QStringList>{{"Fresh"}, {"Fresh"}}));
    QCOMPARE(names(page), QStringList{"Fresh"});
    // The stale answer's "standard" mode did not hide the strict note set by the fresh answers.
    QVERIFY(page.strictNote()->isVisibleTo(&page));
    QVERIFY(!page.isLoading());
}

void TestScheduledTasksPage::taskWithoutIdHasNoActions()
{
    ScheduledFixture f;
    f.server.setDefault("GET", "/api/scheduled",
                        FakeAnswer::json(200, Json{{"tasks", Json::array({task(nullptr, "No id", true)})}}));
    ScheduledTasks logic(f.session.get());
    ScheduledTasksPage page(&logic);
    QVERIFY(waitLoaded(page));
    // A task with no id is marked by HasIdRole, and every action keyed on it is disabled.
    QCOMPARE(page.model()->index(0, 0).data(scheduled::HasIdRole).toBool(), false);
    std::unique_ptr<QMenu> menu(page.rowMenu(0));
    QVERIFY(menu);
    for (QAction *a : menu->actions())
        QVERIFY2(!a->isEnabled(), qPrintable(a->objectName()));
    // Calling the actions directly also sends nothing, and edit returns no editor.
    page.act(0, QStringLiteral("delete"));
    page.act(0, QStringLiteral("run"));
    QVERIFY(!page.edit(0));
    // Whatever they sent would have left before a list asked after them has answered.
    page.reload();
    QVERIFY(waitLoaded(page));
    // Only the first load and the reload reached the server.
    QCOMPARE(f.server.requestCount(), 2); // only the lists
}

void TestScheduledTasksPage::rowButtons_data()
{
    QTest::addColumn<QString>("language");
    QTest::addColumn<bool>("hasId");
    QTest::newRow("en") << QStringLiteral("en") << true;
    QTest::newRow("ar") << QStringLiteral("ar") << true;
    QTest::newRow("en, no id") << QStringLiteral("en") << false;
    QTest::newRow("ar, no id") << QStringLiteral("ar") << false;
}

// The two buttons at a row's end, on the left in Arabic: the last opens the row's menu, the one
// before it the editor of that task; a task without an id opens neither.
void TestScheduledTasksPage::rowButtons()
{
    QFETCH(QString, language);
    QFETCH(bool, hasId);
    // The look is light, with the language of the row. The cleanup slot undoes it.
    applyLook(false, language);
    ScheduledFixture f;
    f.server.setDefault("GET", "/api/scheduled",
                        FakeAnswer::json(200,
                                         Json{{"tasks", Json::array({task(hasId ? "a" : nullptr, "Digest", true)})}}));
    ScheduledTasks logic(f.session.get());
    ScheduledTasksPage page(&logic);
    // A fixed size keeps the row's geometry, and so the button positions, the same on every run.
    page.resize(700, 500);
    page.show();
    QVERIFY(QTest::qWaitForWindowExposed(&page, waits::kLimitMs));
    QVERIFY(waitLoaded(page));
    QListView *list = page.listView();
    const QRect row = list->visualRect(page.model()->index(0, 0));
    const bool rtl = language == QLatin1String("ar");
    // The buttons are 32 pixels wide, 4 apart, the last one flush with the row's end.
    const auto fromEnd = [&](int d) { return QPoint(rtl ? row.left() + d : row.right() - d, row.center().y()); };

    // 16 is half of the 32-pixel last button, which puts the click at its centre.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, fromEnd(16));
    // A menu that opened is the active popup. With no id, no popup appears.
    QWidget *popup = QApplication::activePopupWidget();
    QCOMPARE(popup ? popup->objectName() : QString(), hasId ? QStringLiteral("scheduledRowMenu") : QString());
    if (popup)
        popup->close();

    // 52 is 32 for the last button, plus 4 for the gap, plus 16, which puts the click at the
    // centre of the editor button.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, fromEnd(52));
    // The editor opens as a child of the page, filled with the task being edited.
    auto *editor = page.findChild<ScheduledTaskEditor *>();
    QCOMPARE(editor != nullptr, hasId);
    if (editor) {
        QCOMPARE(editor->nameField()->text(), QStringLiteral("Digest"));
        QVERIFY(!editor->isNewTask());
        editor->reject();
    }
    // Opening the menu or the editor, and rejecting the editor, sends no request.
    QCOMPARE(f.server.requestCount(), 1); // only the list
}

void TestScheduledTasksPage::menuTextsAndControlsAreNamed()
{
    ScheduledFixture f;
    f.server.setDefault("GET", "/api/scheduled",
                        FakeAnswer::json(200, Json{{"tasks", Json::array({task("a", "A & B", false)})}}));
    ScheduledTasks logic(f.session.get());
    ScheduledTasksPage page(&logic);
    QVERIFY(waitLoaded(page));
    page.setActiveOnly(false);
    std::unique_ptr<QMenu> menu(page.rowMenu(0));
    // The toggle reads "Resume" for a paused task.
    QCOMPARE(menu->findChild<QAction *>(QStringLiteral("scheduledAction_toggle"))->text(), QStringLiteral("Resume"));
    QStringList unnamed;
    // Each visible widget that can take focus must have an object name and a non-empty accessible
    // name. Widgets failing either are collected by their name or class.
    for (QWidget *w : page.findChildren<QWidget *>()) {
        if (w->focusPolicy() == Qt::NoFocus || !w->isVisibleTo(&page))
            continue;
        QAccessibleInterface *face = QAccessible::queryAccessibleInterface(w);
        if (w->objectName().isEmpty() || !face || face->text(QAccessible::Name).isEmpty())
            unnamed.append(w->objectName().isEmpty() ? QString::fromLatin1(w->metaObject()->className())
                                                     : w->objectName());
    }
    unnamed.removeAll(QStringLiteral("pageScroll")); // the scroll area is a container
    QCOMPARE(unnamed, QStringList());
    // A row's accessible text joins the name and the second line with a comma, keeping "&" as it
    // is.
    QCOMPARE(page.model()->index(0, 0).data(Qt::AccessibleTextRole).toString(),
             QStringLiteral("A & B, Daily · Paused"));
}

void TestScheduledTasksPage::editorSavedReloads()
{
    ScheduledFixture f;
    // Every GET answers an empty list. The one POST gets a task id back.
    f.server.setDefault("GET", "/api/scheduled", FakeAnswer::json(200, Json{{"tasks", Json::array()}}));
    f.server.enqueue("POST", "/api/scheduled", FakeAnswer::json(200, Json{{"task", Json{{"id", "n"}}}}));
    ScheduledTasks logic(f.session.get());
    ScheduledTasksPage page(&logic);
    page.show();
    QVERIFY(waitLoaded(page));
    // An index of -1 opens the editor for a new task.
    ScheduledTaskEditor *editor = page.edit(-1);
    QVERIFY(editor && editor->isNewTask());
    editor->promptField()->setPlainText(QStringLiteral("check the backups"));
    editor->save();
    // Saving posts the task and then reloads, shown by a second list request.
    BX_TRY_COMPARE(f.server.requests("GET", "/api/scheduled").size(), 2);
}

void TestScheduledTasksPage::picture_data()
{
    // The rows come from addLookRows, which supplies the dark and language columns fetched below.
    addLookRows();
}

void TestScheduledTasksPage::picture()
{
    QFETCH(bool, dark);
    QFETCH(QString, language);
    applyLook(dark, language);
    ScheduledFixture f;
    // At the fixed clock, this run is 06:00 UTC on the 12th, which shows as "in 2 days".
    Json failed = task("b", "Weekly supplier report", true, "weekly");
    failed["next_run"] = "2026-06-12T06:00:00Z";
    failed["last_status"] = "failed";
    failed["last_error"] = "mail relay refused";
    Json watch = task("c", "Watch flight prices to Paris", true, "monitoring");
    // 19:30 UTC is 90 minutes after now, so the label rounds to "in 2 hours".
    watch["next_run"] = "2026-06-10T19:30:00Z";
    Json daily = task("a", "Morning digest of the build farm", true);
    // 05:00 UTC on the 11th is 07:00 in Berlin on the next date, so the label is "tomorrow".
    daily["next_run"] = "2026-06-11T05:00:00Z";
    f.answerList(Json::array({daily, watch, failed, task("d", "Old clean-up", false, "once")}),
                 QStringLiteral("strict"));
    ScheduledTasks logic(f.session.get());
    ScheduledTasksPage page(&logic);
    // A fixed clock keeps the next-run labels in the picture the same on every run.
    page.setClock([] { return QDateTime(QDate(2026, 6, 10), QTime(20, 0), kBerlin); });
    page.resize(900, 620);
    page.show();
    QVERIFY(QTest::qWaitForWindowExposed(&page, waits::kLimitMs));
    QVERIFY(waitLoaded(page));
    // Showing all tasks brings the paused clean-up task into the picture.
    page.setActiveOnly(false);
    // The short wait lets the list repaint after the filter change before the grab.
    QTest::qWait(50);
    // The file name joins the look and the language, for example scheduled_dark_ar.png.
    const QString file =
        QStringLiteral("scheduled_%1_%2.png").arg(dark ? QStringLiteral("dark") : QStringLiteral("light"), language);
    QVERIFY(page.grab().toImage().save(screenshotPath(file)));
    QCOMPARE(page.scaffold()->title(), L10nX::trIn(language, QStringLiteral("scheduled")));
    // Arabic lays the page out right to left. Every other language used lays it out left to right.
    QCOMPARE(page.layoutDirection(), language == QLatin1String("ar") ? Qt::RightToLeft : Qt::LeftToRight);
}

QTEST_MAIN(TestScheduledTasksPage)
#include "tst_scheduled_tasks_page.moc"
