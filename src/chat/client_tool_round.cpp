/*
 * Runs the client side of a tool round. For each batch of calls the server hands back, it checks
 * each call's capability token against the server's signing key, asks the user to confirm calls
 * when the mode requires it, runs them locally or through MCP, and posts the results, looping
 * while the answer asks for more client tools. run() drives this over an Exchange that begin()
 * creates; the exchange claims the run's tools with a cancel that halts the exchange, the post and
 * the tool processes, and close() or fail() release them. The signing key cache, the seen nonces
 * and the sudo password live on the object across exchanges.
 */
#include "chat/client_tool_round.h"

#include "chat/chat_prompts.h"
#include "chat/chat_run.h"
#include "chat/chat_view_settings.h"
#include "chat/turn_scope.h"
#include "core/api.h"
#include "core/api_session.h"
#include "core/async.h"
#include "core/errors.h"
#include "core/i18n/strings.h"
#include "core/state/chats.h"
#include "core/state/sovereignty.h"
#include "core/text_util.h"
#include "core/transport.h"
#include "services/executor/executor.h"
#include "services/mcp/mcp_store.h"

#include <QStringList>

#include <algorithm>
#include <string>
#include <utility>

namespace {

const QString kAssistant = QStringLiteral("assistant");
const QString kStoppedResult = QStringLiteral("BLOCKED: you stopped this run");
const QString kNoKey = QStringLiteral("box public key unavailable \u2014 cannot verify");
const QString kHidden = QStringLiteral("[password hidden]");

// What sudo says when it refused the password it was given.
bool sudoRejected(const QString &observation)
{
    // Any of three phrases counts, two of them case-insensitively; a match makes hideSudoPassword
    // forget the stored password.
    return observation.contains(QLatin1String("administrator password was rejected"))
           || observation.contains(QLatin1String("incorrect password"), Qt::CaseInsensitive)
           || observation.contains(QLatin1String("Sorry, try again"), Qt::CaseInsensitive);
}

// A token's expiry has passed (it is checked again after the user answered a confirmation).
bool tokenExpired(const PendingCall &call, qint64 nowSec)
{
    // A call with no object token has nothing that can expire. An object token without a numeric
    // exp counts as expired. With exp 100, a now of 101 is expired and a now of 100 is not.
    if (!call.cap || !call.cap->is_object())
        return false;
    const Json *exp = json::member(*call.cap, "exp");
    if (!exp || !exp->is_number())
        return true;
    return exp->get<double>() < double(nowSec);
}

// Awaits a post whose answer nobody reads; its exceptions are swallowed so the detached task ends
// quietly.
QCoro::Task<> ignoreAnswer(QCoro::Task<FinalPayload> post)
{
    try {
        co_await std::move(post);
    } catch (...) {
    }
}

Json resultOf(const QString &observation, bool success)
{
    return ToolExecResult{observation, success}.toJson();
}

// The note on the run when the pin refuses the server's key: what differs, the id, or under the
// pinned id the key itself (its fingerprint), or a key that cannot be read at all.
QString pinRefusal(const QString &pin, const QString &pinnedFingerprint, const QString &keyId, const QString &pem)
{
    const QString tail = QStringLiteral(" \u2014 refusing");
    // A different id is reported first; only under a matching id are the key's fingerprint and the
    // pinned fingerprint compared.
    if (keyId != pin)
        return QStringLiteral("box key_id ") + keyId + QStringLiteral(" != pinned ") + pin + tail;
    const std::optional<QString> fingerprint = capverify::keyFingerprint(pem);
    if (!fingerprint)
        return QStringLiteral("box key_id ") + keyId + QStringLiteral(": the key cannot be read") + tail;
    return QStringLiteral("box key_id ") + keyId + QStringLiteral(": key fingerprint ") + *fingerprint
           + QStringLiteral(" != pinned ") + pinnedFingerprint + tail;
}

// What the chat is told when the exchange ended on a throw.
QString failureMessage(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const ApiException &e) {
        // Gateway statuses 502 to 504 read as an unreachable backend; any other status adds the
        // error's own text.
        if (e.statusCode >= 502 && e.statusCode <= 504)
            return L10nX::tr(QStringLiteral("backend_unreachable"));
        return L10nX::tr(QStringLiteral("local_tool_failed")) + QLatin1Char(' ') + e.toString();
    } catch (const std::exception &e) {
        return L10nX::tr(QStringLiteral("local_tool_failed")) + QLatin1Char(' ') + QString::fromUtf8(e.what());
    } catch (...) {
        return L10nX::tr(QStringLiteral("local_tool_failed"));
    }
}

} // namespace

