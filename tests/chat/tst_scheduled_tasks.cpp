// The scheduled tasks' logic without a widget, against the fake server: the load and its
// failures, the row actions with their notices and reloads, the editor's save with refusals and
// failures, and late answers of older loads and saves.

#include "chat/scheduled_tasks.h"
#include "core/api_session.h"
#include "core/i18n/strings.h"
#include "fake_server.h"
#include "waits.h"

#include <QSignalSpy>
#include <QTest>

#include <memory>

// Registers Json as a metatype so it can be used as a QTest data column.
Q_DECLARE_METATYPE(Json)

namespace {

// The list path. Creating a task also posts to it.
const QByteArray kList = "/api/scheduled";

// A task map with the given id, name and enabled flag, on a daily schedule.
Json task(const char *id, const char *name, bool enabled)
{
    return Json{{"id", id}, {"name", name}, {"enabled", enabled}, {"schedule", Json{{"repeat", "daily"}}}};
}

// A 200 list answer. The sovereignty mode defaults to "standard".
FakeAnswer listAnswer(const Json &tasks, const char *mode = "standard")
{
    return FakeAnswer::json(200, Json{{"tasks", tasks}, {"sovereignty_mode", mode}});
}

QStringList names(const ScheduledTasks &logic)
{
    QStringList out;
    // The names of the loaded tasks, in the order the logic holds them.
    for (const Json &t : logic.tasks())
        out.append(scheduled::textAt(t, "name"));
    return out;
}

// Members are built in order: the server is started, the session is pointed at it with the token
// "tok", and then the logic is created on that session. They are destroyed in reverse, so the
// logic goes first.
struct Fixture {
    FakeServer server;
    ApiSession session;
    std::unique_ptr<ScheduledTasks> logic;

    Fixture()
    {
        // QVERIFY returns early on failure. Inside the lambda that return leaves only the lambda,
        // so the constructor still creates the logic.
        [this] { QVERIFY(server.start()); }();
        session.setAddress(server.baseUrl());
        session.setToken(QStringLiteral("tok"));
        logic = std::make_unique<ScheduledTasks>(&session);
    }

    // The number of list GETs the server has received so far.
    int lists() const { return int(server.requests("GET", kList).size()); }
    bool loaded() const
    {
        // Waits until the logic stops loading. It returns false if that never happens within the
        // wait.
        return waits::until([this] { return !logic->isLoading(); });
    }
};

} // namespace

class TestScheduledTasks : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // init runs before every test. English is selected so the expected notice texts match.
    void init() { L10nX::setLanguage(QStringLiteral("en")); }
    void loads_data();
    void loads();
    void failedLoadKeepsTheTasks();
    void olderLoadAnsweringLastIsDropped();
    void goneBeforeTheAnswer();
    void actions_data();
    void actions();
    void taskWithoutIdIsLeftAlone();
    void saves_data();
    void saves();
    void oneSaveAtATime();
    void newEditorDropsAnOlderSave();
};

void TestScheduledTasks::loads_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QString>("mode");
    // Entries that are not maps are dropped and the server's order is kept. A missing list or mode
    // gives none, and a numeric mode is turned into text.
    QTest::newRow("maps in the server's order")
        << QByteArray(R"({"tasks":[{"name":"B"},"not a map",{"name":"A"},3],"sovereignty_mode":"strict"})")
        << QStringList{"B", "A"} << "strict";
    QTest::newRow("no list, no mode") << QByteArray("{}") << QStringList{} << QString();
    QTest::newRow("mode not a text") << QByteArray(R"({"tasks":[],"sovereignty_mode":7})") << QStringList{} << "7";
}

void TestScheduledTasks::loads()
{
    QFETCH(QByteArray, body);
    QFETCH(QStringList, names);
    QFETCH(QString, mode);
    Fixture f;
    f.server.enqueue("GET", kList, FakeAnswer::raw(200, body, "application/json"));
    // The logic is already loading before reload is ever called.
    QVERIFY(f.logic->isLoading());
    QSignalSpy changed(f.logic.get(), &ScheduledTasks::changed);
    f.logic->reload();
    // changed fires once when reload starts and again when the answer is applied.
    QCOMPARE(changed.count(), 1); // loading, at once
    QVERIFY(f.loaded());
    QCOMPARE(changed.count(), 2);
    QCOMPARE(::names(*f.logic), names);
    QCOMPARE(f.logic->sovereigntyMode(), mode);
    QVERIFY(!f.logic->error());
    const QList<FakeRequest> sent = f.server.requests("GET", kList);
    QCOMPARE(sent.size(), 1);
    QCOMPARE(sent.first().header("Authorization"), QByteArray("Bearer tok"));
}

