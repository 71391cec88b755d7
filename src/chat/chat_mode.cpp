#include "chat/chat_mode.h"

#include "core/setting.h"

namespace {
// No "bx_" prefix, unlike the other preferences.
const Setting<ChatMode> kChatMode{QStringLiteral("chat_mode"), ChatMode::ask};
} // namespace

namespace chat_mode {

std::optional<ChatMode> loadChatMode()
{
    // The page keeps its default mode when the preferences cannot be read.
    try {
        return kChatMode.find();
    } catch (...) {
    }
    return std::nullopt;
}

void saveChatMode(ChatMode mode)
{
    try {
        kChatMode.write(mode);
    } catch (...) {
    }
}

} // namespace chat_mode