struct ClientToolRound::Exchange {
    explicit Exchange(TurnScope s) : scope(std::move(s)), chatId(scope.chatId()) {}

    // The turn's cancel handle ends the post in flight and its retries and the key request; the
    // exchange's own stop ends the tools' process groups.
    TurnScope scope;
    QString chatId;
    QString workspace;
    bool confirmAll = false;
    // Shared with the cancel lambda from begin(), which the run holds and which may outlive the
    // exchange.
    std::shared_ptr<bool> halted = std::make_shared<bool>(false);
    std::unique_ptr<LocalToolExecutor> executor;
    // The number of trace entries already shown as think events, so each answer only adds the
    // entries after it.
    qint64 traceCursor = 0;
};

ClientToolRound::ClientToolRound(ChatServices services, ChatTimings timings, const ChatViewSettings &view,
                                 QObject *parent)
    : QObject(parent), m_services(services), m_timings(std::move(timings)), m_view(view)
{
}

ClientToolRound::~ClientToolRound() = default;

QList<Json> ClientToolRound::toolSchemas(McpStore *mcp)
{
    // The net command schema always comes first; MCP schemas are added only when the store returns
    // an array.
    QList<Json> schemas{executor::netCommandSchema()};
    if (mcp) {
        const Json more = mcp->toolSchemas();
        if (more.is_array())
            for (const Json &schema : more)
                schemas.append(schema);
    }
    return schemas;
}

void ClientToolRound::showProgress(ChatRun &run, const FinalPayload &answer, qint64 cursor)
{
    // A negative cursor is clamped to 0. With cursor 3 and a trace of 5, entries 3 and 4 are
    // shown; entries without a thought or with blank text add nothing.
    for (qsizetype i = std::max<qint64>(0, cursor); i < answer.trace.size(); ++i) {
        const Json *thought = json::present(answer.trace.at(i), "thought");
        const QString text = thought ? text::trimmed(json::textForm(*thought)) : QString();
        if (!text.isEmpty())
            run.appendEvent(LoopEvent{LoopKind::think, Json{{"text", json::toStd(text)}}});
    }
    run.appendEvents(answer.announcementEvents());
}

// ---------------------------------------------------------------------------------------------
// The exchange

