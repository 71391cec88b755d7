// The scheduled task editor against the fake server: each schedule kind and the body it sends
// (in a fixed zone, across daylight-saving changes), the hours field's rules, loaded values,
// unknown schedule keys kept on edit, refusals, a save that cannot be dismissed, and pictures.

#include "kit_fixture.h"
#include "scheduled_fixture.h"

#include "chat/scheduled_tasks.h"
#include "ui/pages/choice_chip.h"
#include "ui/pages/scheduled_task_editor.h"
#include "waits.h"

#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTimeZone>

namespace {

// Renders JSON as text through json::dumpText; every body check passes both the sent request and
// the expected value through it, so both sides are rendered by the same routine.
QString compact(const Json &value)
{
    return json::dumpText(value);
}

// Waits for the request and the dialog's answer to it: the save is no longer under way.
bool waitSettled(ScheduledTaskEditor &editor)
{
    // The result comes from waits::until, and each caller wraps it in QVERIFY.
    return waits::until([&editor] { return !editor.isSaving(); });
}

} // namespace

class TestScheduledTaskEditor : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // After every case the look is reset, so the theme and language that picture() applies do not
    // carry into the next case.
    void cleanup() { resetLook(); }
    void kindsSendTheirBodies_data();
    void kindsSendTheirBodies();
    void hoursField_data();
    void hoursField();
    void loadedHours_data();
    void loadedHours();
    void editKeepsUnknownKeys();
    void loadedMomentShowsInLocalTime();
    void loadedMomentSavedAsItCame_data();
    void loadedMomentSavedAsItCame();
    void localChecksSendNothing();
    void refusedSaveStaysOpen();
    void cannotBeDismissedWhileSaving();
    void picture_data();
    void picture();
};