void TestScheduledTasks::failedLoadKeepsTheTasks()
{
    Fixture f;
    // Three answers are queued in order: a good list, a 500, and a body that is not JSON.
    f.server.enqueue("GET", kList, listAnswer(Json::array({task("a", "Alpha", true)})));
    f.server.enqueue("GET", kList, FakeAnswer::json(500, Json{{"detail", "down"}}));
    f.server.enqueue("GET", kList, FakeAnswer::raw(200, "not json", "application/json"));
    f.logic->reload();
    QVERIFY(f.loaded());
    f.logic->reload();
    QVERIFY(!f.logic->error()); // cleared while loading
    QVERIFY(f.loaded());
    // A server error reads "ApiException(<status>): <detail>".
    QCOMPARE(f.logic->error(), std::optional<QString>(QStringLiteral("ApiException(500): down")));
    // The earlier tasks stay, only not shown while the error is set.
    QCOMPARE(names(*f.logic), QStringList{"Alpha"});
    f.logic->reload();
    QVERIFY(f.loaded());
    QVERIFY(f.logic->error());
    // The JSON that does not parse gives a non-empty error that is not in the ApiException form.
    QVERIFY(!f.logic->error()->startsWith(QLatin1String("ApiException")));
    QVERIFY(!f.logic->error()->isEmpty());
}

void TestScheduledTasks::olderLoadAnsweringLastIsDropped()
{
    Fixture f;
    // The first list request is held open. Every later list request gets the "Fresh" answer with
    // mode "strict".
    FakeStream *slow = f.server.enqueueStream("GET", kList, 200, {{"Content-Type", "application/json"}});
    f.server.setDefault("GET", kList, listAnswer(Json::array({task("n", "Fresh", true)}), "strict"));
    QList<QStringList> applied;
    // Records the task names each time a change arrives once loading is over, so every applied
    // answer is captured.
    connect(f.logic.get(), &ScheduledTasks::changed, f.logic.get(), [&] {
        if (!f.logic->isLoading())
            applied.append(names(*f.logic));
    });
    f.logic->reload();
    BX_TRY_VERIFY(slow->isStarted());
    f.logic->reload();
    QVERIFY(f.loaded());
    QCOMPARE(names(*f.logic), QStringList{"Fresh"});
    // The held answer for an older load now completes, and it must be dropped.
    slow->write(json::dump(Json{{"tasks", Json::array({task("o", "Deleted meanwhile", true)})}}));
    slow->finish();
    // A list asked after the slow answer was written answers after it was read.
    f.logic->reload();
    QVERIFY(f.loaded());
    QCOMPARE(f.lists(), 3);
    // Only the second and third loads were applied, both "Fresh". The dropped answer also had no
    // mode, yet the mode stays "strict".
    QCOMPARE(applied, (QList<QStringList>{{"Fresh"}, {"Fresh"}}));
    QCOMPARE(f.logic->sovereigntyMode(), QStringLiteral("strict"));
}

// Signing out ends the page and its logic while a load may still be on its way; its answer then
// reaches nothing.
void TestScheduledTasks::goneBeforeTheAnswer()
{
    Fixture f;
    FakeStream *slow = f.server.enqueueStream("GET", kList, 200, {{"Content-Type", "application/json"}});
    f.server.setDefault("GET", kList, listAnswer(Json::array()));
    f.logic->reload();
    BX_TRY_VERIFY(slow->isStarted());
    // The logic is destroyed while its request is still waiting for the held answer.
    f.logic.reset();
    slow->write(json::dump(Json{{"tasks", Json::array({task("o", "Old", true)})}}));
    slow->finish();
    // A new logic on the same session gets the empty default list. The old answer's task "Old"
    // must not reach it.
    ScheduledTasks next(&f.session);
    next.reload();
    QVERIFY(waits::until([&] { return !next.isLoading(); }));
    QVERIFY(next.tasks().isEmpty());
}

