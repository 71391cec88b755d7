/*
 * A modal dialog that creates a new scheduled task or edits one. The constructor copies the task's
 * JSON into member state (repeat, time of day, days, hours, moment, action class, and any schedule
 * keys it does not know), builds the form from that state, then calls refresh. Each chip or field
 * handler changes one member and calls refresh, which derives chip selection, visible rows, the
 * moment's text, the notice and the enabled buttons from the members. Save turns the state back
 * into JSON through taskMap and buildSchedule and hands it to ScheduledTasks; its saveChanged
 * signal shows errors, saved accepts, and the dialog cannot be dismissed while a save runs.
 */
#include "ui/pages/scheduled_task_editor.h"

#include "chat/scheduled_tasks.h"
#include "core/i18n/strings.h"
#include "core/iso_time.h"
#include "ui/kit/prompt_dialog.h"
#include "ui/kit/scroll_focus.h"
#include "ui/kit/theme.h"
#include "ui/pages/choice_chip.h"
#include "ui/pages/scheduled_tasks_page.h"

#include <QCalendarWidget>
#include <QCloseEvent>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QStyle>
#include <QTimeEdit>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <limits>

namespace scheduled {

// Writes only the keys the repeat uses, so an unknown repeat yields just "repeat". For example
// "weekly" with days mon, fri and time "morning" gives
// {"repeat":"weekly","time":"morning","days":["mon","fri"]}; "once" with no moment gives no "at".
Json buildSchedule(const QString &repeat, const std::optional<iso_time::Moment> &at, const QStringList &days,
                   int everyHours, const QString &timeOfDay)
{
    Json schedule = Json::object();
    schedule["repeat"] = repeat.toStdString();
    if (repeat == QLatin1String("monitoring"))
        schedule["every_hours"] = everyHours;
    if (repeat == QLatin1String("once") && at)
        schedule["at"] = iso_time::utcText(at->at, at->microseconds).toStdString();
    if (repeat == QLatin1String("daily") || repeat == QLatin1String("weekly") || repeat == QLatin1String("monthly"))
        schedule["time"] = timeOfDay.toStdString();
    if (repeat == QLatin1String("weekly")) {
        Json list = Json::array();
        for (const QString &d : days)
            list.push_back(d.toStdString());
        schedule["days"] = std::move(list);
    }
    return schedule;
}

// Reads date and time as wall-clock time in `zone`. The offsets a day before and a day after stand
// for the two sides of any change near that time; an offset is accepted only if the zone really
// has it at the instant it gives. For a zone going from +1h to +2h at 02:00 local, 02:30 fits
// neither: +2h gives 00:30 UTC where the offset is still +1h, +1h gives 01:30 UTC where it is
// already +2h.
QDateTime resolveLocal(const QDate &date, const QTime &time, const QTimeZone &zone)
{
    // Using UTC here keeps the date and time exactly as given, with no zone rules applied.
    const QDateTime wall(date, time, QTimeZone::utc());
    const int before = zone.offsetFromUtc(wall.addDays(-1));
    const int after = zone.offsetFromUtc(wall.addDays(1));
    // The earlier instant first: in a repeated hour that is the first occurrence.
    for (int offset : {qMax(before, after), qMin(before, after)}) {
        // Example in a repeated hour (from +2h to +1h at 03:00 local): 02:30 tried with +2h gives
        // 00:30 UTC, where the zone is still +2h, so the first occurrence wins.
        const QDateTime instant = wall.addSecs(-offset);
        if (zone.offsetFromUtc(instant) == offset)
            return instant.toTimeZone(zone);
    }
    // In a gap: read with the offset from before the change, which lands after it, moved on by
    // the gap's length.
    return wall.addSecs(-before).toTimeZone(zone);
}

// Turns typed text into hours between 1 and 168. Arabic-Indic and Extended Arabic-Indic digits are
// mapped to ASCII first, so "٢٤" reads as 24. Examples: "0" and "-5" give 1, "500" gives 168,
// "abc" and "" give 1.
int readHours(const QString &text)
{
    QString digits;
    for (QChar c : text.trimmed()) {
        const ushort u = c.unicode();
        if (u >= 0x0660 && u <= 0x0669)
            digits.append(QChar(u'0' + (u - 0x0660)));
        else if (u >= 0x06F0 && u <= 0x06F9)
            digits.append(QChar(u'0' + (u - 0x06F0)));
        else
            digits.append(c);
    }
    bool ok = false;
    const qlonglong n = digits.toLongLong(&ok);
    if (!ok) {
        // A long run of digits is still a whole number, only a large one.
        static const QRegularExpression wholeNumber(QStringLiteral("\\A[+]?[0-9]+\\z"));
        // Only a failed parse of a plain digit run (optionally with "+") is an overflow such as
        // "99999999999999999999", which maps to the top of the range; any other failure is the
        // minimum.
        return wholeNumber.match(digits).hasMatch() ? 168 : 1;
    }
    return int(std::clamp<qlonglong>(n, 1, 168));
}

// Reads a stored hour count without a range check against 1..168; 6 stands in for a missing,
// non-numeric or out-of-int value. Integers pass through, signed or unsigned; fractions are cut
// toward zero, so 7.9 gives 7 and -2.5 gives -2, while 1e300 or NaN give 6.
int loadedHours(const Json *value)
{
    if (!value || !value->is_number())
        return 6;
    if (value->is_number_integer()) {
        if (value->is_number_unsigned()) {
            const auto u = value->get<std::uint64_t>();
            return u > std::uint64_t(std::numeric_limits<int>::max()) ? 6 : int(u);
        }
        const auto i = value->get<std::int64_t>();
        return (i > std::numeric_limits<int>::max() || i < std::numeric_limits<int>::min()) ? 6 : int(i);
    }
    const double d = std::trunc(value->get<double>());
    if (!std::isfinite(d) || d > double(std::numeric_limits<int>::max()) || d < double(std::numeric_limits<int>::min()))
        return 6;
    return int(d);
}

} // namespace scheduled