void TestScheduledTaskEditor::kindsSendTheirBodies_data()
{
    QTest::addColumn<QByteArray>("zone");
    QTest::addColumn<QString>("repeat"); // empty: keep the default
    QTest::addColumn<QString>("timeOfDay");
    QTest::addColumn<QStringList>("dayTaps");
    QTest::addColumn<QString>("hoursText");
    QTest::addColumn<QDateTime>("picked"); // a wall-clock date and time, its spec ignored
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("actionClass");
    QTest::addColumn<QString>("body");
    QTest::addColumn<QString>("button"); // the moment button's text; empty: not checked

    // An invalid QDateTime marks rows where no moment is picked.
    const QDateTime none;
    // The UTC spec only carries the date and the time; kindsSendTheirBodies uses date() and time()
    // alone, so the zone that counts is the row's zone column.
    const auto wall = [](int y, int mo, int d, int h, int mi) {
        return QDateTime(QDate(y, mo, d), QTime(h, mi), QTimeZone::utc());
    };
    QTest::newRow("defaults")
        << QByteArray("Europe/Berlin") << QString() << QString() << QStringList{} << QString() << none << QString()
        << QString()
        << R"({"prompt":"check the backups","action_class":"read_only","schedule":{"repeat":"daily","time":"morning"}})"
        << QString();
    // The default days already hold mon, so tapping mon toggles it off; the weekly body still
    // carries an empty days array.
    QTest::newRow("weekly without mon")
        << QByteArray("Europe/Berlin") << "weekly" << QString() << QStringList{"mon"} << QString() << none << QString()
        << QString()
        << R"({"prompt":"check the backups","action_class":"read_only","schedule":{"repeat":"weekly","time":"morning","days":[]}})"
        << QString();
    // After the default mon, tapping fri and then wed gives mon, fri, wed: days keep the order
    // they were tapped in and are not sorted by weekday.
    QTest::newRow("weekly in tap order")
        << QByteArray("Europe/Berlin") << "weekly"
        << "evening" << QStringList{"fri", "wed"} << QString() << none << "Digest"
        << "internal_write"
        << R"({"name":"Digest","prompt":"check the backups","action_class":"internal_write","schedule":{"repeat":"weekly","time":"evening","days":["mon","fri","wed"]}})"
        << QString();
    // tue is tapped under weekly, then repeat switches to monthly, and the monthly body carries no
    // days.
    QTest::newRow("monthly at night")
        << QByteArray("Europe/Berlin") << "monthly"
        << "night" << QStringList{"tue"} << QString() << none << QString() << "external_send"
        << R"({"prompt":"check the backups","action_class":"external_send","schedule":{"repeat":"monthly","time":"night"}})"
        << QString();
    QTest::newRow("monitoring")
        << QByteArray("Europe/Berlin") << "monitoring" << QString() << QStringList{} << "12" << none << QString()
        << QString()
        << R"({"prompt":"check the backups","action_class":"read_only","schedule":{"repeat":"monitoring","every_hours":12}})"
        << QString();
    // In a fixed zone two hours ahead, a wall clock of 09:30 is sent as 07:30Z.
    QTest::newRow("once, two hours ahead of UTC")
        << QByteArray("UTC+02:00") << "once" << QString() << QStringList{} << QString() << wall(2026, 3, 3, 9, 30)
        << QString() << QString()
        << R"({"prompt":"check the backups","action_class":"read_only","schedule":{"repeat":"once","at":"2026-03-03T07:30:00.000Z"}})"
        << "2026-03-03 09:30:00";
    // Before the spring change Berlin is one hour ahead, so 09:30 is sent as 08:30Z.
    QTest::newRow("once, winter time")
        << QByteArray("Europe/Berlin") << "once" << QString() << QStringList{} << QString() << wall(2026, 3, 28, 9, 30)
        << QString() << QString()
        << R"({"prompt":"check the backups","action_class":"read_only","schedule":{"repeat":"once","at":"2026-03-28T08:30:00.000Z"}})"
        << "2026-03-28 09:30:00";
    // On the spring-forward night the local hour from 02:00 to 03:00 does not exist. 02:30 moves
    // on to 03:30 local, which is 01:30Z, and the moment button shows the moved time.
    QTest::newRow("once, in the spring gap moves on")
        << QByteArray("Europe/Berlin") << "once" << QString() << QStringList{} << QString() << wall(2026, 3, 29, 2, 30)
        << QString() << QString()
        << R"({"prompt":"check the backups","action_class":"read_only","schedule":{"repeat":"once","at":"2026-03-29T01:30:00.000Z"}})"
        << "2026-03-29 03:30:00";
    // After the change Berlin is two hours ahead, so 09:30 is sent as 07:30Z.
    QTest::newRow("once, summer time")
        << QByteArray("Europe/Berlin") << "once" << QString() << QStringList{} << QString() << wall(2026, 3, 30, 9, 30)
        << QString() << QString()
        << R"({"prompt":"check the backups","action_class":"read_only","schedule":{"repeat":"once","at":"2026-03-30T07:30:00.000Z"}})"
        << "2026-03-30 09:30:00";
    // On the autumn night the hour from 02:00 to 03:00 happens twice. The first pass, still in
    // summer time, is taken, so 02:30 is sent as 00:30Z.
    QTest::newRow("once, repeated hour takes the first")
        << QByteArray("Europe/Berlin") << "once" << QString() << QStringList{} << QString() << wall(2026, 10, 25, 2, 30)
        << QString() << QString()
        << R"({"prompt":"check the backups","action_class":"read_only","schedule":{"repeat":"once","at":"2026-10-25T00:30:00.000Z"}})"
        << "2026-10-25 02:30:00";
    // sun is tapped under weekly, then repeat switches to daily, which drops days from the body.
    QTest::newRow("weekly then daily sends no days")
        << QByteArray("Europe/Berlin") << "daily"
        << "afternoon" << QStringList{"sun"} << QString() << none << QString() << QString()
        << R"({"prompt":"check the backups","action_class":"read_only","schedule":{"repeat":"daily","time":"afternoon"}})"
        << QString();
}

