// The calendar's logic without a widget, against the fake server: the load and its failures,
// deletes with their reloads and failures, the event editor's save, and late answers of older
// loads and saves.

#include "chat/calendar.h"
#include "core/api_session.h"
#include "fake_server.h"
#include "waits.h"

#include <QSignalSpy>
#include <QTest>

#include <memory>

namespace {

const QByteArray kEvents = "/api/calendar/events";

Json anEvent(int id, const char *title)
{
    return Json{{"id", id}, {"title", title}, {"start", "2026-03-03T15:00:00Z"}};
}

FakeAnswer eventsAnswer(const Json &events)
{
    return FakeAnswer::json(200, Json{{"events", events}});
}

QStringList titles(const Calendar &calendar)
{
    QStringList out;
    for (const Json &e : calendar.events())
        out.append(json::textOr(e, "title"));
    return out;
}

// Members are destroyed in reverse order, so the calendar goes before the session it was given,
// and the session before the server.
struct Fixture {
    FakeServer server;
    ApiSession session;
    std::unique_ptr<Calendar> calendar;

    Fixture()
    {
        // QVERIFY returns on failure; the lambda keeps that return out of the constructor, which
        // still builds the session and calendar.
        [this] { QVERIFY(server.start()); }();
        session.setAddress(server.baseUrl());
        session.setToken(QStringLiteral("tok"));
        calendar = std::make_unique<Calendar>(&session);
    }

    int lists() const { return int(server.requests("GET", kEvents).size()); }
    // Returns whether loading ended before waits::until gave up.
    bool loaded() const
    {
        return waits::until([this] { return !calendar->isLoading(); });
    }
};

} // namespace

class TestCalendar : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void loads();
    void failedLoads_data();
    void failedLoads();
    void olderLoadAnsweringLastIsDropped();
    void goneBeforeTheAnswer();
    void deletes_data();
    void deletes();
    void oneDeleteOfAnEventAtATime();
    void saves_data();
    void saves();
    void newEditorDropsAnOlderSave();
};

void TestCalendar::loads()
{
    Fixture f;
    f.server.enqueue("GET", kEvents, eventsAnswer(Json::array({anEvent(2, "B"), anEvent(1, "A")})));
    // A new calendar already counts as loading before reload is called.
    QVERIFY(f.calendar->isLoading());
    QSignalSpy changed(f.calendar.get(), &Calendar::changed);
    // reload emits changed at once for the start of loading, and again when the answer is applied.
    f.calendar->reload();
    QCOMPARE(changed.count(), 1);
    QVERIFY(f.loaded());
    QCOMPARE(changed.count(), 2);
    QCOMPARE(titles(*f.calendar), (QStringList{"B", "A"}));
    QCOMPARE(f.calendar->errorText(), QString());
    QCOMPARE(f.server.requests("GET", kEvents).first().header("Authorization"), QByteArray("Bearer tok"));
}

void TestCalendar::failedLoads_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("error"); // empty: any text but an ApiException's
    // A JSON body gives its "detail" and a non-JSON body is shown as it came. The unreadable 200
    // row gives some other non-empty text.
    QTest::newRow("server error") << 500 << QByteArray(R"({"detail":"db down"})") << "ApiException(500): db down";
    QTest::newRow("not found") << 404 << QByteArray("gone") << "ApiException(404): gone";
    QTest::newRow("unreadable") << 200 << QByteArray("not json") << QString();
}

void TestCalendar::failedLoads()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QString, error);
    Fixture f;
    // The first load succeeds so the failing second one can be seen to keep "Kept".
    f.server.enqueue("GET", kEvents, eventsAnswer(Json::array({anEvent(1, "Kept")})));
    f.server.enqueue("GET", kEvents, FakeAnswer::raw(status, body, "application/json"));
    f.calendar->reload();
    QVERIFY(f.loaded());
    f.calendar->reload();
    QVERIFY(f.loaded());
    if (error.isEmpty()) {
        QVERIFY(!f.calendar->errorText().isEmpty());
        QVERIFY(!f.calendar->errorText().startsWith(QLatin1String("ApiException")));
    } else {
        QCOMPARE(f.calendar->errorText(), error);
    }
    QCOMPARE(titles(*f.calendar), QStringList{"Kept"});
    // The next successful load clears it.
    f.server.enqueue("GET", kEvents, eventsAnswer(Json::array()));
    f.calendar->reload();
    // The error is cleared as soon as the reload starts, before its answer.
    QCOMPARE(f.calendar->errorText(), QString());
    QVERIFY(f.loaded());
    QCOMPARE(f.calendar->errorText(), QString());
    QVERIFY(f.calendar->events().isEmpty());
}

