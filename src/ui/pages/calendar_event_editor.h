#pragma once

#include "core/json_util.h"

#include <QCoroTask>
#include <QDate>
#include <QDateTime>
#include <QDialog>
#include <QList>
#include <QPointer>
#include <QTime>

#include <functional>
#include <optional>

class Calendar;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

// The modal dialog in which the user creates a calendar event or changes one: title, start,
// location, attendees, notes and reminders. It sends the event through the page's logic, one
// editor at a time, and closes with true after a successful save; Cancel and dismissing give
// false. It never sends "all_day": an all-day event
// stays as the server has it.
class CalendarEventEditor : public QDialog {
    Q_OBJECT
public:
    // The date and the time pickers, which tests replace. Each gives none when cancelled.
    struct Pickers {
        std::function<QCoro::Task<std::optional<QDate>>(QWidget *parent, QDate first, QDate initial, QDate last)> date;
        std::function<QCoro::Task<std::optional<QTime>>(QWidget *parent, QTime initial)> time;
    };
    static constexpr int contentWidth = 440;
    // The reminder chips offered, in minutes.
    static const QList<int> &reminderChoices();

    // `now` is the clock of the default start and of the picker's range; empty for the system's.
    CalendarEventEditor(Calendar *calendar, std::optional<Json> event, std::function<QDateTime()> now = {},
                        QWidget *parent = nullptr);
    ~CalendarEventEditor() override;

    void setPickers(Pickers pickers);

    // Shows the dialog and waits until it closes; true only after a successful save.
    QCoro::Task<bool> run();

    bool isNew() const { return !m_event.has_value(); }
    bool isSaving() const;
    QString errorText() const;
    QDateTime when() const { return m_when; }
    // The text on the start button: "2026-03-03  09:30".
    QString whenText() const;
    // The event map a save sends now.
    Json body() const;

    QLineEdit *titleField() const { return m_title; }
    QLineEdit *locationField() const { return m_location; }
    QLineEdit *attendeesField() const { return m_attendees; }
    QPushButton *startButton() const { return m_startButton; }
    QPushButton *saveButton() const { return m_save; }
    QPushButton *cancelButton() const { return m_cancel; }
    QPushButton *reminderChip(int minutes) const;

    // Opens the date and then the time picker and takes what was picked.
    void pick();
    // Sends the event; an empty title does nothing.
    void save();
    // Adds or removes a reminder.
    void toggleReminder(int minutes);

protected:
    void changeEvent(QEvent *event) override;

private:
    static QCoro::Task<> runPick(QPointer<CalendarEventEditor> self, Pickers pickers, QDate first, QDate initial,
                                 QDate last, QTime time);
    // The calendar stored the event: the dialog closes with true, when it is still shown.
    void onSaved();
    QDateTime now() const;
    void retranslate();
    void refresh();

    // The page's logic; it can go before the dialog when the page goes with the dialog open.
    QPointer<Calendar> m_calendar;
    std::optional<Json> m_event;
    std::function<QDateTime()> m_now;
    Pickers m_pickers;

    QDateTime m_when;
    bool m_whenPicked = false;
    int m_loadedMicroseconds = 0; // of the loaded start, below its millisecond
    QString m_loadedAttendeesText;
    QList<int> m_reminders;
    bool m_saved = false;

    QLineEdit *m_title = nullptr;
    QPushButton *m_startButton = nullptr;
    QLineEdit *m_location = nullptr;
    QLineEdit *m_attendees = nullptr;
    QLabel *m_attendeesNote = nullptr;
    QPlainTextEdit *m_notes = nullptr;
    QLabel *m_remindMe = nullptr;
    QList<QPushButton *> m_chips;
    QLabel *m_errorLabel = nullptr;
    QPushButton *m_cancel = nullptr;
    QPushButton *m_save = nullptr;
};