void TestScheduledTaskEditor::kindsSendTheirBodies()
{
    QFETCH(QByteArray, zone);
    QFETCH(QString, repeat);
    QFETCH(QString, timeOfDay);
    QFETCH(QStringList, dayTaps);
    QFETCH(QString, hoursText);
    QFETCH(QDateTime, picked);
    QFETCH(QString, name);
    QFETCH(QString, actionClass);
    QFETCH(QString, body);
    QFETCH(QString, button);
    ScheduledFixture f;
    f.server.enqueue("POST", "/api/scheduled", FakeAnswer::json(200, Json{{"task", Json{{"id", "n1"}}}}));
    ScheduledTasks logic(f.session.get());
    // The zone passed here decides how a picked wall-clock moment is turned into UTC.
    ScheduledTaskEditor editor(&logic, std::nullopt, nullptr, QTimeZone(zone));
    // Guards the row itself: an unknown zone id would make every once row meaningless.
    QVERIFY(QTimeZone(zone).isValid());
    // A new task starts as daily, on mon, with 6 hours for monitoring.
    QCOMPARE(editor.repeat(), QStringLiteral("daily"));
    QCOMPARE(editor.days(), QStringList{"mon"});
    QCOMPARE(editor.everyHours(), 6);
    // The expected bodies carry the prompt without its surrounding spaces and newline, so saving
    // trims it; an empty name is left out of the body entirely.
    editor.promptField()->setPlainText(QStringLiteral("  check the backups \n"));
    editor.nameField()->setText(name);
    // The choices go through their chips, as a click would.
    if (!dayTaps.isEmpty()) {
        // Days can only be tapped under weekly, so it is chosen first; the row's repeat chip is
        // clicked afterwards, which lets rows check whether days survive a switch.
        editor.chip(QStringLiteral("repeat"), QStringLiteral("weekly"))->click();
        for (const QString &d : dayTaps)
            editor.chip(QStringLiteral("day"), d)->click();
    }
    if (!repeat.isEmpty())
        editor.chip(QStringLiteral("repeat"), repeat)->click();
    if (!timeOfDay.isEmpty())
        editor.chip(QStringLiteral("time"), timeOfDay)->click();
    if (!actionClass.isEmpty())
        editor.chip(QStringLiteral("class"), actionClass)->click();
    if (!hoursText.isEmpty()) {
        editor.hoursField()->clear();
        // The hours are typed rather than set, so the value goes through the field's own reading
        // of its text.
        QTest::keyClicks(editor.hoursField(), hoursText);
    }
    if (picked.isValid())
        editor.setMoment(picked.date(), picked.time());
    if (!button.isEmpty())
        QCOMPARE(editor.momentButton()->text(), button);
    // The chip for the final repeat must be selected, so the chips and the editor's state agree.
    QVERIFY(editor.chip(QStringLiteral("repeat"), editor.repeat())->isSelected());
    QSignalSpy finished(&editor, &QDialog::finished);
    editor.save();
    QVERIFY(finished.wait(waits::kLimitMs));
    // The dialog is accepted only after the server answered the save with 200.
    QCOMPARE(finished.first().first().toInt(), int(QDialog::Accepted));
    const QList<FakeRequest> sent = f.server.requests("POST", "/api/scheduled");
    QCOMPARE(sent.size(), 1);
    QCOMPARE(compact(sent.first().json()), compact(Json::parse(body.toStdString())));
}

void TestScheduledTaskEditor::hoursField_data()
{
    // Typed hours are kept between 1 and 168. Zero, negatives, letters and empty text become 1;
    // 500 and a number past any integer become 168. Digits from other scripts count as digits,
    // alone or mixed with Latin ones, so the Arabic-Indic pair becomes 12.
    QTest::addColumn<QString>("typed");
    QTest::addColumn<int>("stored");
    QTest::newRow("plain") << "12" << 12;
    QTest::newRow("zero") << "0" << 1;
    QTest::newRow("too many") << "500" << 168;
    QTest::newRow("letters") << "abc" << 1;
    QTest::newRow("empty") << "" << 1;
    QTest::newRow("negative") << "-3" << 1;
    QTest::newRow("beyond any integer") << "99999999999999999999" << 168;
    QTest::newRow("Arabic-Indic digits") << QString::fromUtf8("١٢") << 12;
    QTest::newRow("Eastern Arabic-Indic digits") << QString::fromUtf8("۲۴") << 24;
    QTest::newRow("mixed digits") << QString::fromUtf8("1٥") << 15;
}

