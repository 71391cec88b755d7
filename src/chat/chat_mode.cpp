#include "chat/chat_mode.h"

#include "core/prefs.h"

namespace {
const QString kChatMode = QStringLiteral("chat_mode");
} // namespace

namespace chat_mode {

bool isChatMode(const QString &mode)
{
    return mode == QLatin1String("ask") || mode == QLatin1String("auto") || mode == QLatin1String("plan");
}

QCoro::Task<std::optional<QString>> loadChatMode()
{
    try {
        const std::optional<QString> stored = prefs::store().getString(kChatMode);
        if (stored && isChatMode(*stored))
            co_return stored;
    } catch (...) {
    }
    co_return std::nullopt;
}

QCoro::Task<> saveChatMode(QString mode)
{
    if (!isChatMode(mode))
        co_return;
    try {
        prefs::store().setString(kChatMode, mode);
    } catch (...) {
    }
}

} // namespace chat_mode
