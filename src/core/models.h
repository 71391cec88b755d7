#pragma once

#include "core/enum_names.h"
#include "core/json_util.h"

#include <QList>
#include <QMetaType>
#include <QString>
#include <QStringList>

#include <array>
#include <optional>

// Records of the agent protocol and two REST answers. Readers fail the whole record with TypeError
// when a key holds a value of the wrong type; an absent key or a JSON null takes the default.
// Records are plain values: build them once and treat them as immutable.

// Kind of an agent-loop event, in declaration order.
enum class LoopKind {
    think,
    token,
    subagent,
    phase,
    say,
    action,
    observe,
    recall,
    critique,
    policyDenied,
    breakglassDenied,
    secretBlocked,
    egressDenied,
    approvalRequired,
    sovereignty,
    notice,
    mentor,
    finalAnswer,
    error,
    message,
};

// Each kind by its identifier as declared ("finalAnswer"), for logs and test output.
constexpr auto enumNames(LoopKind)
{
    return std::array{
        EnumName{LoopKind::think, "think"},
        EnumName{LoopKind::token, "token"},
        EnumName{LoopKind::subagent, "subagent"},
        EnumName{LoopKind::phase, "phase"},
        EnumName{LoopKind::say, "say"},
        EnumName{LoopKind::action, "action"},
        EnumName{LoopKind::observe, "observe"},
        EnumName{LoopKind::recall, "recall"},
        EnumName{LoopKind::critique, "critique"},
        EnumName{LoopKind::policyDenied, "policyDenied"},
        EnumName{LoopKind::breakglassDenied, "breakglassDenied"},
        EnumName{LoopKind::secretBlocked, "secretBlocked"},
        EnumName{LoopKind::egressDenied, "egressDenied"},
        EnumName{LoopKind::approvalRequired, "approvalRequired"},
        EnumName{LoopKind::sovereignty, "sovereignty"},
        EnumName{LoopKind::notice, "notice"},
        EnumName{LoopKind::mentor, "mentor"},
        EnumName{LoopKind::finalAnswer, "finalAnswer"},
        EnumName{LoopKind::error, "error"},
        EnumName{LoopKind::message, "message"},
    };
}

// One agent-loop event: its kind and its data as sent (a map, a list, a text, any JSON value, null).
struct LoopEvent {
    LoopKind kind = LoopKind::message;
    Json payload;

    // A text payload as it is; for a map the first non-null of "text", "thought", "observation",
    // "message", "content", "error" in text form; a list or null gives "".
    QString text() const;
    // The tool named by the event: a map's "tool"/"name"/"action", or the first call of a list.
    std::optional<QString> toolName() const;
    // A sub-agent event's inner kind ("kind" of a map payload when it is a text).
    QString innerKind() const;
    // "name" of a map payload when it is a text.
    QString subagentName() const;
    // "error_id" of a map payload in text form, unless it is null or blank.
    std::optional<QString> errorId() const;

    bool operator==(const LoopEvent &other) const = default;
};
Q_DECLARE_METATYPE(LoopEvent)

// Body of the request that starts a run. Written, never read.
struct AgentLoopRequest {
    QString message;
    Json context = Json::object();
    QString approvalMode;
    bool verbose = false;
    std::optional<QString> model;
    static constexpr bool clientTools = true;
    QStringList clientMachineTools;
    QList<Json> clientToolSchemas;
    std::optional<QStringList> images;
    bool supervisorMode = false;
    QString clientTurnId;
    std::optional<QString> parentTurnId;
    bool conversationStart = false;

    Json toJson() const;
};

// One tool call that the server asks for.
struct PendingCall {
    std::optional<QString> id;
    QString name;
    Json arguments = Json::object();
    // The capability token exactly as received: its bytes are hashed when it is verified.
    std::optional<Json> cap;
    std::optional<QString> capSig;
    bool capUnsigned = false;
    // The arguments held a lone surrogate escape, read as U+FFFD: they are no longer the bytes the
    // server signed, so a signature over them cannot be checked.
    bool argsReplaced = false;

    static PendingCall fromJson(const Json &map);
    bool operator==(const PendingCall &other) const = default;
};

// The server's request to run tools on this machine.
struct ClientToolRequest {
    QString requestId;
    QList<PendingCall> calls;
    // true: the server signs its calls; false: it does not; nullopt: it did not say.
    std::optional<bool> capSigning;

    static ClientToolRequest fromJson(const Json &map);
    bool operator==(const ClientToolRequest &other) const = default;
};

// Tool calls waiting for the user's decision.
struct PendingApproval {
    QString approvalId;
    QList<PendingCall> pending;

    static PendingApproval fromJson(const Json &map);
    bool operator==(const PendingApproval &other) const = default;
};

// The outcome of one run step: the "final" frame of a stream, or the answer of a tool result or an
// approval.
struct FinalPayload {
    QString answer;
    QString stopReason;
    std::optional<PendingApproval> pendingApproval;
    std::optional<ClientToolRequest> pendingClientTools;
    QList<Json> trace;
    qint64 traceCursor = -1;
    QString finalReasoning;
    std::optional<Json> sovereignty;
    QString verdict;
    bool mentorConsulted = false;
    std::optional<QString> mentorModel;
    QString modelUsed;
    std::optional<double> confidence;
    QString runId;
    QList<Json> announcements;
    QString assistantTurnId;
    QString transcript;

    // `replaced`: where the reading of the map met lone surrogates (json::Replaced, pointers from
    // the map's root); the calls whose arguments held one are marked.
    static FinalPayload fromJson(const Json &map, const json::Replaced &replaced = {});
    // Every announcement with a non-empty text "kind", as an event built from its "payload".
    QList<LoopEvent> announcementEvents() const;
    bool operator==(const FinalPayload &other) const = default;
};
Q_DECLARE_METATYPE(FinalPayload)

// One account row of user administration.
struct AdminUser {
    QString id;
    QString username;
    QString email;
    QString role = QStringLiteral("user");
    bool locked = false;

    static AdminUser fromJson(const Json &map);
    bool operator==(const AdminUser &other) const = default;
};

// The sign-in answer.
struct TokenResponse {
    QString accessToken;
    std::optional<QString> userId;
    std::optional<QString> username;
    std::optional<QString> email;
    std::optional<QString> role;

    static TokenResponse fromJson(const Json &map);
    bool operator==(const TokenResponse &other) const = default;
};

namespace models {

// The kind of a wire event name: trimmed, then compared case-sensitively; unknown names are message.
LoopKind loopKindFromEvent(const QString &eventName);
// An event from a wire name and its data. "subagent:NAME" gives a subagent event whose payload is a
// copy of the given map (or an empty map) with "name" set to NAME; the caller's value is not
// touched (pass it moved when it is not needed any more).
LoopEvent loopEventFrom(const QString &eventName, Json payload);
// The identifier of a kind as declared ("finalAnswer"), for logs and test output.
QString loopKindName(LoopKind kind);

// 1 to 128 characters: an ASCII letter or digit, then letters, digits, "_", ".", ":" or "-". The
// whole text must match; a trailing line break does not pass.
bool isTurnId(const QString &value);
bool isTurnId(const std::optional<QString> &value);
bool isTurnId(const Json &value);

} // namespace models
