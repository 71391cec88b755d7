/*
 * Shows the user's scheduled tasks as a filtered list and hands every action to a ScheduledTasks
 * object. whenNext turns a task's next_run text into a relative phrase. A private list model holds
 * the visible tasks together with one frozen "now", and a row delegate paints each row through
 * that model's roles. The page never loads anything itself: reload only asks the logic to load,
 * and each changed signal from the logic runs refresh, which filters by the Active/All chips and
 * rebuilds the model. The row buttons, Enter and menu keys, the context menu and the editor all
 * act on rows of the visible list; an editor accepted after a save triggers a reload. retranslate
 * sets every text and ends with a refresh, so it runs only once all widgets exist.
 */
#include "ui/pages/scheduled_tasks_page.h"

#include "core/i18n/strings.h"
#include "ui/kit/glyphs.h"
#include "ui/kit/page_scaffold.h"
#include "ui/kit/theme.h"
#include "ui/pages/choice_chip.h"
#include "ui/pages/row_delegate.h"
#include "ui/pages/row_list.h"
#include "ui/pages/scheduled_task_editor.h"

#include <QAbstractListModel>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QListView>
#include <QMenu>
#include <QPoint>
#include <QPushButton>
#include <QTimeZone>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <cmath>

namespace scheduled {

namespace {

// std::llround rounds halves away from zero, so 1.5 gives 2 and 59.5 gives 60; whenNext only calls
// it with positive values.
qint64 roundHalfAway(double v)
{
    return qint64(std::llround(v));
}

} // namespace

std::optional<iso_time::Moment> parseMoment(const QString &text)
{
    // The server writes UTC; a moment without an offset is taken as such, not as local time.
    return iso_time::parse(text, QTimeZone::utc());
}

QString whenNext(const std::optional<QString> &nextRun, const QDateTime &now)
{
    if (!nextRun || nextRun->isEmpty())
        return L10nX::tr(QStringLiteral("sch_no_next"));
    const std::optional<iso_time::Moment> moment = parseMoment(*nextRun);
    if (!moment)
        return L10nX::tr(QStringLiteral("sch_no_next"));
    const QDateTime &at = moment->at;
    // msecsTo is positive only when the moment lies after now, so a moment equal to or earlier
    // than now reads as due now.
    const qint64 ms = now.msecsTo(at);
    if (ms <= 0)
        return L10nX::tr(QStringLiteral("sch_due_now"));
    // Example: 59 min 29 s is 3,569,000 ms, or 59.48 minutes, which rounds to 59 and reads "59
    // minutes". 59 min 30 s rounds to 60, which is not below 60, so it falls through to the hour
    // count.
    const qint64 m = roundHalfAway(double(ms) / 60000.0);
    if (m < 60)
        return L10nX::plural(QStringLiteral("sch_next_minutes"), m, {{QStringLiteral("n"), QString::number(m)}});
    // Hours are rounded from the already rounded minutes: 60 to 89 minutes give 1 hour, and 90
    // minutes (1.5) give 2.
    const qint64 h = roundHalfAway(double(m) / 60.0);
    // From a day on, count the dates on the local calendar rather than 24-hour blocks.
    const QDate today = now.date();
    // The moment is moved into now's zone before its date is taken. A UTC moment shortly after
    // midnight UTC can therefore land on the previous local date, and the day count follows that
    // local date.
    const QDate day = at.toTimeZone(now.timeZone()).date();
    const qint64 days = today.daysTo(day);
    // Hours are kept while under 24 rounded hours, and also while the moment is still on today's
    // local date. Now 00:10, next run 23:50 the same day: 1420 minutes round to 24 hours, days is
    // 0, so it reads "24 hours". Now 22:00, next run 10:00 the next day: 12 hours, so it reads "12
    // hours", not "tomorrow". Now Monday 09:00, next run Tuesday 10:00: 25 hours and days 1 give
    // "tomorrow"; Wednesday 08:00 gives 47 hours and "2 days".
    if (h < 24 || days < 1)
        return L10nX::plural(QStringLiteral("sch_next_hours"), h, {{QStringLiteral("n"), QString::number(h)}});
    if (days == 1)
        return L10nX::tr(QStringLiteral("sch_next_tomorrow"));
    return L10nX::plural(QStringLiteral("sch_next_days"), days, {{QStringLiteral("n"), QString::number(days)}});
}

} // namespace scheduled

// The visible tasks of the page, one row each.
class ScheduledTasksPage::Model : public QAbstractListModel {
public:
    using QAbstractListModel::QAbstractListModel;