namespace {

// Each list gives the values written into the task and, in this order, the chips shown for them;
// each value also ends its chip's translation key.
const QStringList kRepeats{QStringLiteral("once"), QStringLiteral("daily"), QStringLiteral("weekly"),
                           QStringLiteral("monthly"), QStringLiteral("monitoring")};
const QStringList kTimes{QStringLiteral("morning"), QStringLiteral("afternoon"), QStringLiteral("evening"),
                         QStringLiteral("night")};
const QStringList kDays{QStringLiteral("mon"), QStringLiteral("tue"), QStringLiteral("wed"), QStringLiteral("thu"),
                        QStringLiteral("fri"), QStringLiteral("sat"), QStringLiteral("sun")};
const QStringList kClasses{QStringLiteral("read_only"), QStringLiteral("internal_write"),
                           QStringLiteral("external_send")};

// The caption's object name carries its translation key.
QLabel *fieldCaption(const QString &key, QWidget *parent)
{
    auto *label = new QLabel(L10nX::tr(key), parent);
    label->setObjectName(QStringLiteral("caption_") + key);
    theme::setTone(label, TextTone::Muted);
    return label;
}

// Rows hold their children in a horizontal layout; callers add to layout() and later casts rely on
// it being QHBoxLayout.
QWidget *rowWidget(const QString &name, QWidget *parent)
{
    auto *w = new QWidget(parent);
    w->setObjectName(name);
    auto *l = new QHBoxLayout(w);
    l->setContentsMargins(0, 4, 0, 4);
    l->setSpacing(4);
    return w;
}

} // namespace

