/*
 * Builds and runs the event editor dialog. The constructor reads the loaded event once into
 * m_when, the reminder list and the attendee text, lays out the fields, and wires the calendar's
 * saveChanged and saved signals to refresh and onSaved. pick runs the date picker and then the
 * time picker in a detached coroutine, which writes m_when back only when both are confirmed while
 * the dialog is still shown. save sends body(), which keeps the server's own start and attendee
 * values when the user left them unchanged. refresh pushes state into the start button, the error
 * label, Save and the chips; reminder toggles, picks, language and palette changes all end with a
 * call to it.
 */
#include "ui/pages/calendar_event_editor.h"

#include "chat/calendar.h"
#include "core/async.h"
#include "core/i18n/strings.h"
#include "core/iso_time.h"
#include "core/text_util.h"
#include "ui/kit/prompt_dialog.h"
#include "ui/kit/scroll_focus.h"
#include "ui/kit/theme.h"
#include "ui/pages/calendar_page.h"

#include <QCalendarWidget>
#include <QCoroSignal>
#include <QDialogButtonBox>
#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTimeEdit>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// Adds OK and Cancel under a picker, shows it and waits; true when OK closed it.
QCoro::Task<bool> askWith(QPointer<QDialog> dialog, QVBoxLayout *layout)
{
    // The buttons are children of the dialog, so they go with it; only Cancel is relabelled, and
    // OK keeps the platform's text.
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, dialog);
    buttons->button(QDialogButtonBox::Cancel)->setText(L10nX::tr(QStringLiteral("cancel")));
    QObject::connect(buttons, &QDialogButtonBox::accepted, dialog.data(), &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, dialog.data(), &QDialog::reject);
    layout->addWidget(buttons);
    // Enter presses OK, so a date or time can be confirmed from the keyboard without leaving the
    // calendar or the time edit.
    prompt_dialog::enterRuns(dialog, buttons->button(QDialogButtonBox::Ok));
    auto wait = prompt_dialog::awaitDialog(dialog);
    // The dialog can be destroyed while this waits (its parent may go), which is why it is held by
    // a QPointer and checked again below.
    const int code = co_await std::move(wait);
    // False both on Cancel and when the dialog no longer exists, so callers never read widgets of
    // a deleted dialog.
    co_return dialog &&code == QDialog::Accepted;
}

// Offers only dates from first to last. Gives none on Cancel, otherwise the date selected in the
// calendar.
QCoro::Task<std::optional<QDate>> pickDate(QWidget *parent, QDate first, QDate initial, QDate last)
{
    QPointer<QDialog> dialog = new QDialog(parent);
    dialog->setObjectName(QStringLiteral("calendarDatePicker"));
    auto *layout = new QVBoxLayout(dialog);
    auto *calendar = new QCalendarWidget(dialog);
    calendar->setObjectName(QStringLiteral("calendarDatePickerCalendar"));
    calendar->setAccessibleName(L10nX::tr(QStringLiteral("calendar")));
    // The range is set before the selection, so a start date inside [first, last] is shown
    // selected.
    calendar->setDateRange(first, last);
    calendar->setSelectedDate(initial);
    layout->addWidget(calendar);
    auto wait = askWith(dialog, layout);
    if (!co_await std::move(wait))
        co_return std::nullopt;
    // The calendar widget is still alive here: askWith returned true only when the dialog, its
    // parent, still exists.
    co_return calendar->selectedDate();
}

// Shows hours and minutes only. Gives none on Cancel, otherwise the edited time.
QCoro::Task<std::optional<QTime>> pickTime(QWidget *parent, QTime initial)
{
    QPointer<QDialog> dialog = new QDialog(parent);
    dialog->setObjectName(QStringLiteral("calendarTimePicker"));
    auto *layout = new QVBoxLayout(dialog);
    auto *edit = new QTimeEdit(initial, dialog);
    edit->setObjectName(QStringLiteral("calendarTimePickerEdit"));
    edit->setAccessibleName(L10nX::tr(QStringLiteral("calendar")));
    // With no seconds field, the user can only pick whole minutes; runPick also strips seconds
    // from the result.
    edit->setDisplayFormat(QStringLiteral("HH:mm"));
    layout->addWidget(edit);
    auto wait = askWith(dialog, layout);
    if (!co_await std::move(wait))
        co_return std::nullopt;
    co_return edit->time();
}

