#pragma once

// The chat controller the panel tests drive, over the signed-in account: it repaints at once and
// starts none of the page's services (models, features, sensors).

#include "chat/chat_controller.h"
#include "signed_in.h"

#include <memory>

inline std::unique_ptr<ChatController> openChatController(SignedIn &account)
{
    ChatController::Timings timings;
    timings.frameMs = 0;
    timings.startServices = false;
    const ChatController::Services services{account.session.get(), account.chats.get(), account.auth.get(),
                                            account.sovereignty.get(), nullptr};
    auto controller = std::make_unique<ChatController>(services, timings);
    controller->open();
    return controller;
}
