// The calendar page and its event editor against the fake server, in New York time with a fixed
// clock: day groups, rows, deleting, stale answers, the editor's request bodies, the start picker,
// and pictures in both themes and both languages.

#include "kit_fixture.h"

#include "chat/calendar.h"
#include "core/api.h"
#include "core/api_session.h"
#include "core/async.h"
#include "core/i18n/strings.h"
#include "fake_server.h"
#include "run_task.h"
#include "ui/kit/theme.h"
#include "ui/pages/calendar_event_editor.h"
#include "ui/pages/calendar_page.h"
#include "waits.h"

#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>

#include <cstdlib>
#include <ctime>
#include <memory>

namespace {

// Local time is New York's for the whole executable, set before Qt reads it.
const bool zoneSet = [] {
    // Runs during static initialisation, before main. initTestCase checks the flag and the UTC-5
    // offset, so a platform that ignores TZ fails at the start.
    qputenv("TZ", "America/New_York");
    tzset();
    return true;
}();

// 2026-03-03 09:00 in New York.
QDateTime fixedNow()
{
    // 14:00 UTC in early March is 09:00 EST (UTC-5). Editors opened on this clock default to one
    // hour later, 15:00:00.000Z, as the expected bodies show.
    return QDateTime(QDate(2026, 3, 3), QTime(14, 0), Qt::UTC);
}

const QByteArray eventsPath = "/api/calendar/events";

FakeAnswer eventsAnswer(const Json &events)
{
    // The page reads the list from an "events" key in the body.
    return FakeAnswer::json(200, Json{{"events", events}});
}

Json parsed(const QByteArray &text)
{
    return json::parse(text);
}

QString accessibleName(QWidget *w)
{
    QAccessibleInterface *face = QAccessible::queryAccessibleInterface(w);
    // A widget with no accessible interface gets an empty name, so it counts as unnamed.
    return face ? face->text(QAccessible::Name) : QString();
}

// Controls without an object name or a spoken name, or that the keyboard cannot reach.
QStringList unnamedControls(QWidget *root)
{
    QStringList out;
    // Buttons not visible within the root are skipped. A visible one is reported if it lacks an
    // object name or a spoken name, or if it cannot take focus.
    for (QAbstractButton *w : root->findChildren<QAbstractButton *>()) {
        if (!w->isVisibleTo(root))
            continue;
        if (w->objectName().isEmpty() || accessibleName(w).isEmpty() || w->focusPolicy() == Qt::NoFocus)
            out.append(w->objectName().isEmpty() ? w->text() : w->objectName());
    }
    // Line edits are checked for both names, but not for focus policy.
    for (QWidget *w : root->findChildren<QLineEdit *>())
        if (w->objectName().isEmpty() || accessibleName(w).isEmpty())
            out.append(w->objectName());
    return out;
}

// Each test builds its own Fixture, so server queues, defaults and the page start fresh in every
// case.
struct Fixture {
    FakeServer server;
    ApiSession session;
    // The page's and the editor's logic, as the shell makes it from the session.
    Calendar calendar{&session};
    // Held here so the page lives as long as the Fixture and is destroyed before the calendar and
    // session it uses.
    std::unique_ptr<CalendarPage> page;

    Fixture()
    {
        // If the start fails, QVERIFY records it and returns from the lambda only, so the
        // constructor still sets the address and token.
        [this] { QVERIFY(server.start()); }();
        session.setAddress(server.baseUrl());
        session.setToken(QStringLiteral("tok"));
    }

    // Opens the page on that list and waits for it to show.
    CalendarPage *open(const Json &events)
    {
        // The default answers every list request that nothing was queued for, including the
        // reloads later in a case.
        server.setDefault("GET", eventsPath, eventsAnswer(events));
        page = std::make_unique<CalendarPage>(&calendar);
        // With the fixed clock, headings are relative to 3 March 2026 in New York.
        page->setClock(fixedNow);
        page->resize(900, 700);
        page->show();
        // A page still loading after the wait only draws a warning, and the caller's own checks
        // then fail.
        if (!waits::until([this] { return !page->isLoading(); }))
            qWarning("the calendar did not load");
        return page.get();
    }

