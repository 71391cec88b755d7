#pragma once

#include "core/json_util.h"

#include <QList>
#include <QSet>
#include <QString>

// Which of the server's agent runs the chat page re-attaches to when it opens.
namespace run_recovery {

// A server run to re-attach, and the local chat it belongs to.
struct RecoverTarget {
    QString runId;
    QString chatId;
    bool listedDone = false; // the run list reported the run as done

    // "RecoverTarget(<run> → <chat>, listedDone: true|false)"
    QString toString() const;
    bool operator==(const RecoverTarget &) const = default;
};

// What recovery reads of a local chat: its id and, per message (oldest first), the role and
// whether the message is answered (carries a verdict or a model used). The chat page builds it
// from a conversation, so this module does not depend on the chat store.
struct RecoverableChat {
    struct Row {
        QString role;
        bool answered = false;
    };
    QString chatId;
    QList<Row> rows;
};

// For each local chat not in busy, the newest listed run of that chat, when the chat still waits
// for an answer. runs is the server's run list as received; anything but a list gives nothing.
QList<RecoverTarget> pickRunsToRecover(const Json &runs, const QList<RecoverableChat> &chats,
                                       const QSet<QString> &busy);

} // namespace run_recovery
