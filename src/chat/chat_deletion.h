#pragma once

// Deleting a chat on both sides: the local store first, then the server's copy of the
// conversation, sent without waiting.

#include <QCoroTask>
#include <QString>

#include <functional>

class ApiSession;
class ChatStore;

namespace chat_deletion {

// Deletes the chat locally and, when that was allowed, on the server without waiting; a failure of
// the server delete is ignored.
using ServerDelete = std::function<QCoro::Task<>(QString chatId)>;
bool deleteChatEverywhere(ChatStore &store, const QString &chatId, ServerDelete serverDelete);
// The server's conversation delete on the session.
ServerDelete serverConversationDelete(ApiSession *session);
// With the server's conversation delete on the session.
bool deleteChatEverywhere(ChatStore &store, const QString &chatId, ApiSession *session);

} // namespace chat_deletion