QCoro::Task<ClientToolRound::End> ClientToolRound::run(TurnScope scope, ClientToolRequest request, qint64 traceCursor,
                                                       bool announced)
{
    const QPointer<ClientToolRound> self(this);
    // If the page is hidden, the run is not touched and an empty End is returned.
    if (!scope.pageShown())
        co_return End{};
    const ExchangePtr x = begin(scope, traceCursor);
    try {
        for (;;) {
            if (stopped(*x))
                break;
            auto batch = runBatch(x, request, announced);
            Json results = co_await std::move(batch);
            // The round may be destroyed while suspended; after every await it is checked and, if
            // gone, an empty End is returned without touching the exchange.
            if (!self)
                co_return End{};
            auto post = postResults(x, request.requestId, std::move(results));
            std::optional<FinalPayload> answer = co_await std::move(post);
            if (!self)
                co_return End{};
            // postResults returns no answer only when the results were posted after a stop, so the
            // exchange closes.
            if (!answer || stopped(*x))
                break;
            ChatRun &run = x->scope.run();
            run.learnAnswerRunId(answer->runId);
            showProgress(run, *answer, x->traceCursor);
            x->traceCursor = answer->trace.size();
            x->scope.repaint();
            // If the server asks for another batch, the loop goes on with it; announced goes back
            // to false so each new call gets its own action event.
            if (answer->pendingClientTools && !answer->pendingClientTools->calls.isEmpty()) {
                request = *answer->pendingClientTools;
                announced = false;
                continue;
            }
            // Tools are released explicitly because close() does nothing once the scope is over.
            run.releaseTools();
            close(*x);
            co_return End{std::move(answer), false};
        }
    } catch (...) {
        if (!self)
            co_return End{};
        // fail() tells whether an error message went into the chat; End carries that flag out.
        const bool told = fail(*x, std::current_exception());
        co_return End{std::nullopt, told};
    }
    close(*x);
    co_return End{};
}

ClientToolRound::ExchangePtr ClientToolRound::begin(const TurnScope &scope, qint64 traceCursor)
{
    const QPointer<ClientToolRound> self(this);
    const ExchangePtr x = std::make_shared<Exchange>(scope);
    ChatRun &run = scope.run();
    x->workspace = chat_run::workspaceOf(run, m_services.chats->byId(scope.chatId()));
    // Taken once per exchange and applied to every call of every batch in it.
    x->confirmAll = run.takeConfirmAllTools();

    executor::ProcessSettings processes;
    processes.sudoProgram = m_timings.sudoProgram;
    const proc::CancelHandle toolStop = processes.stop;
    CancelHandle postCancel = scope.cancel();
    // The captured handles are copies, so the run can still cancel after the exchange is gone: the
    // halted flag stops further batches, postCancel ends the post and the key request, and
    // toolStop ends the tool process groups.
    std::function<void()> cancel = [postCancel, toolStop, halted = x->halted]() mutable {
        *halted = true;
        postCancel.cancel();
        toolStop.cancel();
    };
    ChatRun *record = &run;
    x->executor = std::make_unique<LocalToolExecutor>(
        x->workspace, [self, scope] { return sudoFor(self, scope); },
        [self, record] {
            if (self)
                record->beat();
        },
        m_services.session, processes);

    // From here the run holds the cancel until releaseTools.
    run.claimTools(std::move(cancel));
    run.beat();
    scope.repaint();
    // A negative cursor is counted from the run's think events: two think events and one action
    // give a cursor of 2.
    if (traceCursor < 0) {
        traceCursor = 0;
        for (const LoopEvent &e : run.events())
            traceCursor += e.kind == LoopKind::think ? 1 : 0;
    }
    x->traceCursor = traceCursor;
    return x;
}

bool ClientToolRound::stopped(const Exchange &x) const
{
    // Any of the three ends the exchange: its own cancel, a turn that is no longer ongoing, or a
    // run marked stopped.
    return *x.halted || !x.scope.ongoing() || x.scope.run().stopped();
}

void ClientToolRound::close(const Exchange &x)
{
    // Once the scope is over, there is nothing left to release or repaint.
    if (x.scope.over())
        return;
    ChatRun &run = x.scope.run();
    run.releaseTools();
    run.beat();
    x.scope.repaint();
}

bool ClientToolRound::fail(const Exchange &x, std::exception_ptr error)
{
    // If the page is hidden or the run was stopped, the failure is closed quietly and nothing is
    // added to the chat.
    if (!x.scope.pageShown() || stopped(x)) {
        close(x);
        return false;
    }
    const QString message = failureMessage(error);
    ChatRun &run = x.scope.run();
    run.stopWatchdog();
    // The failure text becomes an assistant message and the chat is marked as errored before the
    // loop is dropped.
    m_services.chats->addMessageTo(x.chatId, kAssistant, message);
    m_services.chats->setStatus(x.chatId, QStringLiteral("error"));
    run.dropLoop();
    close(x);
    return true;
}