    // Counts GET requests for the list, so a case can tell whether a delete or a save caused a
    // reload.
    int listRequests() const { return int(server.requests("GET", eventsPath).size()); }
};

QToolButton *rowButton(CalendarPage *page, const QString &id, const char *name)
{
    QWidget *row = page->row(id);
    // Null when no row has that id or the row has no button of that name.
    return row ? row->findChild<QToolButton *>(QString::fromLatin1(name)) : nullptr;
}

QStringList titles(CalendarPage *page)
{
    QStringList out;
    for (QWidget *row : page->rows())
        out.append(row->findChild<QLabel *>(QStringLiteral("calendarEventTitle"))->accessibleName());
    return out;
}

// A label's words without the directional isolates around the names and numbers it carries.
QString plain(QString text)
{
    // Removes the isolates U+2066 to U+2069 and the LRM and RLM marks, so expected strings compare
    // equal in both text directions.
    for (char16_t c : {u'\u2066', u'\u2067', u'\u2068', u'\u2069', u'\u200E', u'\u200F'})
        text.remove(QChar(c));
    return text;
}

QString rowText(CalendarPage *page, const QString &id, const char *name)
{
    QWidget *row = page->row(id);
    auto *label = row ? row->findChild<QLabel *>(QString::fromLatin1(name)) : nullptr;
    // Prefers the label's accessible name and falls back to its visible text when the name is
    // empty.
    return label ? plain(label->accessibleName().isEmpty() ? label->text() : label->accessibleName()) : QString();
}

// The pickers the editor tests script: what they were offered and what they answer.
struct PickerScript {
    QDate first, initial, last;
    QTime timeOffered;
    // An empty optional makes that picker answer as cancelled.
    std::optional<QDate> date;
    std::optional<QTime> time;
    // Counts time-picker calls. The tests wait on this count as the sign that the editor has taken
    // the answer.
    int timeAsked = 0;
};
// Global so that the coroutine lambdas in scriptedPickers can reach it. cleanup resets it after
// each case.
PickerScript script;

CalendarEventEditor::Pickers scriptedPickers()
{
    // The date picker records the range and initial date it was offered and returns script.date.
    // The time picker records the offered time, counts the call and returns script.time. Both
    // finish without ever suspending.
    return CalendarEventEditor::Pickers{[](QWidget *, QDate first, QDate initial,
                                           QDate last) -> QCoro::Task<std::optional<QDate>> {
                                            script.first = first;
                                            script.initial = initial;
                                            script.last = last;
                                            co_return script.date;
                                        },
                                        [](QWidget *, QTime initial) -> QCoro::Task<std::optional<QTime>> {
                                            script.timeOffered = initial;
                                            ++script.timeAsked;
                                            co_return script.time;
                                        }};
}

// Runs the editor and keeps what it closed with.
QCoro::Task<> awaitEditor(CalendarEventEditor *editor, std::shared_ptr<std::optional<bool>> out)
{
    // The result is shared, so the spawned coroutine and the test hold the same slot. The slot
    // stays empty until the editor closes and then holds its outcome.
    auto run = editor->run();
    *out = co_await std::move(run);
}

} // namespace

class TestCalendarPage : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanup();
    void grouping_data();
    void grouping();
    void rowTexts();
    void reminderLabels();
    void failedLoadShowsText();
    void deleting_data();
    void deleting();
    void secondDeleteClickSendsNothing();
    void onlyNewestListAnswerApplies();
    void editorBodies_data();
    void editorBodies();
    void blankTitleSendsNothing();
    void failedSaveShowsTextAndCanBeDismissed();
    void pickerOffersOlderStart();
    void pickerSetsLocalStart();
    void createAndEditThroughPage();
    void picture_data();
    void picture();
};

void TestCalendarPage::initTestCase()
{
    // Noon on 3 March 2026 must be five hours behind UTC here, or every expected time below would
    // be off.
    QVERIFY(zoneSet);
    QCOMPARE(QDateTime(QDate(2026, 3, 3), QTime(12, 0)).offsetFromUtc(), -5 * 3600);
    // Light is the baseline that the picture case returns to after each of its rows.
    theme::apply(theme::buildLightTheme());
}

void TestCalendarPage::cleanup()
{
    L10nX::setLanguage(QStringLiteral("en"));
    QGuiApplication::setLayoutDirection(Qt::LeftToRight);
    // The picker script is global, so each case starts from empty answers and a zero count.
    script = PickerScript{};
}

