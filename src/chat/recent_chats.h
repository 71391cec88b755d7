#pragma once

#include "core/chat_records.h"

#include <QList>
#include <QString>

#include <functional>
#include <optional>

// The rules of the sidebar's list of recent chats, apart from its widgets: which chats a search
// shows, how they are grouped (pinned first, then by workspace), and the short texts of a row.
namespace recent_chats {

// The short age of a chat: "now", 5m, 3h, 2d, or month/day once a week has passed.
QString timeAgo(qint64 updatedMs, qint64 nowMs);
// A model's display name: without ".gguf" and without its quantisation suffix ("-Q4_K_M").
QString shortModel(const std::optional<QString> &model);
// The last piece of a workspace path, split at either slash; the whole text when none is left.
QString workspaceName(const QString &workspace);

// One line of the list: a section label or a chat.
struct Entry {
    enum class Kind { Section, Chat };
    enum class Section { Pinned, Workspace, Chats };
    Kind kind = Kind::Chat;
    Section section = Section::Chats; // for a section label
    QString label;                    // a workspace label's display name
    // For a chat:
    QString id;
    QString title;
    qint64 updatedMs = 0;
    std::optional<QString> model;
    std::optional<QString> status;
    bool pinned = false;
};

struct Arranged {
    QList<Entry> entries;
    bool anyVisible = false;
};

// The list a search text gives, over the store's conversations (newest first).
Arranged arrange(const QList<Conversation> &conversations, const QString &search);

// The chat "New chat" opens instead of making another: the newest one that holds no message yet
// and that no run holds (a turn may be on its way into it). None: a new chat is made.
std::optional<QString> reusableNewChat(const QList<Conversation> &conversations,
                                       const std::function<bool(const QString &id)> &runHolds);

} // namespace recent_chats