void TestScheduledTasks::actions_data()
{
    QTest::addColumn<QString>("choice");
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<int>("status");
    QTest::addColumn<Json>("answer");
    QTest::addColumn<QByteArray>("body"); // empty: not checked
    QTest::addColumn<QString>("snack");   // empty: none
    QTest::addColumn<bool>("reloads");

    // The id "t 1" is encoded as "t%201" in the path.
    const QByteArray one = "/api/scheduled/t%201";
    // A 200 run shows the queued notice and reloads. A 409 shows its detail and does not reload.
    // Other failures show the ApiException text and reload.
    QTest::newRow("run now") << "run" << true << QByteArray("POST") << one + "/run" << 200 << Json{{"ok", true}}
                             << QByteArray() << "Queued — it will run shortly." << true;
    QTest::newRow("run refused") << "run" << true << QByteArray("POST") << one + "/run" << 409
                                 << Json{{"detail", "Not in strict mode"}} << QByteArray() << "Not in strict mode"
                                 << false;
    QTest::newRow("run fails") << "run" << true << QByteArray("POST") << one + "/run" << 500 << Json{{"detail", "boom"}}
                               << QByteArray() << "ApiException(500): boom" << true;
    // Toggling sends the opposite of the task's current enabled flag. A refused resume shows no
    // notice but still reloads.
    QTest::newRow("pause") << "toggle" << true << QByteArray("PATCH") << one << 200 << Json{{"task", Json::object()}}
                           << QByteArray(R"({"enabled":false})") << QString() << true;
    QTest::newRow("resume refused") << "toggle" << false << QByteArray("PATCH") << one << 409
                                    << Json{{"detail", "policy"}} << QByteArray(R"({"enabled":true})") << QString()
                                    << true;
    QTest::newRow("delete") << "delete" << true << QByteArray("DELETE") << one << 200 << Json{{"ok", true}}
                            << QByteArray() << QString() << true;
    QTest::newRow("delete fails") << "delete" << true << QByteArray("DELETE") << one << 503 << Json{{"detail", "later"}}
                                  << QByteArray() << "ApiException(503): later" << true;
}

void TestScheduledTasks::actions()
{
    QFETCH(QString, choice);
    QFETCH(bool, enabled);
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, path);
    QFETCH(int, status);
    QFETCH(Json, answer);
    QFETCH(QByteArray, body);
    QFETCH(QString, snack);
    QFETCH(bool, reloads);
    Fixture f;
    const Json one = task("t 1", "One", enabled);
    f.server.setDefault("GET", kList, listAnswer(Json::array({one})));
    f.server.enqueue(method, path, FakeAnswer::json(status, answer));
    f.logic->reload();
    QVERIFY(f.loaded());
    QSignalSpy snacks(f.logic.get(), &ScheduledTasks::snackRequested);
    // The action is taken on the loaded task with the row's choice.
    f.logic->act(one, choice);
    // The notice comes in the step the answer arrives, and the reload begins after it.
    QVERIFY(waits::until([&] { return reloads ? f.lists() == 2 : !snacks.isEmpty(); }));
    const QList<FakeRequest> sent = f.server.requests(method, path);
    QCOMPARE(sent.size(), 1);
    if (!body.isEmpty())
        QCOMPARE(sent.first().body, body);
    // At most one notice is shown, carrying its text as the signal's first argument.
    QCOMPARE(snacks.size(), snack.isEmpty() ? 0 : 1);
    if (!snack.isEmpty())
        QCOMPARE(snacks.first().first().toString(), snack);
    QVERIFY(f.loaded());
    QCOMPARE(f.lists(), reloads ? 2 : 1);
}

void TestScheduledTasks::taskWithoutIdIsLeftAlone()
{
    Fixture f;
    f.server.setDefault("GET", kList, listAnswer(Json::array()));
    QSignalSpy snacks(f.logic.get(), &ScheduledTasks::snackRequested);
    // Every action is tried on a task without an id, and then an unknown choice is tried on a task
    // that has one.
    for (const char *choice : {"run", "toggle", "delete"})
        f.logic->act(Json{{"name", "No id"}, {"enabled", true}}, QString::fromLatin1(choice));
    f.logic->act(task("a", "A", true), QStringLiteral("rename")); // no such action
    // Anything they sent would have left before a list asked after them has answered.
    f.logic->reload();
    QVERIFY(f.loaded());
    // The server saw only the reload's GET, so none of the actions sent anything.
    QCOMPARE(f.server.requestCount(), 1);
    QCOMPARE(f.lists(), 1);
    QCOMPARE(snacks.size(), 0);
}

void TestScheduledTasks::saves_data()
{
    QTest::addColumn<QString>("id"); // null: a new task
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<int>("status");
    QTest::addColumn<Json>("answer");
    QTest::addColumn<QString>("error"); // empty: stored

    // A null id means a new task, posted to the list path. An update is a PATCH to the task path,
    // with "t/1" encoded as "t%2F1".
    QTest::newRow("create") << QString() << QByteArray("POST") << kList << 200 << Json{{"task", Json{{"id", "n"}}}}
                            << QString();
    // A 409 or 413 shows the server's detail as it is. Other failures use the ApiException form.
    QTest::newRow("create refused") << QString() << QByteArray("POST") << kList << 409 << Json{{"detail", "Blocked"}}
                                    << "Blocked";
    QTest::newRow("create too many") << QString() << QByteArray("POST") << kList << 413
                                     << Json{{"detail", "Too many tasks"}} << "Too many tasks";
    QTest::newRow("create fails") << QString() << QByteArray("POST") << kList << 500 << Json{{"detail", "down"}}
                                  << "ApiException(500): down";
    QTest::newRow("update") << "t/1" << QByteArray("PATCH") << QByteArray("/api/scheduled/t%2F1") << 200
                            << Json{{"task", Json{{"id", "t/1"}}}} << QString();
    QTest::newRow("update refused") << "t/1" << QByteArray("PATCH") << QByteArray("/api/scheduled/t%2F1") << 409
                                    << Json{{"detail", "Not now"}} << "Not now";
}

