#pragma once

#include <QPointer>
#include <QString>

#include <memory>

class AuthStore;
class CancelHandle;
class ChatRun;
class FrameCoalescer;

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

// One turn of a chat's run record: claimed when a turn is accepted, over once a stop or the next
// turn takes the record. The work of the turn shares it and may outlive the record.
class RunTurn {
public:
    explicit RunTurn(quint64 generation);
    ~RunTurn();
    RunTurn(const RunTurn &) = delete;
    RunTurn &operator=(const RunTurn &) = delete;

    quint64 generation() const { return m_generation; }
    bool over() const { return m_over; }
    // Ends what the turn's requests still wait for (a stop).
    void cancel();
    void end() { m_over = true; }
    CancelHandle cancelHandle() const;

private:
    quint64 m_generation;
    bool m_over = false;
    std::unique_ptr<CancelHandle> m_cancel;
};

// The page's life as the work it started sees it: shown from its opening until its end.
struct PageLife {
    bool shown = false;
};

// What a piece of a turn's work (the stream, the client-tool round, an approval) holds while it
// waits: the chat, the record and its turn, the account the work began for, the turn's cancel
// handle, and the page it tells. After every wait the work asks `current()` before it goes on.
class TurnScope {
public:
    TurnScope(QString chatId, ChatRun *run, std::shared_ptr<RunTurn> turn, RunAccount account, const AuthStore *auth,
              std::shared_ptr<const PageLife> page, FrameCoalescer *frame);
    ~TurnScope();
    TurnScope(const TurnScope &);
    TurnScope &operator=(const TurnScope &);

    const QString &chatId() const { return m_chatId; }
    // The chat's record; it lives as long as the page's controller.
    ChatRun &run() const { return *m_run; }
    quint64 generation() const;
    const RunAccount &account() const { return m_account; }
    // Fired by a stop of the turn.
    CancelHandle cancel() const;

    // The page is still shown.
    bool pageShown() const;
    // A stop or a newer turn has taken the record over.
    bool over() const;
    // The account signed in now is the one the work began for.
    bool sameAccount() const;
    // The page is shown and the record still serves the turn (whoever is signed in).
    bool ongoing() const { return pageShown() && !over(); }
    // The work goes on: the page is shown, the turn is the record's and the account the same.
    bool current() const { return ongoing() && sameAccount(); }

    // The view repaints the chat's run (coalesced per frame) and follows the thread to its end;
    // nothing once the page has gone.
    void repaint() const;
    void scrollToEnd(bool force = false) const;

private:
    QString m_chatId;
    ChatRun *m_run;
    std::shared_ptr<RunTurn> m_turn;
    RunAccount m_account;
    const AuthStore *m_auth;
    std::shared_ptr<const PageLife> m_page;
    QPointer<FrameCoalescer> m_frame;
};
