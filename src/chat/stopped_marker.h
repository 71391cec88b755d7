#pragma once

#include "core/chat_records.h"

#include <QList>
#include <QString>

#include <optional>

class ChatRun;

// The line under a run the user stopped.
namespace stopped_marker {

// The prompt to run again: an explicit prompt that is not blank, unchanged; else the newest user
// message's content unless it is blank; none when there is none.
std::optional<QString> runAgainPrompt(const QList<ChatMessage> &messages, const std::optional<QString> &prompt);
// The button's tooltip: the prompt's first 120 units and "…" when it is longer.
QString tooltip(const QString &prompt);
// Running again is offered only while the run is idle: no open stream, no client tools running,
// no pending approval.
bool canRunAgain(const ChatRun *run);

} // namespace stopped_marker
