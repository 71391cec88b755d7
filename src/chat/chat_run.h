#pragma once

#include "chat/send_route.h"
#include "core/models.h"

#include <QList>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class LoopRun;
class QTimer;

// The turn a run is answering, as it was sent.
struct SentTurn {
    QString clientTurnId;
    bool historyOmitted = false; // the turn body left the history out
    QString backendBase;         // the server address the turn went to
};

// The waits of a run's watchdog and the clock it reads. Tests shorten the waits and move the
// clock by hand.
struct RunTimings {
    int watchdogMs = 5'000;
    qint64 stallMs = 150'000;
    // Milliseconds on a monotonic clock; empty: the system's steady clock.
    std::function<qint64()> nowMs;

    qint64 now() const;
};

// The run record of one chat: its live stream, the events shown, the held approval and follow-up,
// the heartbeat and the watchdog. Made on first need by the chat page's controller and kept for
// the controller's life.
struct ChatRun {
    explicit ChatRun(const RunTimings *timings);
    ~ChatRun();
    ChatRun(const ChatRun &) = delete;
    ChatRun &operator=(const ChatRun &) = delete;

    QPointer<LoopRun> loop;
    QList<LoopEvent> events;
    // Wall-clock times (ms since the epoch) of the run's start and of its latest event: a view of
    // the run made later (after a chat switch) shows its true age and quiet spell.
    std::optional<qint64> startedAtMs;
    std::optional<qint64> lastEventAtMs;
    std::optional<QString> workspace;
    std::optional<QString> model;
    std::optional<PendingApproval> pendingApproval;
    bool submitting = false;
    std::optional<QueuedTurn> queued;
    std::optional<qint64> lastBeat;
    bool stalled = false;
    bool toolsRunning = false;
    bool stopped = false;
    std::optional<QString> runId;
    bool historyNotSent = false;
    std::optional<SentTurn> sentTurn;
    bool showStopped = false;
    std::optional<QString> lastPrompt;
    bool starting = false;
    // Ends the tool exchange or approval post in flight and its running tools; set while one runs.
    std::function<void()> cancelWork;
    // The next tool exchange confirms every call in ask mode (the calls of a re-attached run).
    bool confirmAllTools = false;
    // Counts the turns claimed on this record. Work that resumes after a wait goes on only while
    // the record still serves the turn it began for (a stop or a newer turn moves it on).
    quint64 generation = 0;

    // A delete of the chat is refused while this holds.
    bool holdsChat() const;
    // A run is under way (a sign-out on token expiry waits for it). A held approval or a queued
    // turn alone is not.
    bool working() const;
    // Injections go to the run: it streams or runs client tools.
    bool live() const;
    bool watchdogRunning() const;

    void beat();
    // Beats, then starts the periodic watchdog unless one runs already (which keeps the callbacks
    // it was started with).
    void startWatchdog(std::function<bool()> pageShown, std::function<void()> onStall);
    void stopWatchdog();

private:
    void tick();

    const RunTimings *m_timings;
    std::unique_ptr<QTimer> m_watchdog;
    std::function<bool()> m_pageShown;
    std::function<void()> m_onStall;
};
