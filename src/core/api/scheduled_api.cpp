/*
 * Lists, creates, updates, runs and deletes scheduled tasks over REST. Create, update and run-now
 * turn certain refusals into a returned message instead of an exception: 409 or 413 for create,
 * and 409 for update and run. Every other failure propagates to the caller, as does any failure of
 * list and delete.
 */
#include "core/api.h"

// The REST client: scheduled tasks.

QCoro::Task<Json> ApiClient::listScheduled()
{
    const Json answer = co_await api::get(m_transport, QStringLiteral("/api/scheduled"));
    co_return json::requireMap(answer, "scheduled");
}

QCoro::Task<ApiClient::ScheduledResult> ApiClient::createScheduled(Json task)
{
    ScheduledResult out;
    try {
        const Json answer = co_await api::post(m_transport, QStringLiteral("/api/scheduled"), std::move(task));
        // On success task is set and refused stays empty; on a refusal only refused holds the
        // server's message.
        out.task = json::requireMap(answer, "task");
    } catch (const ApiException &e) {
        if (e.statusCode != 409 && e.statusCode != 413)
            throw;
        out.refused = e.message;
    }
    co_return out;
}

QCoro::Task<ApiClient::ScheduledResult> ApiClient::updateScheduled(QString taskId, Json task)
{
    ScheduledResult out;
    try {
        const Json answer = co_await api::patch(m_transport,
                                                QStringLiteral("/api/scheduled/") + api::pathComponent(taskId),
                                                std::move(task));
        out.task = json::requireMap(answer, "task");
    } catch (const ApiException &e) {
        if (e.statusCode != 409)
            throw;
        out.refused = e.message;
    }
    co_return out;
}

QCoro::Task<std::optional<QString>> ApiClient::runScheduledNow(QString taskId)
{
    try {
        co_await api::post(m_transport, QStringLiteral("/api/scheduled/%1/run").arg(api::pathComponent(taskId)));
    } catch (const ApiException &e) {
        if (e.statusCode != 409)
            throw;
        // The server's message on a 409; nullopt below means the run was accepted.
        co_return e.message;
    }
    co_return std::nullopt;
}

QCoro::Task<> ApiClient::deleteScheduled(QString taskId)
{
    co_await api::del(m_transport, QStringLiteral("/api/scheduled/") + api::pathComponent(taskId));
}