void TestCalendarPage::grouping_data()
{
    // Headings and times are New York local. A heading shows the year only when it differs from
    // 2026.
    QTest::addColumn<QByteArray>("events");
    QTest::addColumn<QStringList>("headings");
    QTest::addColumn<QStringList>("titles");
    QTest::addColumn<QStringList>("times");

    // A at 20:00Z is 15:00, C at 14:30Z is 09:30 and B at 15:00Z on the 4th is 10:00. C follows A
    // under 3 March, so the order within a day is the server's and not by time.
    QTest::newRow("same day far apart, server order kept")
        << QByteArray(R"([{"id":1,"title":"A","start":"2026-03-03T20:00:00Z"},
                          {"id":2,"title":"B","start":"2026-03-04T15:00:00Z"},
                          {"id":3,"title":"C","start":"2026-03-03T14:30:00Z"}])")
        << QStringList{"TUE, MAR 3", "WED, MAR 4"} << QStringList{"A", "C", "B"}
        << QStringList{"15:00", "09:30", "10:00"};
    // The 2020 and 2027 events keep their own headings, with years, and do not merge with 3 March
    // 2026.
    QTest::newRow("same date of two years")
        << QByteArray(R"([{"id":1,"title":"Now","start":"2026-03-03T15:00:00Z"},
                          {"id":2,"title":"Then","start":"2020-03-03T15:00:00Z"},
                          {"id":3,"title":"Next","start":"2027-01-05T15:00:00Z"}])")
        << QStringList{"TUE, MAR 3", "TUE, MAR 3, 2020", "TUE, JAN 5, 2027"} << QStringList{"Now", "Then", "Next"}
        << QStringList{"10:00", "10:00", "10:00"};
    // 03:00Z on 4 March is 22:00 on 3 March in New York.
    QTest::newRow("late UTC start is the local day before")
        << QByteArray(R"([{"id":1,"title":"Late","start":"2026-03-04T03:00:00Z"}])") << QStringList{"TUE, MAR 3"}
        << QStringList{"Late"} << QStringList{"22:00"};
    // all_day true keeps the UTC date, so midnight on the 4th stays the 4th, and a bare date is
    // accepted. The string "yes" is not taken as true, so that event's 00:00Z becomes 19:00 on 3
    // March.
    QTest::newRow("all-day dates stay their day west of UTC")
        << QByteArray(R"([{"id":1,"title":"Trip","start":"2026-03-04T00:00:00Z","all_day":true},
                          {"id":2,"title":"Fair","start":"2026-03-05","all_day":true},
                          {"id":3,"title":"Not quite","start":"2026-03-04T00:00:00Z","all_day":"yes"}])")
        << QStringList{"WED, MAR 4", "THU, MAR 5", "TUE, MAR 3"} << QStringList{"Trip", "Fair", "Not quite"}
        << QStringList{"All day", "All day", "19:00"};
    // A start that does not parse or is missing drops its row, while a millisecond fraction
    // parses.
    QTest::newRow("starts that do not parse are left out")
        << QByteArray(R"([{"id":1,"title":"Soon","start":"soon"},{"id":2,"title":"None"},
                          {"id":3,"title":"Ok","start":"2026-03-03T15:00:00.000Z"}])")
        << QStringList{"TUE, MAR 3"} << QStringList{"Ok"} << QStringList{"10:00"};
    // Slashes, full stops or a space in place of T all drop the row, even for an all-day date. A
    // microsecond fraction still parses.
    QTest::newRow("starts that are not ISO 8601 are left out")
        << QByteArray(R"([{"id":1,"title":"Slashes","start":"2026/03/03 09:00"},
                          {"id":2,"title":"Stops","start":"2026.03.03 09:00"},
                          {"id":3,"title":"Space","start":"2026-03-03 15:00:00Z"},
                          {"id":4,"title":"Day","start":"2026/03/03","all_day":true},
                          {"id":5,"title":"Ok","start":"2026-03-03T15:00:00.000123Z"}])")
        << QStringList{"TUE, MAR 3"} << QStringList{"Ok"} << QStringList{"10:00"};
    QTest::newRow("nothing parses: no rows and no empty text")
        << QByteArray(R"([{"id":1,"title":"Soon","start":"soon"}])") << QStringList{} << QStringList{} << QStringList{};
}

void TestCalendarPage::grouping()
{
    QFETCH(QByteArray, events);
    QFETCH(QStringList, headings);
    QFETCH(QStringList, titles);
    QFETCH(QStringList, times);
    Fixture f;
    CalendarPage *page = f.open(parsed(events));
    QCOMPARE(page->headings(), headings);
    QCOMPARE(::titles(page), titles);
    QStringList shown;
    for (QWidget *row : page->rows())
        shown.append(row->findChild<QLabel *>(QStringLiteral("calendarEventTime"))->text());
    QCOMPARE(shown, times);
    // Whenever the list loaded, listText stays empty, even with no rows to show.
    QCOMPARE(page->listText(), QString());
}

void TestCalendarPage::rowTexts()
{
    Fixture f;
    // Row a has a location, a text attendee and an object attendee, and two reminders. Row b has
    // an empty location and a fractional reminder. Row c has neither.
    CalendarPage *page = f.open(parsed(R"([
        {"id":"a","title":"<b>Sync</b>","start":"2026-03-03T15:00:00Z","location":"Room 1",
         "attendees":["ann",{"name":"bob"}],"reminders":[5,1440]},
        {"id":"b","title":"Bare","start":"2026-03-03T16:00:00Z","location":"","reminders":[90.9]},
        {"id":"c","title":"Quiet","start":"2026-03-03T17:00:00Z"}])"));
    // The object attendee appears in a JSON-like form. Of the reminders 5 and 1440, only 1440, as
    // 1 day, is shown.
    QCOMPARE(rowText(page, "a", "calendarEventDetail"),
             QStringLiteral("Room 1 · with ann, {name: bob} · 1 day before"));
    // The empty location is left out, and 90.9 minutes reads as 1 h, as 90 does.
    QCOMPARE(rowText(page, "b", "calendarEventDetail"), QStringLiteral("1 h before"));
    // With nothing to say, the row has no detail label at all.
    QVERIFY(!page->row("c")->findChild<QLabel *>(QStringLiteral("calendarEventDetail")));
    auto *title = page->row("a")->findChild<QLabel *>(QStringLiteral("calendarEventTitle"));
    // Plain text shows the <b> tags literally, and the tool tip holds the title HTML-escaped.
    QCOMPARE(title->textFormat(), Qt::PlainText);
    QCOMPARE(title->toolTip(), QStringLiteral("&lt;b&gt;Sync&lt;/b&gt;"));
    QCOMPARE(unnamedControls(page), QStringList());
}

void TestCalendarPage::reminderLabels()
{
    // Under 60 minutes the label shows minutes, from 60 to 1439 it shows whole hours rounded down
    // (90 gives 1 h, 1439 gives 23 h), and from 1440 it shows days.
    QCOMPARE(plain(calendar::reminderLabel(0)), QStringLiteral("At the time"));
    QCOMPARE(plain(calendar::reminderLabel(59)), QStringLiteral("59 min before"));
    QCOMPARE(plain(calendar::reminderLabel(90)), QStringLiteral("1 h before"));
    QCOMPARE(plain(calendar::reminderLabel(1439)), QStringLiteral("23 h before"));
    QCOMPARE(plain(calendar::reminderLabel(1440)), QStringLiteral("1 day before"));
}

