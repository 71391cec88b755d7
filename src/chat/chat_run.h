#pragma once

#include "chat/send_route.h"
#include "core/models.h"

#include <QList>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

class AuthStore;
class FrameCoalescer;
class LoopRun;
class QTimer;
class RunTurn;
class TurnScope;
struct Conversation;
struct PageLife;
struct RunAccount;

// The turn a run is answering, as it was sent.
struct SentTurn {
    QString clientTurnId;
    bool historyOmitted = false; // the turn body left the history out
    QString backendBase;         // the server address the turn went to
};

// The waits of a run's watchdog and the clocks it reads. Tests shorten the waits and move the
// clocks by hand.
struct RunTimings {
    int watchdogMs = 5'000;
    qint64 stallMs = 150'000;
    // Milliseconds on a monotonic clock; empty: the system's steady clock.
    std::function<qint64()> nowMs;
    // Milliseconds since the epoch, for a run's start and its latest event; empty: the system's.
    std::function<qint64()> wallMs;

    qint64 now() const;
    qint64 wallNow() const;
};

// How a run begins on its record. A new turn is prepared before its stream exists; a run
// re-attached after the page opened streams at once and is known by its id.
struct RunOpening {
    enum class Origin { turn, reattached };
    Origin origin = Origin::turn;
    QString workspace;
    std::optional<QString> model;
    std::optional<QString> prompt; // a turn's text, which the stopped marker runs again
    QPointer<LoopRun> loop;        // a re-attached run's stream
    std::optional<QString> runId;  // a re-attached run's id

    static RunOpening turn(QString prompt, QString workspace, std::optional<QString> model);
    static RunOpening reattached(LoopRun *loop, QString runId, QString workspace, std::optional<QString> model);
};

// What a stop leaves to the page: the run to stop on the server when no stream was there to be
// cancelled, and the run ids it settled.
struct RunStop {
    std::optional<QString> serverStop;
    QStringList settled;
};

// The run record of one chat: its live stream, the events shown, the held approval and follow-up,
// the heartbeat and the watchdog. Made on first need by the chat page's controller and kept for
// the controller's life. Its state changes only through the transitions below.
class ChatRun {
public:
    explicit ChatRun(const RunTimings *timings);
    ~ChatRun();
    ChatRun(const ChatRun &) = delete;
    ChatRun &operator=(const ChatRun &) = delete;

    // ---- reading ----
    LoopRun *loop() const;
    const QList<LoopEvent> &events() const { return m_events; }
    // Wall-clock times (ms since the epoch) of the run's start and of its latest event: a view of
    // the run made later (after a chat switch) shows its true age and quiet spell.
    std::optional<qint64> startedAtMs() const { return m_startedAtMs; }
    std::optional<qint64> lastEventAtMs() const { return m_lastEventAtMs; }
    const std::optional<QString> &workspace() const { return m_workspace; }
    const std::optional<QString> &model() const { return m_model; }
    const std::optional<PendingApproval> &pendingApproval() const { return m_pendingApproval; }
    // An approval is being posted.
    bool submitting() const { return m_submitting; }
    const std::optional<QueuedTurn> &queued() const { return m_queued; }
    std::optional<qint64> lastBeat() const { return m_lastBeat; }
    bool stalled() const { return m_stalled; }
    bool toolsRunning() const { return m_toolsRunning; }
    // The user stopped the current run.
    bool stopped() const { return m_stopped; }
    const std::optional<QString> &runId() const { return m_runId; }
    bool historyNotSent() const { return m_historyNotSent; }
    const std::optional<SentTurn> &sentTurn() const { return m_sentTurn; }
    bool showStopped() const { return m_showStopped; }
    const std::optional<QString> &lastPrompt() const { return m_lastPrompt; }
    // A turn is being prepared and its stream does not exist yet.
    bool starting() const { return m_starting; }
    // Counts the turns claimed on the record.
    quint64 generation() const;

    // A delete of the chat is refused while this holds.
    bool holdsChat() const;
    // A run is under way (a sign-out on token expiry waits for it). A held approval or a queued
    // turn alone is not.
    bool working() const;
    // Injections go to the run: it streams or runs client tools.
    bool live() const;
    bool watchdogRunning() const;