void TestScheduledTaskEditor::hoursField()
{
    QFETCH(QString, typed);
    QFETCH(int, stored);
    // readHours is checked on its own first, then the same text goes through the widget.
    QCOMPARE(scheduled::readHours(typed), stored);
    ScheduledFixture f;
    ScheduledTasks logic(f.session.get());
    ScheduledTaskEditor editor(&logic, std::nullopt);
    editor.setRepeat(QStringLiteral("monitoring"));
    editor.hoursField()->selectAll();
    QTest::keyClick(editor.hoursField(), Qt::Key_Delete);
    // Typed one character at a time, as a keyboard in any layout sends them.
    for (QChar c : typed) {
        // Each event has key code 0 and carries the character only as text, so the field has to
        // act on the text, not on a Qt key code.
        QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
        QApplication::sendEvent(editor.hoursField(), &press);
    }
    QCOMPARE(editor.everyHours(), stored);
    // The field keeps the raw typed text while everyHours holds the clamped value.
    QCOMPARE(editor.hoursField()->text(), typed); // what was typed stays
    editor.setRepeat(QStringLiteral("daily"));
    editor.setRepeat(QStringLiteral("monitoring"));
    // Switching repeat away and back rewrites the field from the stored value; for example, a
    // typed 500 comes back as 168.
    QCOMPARE(editor.hoursField()->text(), QString::number(stored));
}

void TestScheduledTaskEditor::loadedHours_data()
{
    // Loaded values are not clamped the way typed ones are. Integers are kept even past 168 or
    // below 1, and fractions are truncated, so 7.9 gives 7. Text, null and numbers outside the int
    // range fall back to the default of 6.
    QTest::addColumn<Json>("everyHours");
    QTest::addColumn<int>("expected");
    QTest::newRow("beyond the limit is kept") << Json(400) << 400;
    QTest::newRow("fraction truncated") << Json(7.9) << 7;
    QTest::newRow("negative kept") << Json(-5) << -5;
    QTest::newRow("text") << Json("12") << 6;
    QTest::newRow("null") << Json(nullptr) << 6;
    QTest::newRow("too large for an integer") << Json(1e20) << 6;
    // 2 to the power 40 is beyond the range of int, so it falls back to 6 as well.
    QTest::newRow("large unsigned") << Json(std::uint64_t(1) << 40) << 6;
}

void TestScheduledTaskEditor::loadedHours()
{
    QFETCH(Json, everyHours);
    QFETCH(int, expected);
    ScheduledFixture f;
    const Json task{{"id", "t1"},
                    {"prompt", "watch"},
                    {"schedule", Json{{"repeat", "monitoring"}, {"every_hours", everyHours}}}};
    ScheduledTasks logic(f.session.get());
    ScheduledTaskEditor editor(&logic, task);
    QCOMPARE(editor.everyHours(), expected);
    // The task map holds the same value the editor shows.
    QCOMPARE(editor.taskMap()["schedule"]["every_hours"].get<int>(), expected);
}

void TestScheduledTaskEditor::editKeepsUnknownKeys()
{
    ScheduledFixture f;
    // The id t/1 is percent-encoded in the path, so its slash does not become a path separator.
    f.server.enqueue("PATCH", "/api/scheduled/t%2F1", FakeAnswer::json(200, Json{{"task", Json{{"id", "t/1"}}}}));
    // jitter_minutes and tz have no field in the editor, and the days list holds a number among
    // its names.
    const Json task{{"id", "t/1"},
                    {"name", "Supplier report"},
                    {"prompt", "Summarise the supplier mails"},
                    {"action_class", "internal_write"},
                    {"enabled", true},
                    {"schedule", Json{{"jitter_minutes", 5},
                                      {"repeat", "weekly"},
                                      {"days", Json::array({"tue", 3})},
                                      {"time", "evening"},
                                      {"tz", "Europe/Berlin"}}}};
    ScheduledTasks logic(f.session.get());
    ScheduledTaskEditor editor(&logic, task);
    // A task that comes with an id is an edit: the title reads Edit task, and saving sends a PATCH
    // instead of a POST.
    QVERIFY(!editor.isNewTask());
    QCOMPARE(editor.windowTitle(), QStringLiteral("Edit task"));
    QCOMPARE(editor.nameField()->text(), QStringLiteral("Supplier report"));
    // The numeric day 3 is read as the string "3".
    QCOMPARE(editor.days(), (QStringList{"tue", "3"}));
    QVERIFY(editor.chip(QStringLiteral("class"), QStringLiteral("internal_write"))->isSelected());
    QSignalSpy finished(&editor, &QDialog::finished);
    editor.save();
    QVERIFY(finished.wait(waits::kLimitMs));
    const QList<FakeRequest> sent = f.server.requests("PATCH", "/api/scheduled/t%2F1");
    QCOMPARE(sent.size(), 1);
    // The body keeps the unknown jitter_minutes and tz and sends the day as "3", while id and
    // enabled are left out.
    QCOMPARE(
        compact(sent.first().json()),
        compact(Json::parse(
            R"({"name":"Supplier report","prompt":"Summarise the supplier mails","action_class":"internal_write","schedule":{"repeat":"weekly","time":"evening","days":["tue","3"],"jitter_minutes":5,"tz":"Europe/Berlin"}})")));
}