void TestCalendarPage::failedLoadShowsText()
{
    Fixture f;
    // The queued 500 answers only the first list request. The reload then gets the empty default.
    f.server.enqueue("GET", eventsPath, FakeAnswer::raw(500, R"({"detail":"db down"})", "application/json"));
    CalendarPage *page = f.open(Json::array());
    // The error is shown as the exception's text, with status and server detail.
    QCOMPARE(page->errorText(), QStringLiteral("ApiException(500): db down"));
    QCOMPARE(page->listText(), page->errorText());
    page->reload();
    BX_TRY_VERIFY(!page->isLoading());
    // A successful empty reload replaces the error with the empty-list message.
    QCOMPARE(page->listText(), QStringLiteral("Nothing in the calendar yet."));
}

void TestCalendarPage::deleting_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("reloads");
    QTest::addColumn<QString>("shown");
    // A 404 counts as already deleted and reloads like 200. Only the refused delete keeps an error
    // on the row and asks for no new list.
    QTest::newRow("ok") << 200 << true << QString();
    QTest::newRow("gone already") << 404 << true << QString();
    QTest::newRow("refused") << 500 << false << QStringLiteral("db down");
}

void TestCalendarPage::deleting()
{
    QFETCH(int, status);
    QFETCH(bool, reloads);
    QFETCH(QString, shown);
    Fixture f;
    CalendarPage *page = f.open(parsed(R"([{"id":7,"title":"Sync","start":"2026-03-03T15:00:00Z"}])"));
    f.server.enqueue("DELETE", eventsPath + "/7",
                     status == 200 ? FakeAnswer::json(200, Json{{"ok", true}})
                                   : FakeAnswer::raw(status, R"({"detail":"db down"})", "application/json"));
    // The delete starts on the click itself, so the row reports deleting on the very next line.
    rowButton(page, "7", "calendarDeleteButton")->click();
    QVERIFY(page->isDeleting("7"));
    // A reload begins in the step the delete ends, so a list not loading once it ended was not
    // asked again.
    BX_TRY_VERIFY(!page->isDeleting("7"));
    BX_TRY_VERIFY(!page->isLoading());
    // Two list requests mean the first load plus one reload.
    QCOMPARE(f.listRequests(), reloads ? 2 : 1);
    QCOMPARE(page->deleteError("7"), shown);
    QCOMPARE(rowText(page, "7", "calendarDeleteError"), shown);
    // Whatever the outcome, the button is enabled again once the delete ends.
    QVERIFY(rowButton(page, "7", "calendarDeleteButton")->isEnabled());
}

void TestCalendarPage::secondDeleteClickSendsNothing()
{
    Fixture f;
    CalendarPage *page = f.open(parsed(R"([{"id":7,"title":"Sync","start":"2026-03-03T15:00:00Z"}])"));
    // A stream answer holds the DELETE open until the test writes and finishes it.
    FakeStream *answer = f.server.enqueueStream("DELETE", eventsPath + "/7", 200,
                                                {{"Content-Type", "application/json"}});
    // Each delete of the event that ended.
    int settled = 0;
    bool deleting = false;
    // Counts the notifications at which event 7 stops deleting, so a second delete that ended
    // separately would raise the count above 1.
    connect(&f.calendar, &Calendar::changed, page, [&] {
        if (deleting && !page->isDeleting("7"))
            ++settled;
        deleting = page->isDeleting("7");
    });
    QPointer<QToolButton> first = rowButton(page, "7", "calendarDeleteButton");
    // While the first delete is pending, a second click, if the button still exists, and a direct
    // deleteEvent must both send nothing.
    first->click();
    QVERIFY(page->isDeleting("7"));
    QVERIFY(!rowButton(page, "7", "calendarDeleteButton")->isEnabled());
    if (first)
        first->click();
    page->deleteEvent("7");
    // The first delete is answered once the server has it; a second one would have been sent
    // with it, and the list that its end reloads is asked after that.
    BX_TRY_VERIFY(answer->isStarted());
    answer->write("{}");
    answer->finish();
    BX_TRY_VERIFY(!page->isDeleting("7"));
    BX_TRY_VERIFY(!page->isLoading());
    QCOMPARE(f.listRequests(), 2);
    // One delete ended and the server saw one DELETE for the event.
    QCOMPARE(settled, 1);
    QCOMPARE(f.server.requests("DELETE", eventsPath + "/7").size(), 1);
}

