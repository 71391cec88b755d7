/*
 * Drives agent runs over REST: it stops and lists runs, posts tool results and approvals,
 * acknowledges turns and fetches the box public key. toolResult and approve build a JSON body and
 * hand it to postWithRetry. postWithRetry reposts that body until an answer reads as a
 * FinalPayload, the call is cancelled, a failure is final or the deadline has passed. The retry
 * timings are read from the session once per call, and the deadline is fixed before any renewal or
 * wait, so everything after that counts against it.
 */
#include "core/api.h"

#include "core/api_session.h"

#include "core/async.h"
#include "platform/os_info.h"

#include <QElapsedTimer>

// The REST client: agent runs.

namespace {

// Milliseconds since the first call in the process; the clock starts on first use, so that call
// returns about 0.
qint64 monotonicNow()
{
    static QElapsedTimer clock;
    if (!clock.isValid())
        clock.start();
    return clock.elapsed();
}

// The session's retry timings, read once per call.
api::RetryTimings timingsOf(const Transport &transport)
{
    // Without a session the defaults apply: a 400 ms back-off, a 1000 ms conflict wait, a
    // 3,570,000 ms deadline, the monotonic clock and an event-loop sleep.
    ApiSession *session = transport.session();
    return session ? session->retryTimings() : api::RetryTimings{};
}

// The clock and wait hooks in RetryTimings take over when set; otherwise the real clock and sleep
// are used.
qint64 retryNow(const api::RetryTimings &timings)
{
    return timings.now ? timings.now() : monotonicNow();
}

QCoro::Task<> retryWait(api::RetryTimings timings, int ms)
{
    if (timings.wait)
        co_await timings.wait(ms);
    else
        co_await async::sleepMs(ms);
}

Json arrayOf(const QList<Json> &items)
{
    Json out = Json::array();
    for (const Json &item : items)
        out.push_back(item);
    return out;
}

// Posts the same body until it is answered, by the retry policy of tool results and approvals.
// Each attempt waits without a time limit: the agent's next step may take long.
QCoro::Task<FinalPayload> postWithRetry(Transport transport, api::RetryTimings timings, QString path, Json body,
                                        qint64 deadline, std::optional<CancelHandle> cancel, bool retry)
{
    int backoffs = 0; // back-off retries made so far, at most three
    for (;;) {
        std::exception_ptr failure;
        bool conflict = false;
        bool backoff = false;
        try {
            Transport::Options options;
            options.timeoutMs = Transport::noLimit;
            options.cancel = cancel;
            const api::Answer answer = co_await api::exchange(transport, QByteArrayLiteral("POST"), path, body,
                                                              options);
            co_return FinalPayload::fromJson(json::requireMap(answer.body, "answer"), answer.replaced);
        } catch (const ApiException &e) {
            failure = std::current_exception();
            // 409 and 425 count as conflicts and do not use up the back-off budget; 502 to 504 are
            // back-off failures. Any other status is final.
            conflict = e.statusCode == 409 || e.statusCode == 425;
            backoff = e.statusCode >= 502 && e.statusCode <= 504;
        } catch (...) {
            // Network failures and answers that cannot be read as a payload alike.
            failure = std::current_exception();
            backoff = true;
        }
        const auto cancelled = [&cancel] { return cancel && cancel->isCancelled(); };
        // With retry off, or once cancelled, the failure is rethrown unchanged.
        if (!retry || cancelled())
            std::rethrow_exception(failure);
        // The deadline is checked before the wait, not after it, so one more attempt can begin
        // just past the deadline.
        if (conflict && retryNow(timings) < deadline) {
            co_await retryWait(timings, timings.conflictWaitMs);
            // A cancel during the wait rethrows the last failure instead of posting again.
            if (cancelled())
                std::rethrow_exception(failure);
            continue;
        }
        if (backoff && backoffs < 3 && retryNow(timings) < deadline) {
            // The wait doubles with each back-off. With backoffMs 400 the waits are 400, 800 and
            // 1600 ms, and a fourth back-off failure is rethrown. Conflicts in between do not
            // reset the count.
            co_await retryWait(timings, timings.backoffMs << backoffs);
            ++backoffs;
            if (cancelled())
                std::rethrow_exception(failure);
            continue;
        }
        // Final failures end here, as does a spent back-off budget or a passed deadline.
        std::rethrow_exception(failure);
    }
}

} // namespace