// A local date and time; one that falls in a daylight-saving gap moves forward past the gap.
QDateTime localAt(QDate day, QTime time)
{
    const QDateTime at(day, time);
    // For example, 02:30 on a night when clocks jump from 02:00 to 03:00 is invalid and becomes
    // 03:30 the same day.
    return at.isValid() ? at : QDateTime(day, time.addSecs(3600));
}

QLineEdit *lineField(const QString &objectName, QWidget *parent)
{
    auto *field = new QLineEdit(parent);
    field->setObjectName(objectName);
    return field;
}

} // namespace

// The order here fixes the chip order in the grid and the index reminderChip uses to find a chip.
const QList<int> &CalendarEventEditor::reminderChoices()
{
    // Minutes before the start; 0 is at the start and 1440 is one day.
    static const QList<int> choices{0, 5, 15, 30, 60, 120, 1440};
    return choices;
}

CalendarEventEditor::CalendarEventEditor(Calendar *calendar, std::optional<Json> event, std::function<QDateTime()> now,
                                         QWidget *parent)
    : QDialog(parent), m_calendar(calendar), m_event(std::move(event)), m_now(std::move(now))
{
    setObjectName(QStringLiteral("calendarEventEditor"));
    setModal(true);
    // Real pickers by default; setPickers may replace them before pick is called.
    m_pickers = Pickers{pickDate, pickTime};

    // The event is read once, here.
    const Json none = Json::object();
    // For a new event the fields are read from an empty object, so every lookup below gives its
    // empty or default value.
    const Json &e = m_event ? *m_event : none;
    // A parseable all-day date becomes local midnight of that day, and m_loadedMicroseconds stays
    // 0; body() then sends the original text back unless a new start is picked.
    if (m_event && calendar::isAllDay(e) && calendar::allDayDate(e))
        m_when = calendar::allDayDate(e)->startOfDay(); // a date stays the day it names
    else if (const auto start = m_event ? calendar::startMoment(e) : std::nullopt) {
        m_when = start->at.toLocalTime();
        // Kept so that an unchanged start is sent with the sub-millisecond digits it came with.
        m_loadedMicroseconds = start->microseconds;
    } else {
        // To the minute the button shows: seconds that the editor cannot show are not sent.
        const QDateTime later = this->now().addSecs(3600);
        // For example, now 09:12:34.567 gives later 10:12:34.567, then 34 567 ms are taken off,
        // giving 10:12:00.000.
        m_when = later.addMSecs(-(later.toMSecsSinceEpoch() % 60000));
    }
    // A new event, or one without a reminders list, starts with a 30-minute reminder; a present
    // but empty list stays empty.
    m_reminders = json::optList(e, "reminders") ? calendar::reminders(e) : QList<int>{30};
    // body() compares the field with this text to tell whether the user touched the attendees.
    m_loadedAttendeesText = calendar::attendees(e).join(QStringLiteral(", "));

    auto *outer = new QVBoxLayout(this);
    auto *scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("calendarEditorScroll"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Keeps the focused field in view when Tab moves through the scrolled content.
    scroll_focus::follow(scroll);
    auto *content = new QWidget;
    content->setObjectName(QStringLiteral("calendarEditorContent"));
    // The fixed width, plus the turned-off horizontal bar, makes the content only scroll
    // vertically.
    content->setFixedWidth(contentWidth);
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);

    m_title = lineField(QStringLiteral("calendarTitleField"), content);
    m_title->setText(json::textOr(e, "title"));
    column->addWidget(m_title);

    auto *half = new QHBoxLayout;
    half->setSpacing(10);
    m_startButton = new QPushButton(content);
    m_startButton->setObjectName(QStringLiteral("calendarStartButton"));
    theme::setVariant(m_startButton, ButtonVariant::Outlined);
    connect(m_startButton, &QPushButton::clicked, this, &CalendarEventEditor::pick);
    half->addWidget(m_startButton, 1);
    m_location = lineField(QStringLiteral("calendarLocationField"), content);
    m_location->setText(json::textOr(e, "location"));
    half->addWidget(m_location, 1);
    column->addLayout(half);

    m_attendees = lineField(QStringLiteral("calendarAttendeesField"), content);
    m_attendees->setText(m_loadedAttendeesText);
    column->addWidget(m_attendees);
    m_attendeesNote = new QLabel(content);
    m_attendeesNote->setObjectName(QStringLiteral("calendarAttendeesNote"));
    m_attendeesNote->setTextFormat(Qt::PlainText);
    m_attendeesNote->setWordWrap(true);
    QFont small = m_attendeesNote->font();
    small.setPixelSize(12);
    m_attendeesNote->setFont(small);
    theme::setTone(m_attendeesNote, TextTone::Muted);
    column->addWidget(m_attendeesNote);

    m_notes = new QPlainTextEdit(content);
    m_notes->setObjectName(QStringLiteral("calendarNotesField"));
    m_notes->setTabChangesFocus(true);
    m_notes->setPlainText(json::textOr(e, "notes"));
    // About three lines of text plus room for the frame and margins.
    m_notes->setFixedHeight(m_notes->fontMetrics().lineSpacing() * 3 + 20);
    column->addWidget(m_notes);

    m_remindMe = new QLabel(content);
    m_remindMe->setObjectName(QStringLiteral("calendarRemindMe"));
    m_remindMe->setTextFormat(Qt::PlainText);
    column->addWidget(m_remindMe);
    auto *chips = new QGridLayout;
    chips->setSpacing(6);
    for (int minutes : reminderChoices()) {
        auto *chip = new QPushButton(content);
        chip->setObjectName(QStringLiteral("calendarReminderChip%1").arg(minutes));
        chip->setCheckable(true);
        chip->setFocusPolicy(Qt::StrongFocus);
        chip->setCursor(Qt::PointingHandCursor);
        chip->setProperty("minutes", minutes);
        connect(chip, &QPushButton::clicked, this, [this, minutes] { toggleReminder(minutes); });
        // Three chips per row: with seven choices, chip index 6 (1440 minutes) goes to row 2,
        // column 0.
        chips->addWidget(chip, int(m_chips.size()) / 3, int(m_chips.size()) % 3);
        m_chips.append(chip);
    }
    column->addLayout(chips);

    m_errorLabel = new QLabel(content);
    m_errorLabel->setObjectName(QStringLiteral("calendarEditorError"));
    m_errorLabel->setTextFormat(Qt::PlainText);
    m_errorLabel->setWordWrap(true);
    theme::setTone(m_errorLabel, TextTone::Error);
    column->addWidget(m_errorLabel);
    column->addStretch(1);
    scroll->setWidget(content);
    scroll->setMinimumWidth(contentWidth + 4);
    // The dialog opens tall enough for the whole form, but never taller than 560 pixels; beyond
    // that the area scrolls.
    scroll->setMinimumHeight(std::min(content->sizeHint().height() + 32, 560));
    outer->addWidget(scroll, 1);

    const prompt_dialog::ButtonRow buttons = prompt_dialog::buttonRow(this, QStringLiteral("calendarEditor"), QString(),
                                                                      ButtonVariant::Filled);
    m_cancel = buttons.cancel;
    m_cancel->setObjectName(QStringLiteral("calendarCancelButton"));
    m_save = buttons.action;
    m_save->setObjectName(QStringLiteral("calendarSaveButton"));
    connect(m_save, &QPushButton::clicked, this, &CalendarEventEditor::save);
    outer->addWidget(buttons.box);
    // Enter saves (nothing while the title is empty); it never toggles a reminder chip.
    prompt_dialog::enterRuns(this, m_save);

    // The calendar is told an editor begins before its signals are wired; after that saveChanged
    // keeps the error text and Save in step, and saved closes the dialog.
    m_calendar->startEditing();
    connect(m_calendar, &Calendar::saveChanged, this, &CalendarEventEditor::refresh);
    connect(m_calendar, &Calendar::saved, this, &CalendarEventEditor::onSaved);
    connect(L10nX::notifier(), &LanguageNotifier::languageChanged, this, &CalendarEventEditor::retranslate);
    // Fills every label and ends in refresh, so the start button and chips have their text and
    // look before the dialog is shown.
    retranslate();
    m_title->setFocus();
}