    // A full reset makes views drop every old row at once. m_now is stored with the rows, so every
    // subline of one refresh is measured from the same instant, and it changes only on the next
    // setRows.
    void setRows(QList<Json> rows, QDateTime now)
    {
        beginResetModel();
        m_rows = std::move(rows);
        m_now = std::move(now);
        endResetModel();
    }
    // QList::at needs 0 <= row < rowCount(); rowMenu, act and edit check that bound before
    // calling.
    const Json &task(int row) const { return m_rows.at(row); }
    // A flat list: only the invisible root has rows.
    int rowCount(const QModelIndex &parent = {}) const override { return parent.isValid() ? 0 : int(m_rows.size()); }

    QVariant data(const QModelIndex &index, int role) const override
    {
        // Guards against an index that outlived a reset.
        if (!index.isValid() || index.row() >= m_rows.size())
            return {};
        const Json &t = m_rows.at(index.row());
        const QString status = scheduled::textAt(t, "last_status");
        switch (role) {
        case Qt::DisplayRole:
            return scheduled::textAt(t, "name");
        // The subline is "<repeat word> · <when>": the repeat word comes from the key
        // "sch_repeat_" plus the task's repeat. A disabled task shows the paused text instead of
        // its next run.
        case scheduled::SublineRole: {
            const QString when = scheduled::isEnabled(t) ? scheduled::whenNext(json::optText(t, "next_run"), m_now)
                                                         : L10nX::tr(QStringLiteral("sch_paused"));
            return L10nX::tr(QStringLiteral("sch_repeat_") + scheduled::repeatOf(t)) + QStringLiteral(" · ") + when;
        }
        // Only the last statuses "refused" and "failed" give a mark; any other status gives an
        // empty string, which taskRow passes on as an empty mark.
        case scheduled::MarkRole:
            if (status == QLatin1String("refused"))
                return L10nX::tr(QStringLiteral("sch_last_refused"));
            if (status == QLatin1String("failed"))
                return L10nX::tr(QStringLiteral("sch_last_failed"));
            return QString();
        case scheduled::MarkTipRole:
            return scheduled::textAt(t, "last_error");
        case scheduled::MonitoringRole:
            return scheduled::repeatOf(t) == QLatin1String("monitoring");
        // A task without an id is shown but inert: taskRow makes it not actionable, eventFilter
        // ignores keys on it, edit refuses it and its menu entries are disabled.
        case scheduled::HasIdRole:
            return !scheduled::taskId(t).isEmpty();
        case scheduled::EnabledRole:
            return scheduled::isEnabled(t);
        // Spoken as "name, subline" with ", mark" added only when there is a mark; the subline and
        // mark come from recursive calls to data, so they match what is painted.
        case Qt::AccessibleTextRole: {
            QString spoken = scheduled::textAt(t, "name") + QStringLiteral(", ")
                             + data(index, scheduled::SublineRole).toString();
            const QString mark = data(index, scheduled::MarkRole).toString();
            if (!mark.isEmpty())
                spoken += QStringLiteral(", ") + mark;
            return spoken;
        }
        default:
            return {};
        }
    }

private:
    QList<Json> m_rows;
    QDateTime m_now;
};

namespace {

// Also sizes the list in refresh: n rows get n * 60 + 2 pixels, so 3 rows give a 182-pixel list.
constexpr int kRowHeight = 60;

// A task row: an eye for monitoring, a clock otherwise; the name; the muted line with its red mark.
RowContent taskRow(const QModelIndex &index)
{
    // Everything is read through the model's roles, so the delegate depends only on the Role
    // values and not on the Json of a task.
    RowContent row;
    row.leading = index.data(scheduled::MonitoringRole).toBool() ? Glyph::Eye : Glyph::Clock;
    row.name = index.data().toString();
    row.subline = index.data(scheduled::SublineRole).toString();
    row.mark = index.data(scheduled::MarkRole).toString();
    row.markTip = index.data(scheduled::MarkTipRole).toString();
    row.actionable = index.data(scheduled::HasIdRole).toBool();
    return row;
}

} // namespace

