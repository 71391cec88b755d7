#pragma once

#include "chat/chat_mode.h"
#include "core/models.h"

#include <QString>

#include <optional>

class AuthStore;
struct ChatRun;

// Who the page works for: a continuation after a wait goes on only for the same account.
struct RunAccount {
    bool authed = false;
    QString backend;
    QString userId;

    // The account signed in to `auth` now (none without a store).
    static RunAccount of(const AuthStore *auth);
    // `now` is still this account.
    bool heldBy(const RunAccount &now) const;
};

// What the collaborators of the chat page's run controller (the client-tool round, the
// approvals) need of the run: its records, the page's request settings, telling the view, and the
// run's next steps. The controller implements it; a collaborator is handed it and reaches
// nothing else of the controller.
class RunHost {
public:
    // The page is shown: opened and not yet disposed.
    virtual bool isShown() const = 0;
    virtual ChatRun *runFor(const std::optional<QString> &chatId) const = 0;
    virtual ChatRun &ensureRun(const QString &chatId) = 0;
    virtual RunAccount accountNow() const = 0;
    // The page is shown, the account and the record's turn are the ones the work began for.
    virtual bool stillCurrent(const QString &chatId, quint64 generation, const RunAccount &account) const = 0;
    // The folder the chat's run works in.
    virtual QString workspaceOf(const ChatRun &run, const QString &chatId) const = 0;

    // What a request to the server carries besides the tools.
    virtual ChatMode mode() const = 0;
    virtual QString approvalMode() const = 0;
    virtual bool supervisor() const = 0;

    // The view repaints the chat's run (coalesced per frame) and follows the thread to its end.
    virtual void repaint(const QString &chatId) = 0;
    virtual void scrollToEnd(bool force) = 0;

    // Settles a run step's outcome on the chat, as a streamed run's end is settled.
    virtual void handleFinal(std::optional<FinalPayload> payload, QString chatId) = 0;
    // Tells the server the answer reached the chat.
    virtual void ackAnswer(const QString &chatId, const FinalPayload &payload) = 0;
    // Lets the record's stream go.
    virtual void clearLoop(ChatRun &run) = 0;
    // Sends the chat's queued turn when the chat is free.
    virtual void maybeDrainQueue(const QString &chatId) = 0;

protected:
    ~RunHost() = default;
};