// m_clock defaults to the current time; pickMoment reads "now" only through it.
ScheduledTaskEditor::ScheduledTaskEditor(ScheduledTasks *tasks, std::optional<Json> task, QWidget *parent,
                                         QTimeZone zone)
    : QDialog(parent), m_tasks(tasks), m_task(std::move(task)), m_zone(std::move(zone)),
      m_clock([] { return QDateTime::currentDateTime(); })
{
    setObjectName(QStringLiteral("scheduledTaskEditor"));
    setModal(true);
    // The direction follows the UI language, not the system locale.
    setLayoutDirection(strings::isRightToLeft(L10nX::language()) ? Qt::RightToLeft : Qt::LeftToRight);
    const QString title = L10nX::tr(isNewTask() ? QStringLiteral("sch_new_task") : QStringLiteral("sch_edit_task"));
    setWindowTitle(title);
    setAccessibleName(title);

    // Read the task once; later changes on the page do not reach an open dialog.
    if (m_task)
        readTask(*m_task);

    auto *outer = new QVBoxLayout(this);
    auto *titleLabel = new QLabel(title, this);
    titleLabel->setObjectName(QStringLiteral("editorTitle"));
    titleLabel->setFont(theme::current().font(TextRole::TitleLarge));
    outer->addWidget(titleLabel);

    outer->addWidget(buildForm(), 1);
    buildButtons(outer);

    m_tasks->startEditing();
    connect(m_tasks, &ScheduledTasks::saveChanged, this, &ScheduledTaskEditor::showSave);
    connect(m_tasks, &ScheduledTasks::saved, this, &QDialog::accept);
    // The first refresh selects the chips and shows the rows that match the loaded task.
    refresh();
    resize(520, 700);
    m_prompt->setFocus();
}

void ScheduledTaskEditor::readTask(const Json &t)
{
    // Each member changes only where its key is present, so an absent key keeps the member's
    // default.
    if (json::present(t, "action_class"))
        m_class = scheduled::textAt(t, "action_class");
    const Json *schedule = json::member(t, "schedule");
    if (schedule && schedule->is_object()) {
        if (json::present(*schedule, "repeat"))
            m_repeat = scheduled::textAt(*schedule, "repeat");
        if (json::present(*schedule, "time"))
            m_time = scheduled::textAt(*schedule, "time");
        if (const Json *days = json::optList(*schedule, "days")) {
            // A present list replaces the default days wholesale.
            m_days.clear();
            for (const Json &d : *days)
                m_days.append(json::textForm(d));
        }
        if (json::present(*schedule, "every_hours"))
            m_everyHours = scheduled::loadedHours(json::present(*schedule, "every_hours"));
        // An "at" that fails to parse leaves no moment, so a once task then asks for one on save.
        if (const std::optional<QString> at = json::optText(*schedule, "at"))
            if (std::optional<iso_time::Moment> moment = scheduled::parseMoment(*at)) {
                // Kept in the dialog's zone so the button and the picker show local wall time.
                moment->at = moment->at.toTimeZone(m_zone);
                m_at = std::move(moment);
            }
        // Keys this client does not know go back as they came.
        for (auto it = schedule->begin(); it != schedule->end(); ++it) {
            static const QStringList known{QStringLiteral("repeat"), QStringLiteral("every_hours"),
                                           QStringLiteral("at"), QStringLiteral("time"), QStringLiteral("days")};
            if (!known.contains(QString::fromStdString(it.key())))
                m_otherScheduleKeys[it.key()] = it.value();
        }
    }
}

// The form in its scroll area, one section after the other, and the notice under them.
QScrollArea *ScheduledTaskEditor::buildForm()
{
    auto *scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("editorScroll"));
    scroll->setFrameShape(QFrame::NoFrame);
    // A resizable widget makes the column follow the viewport's width.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_focus::follow(scroll);
    auto *content = new QWidget;
    content->setObjectName(QStringLiteral("editorContent"));
    // The column fills the scroll area, so the fields line up with the buttons below and a
    // vertical scroll bar narrows the column instead of cutting its edge off.
    auto *col = new QVBoxLayout(content);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(8);

    addTextFields(content, col);
    addRepeatRows(content, col);
    addWhenRows(content, col);
    addClassRow(content, col);
    m_notice = new QLabel(content);
    m_notice->setObjectName(QStringLiteral("editorNotice"));
    m_notice->setTextFormat(Qt::PlainText);
    m_notice->setWordWrap(true);
    m_notice->setTextInteractionFlags(Qt::TextSelectableByMouse);
    col->addWidget(m_notice);
    col->addStretch(1);
    scroll->setWidget(content);
    // Room for a vertical scroll bar is added so the column keeps at least 460 pixels once the bar
    // appears.
    scroll->setMinimumWidth(460 + scroll->style()->pixelMetric(QStyle::PM_ScrollBarExtent));
    return scroll;
}