// The rows' look: the edit and more buttons at the end, greyed out for a task the server gave no id.
RowDelegate *ScheduledTasksPage::makeDelegate()
{
    RowLook look;
    look.height = kRowHeight;
    look.divider = RowLook::Divider::UnderEach;
    look.leadingStart = 10;
    look.leadingSize = 20;
    look.text = QMargins(40, 8, 2 * RowLook::buttonSize + 12, 8);
    look.nameWeight = QFont::DemiBold;
    look.inert = RowLook::Inert::Dimmed;
    // Each button pairs a glyph, two layout numbers, an accessible key and a callback taking the
    // row and a point; the pencil calls edit(row) and the more button opens the row menu at the
    // point given.
    look.buttons = {
        {Glyph::Pencil, 2 * RowLook::buttonSize + 4, 8, QStringLiteral("edit"),
         [this](int row, const QPoint &) { edit(row); }},
        {Glyph::More, RowLook::buttonSize, 7, QStringLiteral("sch_more"),
         [this](int row, const QPoint &at) { showMenuAt(row, at); }},
    };
    // The delegate is parented to the page, so the page deletes it.
    return new RowDelegate(std::move(look), taskRow, this);
}

// The default clock gives local time, which is the zone whenNext treats as the user's for counting
// calendar days.
ScheduledTasksPage::ScheduledTasksPage(ScheduledTasks *tasks, QWidget *parent)
    : QWidget(parent), m_tasks(tasks), m_clock([] { return QDateTime::currentDateTime(); })
{
    setObjectName(QStringLiteral("scheduledTasksPage"));
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    m_subtitle = new QLabel(this);
    m_subtitle->setObjectName(QStringLiteral("scheduledSubtitle"));
    m_subtitle->setWordWrap(true);
    theme::setTone(m_subtitle, TextTone::Muted);

    auto *chips = new QWidget(this);
    chips->setObjectName(QStringLiteral("scheduledFilters"));
    auto *chipRow = new QHBoxLayout(chips);
    chipRow->setContentsMargins(0, 12, 0, 8);
    chipRow->setSpacing(8);
    m_chipActive = new ChoiceChip(QStringLiteral("scheduledFilterActive"), QString(), chips);
    m_chipAll = new ChoiceChip(QStringLiteral("scheduledFilterAll"), QString(), chips);
    chipRow->addWidget(m_chipActive);
    chipRow->addWidget(m_chipAll);
    chipRow->addStretch(1);
    // Each chip stores the filter and refreshes; m_activeOnly starts true, so the page opens on
    // "Active".
    connect(m_chipActive, &QPushButton::clicked, this, [this] { setActiveOnly(true); });
    connect(m_chipAll, &QPushButton::clicked, this, [this] { setActiveOnly(false); });

    m_add = new QPushButton(this);
    m_add->setObjectName(QStringLiteral("scheduledAddTask"));
    m_add->setFlat(true);
    m_add->setCursor(Qt::PointingHandCursor);
    m_add->setStyleSheet(QStringLiteral("text-align: left; padding: 8px 4px;"));
    // Row -1 opens the editor for a new task.
    connect(m_add, &QPushButton::clicked, this, [this] { edit(-1); });

    m_status = new QLabel(this);
    m_status->setObjectName(QStringLiteral("scheduledStatus"));
    // Plain text, because the label can hold the logic's error text (refresh), which is then shown
    // as typed rather than read as markup.
    m_status->setTextFormat(Qt::PlainText);
    m_status->setWordWrap(true);
    m_status->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_status->setContentsMargins(0, 16, 0, 16);

    m_model = new Model(this);
    m_list = row_list::makeList(QStringLiteral("scheduledList"), m_model, makeDelegate(), this, this);

    m_strict = new QLabel(this);
    m_strict->setObjectName(QStringLiteral("scheduledStrictNote"));
    m_strict->setWordWrap(true);
    theme::setTone(m_strict, TextTone::Muted);
    m_strict->setContentsMargins(0, 16, 0, 0);

    // The scaffold lays the widgets out in this order.
    m_scaffold = new PageScaffold(QString(), {m_subtitle, chips, m_add, m_status, m_list, m_strict}, this);
    connect(m_scaffold, &PageScaffold::closeRequested, this, &ScheduledTasksPage::closeRequested);
    // The refresh button sits in the header beside the close button.
    m_refresh = new QToolButton(m_scaffold->closeButton()->parentWidget());
    m_refresh->setObjectName(QStringLiteral("scheduledRefresh"));
    m_refresh->setAutoRaise(true);
    m_refresh->setFixedSize(32, 32);
    m_refresh->setCursor(Qt::PointingHandCursor);
    m_refresh->setIconSize(QSize(16, 16));
    // qobject_cast gives null when the header's layout is not a QHBoxLayout; the refresh button
    // then stays a child of the header without a place in its layout.
    if (auto *row = qobject_cast<QHBoxLayout *>(m_scaffold->closeButton()->parentWidget()->layout()))
        row->insertWidget(row->indexOf(m_scaffold->closeButton()), m_refresh);
    connect(m_refresh, &QToolButton::clicked, this, &ScheduledTasksPage::reload);
    outer->addWidget(m_scaffold);

    connect(L10nX::notifier(), &LanguageNotifier::languageChanged, this, [this] { retranslate(); });
    // The only path by which loaded tasks, loading state and errors reach the view.
    connect(m_tasks, &ScheduledTasks::changed, this, &ScheduledTasksPage::refresh);
    // retranslate ends in refresh, so the list shows the logic's current state before reload
    // starts a new load.
    retranslate();
    reload();
}