void TestScheduledTaskEditor::loadedMomentShowsInLocalTime()
{
    ScheduledFixture f;
    const Json task{{"id", "t1"},
                    {"prompt", "p"},
                    {"schedule", Json{{"repeat", "once"}, {"at", "2026-03-03T07:30:00Z"}}}};
    ScheduledTasks logic(f.session.get());
    // The stored 07:30Z shows as 09:30 in a zone two hours ahead.
    ScheduledTaskEditor editor(&logic, task, nullptr, QTimeZone(QByteArrayLiteral("UTC+02:00")));
    QCOMPARE(editor.momentButton()->text(), QStringLiteral("2026-03-03 09:30:00"));
    // An at value that is not a timestamp leaves the button on its prompt text.
    const Json unreadable{{"id", "t1"}, {"schedule", Json{{"repeat", "once"}, {"at", "next week"}}}};
    ScheduledTaskEditor other(&logic, unreadable);
    QCOMPARE(other.momentButton()->text(), QStringLiteral("Pick a date and time"));
}

void TestScheduledTaskEditor::loadedMomentSavedAsItCame_data()
{
    // Rows give the stored value, whether a moment is picked, the button text shown and the at
    // that is sent.
    QTest::addColumn<QString>("at");     // as the server sent it
    QTest::addColumn<bool>("pick");      // a moment picked before saving
    QTest::addColumn<QString>("button"); // in a zone two hours ahead of UTC
    QTest::addColumn<QString>("sent");   // empty: refused locally, nothing sent
    // An untouched moment is sent back with all its fractional digits, and an offset is converted
    // to Z: 12:00 at plus two hours becomes 10:00Z. Picking a moment replaces it with millisecond
    // precision. Only the dashed form with a T is read, so slashes, full stops or a space instead
    // of the T give no moment.
    QTest::newRow("microseconds kept") << "2026-03-05T10:00:00.000123Z" << false << "2026-03-05 12:00:00"
                                       << "2026-03-05T10:00:00.000123Z";
    QTest::newRow("milliseconds kept") << "2026-03-05T10:00:00.250Z" << false << "2026-03-05 12:00:00"
                                       << "2026-03-05T10:00:00.250Z";
    QTest::newRow("offset sent in UTC") << "2026-03-05T12:00:00.000123+02:00" << false << "2026-03-05 12:00:00"
                                        << "2026-03-05T10:00:00.000123Z";
    QTest::newRow("picked moment drops them") << "2026-03-05T10:00:00.000123Z" << true << "2026-03-06 09:30:00"
                                              << "2026-03-06T07:30:00.000Z";
    QTest::newRow("slashes are no moment") << "2026/03/05 10:00" << false << "Pick a date and time" << QString();
    QTest::newRow("full stops are no moment") << "2026.03.05 10:00" << false << "Pick a date and time" << QString();
    QTest::newRow("space for the T") << "2026-03-05 10:00:00Z" << false << "Pick a date and time" << QString();
}