CalendarEventEditor::~CalendarEventEditor() = default;

void CalendarEventEditor::setPickers(Pickers pickers)
{
    m_pickers = std::move(pickers);
}

QDateTime CalendarEventEditor::now() const
{
    // An injected clock is converted to local time, so both branches give local times.
    return m_now ? m_now().toLocalTime() : QDateTime::currentDateTime();
}

QCoro::Task<bool> CalendarEventEditor::run()
{
    // The dialog may be deleted while the coroutine waits, so the result is read only through the
    // guarded pointer.
    QPointer<CalendarEventEditor> self(this);
    // open() shows the window-modal dialog without a nested event loop; finished resumes this
    // coroutine.
    open();
    m_title->setFocus();
    co_await qCoro(this, &QDialog::finished);
    // m_saved is set only in onSaved, so Cancel, Escape or closing the window give false.
    co_return self && self->m_saved;
}

QString CalendarEventEditor::errorText() const
{
    return m_calendar ? m_calendar->saveError() : QString();
}

bool CalendarEventEditor::isSaving() const
{
    return m_calendar && m_calendar->isSaving();
}

QString CalendarEventEditor::whenText() const
{
    // Two spaces between date and time; every part except the year is zero-padded, for example 5
    // March at 7:05 gives "2026-03-05  07:05".
    return QStringLiteral("%1-%2-%3  %4:%5")
        .arg(m_when.date().year())
        .arg(m_when.date().month(), 2, 10, QLatin1Char('0'))
        .arg(m_when.date().day(), 2, 10, QLatin1Char('0'))
        .arg(m_when.time().hour(), 2, 10, QLatin1Char('0'))
        .arg(m_when.time().minute(), 2, 10, QLatin1Char('0'));
}

