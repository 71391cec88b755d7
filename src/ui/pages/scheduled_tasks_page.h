#pragma once

#include "chat/scheduled_tasks.h"
#include "core/iso_time.h"
#include "core/json_util.h"

#include <QDateTime>
#include <QWidget>

#include <functional>
#include <optional>

class ChoiceChip;
class PageScaffold;
class RowDelegate;
class QLabel;
class QListView;
class QMenu;
class QPushButton;
class QToolButton;
class QTimer;
class ScheduledTaskEditor;
class QAbstractItemModel;

namespace scheduled {

// An ISO 8601 moment (iso_time::parse); one without an offset is read as UTC (the server's zone).
std::optional<iso_time::Moment> parseMoment(const QString &text);

// The text of a task's next run, as seen at `now` (whose zone is the local one). A moment without
// an offset is read as UTC. Below a day it counts rounded minutes and hours; from a day on it
// counts local calendar days, so "tomorrow" means the next local date.
QString whenNext(const std::optional<QString> &nextRun, const QDateTime &now);

// The roles of the page's list model beside Qt::DisplayRole (the name).
enum Role { SublineRole = Qt::UserRole + 1, MarkRole, MarkTipRole, MonitoringRole, HasIdRole, EnabledRole };

} // namespace scheduled

// The scheduled tasks page: the user's server-side scheduled tasks, with filters, run now, pause,
// resume, delete and the editor for new and existing tasks. It shows the state of the tasks'
// logic that it is handed (the shell makes it a child of the page) and calls its operations;
// every opening loads afresh.
class ScheduledTasksPage : public QWidget {
    Q_OBJECT
public:
    explicit ScheduledTasksPage(ScheduledTasks *tasks, QWidget *parent = nullptr);
    ~ScheduledTasksPage() override;

    // The clock for the next-run labels (tests fix it).
    void setClock(std::function<QDateTime()> clock);

    // Starts a load; only the newest load's answer is applied.
    void reload();
    void setActiveOnly(bool activeOnly);
    bool activeOnly() const { return m_activeOnly; }

    // The row action ("run", "toggle" or "delete") on the visible row.
    void act(int row, const QString &choice);
    // The menu of a visible row, built afresh; the caller shows it.
    QMenu *rowMenu(int row);
    // Opens the editor for a visible row, or for a new task when row < 0.
    ScheduledTaskEditor *edit(int row);

    // What the tests and the shell look at.
    PageScaffold *scaffold() const { return m_scaffold; }
    QListView *listView() const { return m_list; }
    QAbstractItemModel *model() const;
    QLabel *statusLabel() const { return m_status; }
    QLabel *strictNote() const { return m_strict; }
    bool isLoading() const { return m_tasks->isLoading(); }
    QList<Json> tasks() const { return m_tasks->tasks(); }
    // What the page shows and calls; its notices go to the window's snack bar.
    ScheduledTasks *logic() const { return m_tasks; }

Q_SIGNALS:
    // The close button was pressed.
    void closeRequested();

protected:
    void changeEvent(QEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void refresh();
    void retranslate();
    void showMenuAt(int row, const QPoint &globalPos);
    RowDelegate *makeDelegate();

    ScheduledTasks *m_tasks;
    std::function<QDateTime()> m_clock;
    bool m_activeOnly = true;

    PageScaffold *m_scaffold = nullptr;
    QToolButton *m_refresh = nullptr;
    QLabel *m_subtitle = nullptr;
    ChoiceChip *m_chipActive = nullptr;
    ChoiceChip *m_chipAll = nullptr;
    QPushButton *m_add = nullptr;
    QLabel *m_status = nullptr;
    QListView *m_list = nullptr;
    class Model;
    Model *m_model = nullptr;
    QLabel *m_strict = nullptr;
};
