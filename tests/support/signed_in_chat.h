#pragma once

// The chat controller the tests drive, over the signed-in account. openChatController's repaints
// at once and starts none of the page's services (models, features, sensors).

#include "chat/chat_controller.h"
#include "signed_in.h"

#include <memory>

// What a chat controller is built on: the account's session and stores, and the user's dialogs.
inline ChatController::Services chatServices(SignedIn &account, ChatPrompts *prompts = nullptr)
{
    return ChatController::Services{account.session.get(), account.chats.get(), account.auth.get(),
                                    account.sovereignty.get(), prompts};
}

inline std::unique_ptr<ChatController> openChatController(SignedIn &account)
{
    ChatController::Timings timings;
    timings.frameMs = 0;
    timings.startServices = false;
    auto controller = std::make_unique<ChatController>(chatServices(account), timings);
    controller->open();
    return controller;
}