ScheduledTasksPage::~ScheduledTasksPage() = default;

QAbstractItemModel *ScheduledTasksPage::model() const
{
    return m_model;
}

// Refreshes at once so the sublines are recomputed with the new clock.
void ScheduledTasksPage::setClock(std::function<QDateTime()> clock)
{
    m_clock = std::move(clock);
    refresh();
}

void ScheduledTasksPage::reload()
{
    m_tasks->reload();
}

void ScheduledTasksPage::setActiveOnly(bool activeOnly)
{
    m_activeOnly = activeOnly;
    refresh();
}

// The chip marks, the model rows and the status label are all rebuilt from the logic on each call,
// so refresh can run any number of times.
void ScheduledTasksPage::refresh()
{
    m_chipActive->setSelected(m_activeOnly);
    m_chipAll->setSelected(!m_activeOnly);

    const QList<Json> tasks = m_tasks->tasks();
    const bool loading = m_tasks->isLoading();
    const std::optional<QString> error = m_tasks->error();
    QList<Json> visible;
    for (const Json &t : tasks)
        if (!m_activeOnly || scheduled::isEnabled(t))
            visible.append(t);
    m_model->setRows(visible, m_clock());

    // The list is shown only when not loading, with no error and at least one visible row;
    // otherwise the status label takes its place. Loading wins over an error when both hold.
    const bool showList = !loading && !error && !visible.isEmpty();
    m_list->setVisible(showList);
    // The height is set even while the list is hidden, so it is right as soon as it shows.
    m_list->setFixedHeight(int(visible.size()) * kRowHeight + 2);
    m_status->setVisible(!showList);
    if (loading) {
        m_status->setText(L10nX::tr(QStringLiteral("sch_loading")));
        theme::setTone(m_status, TextTone::Muted);
        m_status->setAlignment(Qt::AlignLeading | Qt::AlignVCenter);
    } else if (error) {
        m_status->setText(*error);
        theme::setTone(m_status, TextTone::Error);
        m_status->setAlignment(Qt::AlignLeading | Qt::AlignVCenter);
    } else {
        // Under "Active" an empty list may still hold paused tasks: say so rather than "nothing".
        const bool hiddenPaused = m_activeOnly && !tasks.isEmpty();
        m_status->setText(L10nX::tr(hiddenPaused ? QStringLiteral("sch_empty_active") : QStringLiteral("sch_empty")));
        theme::setTone(m_status, TextTone::Muted);
        m_status->setAlignment(Qt::AlignCenter);
    }
    // Only the exact mode text "strict" shows the note.
    m_strict->setVisible(m_tasks->sovereigntyMode() == QLatin1String("strict"));
}

void ScheduledTasksPage::retranslate()
{
    // The whole page follows the language's direction; the rows and chips mirror with it.
    const bool rtl = strings::isRightToLeft(L10nX::language());
    setLayoutDirection(rtl ? Qt::RightToLeft : Qt::LeftToRight);
    m_scaffold->setTitle(L10nX::tr(QStringLiteral("scheduled")));
    m_scaffold->closeButton()->setAccessibleName(L10nX::tr(QStringLiteral("sch_close")));
    // The refresh icon is drawn in the theme's muted colour, so it is also redrawn on palette
    // changes (changeEvent).
    m_refresh->setIcon(glyphs::icon(Glyph::Refresh, theme::bx().muted, 16));
    m_refresh->setToolTip(L10nX::tr(QStringLiteral("refresh")));
    m_refresh->setAccessibleName(L10nX::tr(QStringLiteral("refresh")));
    m_subtitle->setText(L10nX::tr(QStringLiteral("sch_subtitle")));
    m_chipActive->setLabel(L10nX::tr(QStringLiteral("sch_filter_active")));
    m_chipAll->setLabel(L10nX::tr(QStringLiteral("sch_filter_all")));
    m_add->setText(QStringLiteral("+  ") + L10nX::tr(QStringLiteral("sch_add_task")));
    m_add->setAccessibleName(L10nX::tr(QStringLiteral("sch_add_task")));
    m_list->setAccessibleName(L10nX::tr(QStringLiteral("scheduled")));
    m_strict->setText(QStringLiteral("🛡  ") + L10nX::tr(QStringLiteral("sch_strict_note")));
    m_strict->setAccessibleName(L10nX::tr(QStringLiteral("sch_strict_note")));
    refresh();
}

