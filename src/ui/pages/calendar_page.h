#pragma once

#include "chat/calendar.h"
#include "core/iso_time.h"

#include <QCoroTask>
#include <QDate>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QWidget>

#include <exception>
#include <functional>
#include <optional>

class CalendarEventEditor;
class PageScaffold;
class QLabel;
class QToolButton;
class QVBoxLayout;

// The pure rules of the calendar page, shared with the event editor.
namespace calendar {

// The label of a reminder that many whole minutes before the start.
QString reminderLabel(int minutes);

// An event counts as all-day only when its "all_day" is exactly true.
bool isAllDay(const Json &event);

// The event's "start" read strictly as ISO 8601 (iso_time::parse), or as a bare date at local
// midnight; none for any other text.
std::optional<iso_time::Moment> startMoment(const Json &event);

// The day an all-day start names, read from its date part as written: a date is never moved
// between time zones. None when the start does not parse.
std::optional<QDate> allDayDate(const Json &event);

// The local start of an event, when its "start" parses (startMoment).
std::optional<QDateTime> localStart(const Json &event);

// The whole minutes of the event's reminders; elements that are not numbers are left out.
QList<int> reminders(const Json &event);

// The attendees of an event, each as its text form.
QStringList attendees(const Json &event);

// The fixed English heading of a day: "Tue, Mar 3", with ", 2020" added when the day is not of
// the current year.
QString dayHeading(QDate day, int currentYear);

// One day of the list: its date, its heading and the positions of its events in the list.
struct DayGroup {
    QDate day;
    QString heading;
    QList<int> events;
};

// Events grouped by the local day of their start, groups in the order of their first event and
// events in the list's order. Events whose start does not parse are left out.
QList<DayGroup> byDay(const QList<Json> &events, int currentYear);

} // namespace calendar

// The calendar page: the signed-in user's events grouped by day, with adding, editing (in the
// event editor) and deleting. It shows the state of the calendar's logic that it is handed (the
// shell makes it a child of the page) and calls its operations; it loads afresh when it is made.
class CalendarPage : public QWidget {
    Q_OBJECT
public:
    explicit CalendarPage(Calendar *calendar, QWidget *parent = nullptr);
    ~CalendarPage() override;

    // The clock that says which year is the current one (tests fix it).
    void setClock(std::function<QDateTime()> now);

    bool isLoading() const { return m_calendar->isLoading(); }
    QString errorText() const { return m_calendar->errorText(); }
    QList<Json> events() const { return m_calendar->events(); }
    // The headings shown, in order, as displayed (upper case).
    QStringList headings() const;
    // The event rows shown, in order (each with the property "eventId"), and the one of an event.
    QList<QWidget *> rows() const;
    QWidget *row(const QString &eventId) const;
    // The one line shown in place of the list (loading, error or empty); empty when rows show.
    QString listText() const;
    // Whether a delete of that event is under way.
    bool isDeleting(const QString &eventId) const { return m_calendar->isDeleting(eventId); }
    // The text shown under an event whose delete failed; empty when none.
    QString deleteError(const QString &eventId) const { return m_calendar->deleteError(eventId); }
    // The editor while one is open.
    CalendarEventEditor *editor() const { return m_editor; }
    PageScaffold *scaffold() const { return m_scaffold; }
    // What the page shows and calls.
    Calendar *logic() const { return m_calendar; }

    // Loads the list; an older answer still on its way is then dropped.
    void reload();
    // Opens the editor for that event, or for a new one when none is given.
    void edit(std::optional<Json> event);
    // Deletes the event at once; does nothing while its delete runs.
    void deleteEvent(const QString &eventId);

Q_SIGNALS:
    void closeRequested();

protected:
    void changeEvent(QEvent *event) override;

private:
    static QCoro::Task<> runEdit(QPointer<CalendarPage> self, QPointer<CalendarEventEditor> editor);
    void rebuild();
    QWidget *makeRow(const Json &event);
    void retranslate();
    void applyLook();

    Calendar *m_calendar;
    std::function<QDateTime()> m_now;
    PageScaffold *m_scaffold = nullptr;
    QToolButton *m_refresh = nullptr;
    QLabel *m_subtitle = nullptr;
    QToolButton *m_add = nullptr;
    QWidget *m_list = nullptr;
    QVBoxLayout *m_listLayout = nullptr;
    QPointer<CalendarEventEditor> m_editor;
};