QCoro::Task<> ApiClient::stopRun(QString runId)
{
    // An empty run id sends nothing.
    if (runId.isEmpty())
        co_return;
    // A failed stop is swallowed; the caller is not told.
    try {
        co_await api::post(m_transport, QStringLiteral("/agent/runs/%1/stop").arg(api::pathComponent(runId)));
    } catch (...) {
    }
}

QCoro::Task<std::optional<QList<Json>>> ApiClient::listRuns()
{
    try {
        const Json answer = co_await api::get(m_transport, QStringLiteral("/agent/runs"));
        QList<Json> runs;
        if (const Json *list = json::optList(answer, "runs"))
            for (const Json &run : *list)
                runs.append(run);
        co_return runs;
    } catch (...) {
    }
    // Reached only after a failure. An answer without a runs list gives an empty list instead,
    // which callers can tell apart from this nullopt.
    co_return std::nullopt;
}

QCoro::Task<FinalPayload> ApiClient::toolResult(QString requestId, Json results, QString approvalMode,
                                                QList<Json> toolSchemas, Json context, std::optional<QString> model,
                                                bool supervisorMode, std::optional<CancelHandle> cancel, bool retry)
{
    // The client may go while the call waits: the call keeps its own transport.
    const Transport transport = m_transport;
    const api::RetryTimings timings = timingsOf(transport);
    // The deadline counts from the call, the renewal included.
    const qint64 deadline = retryNow(timings) + timings.deadlineMs;
    Json body = {{"request_id", json::toStd(requestId)},
                 {"results", std::move(results)},
                 {"approval_mode", json::toStd(approvalMode)},
                 {"client_machine_tools", json::of(api::machineToolNames())}};
    // model and client_tool_schemas are sent only when given; context and supervisor_mode are
    // always sent.
    if (model)
        body["model"] = json::toStd(*model);
    body["context"] = std::move(context);
    if (!toolSchemas.isEmpty())
        body["client_tool_schemas"] = arrayOf(toolSchemas);
    body["supervisor_mode"] = supervisorMode;
    // runRenewal swallows renewal failures, so the post goes ahead with whatever token the session
    // holds.
    if (ApiSession *session = transport.session())
        co_await session->renew();
    co_return co_await postWithRetry(transport, timings, QStringLiteral("/agent/tool_result"), std::move(body),
                                     deadline, std::move(cancel), retry);
}

QCoro::Task<FinalPayload> ApiClient::approve(QString approvalId, Json approvals, QString approvalMode,
                                             QList<Json> toolSchemas, std::optional<QString> model, bool supervisorMode,
                                             std::optional<CancelHandle> cancel)
{
    // Unlike toolResult, this call always retries, skips the token renewal and uses the client's
    // own transport. It always sends client_tools, client_os and client_tool_schemas, even as an
    // empty array.
    const api::RetryTimings timings = timingsOf(m_transport);
    const qint64 deadline = retryNow(timings) + timings.deadlineMs;
    Json body = {{"approval_id", json::toStd(approvalId)},
                 {"approvals", std::move(approvals)},
                 {"approval_mode", json::toStd(approvalMode)},
                 {"client_tools", true},
                 {"client_machine_tools", json::of(api::machineToolNames())},
                 {"client_os", json::toStd(platform::clientOs())},
                 {"client_tool_schemas", arrayOf(toolSchemas)}};
    if (model)
        body["model"] = json::toStd(*model);
    body["supervisor_mode"] = supervisorMode;
    co_return co_await postWithRetry(m_transport, timings, QStringLiteral("/agent/approve"), std::move(body), deadline,
                                     std::move(cancel), true);
}

QCoro::Task<> ApiClient::ackTurn(QString conversationId, QString assistantTurnId)
{
    try {
        // Bodies are built before the co_await: GCC 12 mishandles braced JSON temporaries there.
        const Json body = {{"conversation_id", json::toStd(conversationId)},
                           {"assistant_turn_id", json::toStd(assistantTurnId)}};
        // A failed acknowledgement is swallowed.
        co_await api::post(m_transport, QStringLiteral("/agent/turns/ack"), body);
    } catch (...) {
    }
}

QCoro::Task<Json> ApiClient::boxPubkey()
{
    // Failures propagate to the caller.
    const Json answer = co_await api::get(m_transport, QStringLiteral("/agent/box_pubkey"));
    co_return json::requireMap(answer, "box_pubkey");
}
