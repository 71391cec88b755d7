#pragma once

#include "core/json_util.h"

#include <QCoroTask>
#include <QList>
#include <QObject>
#include <QString>

#include <memory>
#include <optional>

class ApiClient;
class ApiSession;

namespace scheduled {

// What the page reads of a task map. textAt: the member's text form, "" when absent or null.
QString textAt(const Json &map, const char *key);
QString taskId(const Json &task);
bool isEnabled(const Json &task);
QString repeatOf(const Json &task);

} // namespace scheduled

// The scheduled tasks page without its widgets: the user's tasks on the server and the server's
// sovereignty mode, the load in flight and its failure, the row actions (run now, pause or
// resume, delete) and the editor's save. The page and its editor show this state and call these
// operations; what the user is to be told comes out as notices for the window's snack bar.
class ScheduledTasks : public QObject {
    Q_OBJECT
public:
    explicit ScheduledTasks(ApiSession *session, QObject *parent = nullptr);
    ~ScheduledTasks() override;

    // The task maps of the last applied answer, in the server's order.
    QList<Json> tasks() const { return m_tasks; }
    QString sovereigntyMode() const { return m_sovereigntyMode; }
    // True from the start until the newest load's answer (or failure) is applied.
    bool isLoading() const { return m_loading; }
    // The text form of the newest load's failure; none after a successful one.
    std::optional<QString> error() const { return m_error; }

    // Starts a load; only the newest load's answer is applied.
    void reload();
    // The row action "run", "toggle" or "delete" on that task; a task without an id is left
    // alone. Every action but a refused run reloads the list afterwards.
    void act(Json task, QString choice);

    // ---- the editor's save ----
    // An editor opens: a save an earlier one left running no longer reaches it.
    void startEditing();
    // Sends the task map: a new task without `taskId`, else a change of that task. Nothing while
    // a save is under way.
    void save(std::optional<QString> taskId, Json task);
    bool isSaving() const { return m_saving; }
    // The server's refusal or the failure's text form of the last save; none while it runs.
    std::optional<QString> saveError() const { return m_saveError; }

Q_SIGNALS:
    // The tasks, the mode, the loading flag or the error changed.
    void changed();
    // A short notice for the window's snack bar.
    void snackRequested(const QString &text);
    // A save started or ended without being stored (refused or failed).
    void saveChanged();
    // The server stored the task.
    void saved();

private:
    QCoro::Task<> load(quint64 generation);
    QCoro::Task<> runAction(Json task, QString choice);
    QCoro::Task<> runSave(quint64 generation, std::optional<QString> taskId, Json task);

    std::unique_ptr<ApiClient> m_api;
    QList<Json> m_tasks;
    QString m_sovereigntyMode;
    bool m_loading = true;
    std::optional<QString> m_error;
    quint64 m_generation = 0;

    bool m_saving = false;
    std::optional<QString> m_saveError;
    quint64 m_saveGeneration = 0;
};