void TestCalendarPage::onlyNewestListAnswerApplies()
{
    Fixture f;
    // Queue order: the first list request gets the held stream, the second the fresh list, and any
    // later one the default.
    FakeStream *old = f.server.enqueueStream("GET", eventsPath, 200, {{"Content-Type", "application/json"}});
    const Json fresh = parsed(R"([{"id":2,"title":"New","start":"2026-03-03T15:00:00Z"}])");
    f.server.enqueue("GET", eventsPath, eventsAnswer(fresh));
    f.server.setDefault("GET", eventsPath, eventsAnswer(fresh));
    // Made without open(): the page asks for its list without being shown, and that first request
    // gets the held stream.
    auto page = std::make_unique<CalendarPage>(&f.calendar);
    // What each applied answer put on the page.
    QList<QStringList> shown;
    // Records the titles after every change that leaves the page idle, so a stale answer that was
    // applied would show up here.
    connect(&f.calendar, &Calendar::changed, page.get(), [&] {
        if (!page->isLoading())
            shown.append(titles(page.get()));
    });
    BX_TRY_COMPARE(f.listRequests(), 1);
    page->reload();
    BX_TRY_VERIFY(!page->isLoading());
    // The older answer arrives last; a list asked after it was written answers after it was read.
    old->write(json::dump(Json{{"events", parsed(R"([{"id":1,"title":"Old","start":"2026-03-03T15:00:00Z"}])")}}));
    old->finish();
    // The third request is made after the old answer was read. Its fresh list checks that the page
    // still ignores the stale one.
    page->reload();
    BX_TRY_VERIFY(!page->isLoading());
    QCOMPARE(f.listRequests(), 3);
    // Two applied answers, both "New": the old stream's "Old" list never reached the page.
    QCOMPARE(shown, (QList<QStringList>{{"New"}, {"New"}}));
    QCOMPARE(titles(page.get()), QStringList{"New"});
}

void TestCalendarPage::editorBodies_data()
{
    QTest::addColumn<QByteArray>("event");  // empty: a new event
    QTest::addColumn<QString>("title");     // typed over the loaded one unless null
    QTest::addColumn<QString>("attendees"); // typed unless null
    QTest::addColumn<QList<int>>("toggles");
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QByteArray>("body");

    // The title is trimmed, the start defaults to fixedNow plus an hour, 15:00:00.000Z, and
    // reminders default to [30].
    QTest::newRow("new event, defaults")
        << QByteArray() << QStringLiteral("  Budget sync ") << QString() << QList<int>{} << QByteArray("POST")
        << eventsPath
        << QByteArray(R"({"title":"Budget sync","start":"2026-03-03T15:00:00.000Z","location":"","notes":"",)"
                      R"("attendees":[],"reminders":[30]})");
    // Clicking 30 deselects the default, then 1440 and 5 are added in click order.
    QTest::newRow("every reminder deselected, then two chosen")
        << QByteArray() << QStringLiteral("X") << QString() << QList<int>{30, 1440, 5} << QByteArray("POST")
        << eventsPath
        << QByteArray(R"({"title":"X","start":"2026-03-03T15:00:00.000Z","location":"","notes":"",)"
                      R"("attendees":[],"reminders":[1440,5]})");
    // Attendees are split on commas and trimmed, with empty pieces dropped. Toggling 30 leaves no
    // reminders.
    QTest::newRow("attendees split and trimmed")
        << QByteArray() << QStringLiteral("X") << QStringLiteral(" ann ,bob,, carl ") << QList<int>{30}
        << QByteArray("POST") << eventsPath
        << QByteArray(R"({"title":"X","start":"2026-03-03T15:00:00.000Z","location":"","notes":"",)"
                      R"("attendees":["ann","bob","carl"],"reminders":[]})");
    // The all-day start goes out exactly as loaded, with no fraction added. The location is
    // trimmed, object attendees are kept and 1440.7 is sent as 1440.
    QTest::newRow("all-day event saved unchanged")
        << QByteArray(R"({"id":7,"title":"Trip","start":"2026-03-04T00:00:00Z","all_day":true,"location":" Oslo ",)"
                      R"("notes":"pack","attendees":[{"name":"bob"},"ann"],"reminders":[1440.7]})")
        << QString() << QString() << QList<int>{} << QByteArray("PATCH") << eventsPath + "/7"
        << QByteArray(R"({"title":"Trip","start":"2026-03-04T00:00:00Z","location":"Oslo","notes":"pack",)"
                      R"("attendees":[{"name":"bob"},"ann"],"reminders":[1440]})");
    // The space in the id is percent-encoded in the path. Typed attendees replace the loaded
    // object with plain texts, and the start gains its .000.
    QTest::newRow("edited attendees become texts")
        << QByteArray(R"({"id":"e 1","title":"Sync","start":"2026-03-03T15:00:00Z","attendees":[{"name":"bob"}]})")
        << QString() << QStringLiteral("ann") << QList<int>{} << QByteArray("PATCH")
        << QByteArray("/api/calendar/events/e%201")
        << QByteArray(R"({"title":"Sync","start":"2026-03-03T15:00:00.000Z","location":"","notes":"",)"
                      R"("attendees":["ann"],"reminders":[30]})");
    // A six-digit fraction is sent exactly as loaded rather than cut to milliseconds.
    QTest::newRow("unchanged start keeps its microseconds")
        << QByteArray(R"({"id":4,"title":"Sync","start":"2026-03-05T10:00:00.000123Z"})") << QString() << QString()
        << QList<int>{} << QByteArray("PATCH") << eventsPath + "/4"
        << QByteArray(R"({"title":"Sync","start":"2026-03-05T10:00:00.000123Z","location":"","notes":"",)"
                      R"("attendees":[],"reminders":[30]})");
    // 12:00 at +02:00 is 10:00 UTC, and the .250 fraction is kept.
    QTest::newRow("unchanged start with an offset goes in UTC")
        << QByteArray(R"({"id":4,"title":"Sync","start":"2026-03-05T12:00:00.250+02:00"})") << QString() << QString()
        << QList<int>{} << QByteArray("PATCH") << eventsPath + "/4"
        << QByteArray(R"({"title":"Sync","start":"2026-03-05T10:00:00.250Z","location":"","notes":"",)"
                      R"("attendees":[],"reminders":[30]})");
    // A start the editor does not accept opens at fixedNow plus an hour, 15:00Z, and is saved as
    // that.
    QTest::newRow("start with slashes opens an hour from now")
        << QByteArray(R"({"id":3,"title":"Odd","start":"2026/03/02 09:00"})") << QString() << QString() << QList<int>{}
        << QByteArray("PATCH") << eventsPath + "/3"
        << QByteArray(R"({"title":"Odd","start":"2026-03-03T15:00:00.000Z","location":"","notes":"",)"
                      R"("attendees":[],"reminders":[30]})");
    QTest::newRow("start with full stops opens an hour from now")
        << QByteArray(R"({"id":3,"title":"Odd","start":"2026.03.02 09:00"})") << QString() << QString() << QList<int>{}
        << QByteArray("PATCH") << eventsPath + "/3"
        << QByteArray(R"({"title":"Odd","start":"2026-03-03T15:00:00.000Z","location":"","notes":"",)"
                      R"("attendees":[],"reminders":[30]})");
    QTest::newRow("unparsable start opens an hour from now")
        << QByteArray(R"({"id":3,"title":"Odd","start":"later"})") << QString() << QString() << QList<int>{}
        << QByteArray("PATCH") << eventsPath + "/3"
        << QByteArray(R"({"title":"Odd","start":"2026-03-03T15:00:00.000Z","location":"","notes":"",)"
                      R"("attendees":[],"reminders":[30]})");
}