QCoro::Task<Json> ClientToolRound::runBatch(ExchangePtr x, ClientToolRequest request, bool announced)
{
    const QPointer<ClientToolRound> self(this);
    // Checks apply unless a sovereignty store exists and turns enforcement off; with no store,
    // they apply.
    const bool checked = !m_services.sovereignty || m_services.sovereignty->enforceCap();
    std::optional<Json> key;
    // The key is fetched only when the request says it is signed; otherwise key stays empty and
    // refusal() decides without it.
    if (checked && request.capSigning.value_or(false)) {
        auto fetch = ensureBoxKey(x);
        key = co_await std::move(fetch);
        if (!self)
            co_return Json::object();
    }
    Json results = Json::object();
    for (const PendingCall &call : request.calls) {
        auto step = callResult(x, request, call, checked, key, announced);
        Json result = co_await std::move(step);
        if (!self)
            co_return Json::object();
        // Results are keyed by call id, or by name when the call has none; two calls with the same
        // name and no id leave only the later result.
        results[json::toStd(call.id.value_or(call.name))] = std::move(result);
    }
    co_return results;
}

QCoro::Task<Json> ClientToolRound::callResult(ExchangePtr x, ClientToolRequest request, PendingCall call, bool checked,
                                              std::optional<Json> key, bool announced)
{
    const QPointer<ClientToolRound> self(this);
    // Calls reached after a stop get a blocked result and are not run.
    if (stopped(*x))
        co_return resultOf(kStoppedResult, false);
    ChatRun &run = x->scope.run();
    // When announced is true, the action events are already on the run and are not added again.
    if (!announced) {
        run.appendEvent(LoopEvent{LoopKind::action, Json{{"tool", json::toStd(call.name)},
                                                         {"name", json::toStd(call.name)},
                                                         {"arguments", call.arguments}}});
        x->scope.repaint();
    }
    // An empty reason means the call passed, or that no checks apply.
    const QString reason = checked ? refusal(request, call, key) : QString();
    if (!reason.isEmpty()) {
        const QString text = QStringLiteral("DENIED: capability token ") + reason;
        run.appendEvent(
            LoopEvent{LoopKind::observe, Json{{"tool", json::toStd(call.name)}, {"observation", json::toStd(text)}}});
        x->scope.repaint();
        co_return resultOf(text, false);
    }
    // Outside the automatic mode, every call is confirmed when confirmAll is set; otherwise only
    // risky tools are.
    if (m_view.mode() != ChatMode::automatic && (x->confirmAll || executor::isRiskyTool(call.name))) {
        auto ask = confirmCall(x, call, checked);
        const std::optional<Json> blocked = co_await std::move(ask);
        if (!self)
            co_return Json::object();
        // A declined, stopped or expired call returns its blocking result in place of running.
        if (blocked)
            co_return Json(*blocked);
    }
    auto exec = execute(x, call);
    ToolExecResult result = co_await std::move(exec);
    if (!self)
        co_return Json::object();
    // The password is hidden before the observation reaches the run's events or the server.
    hideSudoPassword(result);
    // Only successful calls are recorded as written files.
    if (result.success)
        m_files.recordWrittenFile(x->chatId, call.name, call.arguments);
    // The observation is shown only while the page is visible; the result is returned to the
    // server either way.
    if (x->scope.pageShown()) {
        run.appendEvent(LoopEvent{LoopKind::observe, Json{{"tool", json::toStd(call.name)},
                                                          {"observation", json::toStd(result.observation)}}});
        x->scope.repaint();
        x->scope.scrollToEnd(false);
    }
    co_return result.toJson();
}

