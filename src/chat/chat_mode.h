#pragma once

#include <QString>

#include <QCoroTask>

#include <optional>

// The chat page's approval mode, persisted under "chat_mode": "ask", "auto" or "plan".
namespace chat_mode {
// Whether the text is one of the three modes, exactly.
bool isChatMode(const QString &mode);
// The stored mode; nullopt when absent, another text, or unreadable. Never fails.
QCoro::Task<std::optional<QString>> loadChatMode();
// Writes one of the three modes; any other value is ignored, and so is a failed write.
QCoro::Task<> saveChatMode(QString mode);
} // namespace chat_mode
