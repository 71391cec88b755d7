#pragma once

#include "core/iso_time.h"
#include "core/json_util.h"

#include <QDateTime>
#include <QDialog>
#include <QMap>
#include <QPointer>
#include <QTimeZone>

#include <functional>
#include <optional>

class ChoiceChip;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QScrollArea;
class QVBoxLayout;
class QWidget;
class ScheduledTasks;

namespace scheduled {

// The schedule map a task is sent with: the repeat, then only the keys of that repeat. `at` is
// present when the repeat is "once", in UTC with its microseconds (iso_time::utcText).
Json buildSchedule(const QString &repeat, const std::optional<iso_time::Moment> &at, const QStringList &days,
                   int everyHours, const QString &timeOfDay);
// A wall-clock date and time in a zone: a time in a daylight-saving gap moves forward by the gap,
// a repeated hour takes its first occurrence.
QDateTime resolveLocal(const QDate &date, const QTime &time, const QTimeZone &zone);
// The hours field as typed: a whole number (Arabic-Indic digits too) limited to 1…168; 1 when it
// is not one.
int readHours(const QString &text);
// "every_hours" as loaded: a number truncated to a whole one; 6 when it is missing, not a number
// or beyond an int.
int loadedHours(const Json *value);

} // namespace scheduled

// The dialog in which a scheduled task is written or changed: prompt, name, schedule and what the
// task may do. The save goes through the page's logic, one editor at a time. Accepted after a
// successful save, rejected on Cancel; it cannot be dismissed while a save is under way.
class ScheduledTaskEditor : public QDialog {
    Q_OBJECT
public:
    ScheduledTaskEditor(ScheduledTasks *tasks, std::optional<Json> task, QWidget *parent = nullptr,
                        QTimeZone zone = QTimeZone::systemTimeZone());

    // The clock of the moment picker (tests fix it).
    void setClock(std::function<QDateTime()> clock) { m_clock = std::move(clock); }

    void setRepeat(const QString &repeat);
    void setTimeOfDay(const QString &time);
    void toggleDay(const QString &day);
    void setActionClass(const QString &actionClass);
    // Sets the one-time moment from a picked local day and time.
    void setMoment(const QDate &date, const QTime &time);

    QString repeat() const { return m_repeat; }
    QString timeOfDay() const { return m_time; }
    QStringList days() const { return m_days; }
    int everyHours() const { return m_everyHours; }
    std::optional<QDateTime> moment() const { return m_at ? std::optional<QDateTime>(m_at->at) : std::nullopt; }
    QString actionClass() const { return m_class; }
    bool isSaving() const;
    bool isNewTask() const { return !m_task.has_value(); }

    // The task map as it would be sent now.
    Json taskMap() const;
    // Runs the save (nothing when the prompt is empty).
    void save();
    // Opens the date and time picker.
    void pickMoment();

    QPlainTextEdit *promptField() const { return m_prompt; }
    QLineEdit *nameField() const { return m_name; }
    QLineEdit *hoursField() const { return m_hours; }
    QPushButton *momentButton() const { return m_momentButton; }
    QPushButton *saveButton() const { return m_save; }
    QPushButton *cancelButton() const { return m_cancel; }
    QLabel *noticeLabel() const { return m_notice; }
    ChoiceChip *chip(const QString &group, const QString &value) const;

public Q_SLOTS:
    void reject() override;

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    // The save started or ended without being stored: its refusal or failure is shown.
    void showSave();
    // What an existing task starts the dialog from: its class and its schedule.
    void readTask(const Json &task);
    // The dialog, section by section, in the order the keyboard walks it.
    QScrollArea *buildForm();
    void addTextFields(QWidget *content, QVBoxLayout *col);
    void addRepeatRows(QWidget *content, QVBoxLayout *col);
    void addWhenRows(QWidget *content, QVBoxLayout *col);
    void addClassRow(QWidget *content, QVBoxLayout *col);
    void buildButtons(QVBoxLayout *outer);
    void refresh();
    void addChips(QWidget *row, const QString &group, const QStringList &values, const QString &keyPrefix,
                  std::function<void(const QString &)> onTap);

    // The page's logic; it can go before the dialog when the page goes with the dialog open.
    QPointer<ScheduledTasks> m_tasks;
    std::optional<Json> m_task;
    QTimeZone m_zone;
    std::function<QDateTime()> m_clock;

    QString m_repeat = QStringLiteral("daily");
    QString m_time = QStringLiteral("morning");
    QStringList m_days{QStringLiteral("mon")};
    int m_everyHours = 6;
    // As loaded (its microseconds kept) until a moment is picked.
    std::optional<iso_time::Moment> m_at;
    QString m_class = QStringLiteral("read_only");
    Json m_otherScheduleKeys = Json::object();
    std::optional<QString> m_error;

    QPlainTextEdit *m_prompt = nullptr;
    QLineEdit *m_name = nullptr;
    QWidget *m_monitoringRow = nullptr;
    QLineEdit *m_hours = nullptr;
    QWidget *m_onceRow = nullptr;
    QPushButton *m_momentButton = nullptr;
    QWidget *m_timeRow = nullptr;
    QWidget *m_daysRow = nullptr;
    QLabel *m_notice = nullptr;
    QPushButton *m_save = nullptr;
    QPushButton *m_cancel = nullptr;
    QMap<QString, ChoiceChip *> m_chips; // "group/value"
};