QPushButton *CalendarEventEditor::reminderChip(int minutes) const
{
    // The chips were built in the order of reminderChoices, so the index in one is the index in
    // the other; an unoffered value gives null.
    const qsizetype at = reminderChoices().indexOf(minutes);
    return at < 0 ? nullptr : m_chips.value(at);
}

Json CalendarEventEditor::body() const
{
    Json out = Json::object();
    // Title, location and notes are sent trimmed; empty ones are sent as empty strings, not left
    // out.
    out["title"] = json::toStd(text::trimmed(m_title->text()));
    const Json *loadedStart = m_event ? json::present(*m_event, "start") : nullptr;
    // Only a loaded start that was a string, on an event marked all-day and holding a parseable
    // date, is passed through; any pick replaces it with a UTC timestamp.
    if (!m_whenPicked && loadedStart && loadedStart->is_string() && calendar::isAllDay(*m_event)
        && calendar::allDayDate(*m_event)) {
        // An unchanged all-day start goes back exactly as it came.
        out["start"] = *loadedStart;
    } else {
        // A picked start is whole minutes; an unchanged one keeps the digits it came with.
        out["start"] = json::toStd(iso_time::utcText(m_when, m_whenPicked ? 0 : m_loadedMicroseconds));
    }
    out["location"] = json::toStd(text::trimmed(m_location->text()));
    out["notes"] = json::toStd(text::trimmed(m_notes->toPlainText()));
    const Json *loadedAttendees = m_event ? json::optList(*m_event, "attendees") : nullptr;
    // Any edit to the text, even one that keeps the same names, rebuilds the list from the field.
    if (loadedAttendees && m_attendees->text() == m_loadedAttendeesText) {
        // Untouched: keep the server's list, whatever its elements are.
        out["attendees"] = *loadedAttendees;
    } else {
        Json list = Json::array();
        // For example "Ann, , Bo ," gives ["Ann", "Bo"]: each piece is trimmed and empty ones are
        // dropped.
        for (const QString &piece : m_attendees->text().split(QLatin1Char(','))) {
            const QString name = text::trimmed(piece);
            if (!name.isEmpty())
                list.push_back(json::toStd(name));
        }
        out["attendees"] = std::move(list);
    }
    Json reminders = Json::array();
    // Reminders go in the order they were chosen, as toggleReminder appends them.
    for (int minutes : m_reminders)
        reminders.push_back(minutes);
    out["reminders"] = std::move(reminders);
    return out;
}