void TestScheduledTaskEditor::loadedMomentSavedAsItCame()
{
    QFETCH(QString, at);
    QFETCH(bool, pick);
    QFETCH(QString, button);
    QFETCH(QString, sent);
    ScheduledFixture f;
    f.server.enqueue("PATCH", "/api/scheduled/t1", FakeAnswer::json(200, Json{{"task", Json{{"id", "t1"}}}}));
    const Json task{{"id", "t1"}, {"prompt", "p"}, {"schedule", Json{{"repeat", "once"}, {"at", json::toStd(at)}}}};
    ScheduledTasks logic(f.session.get());
    ScheduledTaskEditor editor(&logic, task, nullptr, QTimeZone(QByteArrayLiteral("UTC+02:00")));
    if (pick)
        editor.setMoment(QDate(2026, 3, 6), QTime(9, 30));
    QCOMPARE(editor.momentButton()->text(), button);
    QSignalSpy finished(&editor, &QDialog::finished);
    editor.save();
    // An empty sent column means the save is refused here and the notice asks for a moment.
    if (sent.isEmpty()) {
        QCOMPARE(editor.noticeLabel()->text(), QStringLiteral("Pick a date and time"));
        // Refused here: the server's first request is the save made once a moment is picked.
        editor.setMoment(QDate(2026, 3, 6), QTime(9, 30));
        editor.save();
        QVERIFY(finished.wait(waits::kLimitMs));
        // Only one request reached the server, which proves the refused save sent nothing.
        QCOMPARE(f.server.requestCount(), 1);
        QCOMPARE(compact(f.server.requests().first().json()["schedule"]),
                 compact(Json{{"repeat", "once"}, {"at", "2026-03-06T07:30:00.000Z"}}));
        return;
    }
    QVERIFY(finished.wait(waits::kLimitMs));
    const QList<FakeRequest> requests = f.server.requests("PATCH", "/api/scheduled/t1");
    QCOMPARE(requests.size(), 1);
    QCOMPARE(compact(requests.first().json()["schedule"]),
             compact(Json{{"repeat", "once"}, {"at", json::toStd(sent)}}));
}

void TestScheduledTaskEditor::localChecksSendNothing()
{
    ScheduledFixture f;
    f.server.enqueue("POST", "/api/scheduled", FakeAnswer::json(200, Json{{"task", Json{{"id", "n"}}}}));
    ScheduledTasks logic(f.session.get());
    ScheduledTaskEditor editor(&logic, std::nullopt, nullptr, QTimeZone(QByteArrayLiteral("UTC+02:00")));
    // A blank prompt is refused without showing the notice, and the save button stays enabled.
    editor.promptField()->setPlainText(QStringLiteral("   "));
    editor.save();
    QVERIFY(!editor.noticeLabel()->isVisibleTo(&editor));
    QVERIFY(editor.saveButton()->isEnabled());
    editor.promptField()->setPlainText(QStringLiteral("run once"));
    // once with no moment picked is refused, and this time the notice is shown.
    editor.setRepeat(QStringLiteral("once"));
    editor.saveButton()->click();
    QVERIFY(editor.noticeLabel()->isVisibleTo(&editor));
    QCOMPARE(editor.noticeLabel()->text(), QStringLiteral("Pick a date and time"));
    // Both were refused here: the server's first request is the save made once a moment is picked.
    QSignalSpy finished(&editor, &QDialog::finished);
    editor.setMoment(QDate(2026, 3, 6), QTime(9, 30));
    editor.saveButton()->click();
    QVERIFY(finished.wait(waits::kLimitMs));
    // Only the final save reached the server.
    QCOMPARE(f.server.requestCount(), 1);
    // With no name typed the body has no name key, and the action class is the default read_only.
    QCOMPARE(compact(f.server.requests().first().json()),
             compact(Json{{"prompt", "run once"},
                          {"action_class", "read_only"},
                          {"schedule", Json{{"repeat", "once"}, {"at", "2026-03-06T07:30:00.000Z"}}}}));
}

