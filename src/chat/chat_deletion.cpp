#include "chat/chat_deletion.h"

#include "core/api.h"
#include "core/api_session.h"
#include "core/async.h"
#include "core/state/chats.h"

#include <QPointer>

namespace chat_deletion {

namespace {

QCoro::Task<> ignoreFailure(QCoro::Task<> task)
{
    try {
        co_await std::move(task);
    } catch (...) {
        // The local deletion stands whatever the server says.
    }
}

} // namespace

bool deleteChatEverywhere(ChatStore &store, const QString &chatId, ServerDelete serverDelete)
{
    if (!store.deleteChat(chatId))
        return false;
    if (serverDelete) {
        try {
            async::spawn(ignoreFailure(serverDelete(chatId)));
        } catch (...) {
            // A delete that fails before it starts is ignored as well.
        }
    }
    return true;
}

ServerDelete serverConversationDelete(ApiSession *session)
{
    return [session = QPointer<ApiSession>(session)](QString chatId) {
        return ApiClient(session).deleteConversation(std::move(chatId));
    };
}

bool deleteChatEverywhere(ChatStore &store, const QString &chatId, ApiSession *session)
{
    return deleteChatEverywhere(store, chatId, serverConversationDelete(session));
}

} // namespace chat_deletion