void CalendarEventEditor::pick()
{
    // today comes from now(), so an injected clock also sets the picker's range.
    const QDate today = now().date();
    // An older event keeps its day selectable, so OK never moves it.
    const QDate first = std::min(today.addDays(-365), m_when.date());
    // The picker range runs up to five years ahead. The work outlives this call, so it gets its
    // own copy of the pickers and a guarded pointer to the dialog.
    async::spawn(runPick(QPointer<CalendarEventEditor>(this), m_pickers, first, m_when.date(), today.addDays(1825),
                         m_when.time()));
}

// Static, so that it touches the dialog only through self, which is null once the dialog is gone.
QCoro::Task<> CalendarEventEditor::runPick(QPointer<CalendarEventEditor> self, Pickers pickers, QDate first,
                                           QDate initial, QDate last, QTime time)
{
    auto dateWork = pickers.date(self, first, initial, last);
    const std::optional<QDate> day = co_await std::move(dateWork);
    // A cancelled date, or a dialog that closed or went away meanwhile, ends here without opening
    // the time picker.
    if (!self || !self->isVisible() || !day)
        co_return;
    // Seconds are dropped before the time is shown, so a loaded 09:30:45 opens as 09:30.
    auto timeWork = pickers.time(self, QTime(time.hour(), time.minute()));
    const std::optional<QTime> picked = co_await std::move(timeWork);
    if (!self)
        co_return;
    // Cancelling the time picker discards the picked date too; m_when changes only when both steps
    // are confirmed.
    if (picked && self->isVisible()) {
        self->m_when = localAt(*day, QTime(picked->hour(), picked->minute()));
        // From now on body() sends m_when with no microseconds and no longer passes a loaded
        // all-day start through.
        self->m_whenPicked = true;
        self->refresh();
    }
}

void CalendarEventEditor::toggleReminder(int minutes)
{
    // removeAll also clears duplicates that came in the loaded list, so one click always leaves
    // the minute value off.
    if (m_reminders.contains(minutes))
        m_reminders.removeAll(minutes);
    else
        m_reminders.append(minutes);
    refresh();
}

void CalendarEventEditor::save()
{
    // The same test makes Enter do nothing on an empty title, and blocks a second save while one
    // is running.
    if (isSaving() || text::trimmed(m_title->text()).isEmpty())
        return;
    std::optional<QString> id;
    // An existing event always sends an id, empty when the loaded one has none; a new event sends
    // none, so the calendar can tell creating from changing.
    if (m_event) {
        const Json *value = json::present(*m_event, "id");
        id = value ? json::textForm(*value) : QString();
    }
    // The calendar may be gone when the page went with the dialog open; then nothing is sent.
    if (m_calendar)
        m_calendar->save(id, body());
}