void TestCalendarPage::editorBodies()
{
    QFETCH(QByteArray, event);
    QFETCH(QString, title);
    QFETCH(QString, attendees);
    QFETCH(QList<int>, toggles);
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, path);
    QFETCH(QByteArray, body);
    Fixture f;
    // A successful save answer for the one request this row should send.
    f.server.enqueue(method, path, FakeAnswer::json(200, Json{{"event", Json{{"id", 1}}}}));
    std::optional<Json> loaded;
    if (!event.isEmpty())
        loaded = parsed(event);
    // With no loaded event the editor is a new one, titled accordingly, and saves by POST.
    CalendarEventEditor editor(&f.calendar, loaded, fixedNow);
    QCOMPARE(editor.windowTitle(), loaded ? QStringLiteral("Edit event") : QStringLiteral("New event"));
    auto closed = std::make_shared<std::optional<bool>>();
    // Spawned so the editor runs while the test keeps driving its fields.
    async::spawn(awaitEditor(&editor, closed));
    QVERIFY(QTest::qWaitForWindowExposed(&editor, waits::kLimitMs));
    // The title field takes focus once the dialog is open.
    BX_TRY_COMPARE(QApplication::focusWidget(), editor.titleField());
    // A null title or attendees entry leaves the loaded value in the field.
    if (!title.isNull())
        editor.titleField()->setText(title);
    if (!attendees.isNull())
        editor.attendeesField()->setText(attendees);
    for (int minutes : toggles)
        editor.reminderChip(minutes)->click();
    editor.saveButton()->click();
    // Save disables itself as soon as it is clicked.
    QVERIFY(!editor.saveButton()->isEnabled());
    BX_TRY_VERIFY(closed->has_value());
    // true means that the editor closed after a successful save.
    QCOMPARE(**closed, true);
    const QList<FakeRequest> sent = f.server.requests(method, path);
    QCOMPARE(sent.size(), 1);
    // Both sides are dumped by the same serializer, so key order and number format match.
    QCOMPARE(json::dump(sent[0].json()), json::dump(parsed(body)));
    // all_day is never sent, even when the loaded event was all-day.
    QVERIFY(!sent[0].json().contains("all_day"));
}

void TestCalendarPage::blankTitleSendsNothing()
{
    Fixture f;
    f.server.enqueue("POST", eventsPath, FakeAnswer::json(200, Json{{"event", Json{{"id", 1}}}}));
    CalendarEventEditor editor(&f.calendar, std::nullopt, fixedNow);
    editor.show();
    editor.titleField()->setText(QStringLiteral("   "));
    editor.saveButton()->click();
    // A title of spaces alone neither starts a save nor shows an error.
    QVERIFY(!editor.isSaving());
    QCOMPARE(editor.errorText(), QString());
    // Nothing was sent: the server's first request is the save made once there is a title.
    editor.titleField()->setText(QStringLiteral("Sync"));
    editor.saveButton()->click();
    BX_TRY_VERIFY(!editor.isVisible());
    QCOMPARE(f.server.requestCount(), 1);
    // The one request carries the trimmed title typed second.
    QCOMPARE(json::textOr(f.server.requests().first().json(), "title"), QStringLiteral("Sync"));
}