void ScheduledTaskEditor::addTextFields(QWidget *content, QVBoxLayout *col)
{
    m_prompt = new QPlainTextEdit(content);
    m_prompt->setObjectName(QStringLiteral("editorPrompt"));
    m_prompt->setPlaceholderText(L10nX::tr(QStringLiteral("sch_prompt_hint")));
    m_prompt->setAccessibleName(L10nX::tr(QStringLiteral("sch_prompt_label")));
    m_prompt->setAccessibleDescription(L10nX::tr(QStringLiteral("sch_prompt_hint")));
    // Tab moves focus out instead of typing a tab into the prompt.
    m_prompt->setTabChangesFocus(true);
    m_prompt->setPlainText(m_task ? scheduled::textAt(*m_task, "prompt") : QString());
    const int line = m_prompt->fontMetrics().lineSpacing();
    // Three to four text lines high, plus 16 pixels for the frame and margins.
    m_prompt->setMinimumHeight(3 * line + 16);
    m_prompt->setMaximumHeight(4 * line + 16);
    col->addWidget(m_prompt);

    m_name = new QLineEdit(content);
    m_name->setObjectName(QStringLiteral("editorName"));
    m_name->setPlaceholderText(L10nX::tr(QStringLiteral("sch_name_hint")));
    m_name->setAccessibleName(L10nX::tr(QStringLiteral("sch_name_hint")));
    m_name->setText(m_task ? scheduled::textAt(*m_task, "name") : QString());
    col->addWidget(m_name);
}

// The repeat, and the rows only some repeats show: the hours of monitoring, the moment of once.
void ScheduledTaskEditor::addRepeatRows(QWidget *content, QVBoxLayout *col)
{
    col->addWidget(fieldCaption(QStringLiteral("sch_repeat_label"), content));
    auto *repeatRow = rowWidget(QStringLiteral("editorRepeat"), content);
    addChips(repeatRow, QStringLiteral("repeat"), kRepeats, QStringLiteral("sch_repeat_"),
             [this](const QString &v) { setRepeat(v); });
    col->addWidget(repeatRow);

    m_monitoringRow = rowWidget(QStringLiteral("editorMonitoring"), content);
    m_monitoringRow->layout()->addWidget(fieldCaption(QStringLiteral("sch_check_every"), m_monitoringRow));
    m_hours = new QLineEdit(m_monitoringRow);
    m_hours->setObjectName(QStringLiteral("editorEveryHours"));
    m_hours->setFixedWidth(70);
    m_hours->setAccessibleName(L10nX::tr(QStringLiteral("sch_check_every")) + QLatin1Char(' ')
                               + L10nX::tr(QStringLiteral("sch_hours")));
    // Shows the loaded hours, or the default when none were loaded.
    m_hours->setText(QString::number(m_everyHours));
    // What the user typed stays in the field; the stored value is read from it.
    connect(m_hours, &QLineEdit::textEdited, this,
            [this](const QString &t) { m_everyHours = scheduled::readHours(t); });
    m_monitoringRow->layout()->addWidget(m_hours);
    m_monitoringRow->layout()->addWidget(fieldCaption(QStringLiteral("sch_hours"), m_monitoringRow));
    // rowWidget made this layout, so it is a QHBoxLayout; the stretch pushes the row's contents to
    // the leading side.
    static_cast<QHBoxLayout *>(m_monitoringRow->layout())->addStretch(1);
    col->addWidget(m_monitoringRow);

    m_onceRow = rowWidget(QStringLiteral("editorOnce"), content);
    m_onceRow->layout()->addWidget(fieldCaption(QStringLiteral("sch_run_at"), m_onceRow));
    m_momentButton = new QPushButton(m_onceRow);
    m_momentButton->setObjectName(QStringLiteral("editorMoment"));
    connect(m_momentButton, &QPushButton::clicked, this, &ScheduledTaskEditor::pickMoment);
    m_onceRow->layout()->addWidget(m_momentButton);
    static_cast<QHBoxLayout *>(m_onceRow->layout())->addStretch(1);
    col->addWidget(m_onceRow);
}