void TestCalendar::olderLoadAnsweringLastIsDropped()
{
    Fixture f;
    FakeStream *slow = f.server.enqueueStream("GET", kEvents, 200, {{"Content-Type", "application/json"}});
    f.server.setDefault("GET", kEvents, eventsAnswer(Json::array({anEvent(2, "New")})));
    QList<QStringList> applied;
    // Records the titles each time a load is applied, so an applied older answer would show up as
    // an extra entry.
    connect(f.calendar.get(), &Calendar::changed, f.calendar.get(), [&] {
        if (!f.calendar->isLoading())
            applied.append(titles(*f.calendar));
    });
    f.calendar->reload();
    BX_TRY_VERIFY(slow->isStarted());
    // The second reload is answered by the default while the first is still held by the slow
    // stream.
    f.calendar->reload();
    QVERIFY(f.loaded());
    slow->write(json::dump(Json{{"events", Json::array({anEvent(1, "Old")})}}));
    slow->finish();
    // A list asked after the slow answer was written answers after it was read.
    f.calendar->reload();
    QVERIFY(f.loaded());
    QCOMPARE(f.lists(), 3);
    QCOMPARE(applied, (QList<QStringList>{{"New"}, {"New"}}));
}

// Signing out ends the page and its logic while a load may still be on its way.
void TestCalendar::goneBeforeTheAnswer()
{
    Fixture f;
    FakeStream *slow = f.server.enqueueStream("GET", kEvents, 200, {{"Content-Type", "application/json"}});
    f.server.setDefault("GET", kEvents, eventsAnswer(Json::array()));
    f.calendar->reload();
    BX_TRY_VERIFY(slow->isStarted());
    // The calendar is destroyed while its load is still open; the answer written next must reach
    // nothing.
    f.calendar.reset();
    slow->write(json::dump(Json{{"events", Json::array({anEvent(1, "Old")})}}));
    slow->finish();
    // A fresh calendar on the same session still loads, gets the default empty list, and never
    // sees the old "Old" event.
    Calendar next(&f.session);
    next.reload();
    QVERIFY(waits::until([&] { return !next.isLoading(); }));
    QVERIFY(next.events().isEmpty());
}

void TestCalendar::deletes_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    // A 404 counts as deleted and reloads like a success. Any other failure shows its detail and
    // does not reload.
    QTest::addColumn<QString>("shown"); // empty: deleted, and the list reloads
    QTest::newRow("ok") << 200 << QByteArray(R"({"ok":true})") << QString();
    QTest::newRow("gone already") << 404 << QByteArray(R"({"detail":"no such event"})") << QString();
    QTest::newRow("refused") << 500 << QByteArray(R"({"detail":"read-only"})") << "read-only";
}

void TestCalendar::deletes()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QString, shown);
    Fixture f;
    f.server.setDefault("GET", kEvents, eventsAnswer(Json::array({anEvent(7, "Sync")})));
    f.server.enqueue("DELETE", kEvents + "/7", FakeAnswer::raw(status, body, "application/json"));
    f.calendar->reload();
    QVERIFY(f.loaded());
    f.calendar->deleteEvent(QStringLiteral("7"));
    QVERIFY(f.calendar->isDeleting(QStringLiteral("7")));
    // A reload begins in the step the delete ends: once it ended and nothing loads, any reload
    // has been answered.
    BX_TRY_VERIFY(!f.calendar->isDeleting(QStringLiteral("7")));
    QVERIFY(f.loaded());
    // Two lists mean the initial load plus the reload after a delete; one means no reload
    // followed.
    QCOMPARE(f.lists(), shown.isEmpty() ? 2 : 1);
    QCOMPARE(f.calendar->deleteError(QStringLiteral("7")), shown);
    QCOMPARE(f.server.requests("DELETE", kEvents + "/7").size(), 1);
}

void TestCalendar::oneDeleteOfAnEventAtATime()
{
    Fixture f;
    f.server.setDefault("GET", kEvents, eventsAnswer(Json::array()));
    FakeStream *held = f.server.enqueueStream("DELETE", kEvents + "/7", 500, {{"Content-Type", "application/json"}});
    f.server.enqueue("DELETE", kEvents + "/7", FakeAnswer::json(200, Json::object()));
    f.calendar->deleteEvent(QStringLiteral("7"));
    // A second delete of the same event while one runs sends nothing; otherwise it would take the
    // queued 200 and the count below would be 3.
    f.calendar->deleteEvent(QStringLiteral("7"));
    BX_TRY_VERIFY(held->isStarted());
    held->write(R"({"detail":"busy"})");
    held->finish();
    BX_TRY_VERIFY(!f.calendar->isDeleting(QStringLiteral("7")));
    // The failure shows the "detail" of the held 500 answer.
    QCOMPARE(f.calendar->deleteError(QStringLiteral("7")), QStringLiteral("busy"));
    // A failed delete can be tried again; the new try clears the old failure.
    f.calendar->deleteEvent(QStringLiteral("7"));
    QCOMPARE(f.calendar->deleteError(QStringLiteral("7")), QString());
    BX_TRY_VERIFY(!f.calendar->isDeleting(QStringLiteral("7")));
    QCOMPARE(f.server.requests("DELETE", kEvents + "/7").size(), 2);
}

