#pragma once

#include "core/json_util.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

// What the cap of a turn's message left of the user's text: the units sent from its start and
// from its end, and those between them that were not sent.
struct SentCut {
    qsizetype head = 0;
    qsizetype tail = 0;
    qsizetype leftOut = 0;
    bool operator==(const SentCut &) const = default;
};

// One message of a conversation. Immutable once the store made it; changes are copies.
struct ChatMessage {
    QString role;
    QString content;
    qint64 at = 0;
    std::optional<QStringList> images;
    std::optional<QString> verdict;
    std::optional<QString> modelUsed;
    std::optional<QString> mentorModel;
    std::optional<double> confidence;
    bool mentorConsulted = false;
    std::optional<QString> clientTurnId;
    std::optional<QString> userTurnId;
    std::optional<QString> assistantTurnId;
    std::optional<QString> transcript;
    std::optional<QString> server;
    // Held while the client runs, never saved: the cut the cap made when this user turn was sent.
    std::optional<SentCut> sentCut;

    // A copy with exactly these three fields replaced (none replaces too).
    ChatMessage withEcho(std::optional<QString> server, std::optional<QString> transcript,
                         std::optional<QString> userTurnId) const;

    Json toJson() const;
    // Never fails on wrong types: each field falls back to its default.
    static ChatMessage fromJson(const Json &obj);

    bool operator==(const ChatMessage &) const = default;
};

// One chat of the sidebar. `status` is the chat page's transient run state and is never saved.
struct Conversation {
    static inline const QString newChatTitle = QStringLiteral("New chat");

    QString id;
    QString title;
    std::optional<QString> workspace;
    std::optional<QString> model;
    QList<ChatMessage> messages;
    qint64 updatedAt = 0;
    bool pinned = false;
    std::optional<QString> status;

    Json toJson() const;
    static Conversation fromJson(const Json &obj);
};