// The time of day and the days of the week.
void ScheduledTaskEditor::addWhenRows(QWidget *content, QVBoxLayout *col)
{
    m_timeRow = rowWidget(QStringLiteral("editorTimeOfDay"), content);
    addChips(m_timeRow, QStringLiteral("time"), kTimes, QStringLiteral("sch_time_"),
             [this](const QString &v) { setTimeOfDay(v); });
    col->addWidget(m_timeRow);

    m_daysRow = rowWidget(QStringLiteral("editorDays"), content);
    addChips(m_daysRow, QStringLiteral("day"), kDays, QStringLiteral("sch_day_"),
             [this](const QString &v) { toggleDay(v); });
    col->addWidget(m_daysRow);
}

void ScheduledTaskEditor::addClassRow(QWidget *content, QVBoxLayout *col)
{
    col->addWidget(fieldCaption(QStringLiteral("sch_allowed_to"), content));
    // The three classes have long labels: one under the other, each at its own width.
    auto *classRow = new QWidget(content);
    classRow->setObjectName(QStringLiteral("editorClass"));
    // A vertical layout: addChips adds no stretch to it, and each chip keeps its own width through
    // the leading alignment.
    auto *classColumn = new QVBoxLayout(classRow);
    classColumn->setContentsMargins(0, 4, 0, 4);
    classColumn->setSpacing(6);
    classColumn->setAlignment(Qt::AlignLeading);
    addChips(classRow, QStringLiteral("class"), kClasses, QStringLiteral("sch_class_"),
             [this](const QString &v) { setActionClass(v); });
    col->addWidget(classRow);
}

void ScheduledTaskEditor::buildButtons(QVBoxLayout *outer)
{
    // Cancel rejects, which waits while a save is under way (reject()).
    const prompt_dialog::ButtonRow buttons = prompt_dialog::buttonRow(this, QStringLiteral("editor"),
                                                                      L10nX::tr(QStringLiteral("save")),
                                                                      ButtonVariant::Filled);
    m_cancel = buttons.cancel;
    m_save = buttons.action;
    m_save->setObjectName(QStringLiteral("editorSave"));
    connect(m_save, &QPushButton::clicked, this, &ScheduledTaskEditor::save);
    outer->addWidget(buttons.box);
    // Enter saves (or does nothing while the prompt is empty); it never presses a chip.
    prompt_dialog::enterRuns(this, m_save);
}

// Each chip is named "editorChip_<group>_<value>", labelled by the translation of keyPrefix plus
// value, and stored under "group/value", the key that chip() and refresh use. The click handler
// copies onTap and the value, so it outlives this call.
void ScheduledTaskEditor::addChips(QWidget *row, const QString &group, const QStringList &values,
                                   const QString &keyPrefix, std::function<void(const QString &)> onTap)
{
    for (const QString &v : values) {
        auto *chip = new ChoiceChip(QStringLiteral("editorChip_%1_%2").arg(group, v), L10nX::tr(keyPrefix + v), row);
        connect(chip, &QPushButton::clicked, this, [onTap, v] { onTap(v); });
        row->layout()->addWidget(chip);
        row->layout()->setAlignment(chip, Qt::AlignLeading);
        m_chips.insert(group + QLatin1Char('/') + v, chip);
    }
    // Only horizontal rows get a trailing stretch; the class column's cast fails and it gets none.
    if (auto *line = qobject_cast<QHBoxLayout *>(row->layout()))
        line->addStretch(1);
}

ChoiceChip *ScheduledTaskEditor::chip(const QString &group, const QString &value) const
{
    // A group and value with no chip give a null pointer.
    return m_chips.value(group + QLatin1Char('/') + value);
}

void ScheduledTaskEditor::setRepeat(const QString &repeat)
{
    // Entering monitoring from another repeat puts the stored value back in the field, so leftover
    // typed text such as "500" shows as "168".
    if (repeat == QLatin1String("monitoring") && m_repeat != repeat)
        m_hours->setText(QString::number(m_everyHours));
    m_repeat = repeat;
    refresh();
}

void ScheduledTaskEditor::setTimeOfDay(const QString &time)
{
    m_time = time;
    refresh();
}