void TestCalendar::saves_data()
{
    // A null id creates with POST to the list path. A given id updates with PATCH to the list path
    // plus the percent-encoded id, so "e 1" becomes "e%201".
    QTest::addColumn<QString>("id"); // null: a new event
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QString>("error"); // empty: stored

    QTest::newRow("create") << QString() << QByteArray("POST") << kEvents << 200 << QByteArray(R"({"id":"e1"})")
                            << QString();
    QTest::newRow("create fails") << QString() << QByteArray("POST") << kEvents << 422
                                  << QByteArray(R"({"detail":"start is in the past"})")
                                  << "ApiException(422): start is in the past";
    QTest::newRow("update") << "e 1" << QByteArray("PATCH") << QByteArray("/api/calendar/events/e%201") << 200
                            << QByteArray(R"({"event":{}})") << QString();
}

void TestCalendar::saves()
{
    QFETCH(QString, id);
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, path);
    QFETCH(int, status);
    QFETCH(QByteArray, answer);
    QFETCH(QString, error);
    Fixture f;
    f.server.enqueue(method, path, FakeAnswer::raw(status, answer, "application/json"));
    // The editor is opened first so its save has an editor to answer.
    f.calendar->startEditing();
    QSignalSpy saved(f.calendar.get(), &Calendar::saved);
    QSignalSpy changed(f.calendar.get(), &Calendar::saveChanged);
    const Json body{{"title", "Sync"}, {"start", "2026-03-03T15:00:00.000Z"}, {"reminders", Json::array({30})}};
    f.calendar->save(id.isNull() ? std::nullopt : std::optional<QString>(id), body);
    QVERIFY(f.calendar->isSaving());
    f.calendar->save(std::nullopt, Json{{"title", "again"}}); // nothing while one runs
    QVERIFY(waits::until([&] { return !f.calendar->isSaving(); }));
    const QList<FakeRequest> sent = f.server.requests(method, path);
    QCOMPARE(sent.size(), 1);
    // The body goes out exactly as passed to save.
    QCOMPARE(json::dump(sent.first().json()), json::dump(body));
    QCOMPARE(f.server.requestCount(), 1);
    // Success emits saved once and saveChanged once; failure emits no saved and two saveChanged.
    QCOMPARE(saved.count(), error.isEmpty() ? 1 : 0);
    QCOMPARE(changed.count(), error.isEmpty() ? 1 : 2);
    QCOMPARE(f.calendar->saveError(), error);
}

// An editor dismissed while its save ran, then a new one opened: the old answer reaches neither.
void TestCalendar::newEditorDropsAnOlderSave()
{
    Fixture f;
    FakeStream *held = f.server.enqueueStream("POST", kEvents, 200, {{"Content-Type", "application/json"}});
    f.server.enqueue("POST", kEvents, FakeAnswer::raw(422, R"({"detail":"bad"})", "application/json"));
    f.calendar->startEditing();
    QSignalSpy saved(f.calendar.get(), &Calendar::saved);
    QSignalSpy changed(f.calendar.get(), &Calendar::saveChanged);
    f.calendar->save(std::nullopt, Json{{"title", "first"}});
    BX_TRY_VERIFY(held->isStarted());
    // Opening a new editor drops the running save at once.
    f.calendar->startEditing();
    QVERIFY(!f.calendar->isSaving());
    held->write(R"({"id":"e1"})");
    held->finish();
    // A save asked after that answer was written is answered after it was read.
    f.calendar->save(std::nullopt, Json{{"title", "second"}});
    // The second save takes the queued 422. The held first answer, read before it, neither counts
    // as saved nor sets the error.
    QVERIFY(waits::until([&] { return !f.calendar->isSaving(); }));
    QCOMPARE(saved.count(), 0);
    QCOMPARE(f.calendar->saveError(), QStringLiteral("ApiException(422): bad"));
    QCOMPARE(changed.count(), 3); // first started, second started, second failed
}

QTEST_MAIN(TestCalendar)
#include "tst_calendar.moc"
