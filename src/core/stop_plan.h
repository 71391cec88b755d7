#pragma once

#include <QString>

#include <optional>

// How a stop request is carried out, and how a run that ended without an answer is settled.
namespace stop_plan {

// Never both: cancelling the live stream already stops its run on the server.
struct StopPlan {
    std::optional<QString> runId; // stop this server run through the run-stop endpoint
    bool cancelStream = false;    // cancel the chat's live stream
    bool operator==(const StopPlan &) const = default;
};

StopPlan stopPlan(bool hasLiveStream, const std::optional<QString> &serverRunId);

// The warning posted for a run without an answer: "⚠️ " and the message (no second sign when the
// message already begins with one), then, with an error id, a blank line and the id in backticks.
QString warningText(const QString &message, const std::optional<QString> &errorId);

// Unless the user stopped the run, adds the warning to the chat as an assistant message without
// assurance and sets the chat's status to "error". Store is the chat store (anything with
// addMessageTo(chat id, role, content) and setStatus(chat id, status)).
template<class Store>
void settleWithoutAnswer(Store &store, const QString &chatId, const QString &message,
                         const std::optional<QString> &errorId, bool stoppedByUser)
{
    if (stoppedByUser)
        return;
    store.addMessageTo(chatId, QStringLiteral("assistant"), warningText(message, errorId));
    store.setStatus(chatId, QStringLiteral("error"));
}

} // namespace stop_plan