// Days stay in tap order and are written in that order: tapping fri and then mon gives
// ["fri","mon"]. removeAll also clears duplicates loaded from the task.
void ScheduledTaskEditor::toggleDay(const QString &day)
{
    if (m_days.contains(day))
        m_days.removeAll(day);
    else
        m_days.append(day);
    refresh();
}

void ScheduledTaskEditor::setActionClass(const QString &actionClass)
{
    m_class = actionClass;
    refresh();
}

void ScheduledTaskEditor::setMoment(const QDate &date, const QTime &time)
{
    // Seconds and milliseconds are dropped and microseconds set to 0, so the moment is always on a
    // whole minute.
    m_at = iso_time::Moment{scheduled::resolveLocal(date, QTime(time.hour(), time.minute()), m_zone), 0};
    refresh();
}

void ScheduledTaskEditor::refresh()
{
    // The key splits at its first "/"; a group not named below leaves its chip unselected.
    for (auto it = m_chips.cbegin(); it != m_chips.cend(); ++it) {
        const QString group = it.key().section(QLatin1Char('/'), 0, 0);
        const QString value = it.key().section(QLatin1Char('/'), 1);
        bool on = false;
        if (group == QLatin1String("repeat"))
            on = value == m_repeat;
        else if (group == QLatin1String("time"))
            on = value == m_time;
        else if (group == QLatin1String("day"))
            on = m_days.contains(value);
        else if (group == QLatin1String("class"))
            on = value == m_class;
        it.value()->setSelected(on);
    }
    // Each repeat shows only its own rows, matching the keys buildSchedule writes for it.
    m_monitoringRow->setVisible(m_repeat == QLatin1String("monitoring"));
    m_onceRow->setVisible(m_repeat == QLatin1String("once"));
    m_timeRow->setVisible(m_repeat == QLatin1String("daily") || m_repeat == QLatin1String("weekly")
                          || m_repeat == QLatin1String("monthly"));
    m_daysRow->setVisible(m_repeat == QLatin1String("weekly"));
    // The moment is shown in the dialog's zone; with none, the button reads as the prompt to pick
    // one.
    const QString moment = m_at ? m_at->at.toTimeZone(m_zone).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))
                                : L10nX::tr(QStringLiteral("sch_pick_time"));
    m_momentButton->setText(moment);
    m_momentButton->setAccessibleName(L10nX::tr(QStringLiteral("sch_run_at")) + QLatin1Char(' ') + moment);

    // The notice shows only while an error is set; its colours follow the theme at the time of
    // this refresh.
    m_notice->setVisible(m_error.has_value());
    m_notice->setText(m_error.value_or(QString()));
    const bool dark = theme::current().isDark();
    m_notice->setStyleSheet(QStringLiteral("QLabel { background: %1; color: %2; border-radius: 8px; padding: 10px; }")
                                .arg(dark ? QStringLiteral("#3a2e10") : QStringLiteral("#fff4d6"),
                                     dark ? QStringLiteral("#ffcf6b") : QStringLiteral("#8a5a00")));
    // Both buttons stay disabled while a save is under way, so a second save or a cancel cannot
    // start.
    m_save->setEnabled(!isSaving());
    m_cancel->setEnabled(!isSaving());
}

Json ScheduledTaskEditor::taskMap() const
{
    Json task = Json::object();
    // A name blank after trimming is left out; the prompt is always written, trimmed.
    const QString name = m_name->text().trimmed();
    if (!name.isEmpty())
        task["name"] = name.toStdString();
    task["prompt"] = m_prompt->toPlainText().trimmed().toStdString();
    task["action_class"] = m_class.toStdString();
    Json schedule = scheduled::buildSchedule(m_repeat, m_at, m_days, m_everyHours, m_time);
    // Unknown keys go back only where buildSchedule wrote nothing under the same key. A loaded
    // schedule {"repeat":"daily","time":"night","extra":1} saved unchanged keeps "extra".
    for (auto it = m_otherScheduleKeys.begin(); it != m_otherScheduleKeys.end(); ++it)
        if (!schedule.contains(it.key()))
            schedule[it.key()] = it.value();
    task["schedule"] = std::move(schedule);
    return task;
}

bool ScheduledTaskEditor::isSaving() const
{
    return m_tasks && m_tasks->isSaving();
}