    // ---- a turn's life ----
    // The work of the turn the record serves now, for that account; it goes on after a wait only
    // while the scope is current.
    TurnScope scope(const QString &chatId, RunAccount account, const AuthStore *auth,
                    std::shared_ptr<const PageLife> page, FrameCoalescer *frame);
    // Claims the record for a new turn before any wait: the last turn is over, and a second send
    // meanwhile becomes the queued turn. Returns the new turn's generation.
    quint64 claimTurn();
    // A turn that could not go on frees the record.
    void abandonStart();
    // The one reset of a record for its next run, a new turn or a re-attached one.
    void begin(const RunOpening &opening);
    // A new turn's stream exists.
    void streamStarted(LoopRun *loop, SentTurn sent);
    // Lets the record's stream go (deleted later).
    void dropLoop();
    // The page ends: the stream is cancelled (a run whose id is known is stopped on the server
    // too) and the watchdog stops.
    void endWithPage();
    // Stops the current run: its stream, its tool exchange and running tools, an approval being
    // posted; the record is free for the next turn at once and shows the stopped marker. What the
    // page must do (stop the run on the server, keep the settled ids) is handed to `tell` once the
    // stream is cancelled and before the work ends, so that the server hears of the stop before
    // anything the ended work still posts (a tool round's stopped results).
    RunStop stop(const std::function<void(const RunStop &)> &tell = {});
    // Run again: the stopped marker goes.
    void hideStoppedMarker();

    // ---- what the run tells ----
    // An event of the stream, stamped with the wall clock.
    void receiveEvent(const LoopEvent &event);
    // An event the page adds itself (tool calls, their results, thoughts of an answer).
    void appendEvent(const LoopEvent &event);
    void appendEvents(const QList<LoopEvent> &events);
    // A deleted chat's record keeps nothing of its last run.
    void forgetEvents();
    // The first run id the stream tells, unless one is known.
    void learnRunId(const std::optional<QString> &runId);
    // An answer's run id, when none or an empty one is known.
    void learnAnswerRunId(const QString &runId);
    void markHistoryNotSent();

    // ---- held approval and follow-up ----
    void holdApproval(PendingApproval approval);
    void dropApproval();
    void holdQueued(QueuedTurn turn);
    void dropQueued();

    // ---- the client-tool exchange and the approval post ----
    // `cancel` ends the exchange and its running tools; a stop calls it.
    void claimTools(std::function<void()> cancel);
    void releaseTools();
    // The next tool exchange confirms every call in ask mode (the calls of a re-attached run).
    void confirmAllNextTools() { m_confirmAllTools = true; }
    bool takeConfirmAllTools() { return std::exchange(m_confirmAllTools, false); }
    void claimApproval();
    void releaseApproval();

    // ---- heartbeat and watchdog ----
    void beat();
    // Beats, then starts the periodic watchdog unless one runs already (which keeps the callbacks
    // it was started with).
    void startWatchdog(std::function<bool()> pageShown, std::function<void()> onStall);
    void stopWatchdog();

private:
    void tick();
    void nextTurn();

    const RunTimings *m_timings;
    QPointer<LoopRun> m_loop;
    QList<LoopEvent> m_events;
    std::optional<qint64> m_startedAtMs;
    std::optional<qint64> m_lastEventAtMs;
    std::optional<QString> m_workspace;
    std::optional<QString> m_model;
    std::optional<PendingApproval> m_pendingApproval;
    bool m_submitting = false;
    std::optional<QueuedTurn> m_queued;
    std::optional<qint64> m_lastBeat;
    bool m_stalled = false;
    bool m_toolsRunning = false;
    bool m_stopped = false;
    std::optional<QString> m_runId;
    bool m_historyNotSent = false;
    std::optional<SentTurn> m_sentTurn;
    bool m_showStopped = false;
    std::optional<QString> m_lastPrompt;
    bool m_starting = false;
    // Ends the tool exchange in flight and its running tools; set while one runs.
    std::function<void()> m_cancelWork;
    bool m_confirmAllTools = false;
    std::shared_ptr<RunTurn> m_turn;

    std::unique_ptr<QTimer> m_watchdog;
    std::function<bool()> m_pageShown;
    std::function<void()> m_onStall;
};

namespace chat_run {

// A chat without a workspace of its own runs here: HOME, else USERPROFILE, else "/".
QString defaultWorkspace();
// The folder the chat's run works in: the run's, else the chat's own, else the default.
QString workspaceOf(const ChatRun &run, const std::optional<Conversation> &chat);

} // namespace chat_run