void TestScheduledTaskEditor::refusedSaveStaysOpen()
{
    ScheduledFixture f;
    // Two answers are queued, 409 and then 413, and each save uses the next one in turn.
    f.server.enqueue("POST", "/api/scheduled", FakeAnswer::json(409, Json{{"detail", "<i>Blocked</i> by policy"}}));
    f.server.enqueue("POST", "/api/scheduled", FakeAnswer::json(413, Json{{"detail", "Too many tasks"}}));
    ScheduledTasks logic(f.session.get());
    ScheduledTaskEditor editor(&logic, std::nullopt);
    editor.show();
    editor.promptField()->setPlainText(QStringLiteral("send the report"));
    editor.save();
    QVERIFY(waitSettled(editor));
    QVERIFY(editor.isVisible());
    QCOMPARE(editor.noticeLabel()->text(), QStringLiteral("<i>Blocked</i> by policy"));
    // The server's detail is shown as plain text, so its markup appears literally and is not
    // rendered.
    QCOMPARE(editor.noticeLabel()->textFormat(), Qt::PlainText);
    QVERIFY(editor.saveButton()->isEnabled());
    // A refused save leaves the prompt as the user typed it.
    QCOMPARE(editor.promptField()->toPlainText(), QStringLiteral("send the report"));
    editor.save();
    QVERIFY(waitSettled(editor));
    // The second save uses the 413 answer, and its detail replaces the first notice.
    QCOMPARE(editor.noticeLabel()->text(), QStringLiteral("Too many tasks"));
}

void TestScheduledTaskEditor::cannotBeDismissedWhileSaving()
{
    ScheduledFixture f;
    // The answer is delayed by 400 ms, so the save is still under way during the dismissal
    // attempts below.
    f.server.enqueue("POST", "/api/scheduled", FakeAnswer::json(200, Json{{"task", Json{{"id", "n"}}}}).delayed(400));
    ScheduledTasks logic(f.session.get());
    ScheduledTaskEditor editor(&logic, std::nullopt);
    editor.show();
    QVERIFY(QTest::qWaitForWindowExposed(&editor, waits::kLimitMs));
    editor.promptField()->setPlainText(QStringLiteral("p"));
    QSignalSpy finished(&editor, &QDialog::finished);
    editor.save();
    QVERIFY(editor.isSaving());
    QVERIFY(!editor.saveButton()->isEnabled());
    // Escape, reject() and close() are each refused while the save is under way, and a second
    // save() is ignored, as the single POST below shows.
    QTest::keyClick(&editor, Qt::Key_Escape);
    editor.reject();
    QVERIFY(!editor.close());
    editor.save();
    QVERIFY(editor.isVisible());
    QVERIFY(finished.wait(waits::kLimitMs));
    // Once the delayed answer arrives, the dialog is accepted.
    QCOMPARE(finished.first().first().toInt(), int(QDialog::Accepted));
    QCOMPARE(f.server.requests("POST", "/api/scheduled").size(), 1);
}

void TestScheduledTaskEditor::picture_data()
{
    addLookRows();
}

void TestScheduledTaskEditor::picture()
{
    QFETCH(bool, dark);
    QFETCH(QString, language);
    // applyLook sets the theme and language for the row; cleanup resets them after the case.
    applyLook(dark, language);
    ScheduledFixture f;
    // The save is answered with 409, so the screenshot shows the refusal notice.
    f.server.enqueue("POST", "/api/scheduled",
                     FakeAnswer::json(409, Json{{"detail", "External sending is off here."}}));
    ScheduledTasks logic(f.session.get());
    ScheduledTaskEditor editor(&logic, std::nullopt);
    editor.promptField()->setPlainText(
        QStringLiteral("Check flight prices to Paris and tell me if any drop below 2,000."));
    editor.setRepeat(QStringLiteral("weekly"));
    editor.toggleDay(QStringLiteral("thu"));
    editor.setActionClass(QStringLiteral("external_send"));
    editor.show();
    QVERIFY(QTest::qWaitForWindowExposed(&editor, waits::kLimitMs));
    editor.save();
    QVERIFY(waitSettled(editor));
    // A short wait lets pending events run, so the notice is painted before the grab.
    QTest::qWait(50);
    const QString file = QStringLiteral("scheduled_editor_%1_%2.png")
                             .arg(dark ? QStringLiteral("dark") : QStringLiteral("light"), language);
    QVERIFY(editor.grab().toImage().save(screenshotPath(file)));
    // Only the ar row is expected to lay the dialog out right to left.
    QCOMPARE(editor.layoutDirection(), language == QLatin1String("ar") ? Qt::RightToLeft : Qt::LeftToRight);
    QCOMPARE(editor.windowTitle(), L10nX::trIn(language, QStringLiteral("sch_new_task")));
}

QTEST_MAIN(TestScheduledTaskEditor)
#include "tst_scheduled_task_editor.moc"