void ScheduledTaskEditor::save()
{
    // An empty prompt just returns with no notice, as does a call while a save runs.
    if (!m_tasks || isSaving() || m_prompt->toPlainText().trimmed().isEmpty())
        return;
    // A once task without a moment would be written without "at", so the notice asks for one
    // instead.
    if (m_repeat == QLatin1String("once") && !m_at) {
        m_error = L10nX::tr(QStringLiteral("sch_pick_time"));
        refresh();
        return;
    }
    // An edited task is saved under its id, a new one with none; the outcome arrives through the
    // saveChanged and saved signals connected in the constructor.
    m_tasks->save(m_task ? std::optional<QString>(scheduled::taskId(*m_task)) : std::nullopt, taskMap());
}

void ScheduledTaskEditor::showSave()
{
    if (!m_tasks)
        return;
    // The notice mirrors the tasks' save error; refresh also re-enables the buttons once the save
    // has ended.
    m_error = m_tasks->saveError();
    refresh();
}

// Escape and the Cancel button come through here.
void ScheduledTaskEditor::reject()
{
    // No dismissal while saving: the answer decides, and a second save cannot start.
    if (isSaving())
        return;
    QDialog::reject();
}

// Closing the window from its frame comes through here, so it is blocked too.
void ScheduledTaskEditor::closeEvent(QCloseEvent *event)
{
    if (isSaving()) {
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

void ScheduledTaskEditor::pickMoment()
{
    // Everything below works in the dialog's zone, so "today" is the zone's date.
    const QDateTime now = m_clock().toTimeZone(m_zone);
    // With no moment yet, the picker starts one hour from now.
    const QDateTime start = m_at ? m_at->at.toTimeZone(m_zone) : now.addSecs(3600);
    auto *picker = new QDialog(this);
    picker->setObjectName(QStringLiteral("editorMomentPicker"));
    picker->setAttribute(Qt::WA_DeleteOnClose);
    picker->setWindowTitle(L10nX::tr(QStringLiteral("sch_pick_time")));
    picker->setLayoutDirection(layoutDirection());
    auto *l = new QVBoxLayout(picker);
    auto *calendar = new QCalendarWidget(picker);
    calendar->setObjectName(QStringLiteral("editorPickerDate"));
    calendar->setAccessibleName(L10nX::tr(QStringLiteral("sch_pick_date")));
    calendar->setMinimumDate(now.date());
    // The latest pickable date is 1 January five years after this year.
    calendar->setMaximumDate(QDate(now.date().year() + 5, 1, 1));
    // A moment already in the past opens on today.
    calendar->setSelectedDate(qMax(start.date(), now.date()));
    l->addWidget(calendar);
    auto *clock = new QTimeEdit(picker);
    clock->setObjectName(QStringLiteral("editorPickerTime"));
    clock->setAccessibleName(L10nX::tr(QStringLiteral("sch_pick_clock")));
    clock->setDisplayFormat(QStringLiteral("HH:mm"));
    clock->setTime(QTime(start.time().hour(), start.time().minute()));
    l->addWidget(clock);
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, picker);
    buttons->button(QDialogButtonBox::Ok)->setObjectName(QStringLiteral("editorPickerOk"));
    buttons->button(QDialogButtonBox::Cancel)->setObjectName(QStringLiteral("editorPickerCancel"));
    buttons->button(QDialogButtonBox::Cancel)->setText(L10nX::tr(QStringLiteral("cancel")));
    connect(buttons, &QDialogButtonBox::accepted, picker, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, picker, &QDialog::reject);
    l->addWidget(buttons);
    prompt_dialog::enterRuns(picker, buttons->button(QDialogButtonBox::Ok));
    // The picker is window-modal and returns at once; the guard covers the editor being gone when
    // it is accepted. Calendar and clock belong to the picker, which still exists when accepted
    // fires.
    QPointer<ScheduledTaskEditor> self(this);
    connect(picker, &QDialog::accepted, this, [self, calendar, clock] {
        if (self)
            self->setMoment(calendar->selectedDate(), clock->time());
    });
    picker->open();
}

#include "moc_scheduled_task_editor.cpp"