void ScheduledTasksPage::changeEvent(QEvent *event)
{
    // On a palette change the icon is recoloured and the list's viewport repainted, since the
    // delegate paints with the theme's colours.
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange) {
        m_refresh->setIcon(glyphs::icon(Glyph::Refresh, theme::bx().muted, 16));
        m_list->viewport()->update();
    }
    QWidget::changeEvent(event);
}

bool ScheduledTasksPage::eventFilter(QObject *watched, QEvent *event)
{
    // Keys are handled only on the list and only for a current row whose task has an id; all other
    // keys pass on to the base class.
    if (watched == m_list && event->type() == QEvent::KeyPress) {
        auto *key = static_cast<QKeyEvent *>(event);
        const QModelIndex current = m_list->currentIndex();
        if (current.isValid() && current.data(scheduled::HasIdRole).toBool()) {
            const QRect r = m_list->visualRect(current);
            if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
                edit(current.row());
                return true;
            }
            // The menu opens at the centre of the current row, mapped from the viewport to screen
            // coordinates; returning true keeps the list from also handling the key.
            if (row_list::opensMenu(key)) {
                showMenuAt(current.row(), m_list->viewport()->mapToGlobal(r.center()));
                return true;
            }
        }
    }
    return QWidget::eventFilter(watched, event);
}

QMenu *ScheduledTasksPage::rowMenu(int row)
{
    // A row outside the visible list gives no menu.
    if (row < 0 || row >= m_model->rowCount())
        return nullptr;
    // The task is copied and captured by value in each entry, so an entry acts on the task as it
    // was when the menu was built, even after the model is reset.
    const Json task = m_model->task(row);
    QMenu *menu = row_list::makeMenu(this, QStringLiteral("scheduledRowMenu"), L10nX::tr(QStringLiteral("sch_more")));
    const bool hasId = !scheduled::taskId(task).isEmpty();
    const auto add = [&](const QString &choice, const QString &label) {
        QAction *a = row_list::addEntry(menu, QStringLiteral("scheduledAction_") + choice, label,
                                        [this, task, choice] { m_tasks->act(task, choice); });
        // The choice is stored on the action so each entry can be found by it.
        a->setData(choice);
        // Without an id, the action would go to the collection's own path.
        a->setEnabled(hasId);
        return a;
    };
    add(QStringLiteral("run"), L10nX::tr(QStringLiteral("sch_run_now")));
    // The toggle's word depends on whether the task is enabled now: pause for an enabled task,
    // resume otherwise.
    add(QStringLiteral("toggle"),
        L10nX::tr(scheduled::isEnabled(task) ? QStringLiteral("sch_pause") : QStringLiteral("sch_resume")));
    add(QStringLiteral("delete"), L10nX::tr(QStringLiteral("delete")));
    return menu;
}

void ScheduledTasksPage::showMenuAt(int row, const QPoint &globalPos)
{
    // popup does not block; nothing is shown when rowMenu refuses the row.
    if (QMenu *menu = rowMenu(row))
        menu->popup(globalPos);
}

void ScheduledTasksPage::act(int row, const QString &choice)
{
    // The row counts in the visible, filtered list, not in the logic's full list.
    if (row < 0 || row >= m_model->rowCount())
        return;
    m_tasks->act(m_model->task(row), choice);
}

ScheduledTaskEditor *ScheduledTasksPage::edit(int row)
{
    std::optional<Json> task;
    // An existing row opens only when it is in range and its task has an id; otherwise no dialog
    // is made and null is returned.
    if (row >= 0) {
        if (row >= m_model->rowCount() || scheduled::taskId(m_model->task(row)).isEmpty())
            return nullptr;
        task = m_model->task(row);
    }
    auto *editor = new ScheduledTaskEditor(m_tasks, task, this);
    // The dialog deletes itself on close. open() returns at once, so the caller gets the dialog
    // while it is showing, and an accepted save reloads the page.
    editor->setAttribute(Qt::WA_DeleteOnClose);
    connect(editor, &QDialog::accepted, this, &ScheduledTasksPage::reload);
    editor->open();
    return editor;
}

#include "moc_scheduled_tasks_page.cpp"
