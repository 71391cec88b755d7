#pragma once

#include "core/enum_names.h"

#include <array>
#include <optional>

// The chat page's approval mode: ask before each risky tool, run them without asking, or plan
// first.
enum class ChatMode { ask, automatic, plan };

// Stored under "chat_mode" as "ask", "auto" or "plan", exactly.
constexpr auto enumNames(ChatMode)
{
    return std::array{EnumName{ChatMode::ask, "ask"}, EnumName{ChatMode::automatic, "auto"},
                      EnumName{ChatMode::plan, "plan"}};
}

namespace chat_mode {
// The stored mode; nullopt when absent, another text, or unreadable. Never fails.
std::optional<ChatMode> loadChatMode();
// Writes the mode; a failed write is ignored.
void saveChatMode(ChatMode mode);
} // namespace chat_mode