void TestScheduledTasks::saves()
{
    QFETCH(QString, id);
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, path);
    QFETCH(int, status);
    QFETCH(Json, answer);
    QFETCH(QString, error);
    Fixture f;
    f.server.enqueue(method, path, FakeAnswer::json(status, answer));
    // Editing is started before the save, as the editor does.
    f.logic->startEditing();
    QSignalSpy saved(f.logic.get(), &ScheduledTasks::saved);
    QSignalSpy changed(f.logic.get(), &ScheduledTasks::saveChanged);
    const Json body{{"prompt", "p"}, {"action_class", "read_only"}, {"schedule", Json{{"repeat", "daily"}}}};
    f.logic->save(id.isNull() ? std::nullopt : std::optional<QString>(id), body);
    // isSaving is set at once, and saveChanged fires once at the start.
    QVERIFY(f.logic->isSaving());
    QCOMPARE(changed.count(), 1);
    QVERIFY(waits::until([&] { return !f.logic->isSaving(); }));
    const QList<FakeRequest> sent = f.server.requests(method, path);
    QCOMPARE(sent.size(), 1);
    // The body sent must be the one given to save.
    QCOMPARE(json::dump(sent.first().json()), json::dump(body));
    QCOMPARE(saved.count(), error.isEmpty() ? 1 : 0);
    // A successful save emits saved with no second saveChanged. A failed one emits saveChanged
    // again with saveError set.
    QCOMPARE(changed.count(), error.isEmpty() ? 1 : 2);
    QCOMPARE(f.logic->saveError().value_or(QString()), error);
    QCOMPARE(f.server.requestCount(), 1); // no reload: the page reloads once its editor closed
}

void TestScheduledTasks::oneSaveAtATime()
{
    Fixture f;
    FakeStream *held = f.server.enqueueStream("POST", kList, 200, {{"Content-Type", "application/json"}});
    f.logic->startEditing();
    QSignalSpy saved(f.logic.get(), &ScheduledTasks::saved);
    // The second save arrives while the first is still pending, and nothing is sent for it.
    f.logic->save(std::nullopt, Json{{"prompt", "first"}});
    f.logic->save(std::nullopt, Json{{"prompt", "second"}});
    BX_TRY_VERIFY(held->isStarted());
    held->write(R"({"task":{"id":"n"}})");
    held->finish();
    QVERIFY(waits::emitted(saved));
    QCOMPARE(f.server.requests("POST", kList).size(), 1);
    // The only POST sent carries the first prompt.
    QCOMPARE(json::textOr(f.server.requests("POST", kList).first().json(), "prompt"), QStringLiteral("first"));
}

void TestScheduledTasks::newEditorDropsAnOlderSave()
{
    Fixture f;
    // The first POST is held open and will be refused. The next POST is answered with success.
    FakeStream *held = f.server.enqueueStream("POST", kList, 409, {{"Content-Type", "application/json"}});
    f.server.enqueue("POST", kList, FakeAnswer::json(200, Json{{"task", Json{{"id", "n"}}}}));
    f.logic->startEditing();
    QSignalSpy saved(f.logic.get(), &ScheduledTasks::saved);
    f.logic->save(std::nullopt, Json{{"prompt", "first"}});
    BX_TRY_VERIFY(held->isStarted());
    // Starting a new editor drops the pending save, so isSaving clears at once.
    f.logic->startEditing();
    QVERIFY(!f.logic->isSaving());
    // The refusal for the dropped save now arrives. It must not set saveError, and it must not
    // emit saved.
    held->write(R"({"detail":"Blocked"})");
    held->finish();
    // A save asked after the refusal was written is answered after it was read.
    f.logic->save(std::nullopt, Json{{"prompt", "second"}});
    QVERIFY(waits::emitted(saved));
    QCOMPARE(saved.count(), 1);
    QVERIFY(!f.logic->saveError());
    // Only the second save is reported, and it ends with no error and no save pending.
    QVERIFY(!f.logic->isSaving());
}

// QTEST_MAIN creates the full application object for this test.
QTEST_MAIN(TestScheduledTasks)
#include "tst_scheduled_tasks.moc"
