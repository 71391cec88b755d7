/*
 * Reads the agent protocol's JSON records into the value types of models.h, and writes the request
 * that starts a run. Wire event names become a LoopKind through a fixed table. The "subagent:"
 * prefix is tested first, and unknown names fall back to message. LoopEvent's accessors then pull
 * text, tool names and ids out of a payload of any JSON shape. FinalPayload::fromJson builds its
 * nested PendingApproval and ClientToolRequest, whose call lists go through callsOf, and then
 * marks calls whose arguments met a lone surrogate. Strict readers fail the record on a
 * wrong-typed member, while lenient helpers such as mapEntries and textFormOf drop it.
 */
#include "core/models.h"

#include "core/text_util.h"
#include <QRegularExpression>

#include "core/errors.h"

namespace {

const QString &subagentPrefix()
{
    // A function-local static, built once on first use and shared by loopKindFromEvent and
    // loopEventFrom, so that both test and strip the same prefix.
    static const QString prefix = QStringLiteral("subagent:");
    return prefix;
}

// Text form of the member; absent or null gives "".
QString textFormOf(const Json &obj, const char *key)
{
    const Json *m = json::present(obj, key);
    return m ? json::textForm(*m) : QString();
}

// A list gives its map entries, anything else nothing.
QList<Json> mapEntries(const Json &obj, const char *key)
{
    QList<Json> out;
    // A missing member, a null or a non-list gives an empty list, and non-map elements are dropped
    // silently, unlike callsOf, which fails on them.
    const Json *m = json::member(obj, key);
    if (!m || !m->is_array())
        return out;
    for (const Json &item : *m) {
        if (item.is_object())
            out.push_back(item);
    }
    return out;
}

// A list of maps, each read as a pending call; any other element type fails the record.
QList<PendingCall> callsOf(const Json &obj, const char *key)
{
    QList<PendingCall> out;
    // An absent or null member gives no list and so no calls; every element must be a map, and
    // requireMap names the key when one is not.
    const Json *list = json::strictList(obj, key);
    if (!list)
        return out;
    out.reserve(qsizetype(list->size()));
    for (const Json &item : *list)
        out.push_back(PendingCall::fromJson(json::requireMap(item, key)));
    return out;
}

// The name is a text as the protocol has it; another type is shown by its text form (a text's is
// itself), so that an odd server never makes an event unreadable.
std::optional<QString> nameValue(const Json &value)
{
    return json::textForm(value);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// LoopEvent

QString LoopEvent::text() const
{
    // Numbers and booleans reach the default branch and come back in text form; a list gives ""
    // even when its items hold text.
    switch (payload.type()) {
    case Json::value_t::string:
        return json::toQString(payload.get_ref<const std::string &>());
    case Json::value_t::object:
        // The order decides on mixed maps: a payload with both "text" and "error" yields the
        // "text" member.
        for (const char *key : {"text", "thought", "observation", "message", "content", "error"}) {
            if (const Json *m = json::present(payload, key))
                return json::textForm(*m);
        }
        return {};
    case Json::value_t::array:
    case Json::value_t::null:
    case Json::value_t::discarded:
        return {};
    default:
        return json::textForm(payload);
    }
}

std::optional<QString> LoopEvent::toolName() const
{
    if (payload.is_object()) {
        // The first present key wins whatever its type, so {"tool": 3} gives "3" and never falls
        // through to "name".
        for (const char *key : {"tool", "name", "action"}) {
            if (const Json *m = json::present(payload, key))
                return nameValue(*m);
        }
        return std::nullopt;
    }
    // Only the list's first element is looked at, and only when it is a map; its nested "function"
    // map is tried after its own "tool" and "name".
    if (payload.is_array() && !payload.empty() && payload.front().is_object()) {
        const Json &first = payload.front();
        for (const char *key : {"tool", "name"}) {
            if (const Json *m = json::present(first, key))
                return nameValue(*m);
        }
        const Json *function = json::member(first, "function");
        if (function && function->is_object()) {
            if (const Json *m = json::present(*function, "name"))
                return nameValue(*m);
        }
    }
    return std::nullopt;
}

QString LoopEvent::innerKind() const
{
    return json::optText(payload, "kind").value_or(QString());
}

QString LoopEvent::subagentName() const
{
    return json::optText(payload, "name").value_or(QString());
}

std::optional<QString> LoopEvent::errorId() const
{
    const Json *m = json::present(payload, "error_id");
    if (!m)
        return std::nullopt;
    const QString text = json::textForm(*m);
    // A blank id is dropped, but a kept one is returned untrimmed: " e1 " stays " e1 ".
    if (text::trimmed(text).isEmpty())
        return std::nullopt;
    return text;
}

// ---------------------------------------------------------------------------------------------
// models

namespace {

const QRegularExpression &turnIdRule()
{
    static const QRegularExpression rule(
        QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9][A-Za-z0-9_.:\\-]{0,127}")));
    return rule;
}

} // namespace

namespace models {

LoopKind loopKindFromEvent(const QString &eventName)
{
    const QString name = text::trimmed(eventName);
    // The prefix is tested before the table, so "subagent:planner" gives subagent, while a bare
    // "subagent" is not in the table and gives message.
    if (name.startsWith(subagentPrefix()))
        return LoopKind::subagent;
    struct Entry {
        QLatin1StringView wire;
        LoopKind kind;
    };
    // Wire names differ from the identifiers of enumNames ("final" here, "finalAnswer" there), so
    // loopKindName never yields a wire name. "message" needs no entry because it is the fallback.
    static const Entry table[] = {
        {QLatin1StringView("think"), LoopKind::think},
        {QLatin1StringView("token"), LoopKind::token},
        {QLatin1StringView("phase"), LoopKind::phase},
        {QLatin1StringView("say"), LoopKind::say},
        {QLatin1StringView("action"), LoopKind::action},
        {QLatin1StringView("observe"), LoopKind::observe},
        {QLatin1StringView("recall"), LoopKind::recall},
        {QLatin1StringView("critique"), LoopKind::critique},
        {QLatin1StringView("policy_denied"), LoopKind::policyDenied},
        {QLatin1StringView("breakglass_denied"), LoopKind::breakglassDenied},
        {QLatin1StringView("secret_blocked"), LoopKind::secretBlocked},
        {QLatin1StringView("egress_denied"), LoopKind::egressDenied},
        {QLatin1StringView("approval_required"), LoopKind::approvalRequired},
        {QLatin1StringView("sovereignty"), LoopKind::sovereignty},
        {QLatin1StringView("notice"), LoopKind::notice},
        {QLatin1StringView("mentor"), LoopKind::mentor},
        {QLatin1StringView("final"), LoopKind::finalAnswer},
        {QLatin1StringView("error"), LoopKind::error},
    };
    for (const Entry &e : table) {
        if (name == e.wire)
            return e.kind;
    }
    return LoopKind::message;
}

LoopEvent loopEventFrom(const QString &eventName, Json payload)
{
    const QString name = text::trimmed(eventName);
    // The name is re-read from the trimmed text: " subagent:planner " sets "name" to "planner",
    // and "subagent:" alone sets it to "".
    if (name.startsWith(subagentPrefix())) {
        // A text, list or null payload is discarded here, and an existing "name" member is
        // overwritten.
        if (!payload.is_object())
            payload = Json::object();
        payload["name"] = json::toStd(name.mid(subagentPrefix().size()));
        return LoopEvent{LoopKind::subagent, std::move(payload)};
    }
    return LoopEvent{loopKindFromEvent(name), std::move(payload)};
}

QString loopKindName(LoopKind kind)
{
    const QLatin1String name = enum_names::name(kind);
    // When the lookup yields an empty name, "message" is shown in its place.
    return name.isEmpty() ? QStringLiteral("message") : QString(name);
}

bool isTurnId(const QString &value)
{
    return turnIdRule().match(value).hasMatch();
}

bool isTurnId(const std::optional<QString> &value)
{
    return value && isTurnId(*value);
}

bool isTurnId(const Json &value)
{
    // Only JSON strings can pass: the number 42 fails even though the text "42" would match.
    return value.is_string() && isTurnId(json::toQString(value.get_ref<const std::string &>()));
}

} // namespace models

// ---------------------------------------------------------------------------------------------
// AgentLoopRequest

Json AgentLoopRequest::toJson() const
{
    Json out = Json::object();
    out["message"] = json::toStd(message);
    // A context that is not a map is sent as an empty map, so the server always gets an object.
    out["context"] = context.is_object() ? context : Json::object();
    out["approval_mode"] = json::toStd(approvalMode);
    out["verbose"] = verbose;
    if (model)
        out["model"] = json::toStd(*model);
    out["client_tools"] = clientTools;
    // Written even when empty, whereas schemas and images are left out when they hold nothing.
    out["client_machine_tools"] = json::of(clientMachineTools);
    if (!clientToolSchemas.isEmpty()) {
        Json schemas = Json::array();
        for (const Json &schema : clientToolSchemas)
            schemas.push_back(schema);
        out["client_tool_schemas"] = std::move(schemas);
    }
    if (images && !images->isEmpty())
        out["images"] = json::of(*images);
    out["supervisor_mode"] = supervisorMode;
    out["client_turn_id"] = json::toStd(clientTurnId);
    if (parentTurnId)
        out["parent_turn_id"] = json::toStd(*parentTurnId);
    // Sent only when true; a false flag is never written.
    if (conversationStart)
        out["conversation_start"] = true;
    return out;
}

// ---------------------------------------------------------------------------------------------
// Tool calls

PendingCall PendingCall::fromJson(const Json &map)
{
    // Checked before any member is read, so a non-map fails as a whole record.
    json::requireMap(map, "PendingCall");
    PendingCall call;
    call.id = json::strictOptText(map, "id");
    call.name = json::strictText(map, "name");
    if (const Json *args = json::strictMap(map, "arguments"))
        call.arguments = *args;
    if (const Json *cap = json::strictMap(map, "cap"))
        call.cap = *cap;
    call.capSig = json::strictOptText(map, "cap_sig");
    call.capUnsigned = json::boolOr(map, "cap_unsigned");
    return call;
}

ClientToolRequest ClientToolRequest::fromJson(const Json &map)
{
    json::requireMap(map, "ClientToolRequest");
    ClientToolRequest request;
    request.requestId = json::strictText(map, "request_id");
    request.calls = callsOf(map, "calls");
    request.capSigning = json::strictOptBool(map, "cap_signing");
    return request;
}

PendingApproval PendingApproval::fromJson(const Json &map)
{
    json::requireMap(map, "PendingApproval");
    PendingApproval approval;
    approval.approvalId = json::strictText(map, "approval_id");
    approval.pending = callsOf(map, "pending");
    return approval;
}

// ---------------------------------------------------------------------------------------------
// FinalPayload

FinalPayload FinalPayload::fromJson(const Json &map, const json::Replaced &replaced)
{
    json::requireMap(map, "FinalPayload");
    FinalPayload p;
    p.answer = json::strictText(map, "answer");
    p.stopReason = json::strictText(map, "stop_reason");
    if (const Json *approval = json::strictMap(map, "pending_approval"))
        p.pendingApproval = PendingApproval::fromJson(*approval);
    if (const Json *tools = json::strictMap(map, "pending_client_tools"))
        p.pendingClientTools = ClientToolRequest::fromJson(*tools);
    // Pointers are built per call index from the map's root: call 2 is checked under
    // "/pending_client_tools/calls/2/arguments". The map passed in must therefore be the root that
    // `replaced` was gathered from.
    if (p.pendingClientTools && !replaced.empty()) {
        QList<PendingCall> &calls = p.pendingClientTools->calls;
        for (qsizetype i = 0; i < calls.size(); ++i)
            calls[i].argsReplaced = json::replacedWithin(replaced, "/pending_client_tools/calls/" + std::to_string(i)
                                                                       + "/arguments");
    }
    p.trace = mapEntries(map, "trace");
    // Only integer cursors are read; a float or text is ignored, and when truncatedInt gives no
    // value the default -1 stays.
    if (const Json *cursor = json::member(map, "trace_cursor"); cursor && cursor->is_number_integer())
        p.traceCursor = json::truncatedInt(*cursor).value_or(p.traceCursor);
    p.finalReasoning = textFormOf(map, "final_reasoning");
    if (const Json *sov = json::member(map, "sovereignty"); sov && sov->is_object())
        p.sovereignty = *sov;
    p.verdict = textFormOf(map, "verdict");
    p.mentorConsulted = json::boolOr(map, "mentor_consulted");
    p.mentorModel = json::optText(map, "mentor_model");
    p.modelUsed = textFormOf(map, "model_used");
    p.confidence = json::number(map, "confidence");
    p.runId = textFormOf(map, "run_id");
    p.announcements = mapEntries(map, "announcements");
    p.assistantTurnId = json::optText(map, "assistant_turn_id").value_or(QString());
    p.transcript = json::optText(map, "transcript").value_or(QString());
    // Read for their type only.
    json::strictOptBool(map, "success");
    json::strictOptInt(map, "iterations");
    return p;
}

QList<LoopEvent> FinalPayload::announcementEvents() const
{
    QList<LoopEvent> events;
    for (const Json &entry : announcements) {
        const std::optional<QString> kind = json::optText(entry, "kind");
        // An announcement with no kind, a non-text kind or an empty kind is skipped; a blank kind
        // such as " " passes and becomes a message event once loopEventFrom trims it.
        if (!kind || kind->isEmpty())
            continue;
        const Json *payload = json::member(entry, "payload");
        // An absent payload becomes JSON null, which a subagent kind turns into a map holding only
        // "name".
        events.push_back(models::loopEventFrom(*kind, payload ? *payload : Json()));
    }
    return events;
}

// ---------------------------------------------------------------------------------------------
// REST answers

AdminUser AdminUser::fromJson(const Json &map)
{
    json::requireMap(map, "AdminUser");
    AdminUser user;
    user.id = json::strictText(map, "id");
    user.username = json::strictText(map, "username");
    user.email = json::strictText(map, "email");
    // An absent or null role takes "user", the struct's own default.
    user.role = json::strictText(map, "role", QStringLiteral("user"));
    user.locked = json::strictBool(map, "locked", false);
    // These two are read only for their type check: a non-text value fails the record, but nothing
    // is stored.
    json::strictOptText(map, "created_at");
    json::strictOptText(map, "last_login");
    return user;
}

TokenResponse TokenResponse::fromJson(const Json &map)
{
    json::requireMap(map, "TokenResponse");
    TokenResponse token;
    token.accessToken = json::strictText(map, "access_token");
    token.userId = json::strictOptText(map, "user_id");
    token.username = json::strictOptText(map, "username");
    token.email = json::strictOptText(map, "email");
    token.role = json::strictOptText(map, "role");
    // As in AdminUser, a wrong-typed "token_type" or "expires_in" fails the sign-in answer, though
    // neither value is kept.
    json::strictOptText(map, "token_type");
    json::strictOptInt(map, "expires_in");
    return token;
}
