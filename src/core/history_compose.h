#pragma once

#include "core/chat_records.h"

#include <QList>
#include <QString>

#include <optional>

// Turns the typed text and the chat's earlier messages into the one message a turn sends when the
// server does not keep the conversation itself.
namespace history_compose {

inline constexpr int windowSize = 14;
inline constexpr int userLimit = 1200;
inline constexpr int assistantLimit = 700;
inline constexpr int capLimit = 44000;
inline constexpr int capHead = 31000;
inline constexpr int capTail = 12000;

QString composeWithHistory(const QList<ChatMessage> &history, const QString &text);
QString clipForHistory(const QString &text, bool isNewestAssistant);
QString capMessage(const QString &text);

// What the cap of the whole message leaves of the typed text at its end (composeWithHistory of the
// same history and text); none when the typed text goes whole.
std::optional<SentCut> typedCut(const QList<ChatMessage> &history, const QString &text);

// Every run of whitespace as one blank, and none at either end.
QString normalizeSpace(const QString &text);

} // namespace history_compose