QCoro::Task<std::optional<Json>> ClientToolRound::confirmCall(ExchangePtr x, PendingCall call, bool checked)
{
    const QPointer<ClientToolRound> self(this);
    auto ask = confirmTool(call, x->chatId, x->workspace);
    const bool yes = co_await std::move(ask);
    if (!self)
        co_return std::nullopt;
    // The answer may come long after the check: the run, the page and the token must all still
    // hold.
    if (stopped(*x))
        co_return resultOf(kStoppedResult, false);
    if (!yes)
        co_return resultOf(QStringLiteral("BLOCKED: you declined ") + call.name, false);
    // The token is checked again because it may have expired while the dialog was open.
    if (checked && tokenExpired(call, capNow()))
        co_return resultOf(QStringLiteral("DENIED: capability token expired"), false);
    co_return std::nullopt;
}

QCoro::Task<ToolExecResult> ClientToolRound::execute(ExchangePtr x, PendingCall call)
{
    McpStore *mcp = m_services.mcp;
    ToolExecResult result;
    try {
        // Without an MCP store, mcp_connect falls through to the local executor like any other
        // name.
        if (call.name == QLatin1String("mcp_connect") && mcp) {
            auto connect = mcp->connectFromTool(call.arguments);
            result.observation = co_await std::move(connect);
            // A connect counts as failed on an "ERROR" prefix, while a managed MCP call below
            // needs "ERROR:".
            result.success = !result.observation.startsWith(QLatin1String("ERROR"));
        } else if (mcp && mcp->manager() && mcp->manager()->handles(call.name)) {
            auto mcpCall = mcp->manager()->call(call.name, call.arguments);
            result.observation = co_await std::move(mcpCall);
            result.success = !result.observation.startsWith(QLatin1String("ERROR:"));
        } else {
            auto exec = x->executor->execute(call.name, call.arguments);
            result = co_await std::move(exec);
        }
    } catch (const std::exception &e) {
        result = ToolExecResult{QStringLiteral("ERROR: ") + QString::fromUtf8(e.what()), false};
    }
    co_return result;
}

QCoro::Task<std::optional<FinalPayload>> ClientToolRound::postResults(ExchangePtr x, QString requestId, Json results)
{
    // After a stop the server still learns the results, once, without keeping the page busy with
    // retries.
    const bool afterStop = stopped(*x);
    Json context = Json::object();
    context["cwd"] = json::toStd(x->workspace);
    auto post = ApiClient(m_services.session)
                    .toolResult(requestId, std::move(results), m_view.approvalMode(), toolSchemas(), std::move(context),
                                x->scope.run().model(), m_view.supervisor(),
                                afterStop ? std::nullopt : std::optional<CancelHandle>(x->scope.cancel()), !afterStop);
    if (afterStop) {
        // Nobody waits for this answer.
        async::spawn(ignoreAnswer(std::move(post)));
        co_return std::nullopt;
    }
    FinalPayload answer = co_await std::move(post);
    co_return answer;
}

void ClientToolRound::hideSudoPassword(ToolExecResult &result)
{
    if (!m_sudoPassword || m_sudoPassword->isEmpty())
        return;
    // The password never travels in an observation, a rejected one included; a rejected one is
    // asked for again next time instead of being sent for the rest of the page's life.
    result.observation.replace(*m_sudoPassword, kHidden);
    if (sudoRejected(result.observation))
        m_sudoPassword.reset();
}

// ---------------------------------------------------------------------------------------------
// The capability checks

