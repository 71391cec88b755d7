#pragma once

#include "core/async.h"
#include "core/chat_records.h"
#include "core/history_compose.h"
#include "core/json_util.h"
#include "core/models.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <functional>
#include <optional>

// The client's side of the turn protocol with a server that can keep a conversation's transcript:
// turn ids, the transcript capability, whether a turn may leave its history out, the turn body,
// the answer to acknowledge.

namespace server_transcript {

inline constexpr int capabilityWaitMs = 2000;
inline constexpr int messageBudget = 46000;
inline constexpr int minDocumentBudget = 500;

struct TurnBody {
    QString message;
    bool historyOmitted = false;
    QString clientTurnId;
    std::optional<QString> parentTurnId;
    bool conversationStart = false;
    // What the cap of the message left out of the typed text; none when it went whole.
    std::optional<SentCut> cut;
};

// "ct-" and 32 lower-case hex digits of 16 secure random bytes.
QString mintClientTurnId();
// The client turn id of the given bytes (the hex form of each byte, two digits).
QString clientTurnIdFrom(const QByteArray &bytes);

// The turn id rule sits with the wire records: models::isTurnId.
using models::isTurnId;

// From the server's own feature map: none when the map is empty (or not a map), 1 when its
// "server_transcript" is the number 1, else 0.
std::optional<int> capabilityFrom(const Json &features);

// Waits for a feature-flag load still in flight, at most maxWaitMs and ignoring its failure, then
// answers what the reader gives.
QCoro::Task<std::optional<int>> capabilityForSend(std::optional<Completion<Json>> pendingLoad,
                                                  std::function<std::optional<int>()> reader,
                                                  int maxWaitMs = capabilityWaitMs);

bool mayOmitHistory(std::optional<int> capability, const QList<ChatMessage> &history, const QString &server);
std::optional<QString> parentTurnIdFor(const QList<ChatMessage> &history);
// The message of a turn: the composed history (or only the capped text) and the documents' texts.
QString composeTurnMessage(const QList<ChatMessage> &history, const QString &text, const QList<Json> &documents,
                           bool omitHistory);
// The message followed by the documents' texts within what is left of the 46,000-unit budget; with
// less than 500 units left the documents are left out. composeTurnMessage caps the message at
// 44,000 units first, so in a turn at least 2,000 units remain for documents.
QString appendDocuments(const QString &message, const QList<Json> &documents);
TurnBody buildTurnBody(std::optional<int> capability, const QString &clientTurnId, const QList<Json> &documents,
                       const QList<ChatMessage> &history, const QString &server, const QString &text);

// A turn that left its history out completed but the server did not confirm holding the turn.
bool historyNotSent(bool completed, bool historyOmitted, const std::optional<QString> &userTurnId);
// The answer id to acknowledge: the assistant turn id when the chat still exists and it is valid.
std::optional<QString> ackFor(const FinalPayload &payload, bool chatExists);

} // namespace server_transcript