void TestCalendarPage::failedSaveShowsTextAndCanBeDismissed()
{
    Fixture f;
    f.server.enqueue("POST", eventsPath,
                     FakeAnswer::raw(422, R"({"detail":"start is in the past"})", "application/json"));
    CalendarEventEditor editor(&f.calendar, std::nullopt, fixedNow);
    editor.show();
    editor.titleField()->setText(QStringLiteral("Sync"));
    // save() marks the editor saving at once, before any answer.
    editor.save();
    QVERIFY(editor.isSaving());
    BX_TRY_VERIFY(!editor.isSaving());
    QCOMPARE(editor.errorText(), QStringLiteral("ApiException(422): start is in the past"));
    auto *label = editor.findChild<QLabel *>(QStringLiteral("calendarEditorError"));
    // The error label is plain text, so server detail is never read as markup.
    QCOMPARE(label->textFormat(), Qt::PlainText);
    QVERIFY(label->isVisible());
    // After a failure the form stays editable and keeps what was typed.
    QVERIFY(editor.saveButton()->isEnabled());
    QCOMPARE(editor.titleField()->text(), QStringLiteral("Sync"));

    // A slow save still lets the user close the dialog; its late answer changes nothing.
    f.server.enqueue("POST", eventsPath, FakeAnswer::json(200, Json{{"event", Json::object()}}).delayed(300));
    editor.save();
    QVERIFY(editor.isSaving());
    QVERIFY(editor.cancelButton()->isEnabled());
    editor.cancelButton()->click();
    QVERIFY(!editor.isVisible());
    // The POST still reaches the server after the dialog has closed.
    BX_TRY_COMPARE(f.server.requests("POST", eventsPath).size(), 2);
    // The answer has come once the calendar's save has ended.
    BX_TRY_VERIFY(!f.calendar.isSaving());
    // The late success does not turn the rejected result into an accepted one.
    QCOMPARE(editor.result(), int(QDialog::Rejected));
}

void TestCalendarPage::pickerOffersOlderStart()
{
    Fixture f;
    // 15:00Z on 10 January 2024 is 10:00 EST, which the start shows as date, two spaces, time.
    const Json old = parsed(R"({"id":1,"title":"Old","start":"2024-01-10T15:00:00Z","reminders":[]})");
    CalendarEventEditor editor(&f.calendar, old, fixedNow);
    editor.setPickers(scriptedPickers());
    editor.show();
    QCOMPARE(editor.whenText(), QStringLiteral("2024-01-10  10:00"));
    // OK on both pickers without a change leaves the start where it was.
    script.date = QDate(2024, 1, 10);
    script.time = QTime(10, 0);
    editor.startButton()->click();
    // The scripted time picker answers at once; the editor has taken its answer once it was asked.
    BX_TRY_COMPARE(script.timeAsked, 1);
    // The event is older than a year before now, so the range starts at its own date. It ends 1825
    // days after today.
    QCOMPARE(script.first, QDate(2024, 1, 10));
    QCOMPARE(script.initial, QDate(2024, 1, 10));
    QCOMPARE(script.last, QDate(2026, 3, 3).addDays(1825));
    QCOMPARE(script.timeOffered, QTime(10, 0));
    QCOMPARE(editor.when().toUTC(), QDateTime(QDate(2024, 1, 10), QTime(15, 0), Qt::UTC));

    // A recent event gets the usual year back.
    CalendarEventEditor fresh(&f.calendar, std::nullopt, fixedNow);
    fresh.setPickers(scriptedPickers());
    fresh.show();
    script.date.reset();
    fresh.pick();
    // With no older start, the range starts 365 days before today.
    BX_TRY_COMPARE(script.first, QDate(2026, 3, 3).addDays(-365));
    // timeAsked is still 1 from the first editor: a cancelled date never asks for the time.
    QCOMPARE(script.timeAsked, 1);
}

void TestCalendarPage::pickerSetsLocalStart()
{
    Fixture f;
    CalendarEventEditor editor(&f.calendar, std::nullopt, fixedNow);
    editor.setPickers(scriptedPickers());
    editor.show();
    const QString before = editor.whenText();

    // A date picked and the time cancelled leaves the start unchanged. The scripted time picker
    // answers at once: the editor has taken its answer once it was asked.
    script.date = QDate(2026, 4, 1);
    // pick() asks for the date and then the time, with the scripted answers.
    editor.pick();
    BX_TRY_COMPARE(script.timeAsked, 1);
    QCOMPARE(editor.whenText(), before);

    script.date = QDate(2026, 3, 3);
    script.time = QTime(9, 30);
    editor.pick();
    BX_TRY_COMPARE(script.timeAsked, 2);
    QCOMPARE(editor.whenText(), QStringLiteral("2026-03-03  09:30"));
    QVERIFY(editor.startButton()->text().contains(QStringLiteral("2026-03-03  09:30")));
    // 09:30 EST on 3 March is 14:30Z in the body.
    QCOMPARE(json::dump(editor.body()["start"]), QByteArray(R"("2026-03-03T14:30:00.000Z")"));

    // 02:30 on the spring-forward night does not exist in New York; it moves past the gap.
    script.date = QDate(2026, 3, 8);
    script.time = QTime(2, 30);
    editor.pick();
    BX_TRY_COMPARE(script.timeAsked, 3);
    // The start stays valid, landing one hour later on the far side of the gap.
    QVERIFY(editor.when().isValid());
    QCOMPARE(editor.whenText(), QStringLiteral("2026-03-08  03:30"));
}