QCoro::Task<std::optional<Json>> ClientToolRound::ensureBoxKey(ExchangePtr x)
{
    const QPointer<ClientToolRound> self(this);
    // The session address and the pin together form the cache key for the signing key.
    const QString base = m_services.session ? m_services.session->base() : QString();
    const QString pin = m_services.sovereignty ? m_services.sovereignty->pinnedKeyId() : QString();
    // The cache serves only the address and the pin it was fetched for: a pin set meanwhile
    // takes effect at the next batch.
    // Returned as copies: QCoro's co_return moves out of a member it is handed by name.
    if (m_boxKey && m_boxKeyBase == base && m_boxKeyPin == pin)
        co_return std::optional<Json>(m_boxKey);
    // The cache is cleared before fetching, so a failed or refused fetch leaves no stale key
    // behind.
    m_boxKey.reset();
    QString refusal;
    // A key id that differs from the pin is asked once more (a rotation may be under way).
    for (int attempt = 0; attempt < 2; ++attempt) {
        Json answer;
        try {
            Transport::Options options;
            // The timeout is held to at least 1 ms.
            options.timeoutMs = std::max(1, m_timings.boxKeyTimeoutMs);
            options.cancel = x->scope.cancel();
            auto fetch = api::exchange(Transport(m_services.session), QByteArrayLiteral("GET"),
                                       QStringLiteral("/agent/box_pubkey"), std::nullopt, options);
            answer = (co_await std::move(fetch)).body;
        } catch (...) {
            co_return std::nullopt;
        }
        if (!self)
            co_return std::nullopt;
        const std::optional<QString> pem = json::optText(answer, "public_pem");
        const std::optional<QString> keyId = json::optText(answer, "key_id");
        // A server that says it does not sign is asked again at the next batch: an answer that
        // could have been altered on the way must not switch verification off for good.
        if (!answer.is_object() || !json::boolOr(answer, "signing") || !pem || !keyId)
            co_return std::nullopt;
        // The pin holds the key too: another key under the pinned id is refused like another id.
        SovereigntyStore *sovereignty = m_services.sovereignty;
        // With no pin, any key is accepted. With a pin, the id must match, and a sovereignty
        // store, when present, must accept the key.
        if (!pin.isEmpty() && (*keyId != pin || (sovereignty && !sovereignty->acceptKey(*keyId, *pem)))) {
            refusal = pinRefusal(pin, sovereignty ? sovereignty->pinnedKeyFingerprint() : QString(), *keyId, *pem);
            continue;
        }
        m_boxKey = Json{{"keyId", json::toStd(*keyId)}, {"pubPem", json::toStd(*pem)}};
        m_boxKeyBase = base;
        m_boxKeyPin = pin;
        co_return std::optional<Json>(m_boxKey);
    }
    // Reached only after both attempts were refused by the pin.
    if (x->scope.pageShown()) {
        x->scope.run().appendEvent(
            LoopEvent{LoopKind::observe, Json{{"tool", "cap"}, {"observation", json::toStd(refusal)}}});
        x->scope.repaint();
    }
    co_return std::nullopt;
}

qint64 ClientToolRound::capNow() const
{
    // The test clock from the timings is used when it is set, else the system clock.
    return m_timings.capNowSec ? m_timings.capNowSec() : capverify::systemNowSec();
}

QString ClientToolRound::refusal(const ClientToolRequest &request, const PendingCall &call,
                                 const std::optional<Json> &key)
{
    // Unsigned requests and calls pass only when a sovereignty store allows them.
    const bool allowUnsigned = m_services.sovereignty && m_services.sovereignty->allowUnsignedDev();
    // A request that does not say it is signed counts as unsigned: stripping the field must not
    // switch the checks off.
    if (!request.capSigning.value_or(false))
        return allowUnsigned ? QString() : QStringLiteral("server is unsigned");
    // A call marked unsigned but carrying a token goes on to the full check.
    if (call.capUnsigned && !call.cap)
        return allowUnsigned ? QString() : QStringLiteral("unsigned args");
    // A lone surrogate was read as U+FFFD: the arguments are no longer what was signed, and
    // running them would be running them unchecked.
    if (call.argsReplaced)
        return QStringLiteral("unverifiable args (lone surrogate)");
    if (!key)
        return kNoKey;
    // Only nonces of expired tokens are forgotten: they fail on their expiry before the nonce.
    m_seenNonces.dropExpired(capNow());
    capverify::CapCall expected;
    expected.args = call.arguments;
    // The id falls back to the name, matching the key its result is posted under.
    expected.callId = call.id.value_or(call.name);
    expected.keyId = json::textOr(*key, "keyId");
    expected.pubPem = json::textOr(*key, "pubPem");
    expected.requestId = request.requestId;
    expected.tool = call.name;
    const capverify::CapResult result = capverify::verifyCap(call.cap, call.capSig, expected, m_seenNonces,
                                                             [this] { return capNow(); });
    // An empty reason means the call is allowed.
    return result.ok() ? QString() : result.reason();
}

