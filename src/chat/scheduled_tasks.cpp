/*
 * Keeps the scheduled-task list and the editor's save state in step with the server, using
 * coroutines started with async::spawn. reload bumps m_generation and starts load, and only the
 * load whose generation is still the newest writes the tasks, mode or error and clears the loading
 * flag. act runs one row action and then calls reload unless a run was refused. save is guarded by
 * m_saving and tags its coroutine with m_saveGeneration, which startEditing bumps so that a result
 * meant for a closed editor is ignored. Each coroutine works on a copy of the ApiClient and checks
 * a QPointer after awaiting, because the object may be destroyed while a request is pending.
 */
#include "chat/scheduled_tasks.h"

#include "core/api.h"
#include "core/async.h"
#include "core/errors.h"
#include "core/i18n/strings.h"

#include <QPointer>

namespace scheduled {

QString textAt(const Json &map, const char *key)
{
    const Json *value = json::present(map, key);
    return value ? json::textForm(*value) : QString();
}

// Uses the same rule as textAt for the "id" member, so a missing or null id gives "", which act
// treats as no task.
QString taskId(const Json &task)
{
    const Json *id = json::present(task, "id");
    return id ? json::textForm(*id) : QString();
}

// Only a real JSON true counts: a string "true" or the number 1 reads as disabled, so toggling
// such a task sends enabled true.
bool isEnabled(const Json &task)
{
    const Json *enabled = json::member(task, "enabled");
    return enabled && enabled->is_boolean() && enabled->get<bool>();
}

// A missing schedule, a non-object schedule, or a missing or null repeat all read as "once"; any
// other repeat value gives its text form.
QString repeatOf(const Json &task)
{
    const Json *schedule = json::member(task, "schedule");
    const Json *repeat = schedule && schedule->is_object() ? json::present(*schedule, "repeat") : nullptr;
    return repeat ? json::textForm(*repeat) : QStringLiteral("once");
}

} // namespace scheduled

namespace {

// The text form of a caught failure: an ApiException's "ApiException(status): message".
QString failureText(std::exception_ptr error)
{
    // Rethrowing is how the type behind an exception_ptr is tested; anything that is not an
    // ApiException falls through to errorText.
    try {
        std::rethrow_exception(error);
    } catch (const ApiException &e) {
        return e.toString();
    } catch (...) {
    }
    return errorText(error);
}

} // namespace

ScheduledTasks::ScheduledTasks(ApiSession *session, QObject *parent)
    : QObject(parent), m_api(std::make_unique<ApiClient>(session))
{
}

ScheduledTasks::~ScheduledTasks() = default;

void ScheduledTasks::reload()
{
    // The loading flag and the cleared error are shown before any answer arrives, and
    // ++m_generation marks this load as the newest.
    m_loading = true;
    m_error.reset();
    Q_EMIT changed();
    async::spawn(load(++m_generation));
}

QCoro::Task<> ScheduledTasks::load(quint64 generation)
{
    QPointer<ScheduledTasks> self(this);
    ApiClient api = *m_api;
    Json answer;
    std::optional<QString> failure;
    try {
        answer = co_await api.listScheduled();
    } catch (...) {
        failure = failureText(std::current_exception());
    }
    // An older load answering late would bring back what a later change removed.
    if (!self || generation != m_generation)
        co_return;
    // A failure sets only the error, and the previous tasks and mode stay on show.
    if (failure) {
        m_error = failure;
    } else {
        // Entries of "tasks" that are not objects are skipped, and without a list the task list
        // becomes empty.
        QList<Json> tasks;
        if (const Json *list = json::optList(answer, "tasks"))
            for (const Json &t : *list)
                if (t.is_object())
                    tasks.append(t);
        m_tasks = std::move(tasks);
        m_sovereigntyMode = scheduled::textAt(answer, "sovereignty_mode");
    }
    // Loading ends on both success and failure.
    m_loading = false;
    Q_EMIT changed();
}

void ScheduledTasks::act(Json task, QString choice)
{
    if (scheduled::taskId(task).isEmpty())
        return;
    async::spawn(runAction(std::move(task), std::move(choice)));
}

QCoro::Task<> ScheduledTasks::runAction(Json task, QString choice)
{
    QPointer<ScheduledTasks> self(this);
    const QString id = scheduled::taskId(task);
    const QString queued = L10nX::tr(QStringLiteral("sch_queued"));
    ApiClient api = *m_api;
    std::optional<QString> notice;
    bool reloadAfter = true;
    try {
        if (choice == QLatin1String("run")) {
            // The answer is either a refusal text or none. A refusal becomes the notice and skips
            // the reload, while none means the run was queued.
            const std::optional<QString> refused = co_await api.runScheduledNow(id);
            if (refused) {
                notice = *refused;
                reloadAfter = false;
            } else {
                notice = queued;
            }
        } else if (choice == QLatin1String("toggle")) {
            Json change = Json::object();
            // Only the flipped flag is sent, computed from the row's own map; e.g. a row showing
            // enabled false sends enabled true.
            change["enabled"] = !scheduled::isEnabled(task);
            auto work = api.updateScheduled(id, std::move(change));
            co_await std::move(work);
        } else if (choice == QLatin1String("delete")) {
            co_await api.deleteScheduled(id);
        } else {
            // An unknown choice ends here with no notice and no reload.
            co_return;
        }
    } catch (...) {
        // A thrown failure becomes the notice, and because reloadAfter is still true the list is
        // reloaded.
        notice = failureText(std::current_exception());
    }
    // Unlike load there is no generation check, so every action's outcome is reported.
    if (!self)
        co_return;
    if (notice)
        Q_EMIT snackRequested(*notice);
    if (reloadAfter)
        reload();
}

void ScheduledTasks::startEditing()
{
    // Any save still running now carries an old generation, so its result is dropped in runSave.
    ++m_saveGeneration;
    m_saving = false;
    m_saveError.reset();
}

void ScheduledTasks::save(std::optional<QString> taskId, Json task)
{
    // A second save while one runs is ignored, not queued.
    if (m_saving)
        return;
    m_saving = true;
    m_saveError.reset();
    Q_EMIT saveChanged();
    async::spawn(runSave(m_saveGeneration, std::move(taskId), std::move(task)));
}

QCoro::Task<> ScheduledTasks::runSave(quint64 generation, std::optional<QString> taskId, Json task)
{
    QPointer<ScheduledTasks> self(this);
    ApiClient api = *m_api;
    std::optional<QString> refusal;
    std::optional<QString> failure;
    try {
        if (taskId) {
            auto work = api.updateScheduled(*taskId, std::move(task));
            refusal = (co_await std::move(work)).refused;
        } else {
            auto work = api.createScheduled(std::move(task));
            refusal = (co_await std::move(work)).refused;
        }
    } catch (...) {
        failure = failureText(std::current_exception());
    }
    // A stale save changes nothing here, because startEditing has already cleared m_saving for the
    // new editor.
    if (!self || generation != m_saveGeneration)
        co_return;
    m_saving = false;
    // Success emits only saved; saveChanged is reserved for a refused or failed save.
    if (!refusal && !failure) {
        Q_EMIT saved();
        co_return;
    }
    // At most one of the two is set, since a refusal is read only when no exception was thrown.
    m_saveError = refusal ? refusal : failure;
    Q_EMIT saveChanged();
}

#include "moc_scheduled_tasks.cpp"