void TestCalendarPage::createAndEditThroughPage()
{
    Fixture f;
    CalendarPage *page = f.open(parsed(R"([{"id":7,"title":"Sync","start":"2026-03-03T15:00:00Z"}])"));

    // The add button opens a new-event editor owned by the page.
    page->findChild<QToolButton *>(QStringLiteral("calendarAddButton"))->click();
    BX_TRY_VERIFY(page->editor() && page->editor()->isVisible());
    QVERIFY(page->editor()->isNew());
    QSignalSpy closed(page->editor(), &QDialog::finished);
    page->editor()->titleField()->setText(QStringLiteral("Lunch"));
    f.server.enqueue("POST", eventsPath, FakeAnswer::json(200, Json{{"event", Json{{"id", 8}}}}));
    page->editor()->saveButton()->click();
    // After a successful save the page lets go of the editor and reloads once.
    BX_TRY_VERIFY(!page->editor());
    QCOMPARE(closed.last().at(0).toInt(), int(QDialog::Accepted));
    // Two list requests are the first load plus the reload after the save.
    BX_TRY_COMPARE(f.listRequests(), 2);
    BX_TRY_VERIFY(!page->isLoading());

    rowButton(page, "7", "calendarEditButton")->click();
    BX_TRY_VERIFY(page->editor() && page->editor()->isVisible());
    QSignalSpy cancelled(page->editor(), &QDialog::finished);
    QCOMPARE(page->editor()->titleField()->text(), QStringLiteral("Sync"));
    page->editor()->cancelButton()->click();
    // The page lets go of the editor in the step it reloads after a save, so a page not loading
    // then has asked for nothing.
    BX_TRY_VERIFY(!page->editor());
    QCOMPARE(cancelled.last().at(0).toInt(), int(QDialog::Rejected));
    QVERIFY(!page->isLoading());
    // Still two: cancelling reloads nothing.
    QCOMPARE(f.listRequests(), 2);

    rowButton(page, "7", "calendarEditButton")->click();
    BX_TRY_VERIFY(page->editor() && page->editor()->isVisible());
    QSignalSpy saved(page->editor(), &QDialog::finished);
    page->editor()->locationField()->setText(QStringLiteral("Room 2"));
    f.server.enqueue("PATCH", eventsPath + "/7", FakeAnswer::json(200, Json{{"event", Json{{"id", 7}}}}));
    page->editor()->saveButton()->click();
    BX_TRY_VERIFY(!page->editor());
    QCOMPARE(saved.last().at(0).toInt(), int(QDialog::Accepted));
    // The edit's save adds the third list request.
    BX_TRY_COMPARE(f.listRequests(), 3);
    QCOMPARE(json::dump(f.server.requests("PATCH", eventsPath + "/7")[0].json()["location"]),
             QByteArray(R"("Room 2")"));
}

void TestCalendarPage::picture_data()
{
    // The look rows supply the dark and language columns fetched below.
    addLookRows();
}

void TestCalendarPage::picture()
{
    QFETCH(bool, dark);
    QFETCH(QString, language);
    theme::apply(dark ? theme::buildDarkTheme() : theme::buildLightTheme());
    L10nX::setLanguage(language);
    // The layout direction follows the language, as the root would set it.
    QGuiApplication::setLayoutDirection(strings::isRightToLeft(language) ? Qt::RightToLeft : Qt::LeftToRight);
    Fixture f;
    // Event 3's delete is refused, so the picture includes a row with a delete error.
    f.server.enqueue("DELETE", eventsPath + "/3",
                     FakeAnswer::raw(500, R"({"detail":"calendar is read-only"})", "application/json"));
    // The list covers a timed event with details, an all-day event, a title long enough to be cut,
    // and an event from an earlier year.
    CalendarPage *page = f.open(parsed(R"([
        {"id":1,"title":"Budget sync","start":"2026-03-03T14:30:00Z","location":"Room 4",
         "attendees":["ann","bob"],"reminders":[5,30]},
        {"id":2,"title":"Company offsite","start":"2026-03-04T00:00:00Z","all_day":true,"reminders":[1440]},
        {"id":3,"title":"Design review with a long title that has to be cut somewhere near the end of the row",
         "start":"2026-03-03T19:00:00Z","attendees":["carol"]},
        {"id":4,"title":"Dentist","start":"2020-03-03T16:00:00Z","location":"Main St"}])"));
    page->deleteEvent("3");
    BX_TRY_VERIFY(!page->isDeleting("3"));
    QTest::qWait(50);
    const QString look = QStringLiteral("%1_%2").arg(dark ? QStringLiteral("dark") : QStringLiteral("light"), language);
    QVERIFY(page->grab().save(screenshotPath(QStringLiteral("calendar_page_%1.png").arg(look))));
    QCOMPARE(unnamedControls(page), QStringList());

    // The editor opens on the first loaded event, with the page as its parent.
    CalendarEventEditor editor(&f.calendar, page->events().value(0), fixedNow, page);
    editor.show();
    QVERIFY(QTest::qWaitForWindowExposed(&editor, waits::kLimitMs));
    QVERIFY(editor.grab().save(screenshotPath(QStringLiteral("calendar_editor_%1.png").arg(look))));
    QCOMPARE(unnamedControls(&editor), QStringList());
    // cleanup resets the language but not the theme, so each row restores light itself.
    theme::apply(theme::buildLightTheme());
}

QTEST_MAIN(TestCalendarPage)
#include "tst_calendar_page.moc"