void CalendarEventEditor::onSaved()
{
    // A save that finishes after the dialog was closed does not turn its result into true.
    if (!isVisible())
        return;
    m_saved = true;
    done(QDialog::Accepted);
}

void CalendarEventEditor::retranslate()
{
    // The title is chosen by whether an event was loaded, not by whether it has an id.
    setWindowTitle(L10nX::tr(isNew() ? QStringLiteral("cal_new_event") : QStringLiteral("cal_edit_event")));
    m_title->setPlaceholderText(L10nX::tr(QStringLiteral("cal_title_hint")));
    m_title->setAccessibleName(L10nX::tr(QStringLiteral("cal_title_hint")));
    m_location->setPlaceholderText(L10nX::tr(QStringLiteral("cal_location_hint")));
    m_location->setAccessibleName(L10nX::tr(QStringLiteral("cal_location_hint")));
    m_attendees->setPlaceholderText(L10nX::tr(QStringLiteral("cal_attendees_hint")));
    m_attendees->setAccessibleName(L10nX::tr(QStringLiteral("cal_attendees_hint")));
    m_attendeesNote->setText(L10nX::tr(QStringLiteral("cal_attendees_note")));
    m_notes->setPlaceholderText(L10nX::tr(QStringLiteral("cal_notes_hint")));
    m_notes->setAccessibleName(L10nX::tr(QStringLiteral("cal_notes_hint")));
    m_remindMe->setText(L10nX::tr(QStringLiteral("cal_remind_me")));
    m_cancel->setText(L10nX::tr(QStringLiteral("cancel")));
    m_cancel->setAccessibleName(L10nX::tr(QStringLiteral("cancel")));
    m_save->setText(L10nX::tr(QStringLiteral("save")));
    m_save->setAccessibleName(L10nX::tr(QStringLiteral("save")));
    for (QPushButton *chip : m_chips) {
        const QString label = calendar::reminderLabel(chip->property("minutes").toInt());
        chip->setText(label);
        // The spoken name says what the chip is for, for example the "remind me" text, then ": ",
        // then the chip's minute label.
        chip->setAccessibleName(L10nX::tr(QStringLiteral("cal_remind_me")) + QStringLiteral(": ") + label);
    }
    refresh();
}

void CalendarEventEditor::changeEvent(QEvent *event)
{
    // The chip style sheets hold colours as text, so a palette or theme change has to build them
    // again.
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange)
        refresh();
    QDialog::changeEvent(event);
}

void CalendarEventEditor::refresh()
{
    // Isolated left to right, so that the date and time keep their order in Arabic.
    m_startButton->setText(QChar(0x2066) + whenText() + QChar(0x2069));
    m_startButton->setAccessibleName(whenText());
    const QString error = errorText();
    m_errorLabel->setText(error);
    m_errorLabel->setVisible(!error.isEmpty());
    // Save stays off while a save runs; save() checks the same state, so Enter cannot send twice
    // either.
    m_save->setEnabled(!isSaving());
    const ThemeData &look = theme::current();
    for (QPushButton *chip : m_chips) {
        const bool on = m_reminders.contains(chip->property("minutes").toInt());
        chip->setChecked(on);
        // A chosen chip gets the primary colour for its border and the normal text colour; one not
        // chosen gets the border and muted colours. Focus shows as a thicker border.
        chip->setStyleSheet(QStringLiteral("QPushButton { border: 1px solid %1; border-radius: 8px; padding: 4px 10px;"
                                           " color: %2; background: transparent; }"
                                           " QPushButton:focus { border-width: 2px; }")
                                .arg(theme::cssColor(on ? look.scheme.primary : look.bx.border),
                                     theme::cssColor(on ? look.text : look.bx.muted)));
    }
}

#include "moc_calendar_event_editor.cpp"
