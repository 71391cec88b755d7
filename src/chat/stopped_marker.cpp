/*
 * Helpers for the stopped-run line: the prompt a run-again would send, its tooltip, and whether a
 * run is idle enough to offer it.
 */
#include "chat/stopped_marker.h"

#include "chat/chat_run.h"
#include "core/stream.h"
#include "core/text_util.h"

namespace {

bool blank(const QString &text)
{
    return text::trimmed(text).isEmpty();
}

} // namespace

namespace stopped_marker {

std::optional<QString> runAgainPrompt(const QList<ChatMessage> &messages, const std::optional<QString> &prompt)
{
    if (prompt && !blank(*prompt))
        return prompt;
    // Walks back from the newest message and skips non-user messages, so the first user message
    // found decides.
    for (qsizetype i = messages.size() - 1; i >= 0; --i) {
        const ChatMessage &m = messages.at(i);
        if (m.role != QLatin1String("user"))
            continue;
        // Only the newest user message counts, even when it is blank.
        if (blank(m.content))
            return std::nullopt;
        return m.content;
    }
    return std::nullopt;
}

QString tooltip(const QString &prompt)
{
    constexpr qsizetype maxUnits = 120;
    // The size counts UTF-16 units: 120 units show whole, and 121 give the first 120 plus "…".
    if (prompt.size() <= maxUnits)
        return prompt;
    return text::headUnits(prompt, maxUnits) + QStringLiteral("…");
}

bool canRunAgain(const ChatRun *run)
{
    return run && !run->loop() && !run->toolsRunning() && !run->pendingApproval();
}

} // namespace stopped_marker