// ---------------------------------------------------------------------------------------------
// Confirmations and the administrator password

QString ClientToolRound::confirmationText(const PendingCall &call, const QString &chatTitle, const QString &workspace)
{
    QString detail;
    // Shell calls show the command, net calls show host:port and the message, and all other calls
    // show their path.
    if (call.name == QLatin1String("run_shell"))
        detail = executor::textArg(call.arguments, "command").value_or(QString());
    else if (call.name == QLatin1String("net_command"))
        detail = executor::quotedArg(call.arguments, "host") + QLatin1Char(':')
                 + executor::quotedArg(call.arguments, "port") + QStringLiteral("  \u2192  ")
                 + executor::quotedArg(call.arguments, "message");
    else
        detail = executor::textArg(call.arguments, "path").value_or(QString());
    // An empty detail is replaced by the no-detail text; the empty string adds a blank line after
    // it.
    QStringList lines{detail.isEmpty() ? L10nX::tr(QStringLiteral("no_detail")) : detail, QString()};
    // Every argument in full, in the order the agent gave them: what runs is what the user saw.
    if (call.arguments.is_object())
        for (auto it = call.arguments.begin(); it != call.arguments.end(); ++it)
            lines << QString::fromStdString(it.key()) + QStringLiteral(": ") + json::textForm(it.value());
    lines << QString() << QStringLiteral("Chat: ") + chatTitle << QStringLiteral("Workspace: ") + workspace;
    return lines.join(QLatin1Char('\n'));
}

QCoro::Task<bool> ClientToolRound::confirmTool(PendingCall call, QString chatId, QString workspace)
{
    // With no prompts, every confirmation counts as declined.
    if (!m_services.prompts)
        co_return false;
    // A chat that cannot be found gives an empty title.
    const std::optional<Conversation> c = m_services.chats->byId(chatId);
    const QString title = L10nX::tr(QStringLiteral("run_tool_q"),
                                    {{QStringLiteral("tool"), strings::isolateLtr(call.name)}});
    const QString body = confirmationText(call, c ? c->title : QString(), workspace);
    auto ask = m_services.prompts->confirmTool(title, body);
    co_return co_await std::move(ask);
}

QCoro::Task<std::optional<QString>> ClientToolRound::askSudoPassword()
{
    // A copy: QCoro's co_return moves out of a member it is handed by name.
    if (m_sudoPassword && !m_sudoPassword->isEmpty())
        co_return std::optional<QString>(m_sudoPassword);
    if (!m_services.prompts)
        co_return std::nullopt;
    const QPointer<ClientToolRound> self(this);
    auto ask = m_services.prompts->askPassword(L10nX::tr(QStringLiteral("sudo_prompt")));
    std::optional<QString> answer = co_await std::move(ask);
    // An empty answer counts as a cancel and is not stored.
    if (!self || !answer || answer->isEmpty())
        co_return std::nullopt;
    m_sudoPassword = answer;
    co_return answer;
}

QCoro::Task<std::optional<QString>> ClientToolRound::sudoFor(QPointer<ClientToolRound> self, TurnScope scope)
{
    // Returns no password if the round is gone or the page is hidden; otherwise asks through the
    // live round.
    if (!self || !scope.pageShown())
        co_return std::nullopt;
    auto ask = self->askSudoPassword();
    co_return co_await std::move(ask);
}

#include "moc_client_tool_round.cpp"
