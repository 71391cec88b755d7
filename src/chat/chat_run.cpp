/*
 * Keeps the run record of one chat: which stream serves it, the events shown, the approval and
 * follow-up it holds, and a watchdog that reports a stalled stream. A turn starts with claimTurn,
 * which marks the record as starting and moves to a new generation. begin then resets the record,
 * and for a new turn streamStarted attaches the stream. stop and endWithPage end a run. Each turn
 * is a shared RunTurn handed to TurnScope; nextTurn ends it and makes a fresh one, so work scoped
 * to an old generation stops counting. RunTimings supplies the clocks and waits, so tests can
 * drive the watchdog by hand.
 */
#include "chat/chat_run.h"

#include "chat/turn_scope.h"
#include "core/chat_records.h"
#include "core/stop_plan.h"
#include "core/stream.h"

#include <QDateTime>
#include <QTimer>

#include <chrono>

qint64 RunTimings::now() const
{
    // An injected clock wins over the steady clock, so tests control the stall arithmetic in tick.
    if (nowMs)
        return nowMs();
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

qint64 RunTimings::wallNow() const
{
    return wallMs ? wallMs() : QDateTime::currentMSecsSinceEpoch();
}

// A new turn carries no stream and no run id; it learns both once its stream exists.
RunOpening RunOpening::turn(QString prompt, QString workspace, std::optional<QString> model)
{
    RunOpening opening;
    opening.origin = Origin::turn;
    opening.prompt = std::move(prompt);
    opening.workspace = std::move(workspace);
    opening.model = std::move(model);
    return opening;
}

RunOpening RunOpening::reattached(LoopRun *loop, QString runId, QString workspace, std::optional<QString> model)
{
    RunOpening opening;
    opening.origin = Origin::reattached;
    opening.loop = loop;
    opening.runId = std::move(runId);
    opening.workspace = std::move(workspace);
    opening.model = std::move(model);
    return opening;
}

// The record starts at generation 0; the first claimTurn returns 1.
ChatRun::ChatRun(const RunTimings *timings) : m_timings(timings), m_turn(std::make_shared<RunTurn>(0))
{
}

ChatRun::~ChatRun()
{
    // Ends the current turn so that scopes still held by pending work see it as over.
    m_turn->end();
}

LoopRun *ChatRun::loop() const
{
    return m_loop.data();
}

quint64 ChatRun::generation() const
{
    return m_turn->generation();
}

bool ChatRun::holdsChat() const
{
    // Unlike working(), a held approval or a queued turn alone also holds the chat.
    return m_loop || m_toolsRunning || m_starting || m_pendingApproval || m_submitting || m_queued;
}

bool ChatRun::working() const
{
    return m_loop || m_toolsRunning || m_starting || m_submitting;
}

bool ChatRun::live() const
{
    return m_loop || m_toolsRunning;
}

bool ChatRun::watchdogRunning() const
{
    return m_watchdog != nullptr;
}

// ---------------------------------------------------------------------------------------------
// A turn's life

TurnScope ChatRun::scope(const QString &chatId, RunAccount account, const AuthStore *auth,
                         std::shared_ptr<const PageLife> page, FrameCoalescer *frame)
{
    return TurnScope(chatId, this, m_turn, std::move(account), auth, std::move(page), frame);
}

// Scopes made earlier keep the old RunTurn, which is ended here, while new scopes get the next
// generation. For example, generation 3 becomes 4.
void ChatRun::nextTurn()
{
    m_turn->end();
    m_turn = std::make_shared<RunTurn>(m_turn->generation() + 1);
}

quint64 ChatRun::claimTurn()
{
    // Set before nextTurn so holdsChat already reports the record as busy while the new turn is
    // prepared.
    m_starting = true;
    nextTurn();
    return generation();
}

void ChatRun::abandonStart()
{
    m_starting = false;
}

void ChatRun::begin(const RunOpening &opening)
{
    m_events.clear();
    m_startedAtMs = m_timings->wallNow();
    m_lastEventAtMs = m_startedAtMs;
    m_stopped = false;
    m_pendingApproval.reset();
    m_showStopped = false;
    // A new turn's own is set once its stream exists; a re-attached run has none.
    m_sentTurn.reset();
    m_lastPrompt = opening.prompt;
    // A new turn learns its id from its stream.
    m_runId = opening.runId;
    m_workspace = opening.workspace;
    m_model = opening.model;
    if (opening.origin == RunOpening::Origin::turn) {
        // Whether the history reached the server is the new turn's echo to tell. A re-attached
        // run sent nothing, so what the last turn's echo told still stands.
        m_historyNotSent = false;
        // A re-attached run never sets starting, because its stream already exists.
        m_starting = true;
    } else {
        m_loop = opening.loop;
    }
}

void ChatRun::streamStarted(LoopRun *loop, SentTurn sent)
{
    m_starting = false;
    m_loop = loop;
    m_sentTurn = std::move(sent);
}

void ChatRun::dropLoop()
{
    // m_loop is cleared before the stream is scheduled for deletion, so nothing reads it
    // afterwards.
    if (LoopRun *loop = std::exchange(m_loop, nullptr).data())
        loop->deleteLater();
}

void ChatRun::endWithPage()
{
    if (LoopRun *loop = m_loop.data()) {
        // Cancelling also asks the server to stop a run whose id is known.
        loop->cancel();
        loop->deleteLater();
    }
    stopWatchdog();
}

RunStop ChatRun::stop(const std::function<void(const RunStop &)> &tell)
{
    RunStop told;
    m_stopped = true;
    const std::optional<QString> loopRunId = m_loop ? m_loop->runId() : std::nullopt;
    // The record's own run id is preferred; the stream's id is used only when the record knows
    // none.
    const stop_plan::StopPlan plan = stop_plan::stopPlan(bool(m_loop), m_runId ? m_runId : loopRunId);
    if (plan.cancelStream)
        m_loop->cancel();
    else if (plan.runId)
        told.serverStop = plan.runId;
    // Both ids are collected. For example, with no record id and a stream id "r2", settled is
    // ["r2"]; empty ids are skipped.
    for (const std::optional<QString> &id : {m_runId, loopRunId})
        if (id && !id->isEmpty())
            told.settled << *id;
    if (tell)
        tell(told);
    dropLoop();
    stopWatchdog();
    // The exchange, its running tools and an approval being posted end now; the record is free
    // for the next turn at once, and what the old work still returns is ignored.
    m_turn->cancel();
    // The callback is cleared before it runs, so it is called at most once per claimed exchange.
    if (std::function<void()> cancel = std::exchange(m_cancelWork, nullptr))
        cancel();
    m_toolsRunning = false;
    m_submitting = false;
    m_starting = false;
    m_pendingApproval.reset();
    nextTurn();
    m_queued.reset();
    m_showStopped = true;
    return told;
}

void ChatRun::hideStoppedMarker()
{
    m_showStopped = false;
}

// ---------------------------------------------------------------------------------------------
// What the run tells

void ChatRun::receiveEvent(const LoopEvent &event)
{
    m_events.append(event);
    m_lastEventAtMs = m_timings->wallNow();
}

void ChatRun::appendEvent(const LoopEvent &event)
{
    m_events.append(event);
}

void ChatRun::appendEvents(const QList<LoopEvent> &events)
{
    m_events.append(events);
}

void ChatRun::forgetEvents()
{
    m_events.clear();
    m_events.squeeze();
}

void ChatRun::learnRunId(const std::optional<QString> &runId)
{
    // Any known id, even an empty one, is kept.
    if (!m_runId && runId)
        m_runId = runId;
}

void ChatRun::learnAnswerRunId(const QString &runId)
{
    // Unlike learnRunId, an empty known id is replaced.
    if ((!m_runId || m_runId->isEmpty()) && !runId.isEmpty())
        m_runId = runId;
}

void ChatRun::markHistoryNotSent()
{
    m_historyNotSent = true;
}

// ---------------------------------------------------------------------------------------------
// Held approval and follow-up

void ChatRun::holdApproval(PendingApproval approval)
{
    m_pendingApproval = std::move(approval);
}

void ChatRun::dropApproval()
{
    m_pendingApproval.reset();
}

void ChatRun::holdQueued(QueuedTurn turn)
{
    m_queued = std::move(turn);
}

void ChatRun::dropQueued()
{
    m_queued.reset();
}

// ---------------------------------------------------------------------------------------------
// The client-tool exchange and the approval post

void ChatRun::claimTools(std::function<void()> cancel)
{
    m_cancelWork = std::move(cancel);
    m_toolsRunning = true;
}

void ChatRun::releaseTools()
{
    m_toolsRunning = false;
    m_cancelWork = nullptr;
}

void ChatRun::claimApproval()
{
    m_submitting = true;
}

void ChatRun::releaseApproval()
{
    m_submitting = false;
}

// ---------------------------------------------------------------------------------------------
// Heartbeat and watchdog

void ChatRun::beat()
{
    m_lastBeat = m_timings->now();
    m_stalled = false;
}

void ChatRun::startWatchdog(std::function<bool()> pageShown, std::function<void()> onStall)
{
    // The beat happens even when a watchdog already runs, which pushes the stall deadline back.
    beat();
    if (m_watchdog)
        return;
    m_pageShown = std::move(pageShown);
    m_onStall = std::move(onStall);
    m_watchdog = std::make_unique<QTimer>();
    m_watchdog->setInterval(m_timings->watchdogMs);
    // The timer is the connection's context, so the lambda is disconnected once the timer is
    // deleted.
    QObject::connect(m_watchdog.get(), &QTimer::timeout, m_watchdog.get(), [this] { tick(); });
    m_watchdog->start();
}

void ChatRun::stopWatchdog()
{
    if (m_watchdog) {
        m_watchdog->stop();
        // Not deleted here: a stop may come from inside the tick's own callback.
        m_watchdog.release()->deleteLater();
    }
    m_pageShown = nullptr;
    m_onStall = nullptr;
    // Clearing the beat means a later watchdog starts from its own beat.
    m_lastBeat.reset();
    m_stalled = false;
}

void ChatRun::tick()
{
    // While the page is hidden, ticks do nothing; the beat is not renewed, so a stall can fire as
    // soon as the page shows again.
    if (m_pageShown && !m_pageShown())
        return;
    // A stall is reported once, until beat() clears m_stalled.
    if (!m_loop || m_stalled)
        return;
    if (m_toolsRunning) {
        // A run that executes tools is busy on this machine, never stalled.
        m_lastBeat = m_timings->now();
        return;
    }
    // With stallMs 150000, a beat at 10000 and now at 160000, the gap is 150000, which meets the
    // limit, so the run counts as stalled.
    if (m_lastBeat && m_timings->now() - *m_lastBeat >= m_timings->stallMs) {
        m_stalled = true;
        // A copy: the callback may stop this watchdog.
        const std::function<void()> onStall = m_onStall;
        if (onStall)
            onStall();
    }
}

// ---------------------------------------------------------------------------------------------

namespace chat_run {

QString defaultWorkspace()
{
    // Names are tried in order; an empty value counts as unset.
    for (const char *name : {"HOME", "USERPROFILE"}) {
        const QString value = qEnvironmentVariable(name);
        if (!value.isEmpty())
            return value;
    }
    return QStringLiteral("/");
}

QString workspaceOf(const ChatRun &run, const std::optional<Conversation> &chat)
{
    // Empty workspace strings count as absent at both levels, falling through to the default.
    if (run.workspace() && !run.workspace()->isEmpty())
        return *run.workspace();
    if (chat && chat->workspace && !chat->workspace->isEmpty())
        return *chat->workspace;
    return defaultWorkspace();
}

} // namespace chat_run
