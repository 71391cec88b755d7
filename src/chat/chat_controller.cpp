#include "chat/chat_controller.h"

#include "chat/approvals.h"
#include "chat/chat_thread.h"
#include "chat/composer_attachments.h"
#include "chat/feature_flags.h"
#include "chat/governance_sensors.h"
#include "chat/project_key.h"
#include "chat/server_catalogue.h"
#include "chat/workspace_picker.h"
#include "core/api.h"
#include "core/api_session.h"
#include "core/i18n/strings.h"
#include "core/project_rules.h"
#include "core/server_transcript.h"
#include "core/state/auth.h"
#include "core/state/chats.h"
#include "core/state/sovereignty.h"
#include "core/stop_plan.h"
#include "core/stream.h"
#include "core/text_util.h"

#include <QDateTime>
#include <QtGlobal>

#include <algorithm>

namespace {

const QString kUser = QStringLiteral("user");
const QString kAssistant = QStringLiteral("assistant");

// As text::trimmed(text).isEmpty(), without making a trimmed copy of a long answer.
bool isBlank(const QString &text)
{
    return std::all_of(text.cbegin(), text.cend(), [](QChar c) { return c.isSpace() || c == QChar(0xFEFF); });
}

// How settling an answer differs by where it came from. An approval's answer comes back from
// the user's decisions, not from a run step: it brings its own progress, asks for a further
// approval before any client tools, waits for the tools it leads to, and leaves out what only a
// run step's answer does.
struct SettleRoad {
    // The answer's run id, its thoughts from its cursor on and its announcements are shown first
    // (a stream and the tool round have shown theirs already).
    bool showsProgress = false;
    // A further approval comes before client tools (a run step runs the tools first).
    bool approvalFirst = false;
    // The tools it asks for are left to the caller, which waits for them while the chat stays
    // submitting; they are counted from the end of the trace and shown as they run. Otherwise
    // they start at once from the answer's trace cursor, already shown by the stream.
    bool callerRunsTools = false;
    // The final reasoning is shown as a last thought.
    bool showsFinalReasoning = false;
    // A blank answer says that the run finished with no answer.
    bool tellsBlankAnswer = true;
    // The answer's links to documents are recorded as the chat's written files.
    bool scansArtifactLinks = true;
    // The answer's sovereignty manifest goes to the store.
    bool takesManifest = true;
};

SettleRoad settleRoad(AnswerSource from)
{
    SettleRoad road;
    if (from == AnswerSource::approval) {
        road.showsProgress = true;
        road.approvalFirst = true;
        road.callerRunsTools = true;
        road.showsFinalReasoning = true;
        road.tellsBlankAnswer = false;
        road.scansArtifactLinks = false;
        road.takesManifest = false;
    }
    return road;
}

} // namespace

const QString ChatController::planInstruction = QStringLiteral(
    "[mode: plan] Before doing anything, produce a concise numbered plan: the steps you will take and the "
    "files/tools each will touch. Then STOP and wait for my go-ahead \u2014 do not execute the plan yet.");

ChatController::ChatController(Services services, Timings timings, Hooks hooks, QObject *parent)
    : QObject(parent), m_services(services), m_timings(std::move(timings)), m_hooks(std::move(hooks))
{
    m_frame.setFrameMs(m_timings.frameMs);
    connect(&m_frame, &FrameCoalescer::viewChanged, this, &ChatController::viewChanged);
    connect(&m_frame, &FrameCoalescer::chatChanged, this, &ChatController::chatChanged);
    connect(&m_frame, &FrameCoalescer::runChanged, this, &ChatController::runChanged);
    connect(&m_frame, &FrameCoalescer::scrollToEndRequested, this, &ChatController::scrollToEndRequested);
    connect(&m_view, &ChatViewSettings::changed, this, &ChatController::settingsChanged);
    if (!m_services.settledRuns) {
        m_ownSettled = std::make_unique<SettledRuns>();
        m_settled = m_ownSettled.get();
    } else {
        m_settled = m_services.settledRuns;
    }
    m_toolRound = std::make_unique<ClientToolRound>(m_services, m_timings, m_view);
    connect(&m_toolRound->writtenFiles(), &WrittenFileLog::filesChanged, this, &ChatController::filesChanged);
    m_approvals = std::make_unique<Approvals>(m_services, m_view);
    m_features = std::make_unique<FeatureFlags>(m_services.session, m_timings.featuresEveryMs);
    m_catalogue = std::make_unique<ServerCatalogue>(m_services.session, m_services.chats);
    connect(m_catalogue.get(), &ServerCatalogue::snackRequested, this, &ChatController::snackRequested);
    m_sensors = std::make_unique<GovernanceSensors>(m_services.session, m_features.get(),
                                                    GovernanceSensors::Probes{m_hooks.endpointScan, m_hooks.usbAttached,
                                                                              m_hooks.usbReport},
                                                    m_timings.usbEveryMs);
    m_attachments = std::make_unique<ComposerAttachments>(m_services.session, m_services.chats, m_services.auth,
                                                          m_services.prompts, m_features.get(), m_timings.uploadLimitMs,
                                                          m_hooks.clipboardImage);
    connect(m_attachments.get(), &ComposerAttachments::snackRequested, this, &ChatController::snackRequested);
    m_workspace = std::make_unique<WorkspacePicker>(m_services.chats, m_services.prompts);
    if (m_services.chats) {
        // A deleted chat's record keeps nothing of its last run: the events it showed go with it.
        connect(m_services.chats, &ChatStore::listChanged, this, [this] {
            for (const auto &[chatId, run] : m_runs) {
                if (!run->events().isEmpty() && !run->holdsChat() && !m_services.chats->byId(chatId))
                    run->forgetEvents();
            }
        });
        tellViewOfStoredChats();
    }
}

void ChatController::tellViewOfStoredChats()
{
    // What the view shows of the stored chats is told with the runs, once a frame: a final
    // answer's message repaints the thread once, with the run's own frame.
    ChatStore *chats = m_services.chats;
    connect(chats, &ChatStore::activeChanged, this, [this] {
        if (!m_disposed)
            m_frame.markView();
    });
    connect(chats, &ChatStore::chatChanged, this, [this](const QString &chatId) {
        if (!m_disposed)
            m_frame.markChat(chatId);
    });
    connect(chats, &ChatStore::messageAdded, this, [this](const QString &chatId) {
        if (!m_disposed)
            m_frame.markRun(chatId);
    });
}

ChatController::~ChatController()
{
    dispose();
}

// ---------------------------------------------------------------------------------------------
// Opening and going

void ChatController::open()
{
    if (m_opened || m_disposed)
        return;
    m_opened = true;
    m_page->shown = true;
    m_features->open();
    m_catalogue->open();
    m_sensors->open();
    m_attachments->open();
    m_workspace->open();
    const QPointer<ChatController> self(this);
    if (m_services.chats)
        m_chatProbeId = m_services.chats->setRunProbe(
            [self](const QString &chatId) { return self && self->chatHeldByRun(chatId); });
    if (m_services.auth)
        m_authProbeId = m_services.auth->setRunInFlight([self] { return self && self->anyRunWorking(); });
    m_view.restore();
    if (m_timings.startServices) {
        m_catalogue->start();
        m_features->start();
        m_sensors->start();
    }
}

void ChatController::dispose()
{
    if (m_disposed)
        return;
    m_disposed = true;
    m_page->shown = false;
    // The administrator password lives no longer than the page.
    m_toolRound->forgetSudoPassword();
    m_frame.stop();
    m_features->dispose();
    m_catalogue->dispose();
    m_sensors->dispose();
    m_attachments->dispose();
    m_workspace->dispose();
    if (m_opened) {
        if (m_services.chats)
            m_services.chats->clearRunProbe(m_chatProbeId);
        if (m_services.auth)
            m_services.auth->clearRunInFlight(m_authProbeId);
    }
    for (auto &[chatId, run] : m_runs)
        run->endWithPage();
}

// ---------------------------------------------------------------------------------------------
// Run records

ChatRun *ChatController::recordFor(const std::optional<QString> &chatId) const
{
    if (!chatId)
        return nullptr;
    const auto it = m_runs.find(*chatId);
    return it == m_runs.end() ? nullptr : it->second.get();
}

ChatRun &ChatController::ensureRun(const QString &chatId)
{
    std::unique_ptr<ChatRun> &slot = m_runs[chatId];
    if (!slot)
        slot = std::make_unique<ChatRun>(&m_timings.run);
    return *slot;
}

TurnScope ChatController::scopeOf(const QString &chatId)
{
    return ensureRun(chatId).scope(chatId, accountNow(), m_services.auth, m_page, &m_frame);
}

bool ChatController::chatHeldByRun(const QString &chatId) const
{
    const ChatRun *run = runFor(chatId);
    return run && run->holdsChat();
}

bool ChatController::anyRunWorking() const
{
    for (const auto &[chatId, run] : m_runs) {
        if (run->working())
            return true;
    }
    return false;
}

void ChatController::startWatchdog(ChatRun &run, const QString &chatId)
{
    const QPointer<ChatController> self(this);
    run.startWatchdog([self] { return self && self->isShown(); },
                      [self, chatId] {
                          if (self && self->isShown())
                              self->repaint(chatId);
                      });
}

void ChatController::settled(const QString &runId)
{
    if (!runId.isEmpty())
        m_settled->insert(runId);
}

// ---------------------------------------------------------------------------------------------
// The composer

void ChatController::setInput(const QString &text)
{
    m_input = text;
}

void ChatController::clearInput()
{
    if (m_input.isEmpty())
        return;
    m_input.clear();
    Q_EMIT inputChanged(m_input);
}

// ---------------------------------------------------------------------------------------------
// Who the work is for

ChatController::Account ChatController::accountNow() const
{
    return RunAccount::of(m_services.auth);
}

bool ChatController::sameAccount(const Account &account) const
{
    return account.heldBy(accountNow());
}

// ---------------------------------------------------------------------------------------------
// Sending

QCoro::Task<> ChatController::send(std::optional<QString> override, std::optional<QString> cid)
{
    if (!isShown())
        co_return;
    const QString text = text::trimmed(override ? *override : m_input);
    if (text.isEmpty())
        co_return;
    const std::optional<QString> activeId = m_services.chats ? m_services.chats->activeId() : std::nullopt;
    // While an approval of the chat is being posted, the chat takes nothing.
    if (const ChatRun *target = runFor(cid ? cid : activeId); target && target->submitting())
        co_return;

    if (!override) {
        ChatRun *run = recordFor(activeId);
        if (run && run->live()) {
            co_await inject(*activeId, text);
            co_return;
        }
        // A turn under preparation has no run to take the text yet: it waits as the follow-up.
        if (run && run->starting()) {
            holdAsQueued(*run, *activeId, text);
            co_return;
        }
        if (run && run->pendingApproval() && run->queued())
            co_return; // refuseQueueFull: the text stays in the composer
    }

    std::optional<StartTicket> ticket = acceptStart(text, cid, override.has_value());
    if (!ticket)
        co_return;
    co_await runStart(std::move(*ticket));
}

QCoro::Task<> ChatController::inject(QString chatId, QString text)
{
    const QPointer<ChatController> self(this);
    ChatRun &run = ensureRun(chatId);
    const QPointer<LoopRun> before = run.loop();
    const TurnScope scope = scopeOf(chatId);
    const std::optional<QString> runId = before ? before->runId() : run.runId();
    const QString clientTurnId = server_transcript::mintClientTurnId();
    // Renewed here, not inside the injection: a sign-out or another sign-in during the renewal
    // must not send this user's text under the next account's token.
    const bool hadLoop = before;
    if (m_services.auth) {
        auto renewal = m_services.auth->ensureFreshToken();
        co_await std::move(renewal);
    }
    if (!self || !scope.current())
        co_return;
    // The run ended or was replaced meanwhile: the text stays in the composer.
    if (run.loop() != before || (hadLoop && !before))
        co_return;
    bool injected = false;
    if (before) {
        auto injection = before->inject(text, clientTurnId);
        injected = co_await std::move(injection);
    } else if (runId && !runId->isEmpty()) {
        auto injection = stream::injectToRunId(m_services.session, *runId, text, clientTurnId);
        injected = co_await std::move(injection);
    }
    if (!self || !scope.current())
        co_return;
    // The run ended or was replaced meanwhile: the text stays in the composer.
    if (run.loop() != before)
        co_return;
    if (injected) {
        clearInput();
        m_services.chats->addMessageTo(chatId, kUser, text, std::nullopt, clientTurnId);
        repaint(chatId);
        co_return;
    }
    holdAsQueued(run, chatId, text);
}

void ChatController::holdAsQueued(ChatRun &run, const QString &chatId, const QString &text)
{
    if (run.queued()) {
        snack(L10nX::tr(QStringLiteral("chat_queueFull")));
        return;
    }
    clearInput();
    run.holdQueued(QueuedTurn{chatId, text});
    repaint(chatId);
}

std::optional<ChatController::StartTicket>
ChatController::acceptStart(const QString &text, const std::optional<QString> &cid, bool isOverride)
{
    ChatStore *chats = m_services.chats;
    if (!chats)
        return std::nullopt;
    std::optional<Conversation> conversation;
    bool madeForTurn = false;
    if (cid) {
        conversation = chats->byId(*cid);
        // A ready turn belongs to its own chat; it never lands in whichever chat is open.
        if (!conversation)
            return std::nullopt;
    } else {
        conversation = chats->active();
        if (!conversation) {
            conversation = chats->newChat();
            madeForTurn = true;
        }
    }
    const QString chatId = conversation->id;
    ChatRun &run = ensureRun(chatId);
    // One run per record: a chat that is still busy takes no second turn.
    if (run.working())
        return std::nullopt;
    // The server's run still waits on the approval this turn leaves behind: it is stopped first.
    if (run.pendingApproval()) {
        if (const std::optional<QString> old = stop_plan::stopPlan(false, run.runId()).runId) {
            m_settled->insert(*old);
            async::spawn(ApiClient(m_services.session).stopRun(*old));
        }
        run.dropApproval();
    }

    StartTicket ticket(scopeOf(chatId));
    ticket.chatId = chatId;
    ticket.text = text;
    ticket.history = conversation->messages;
    // A ready turn for a chat in the background must not take what the user attached, or clear
    // what the user is typing, in the chat that is open.
    const bool forOpenChat = chats->activeId() == chatId;
    ticket.tookAttachments = !isOverride || forOpenChat;
    // Only the attachments of the chat the turn goes to: a chat made for the turn takes those
    // attached while none was open.
    ticket.attachmentKey = madeForTurn && !m_attachments->holdsAttachments(chatId) ? QString() : chatId;
    const ComposerAttachments::Attachments pending = m_attachments->attachmentsAt(ticket.attachmentKey);
    if (!isOverride)
        ticket.documents = pending.docs;
    if (ticket.tookAttachments && m_features->imageAnalysis())
        ticket.images = pending.images;
    if (ticket.tookAttachments)
        clearInput();
    ticket.clientTurnId = server_transcript::mintClientTurnId();
    // Claimed before any wait: a second send meanwhile becomes the queued turn.
    run.claimTurn();
    ticket.scope = scopeOf(chatId);
    return ticket;
}

void ChatController::abandonStart(const StartTicket &ticket)
{
    if (!isShown())
        return;
    ChatRun &run = ticket.scope.run();
    if (ticket.scope.over() || !run.starting())
        return;
    run.abandonStart();
    repaint(ticket.chatId);
}

struct ChatController::TurnContext {
    QString workspace;
    std::optional<QString> ownWorkspace; // the chat's own, when it has one
    std::optional<QString> model;
    QString base;
    std::optional<int> capability;
    std::optional<QString> projectKey;
    std::optional<QString> rules;
};

QCoro::Task<> ChatController::runStart(StartTicket ticket)
{
    const QPointer<ChatController> self(this);
    const QString chatId = ticket.chatId;
    const auto current = [&]() { return self && ticket.scope.current(); };

    std::optional<QStringList> thumbnails;
    if (!ticket.images.isEmpty()) {
        auto reduce = thumbnailsOf(ticket.images);
        thumbnails = co_await std::move(reduce);
        if (!current()) {
            if (self)
                abandonStart(ticket);
            co_return;
        }
    }

    auto gather = gatherContext(ticket, beginTurn(ticket, thumbnails));
    const std::optional<TurnContext> context = co_await std::move(gather);
    if (!context || !current()) {
        if (self)
            abandonStart(ticket);
        co_return;
    }
    const server_transcript::TurnBody body = server_transcript::buildTurnBody(context->capability, ticket.clientTurnId,
                                                                              ticket.documents, ticket.history,
                                                                              context->base, ticket.text);
    AgentLoopRequest request = turnRequest(ticket, *context, body);
    // The bubble shows the whole text: the user learns at once, and the bubble keeps saying, that
    // the agent got only its start and its end.
    if (body.cut && m_services.chats) {
        m_services.chats->recordSentCut(chatId, ticket.clientTurnId, *body.cut);
        Notice told = Notice::of(chat_thread::sentCutNotice(*body.cut), 10'000);
        told.persistent = true;
        snack(std::move(told));
    }

    if (m_services.auth) {
        auto renewal = m_services.auth->ensureFreshToken();
        co_await std::move(renewal);
    }
    // A sign-out, or a sign-in as somebody else, during the renewal: this turn is not theirs.
    if (!current()) {
        if (self)
            abandonStart(ticket);
        co_return;
    }

    ChatRun &run = ensureRun(chatId);
    auto *loop = new LoopRun(m_services.session, std::move(request), this);
    run.streamStarted(loop, SentTurn{ticket.clientTurnId, body.historyOmitted, context->base});
    repaint(chatId);
    if (m_services.sovereignty)
        m_services.sovereignty->clearRun();
    startWatchdog(run, chatId);
    co_await drive(QPointer<LoopRun>(loop), chatId);
}

QCoro::Task<QStringList> ChatController::thumbnailsOf(QStringList images)
{
    if (!m_hooks.thumbnails)
        co_return images;
    auto reduce = m_hooks.thumbnails(images);
    QStringList reduced = co_await std::move(reduce);
    co_return reduced.size() == images.size() ? reduced : images;
}

ChatController::TurnContext ChatController::beginTurn(const StartTicket &ticket,
                                                      const std::optional<QStringList> &thumbnails)
{
    ChatStore *chats = m_services.chats;
    const QString &chatId = ticket.chatId;
    QString content = ticket.text;
    if (!ticket.documents.isEmpty()) {
        QStringList lines{content};
        for (const Json &doc : ticket.documents) {
            const Json *name = json::member(doc, "name");
            const QString line = QStringLiteral("\U0001F4CE ") + (name ? json::textForm(*name) : QString());
            lines << line;
        }
        content = lines.join(QLatin1Char('\n'));
    }
    chats->addMessageTo(chatId, kUser, content, std::nullopt, ticket.clientTurnId, thumbnails);
    chats->setStatus(chatId, QStringLiteral("running"));

    TurnContext context;
    const std::optional<Conversation> conversation = chats->byId(chatId);
    context.ownWorkspace = conversation ? conversation->workspace : std::nullopt;
    if (context.ownWorkspace && context.ownWorkspace->isEmpty())
        context.ownWorkspace.reset();
    context.workspace = context.ownWorkspace.value_or(defaultWorkspace());
    context.model = conversation ? conversation->model : std::nullopt;
    ensureRun(chatId).begin(RunOpening::turn(ticket.text, context.workspace, context.model));
    // What went with the turn leaves the chat; what was attached meanwhile, or was not sent (the
    // documents of a queued turn), stays for the next one.
    if (ticket.tookAttachments)
        m_attachments->takeSent(ticket.attachmentKey, ticket.images, ticket.documents);
    repaint(chatId);
    scrollToEnd(true);

    m_catalogue->offerClearIfUnavailable(chatId);
    context.base = m_services.session ? m_services.session->base() : QString();
    return context;
}

QCoro::Task<std::optional<ChatController::TurnContext>> ChatController::gatherContext(StartTicket ticket,
                                                                                      TurnContext context)
{
    const QPointer<ChatController> self(this);
    const auto current = [&]() { return self && ticket.scope.current(); };
    const QPointer<FeatureFlags> features(m_features.get());
    const auto reader = [features, base = context.base]() -> std::optional<int> {
        return features ? features->serverTranscriptFor(base) : std::nullopt;
    };
    auto capabilityWait = server_transcript::capabilityForSend(m_features->featuresLoad(), reader,
                                                               m_timings.capabilityWaitMs);
    context.capability = co_await std::move(capabilityWait);
    if (!current())
        co_return std::nullopt;

    auto keyWait = project_key::projectKey(context.workspace, m_timings.gitBudgetMs);
    context.projectKey = co_await std::move(keyWait);
    if (!current())
        co_return std::nullopt;

    auto rulesWait = project_rules::readProjectRules(context.ownWorkspace);
    context.rules = co_await std::move(rulesWait);
    if (!current())
        co_return std::nullopt;
    co_return context;
}

AgentLoopRequest ChatController::turnRequest(const StartTicket &ticket, const TurnContext &context,
                                             const server_transcript::TurnBody &body) const
{
    AgentLoopRequest request;
    request.message = body.message;
    if (mode() == ChatMode::plan)
        request.message = planInstruction + QStringLiteral("\n\n") + body.message;
    Json runContext = Json::object();
    runContext["cwd"] = json::toStd(context.workspace);
    runContext["cap_enforcement"] = m_services.sovereignty ? m_services.sovereignty->enforceCap() : true;
    runContext["conversation_id"] = json::toStd(ticket.chatId);
    if (context.projectKey)
        runContext["project_key"] = json::toStd(*context.projectKey);
    if (context.rules)
        runContext["project_rules"] = json::toStd(*context.rules);
    request.context = std::move(runContext);
    request.approvalMode = approvalMode();
    request.verbose = m_services.auth && m_services.auth->isAdmin() && showLogs();
    request.model = context.model;
    request.clientMachineTools = api::machineToolNames();
    request.clientToolSchemas = m_toolRound->toolSchemas();
    if (!ticket.images.isEmpty())
        request.images = ticket.images;
    request.supervisorMode = supervisor();
    request.clientTurnId = body.clientTurnId;
    request.parentTurnId = body.parentTurnId;
    request.conversationStart = body.conversationStart;
    return request;
}

void ChatController::maybeDrainQueue(const QString &chatId)
{
    if (!isShown())
        return;
    const ChatRun *run = runFor(chatId);
    if (!run || run->live() || run->pendingApproval() || run->working() || !run->queued())
        return;
    const QueuedTurn turn = *run->queued();
    std::optional<StartTicket> ticket = acceptStart(turn.text, turn.chatId, true);
    // Kept until a send takes it: a refused send must not lose the text.
    if (!ticket)
        return;
    if (ChatRun *owner = recordFor(chatId))
        owner->dropQueued();
    repaint(chatId);
    async::spawn(runStart(std::move(*ticket)));
}

// ---------------------------------------------------------------------------------------------
// Driving a run

QCoro::Task<> ChatController::drive(QPointer<LoopRun> loop, QString chatId, bool recovered, bool listedDone)
{
    const QPointer<ChatController> self(this);
    if (!loop)
        co_return;
    ChatRun &run = ensureRun(chatId);
    const std::optional<SentTurn> sent = recovered ? std::nullopt : run.sentTurn();
    const TurnScope scope = scopeOf(chatId);
    const QSet<QString> skip = recovered ? rowsSinceLastQuestion(chatId) : QSet<QString>();
    LoopRun *rawLoop = loop.data();
    connect(rawLoop, &LoopRun::events, this, [this, scope, rawLoop, recovered, skip](const LoopEvent &e) {
        onLoopEvent(scope, rawLoop, recovered, skip, e);
    });

    const Completion<std::optional<FinalPayload>> done = rawLoop->done();
    std::optional<FinalPayload> payload = co_await done.wait();
    // What the run learnt is read at once: a stop may drop the run before this settles.
    std::optional<QString> loopRunId;
    std::optional<QString> echoedTurnId;
    std::optional<QString> transcript;
    if (loop) {
        loopRunId = loop->runId();
        echoedTurnId = loop->userTurnId();
        transcript = loop->transcript();
    }
    // A cancel completes the run from inside the canceller's own work (a stop, a new turn): this
    // settles only after that work has finished.
    co_await async::sleepMs(0);
    if (!self || !isShown())
        co_return;

    // A stop or a newer turn has taken the record over; a re-attached run is followed only while
    // it is the record's run.
    const bool ours = recovered ? run.loop() == loop : !scope.over();
    if (!scope.sameAccount()) {
        // Nothing of another account's run reaches this one's chats.
        if (ours) {
            run.stopWatchdog();
            run.dropLoop();
            repaint(chatId);
        }
        co_return;
    }
    if (sent)
        settleEcho(chatId, *sent, echoedTurnId, transcript, payload.has_value(), ours);
    if (!ours)
        co_return;
    run.learnRunId(loopRunId);
    if (loopRunId)
        settled(*loopRunId);
    run.dropLoop();
    if (recovered)
        settleRecovered(std::move(payload), chatId, listedDone);
    else
        handleFinal(std::move(payload), chatId);
}

void ChatController::onLoopEvent(const TurnScope &scope, LoopRun *loop, bool recovered, const QSet<QString> &skip,
                                 const LoopEvent &event)
{
    if (!isShown())
        return;
    const QString &chatId = scope.chatId();
    ChatRun &run = scope.run();
    // Events a cancelled run still delivers belong to a turn that is over.
    if (scope.over() && run.loop() != loop)
        return;
    run.beat();
    run.learnRunId(loop->runId());
    // A run this page follows is never re-attached by a later page of this process.
    if (run.runId())
        settled(*run.runId());
    if (event.kind == LoopKind::sovereignty && event.payload.is_object() && m_services.sovereignty)
        m_services.sovereignty->setManifest(event.payload);
    if (event.kind == LoopKind::notice && event.payload.is_object()) {
        const QString text = text::trimmed(json::textOr(event.payload, "message"));
        const bool dropped = recovered && (skip.contains(text) || text.startsWith(QLatin1String("reattached")));
        if (!text.isEmpty() && !dropped)
            m_services.chats->addMessageTo(chatId, kAssistant, text);
    }
    run.receiveEvent(event);
    repaint(chatId);
    scrollToEnd();
}

void ChatController::settleEcho(const QString &chatId, const SentTurn &sent, const std::optional<QString> &echoed,
                                const std::optional<QString> &transcript, bool completed, bool sameTurn)
{
    if (server_transcript::isTurnId(echoed))
        m_services.chats->recordTurnEcho(chatId, sent.clientTurnId, sent.backendBase, transcript, echoed);
    if (sameTurn && server_transcript::historyNotSent(completed, sent.historyOmitted, echoed)) {
        ensureRun(chatId).markHistoryNotSent();
        repaint(chatId);
    }
}

void ChatController::settleRecovered(std::optional<FinalPayload> payload, QString chatId, bool listedDone)
{
    if (payload && payload->pendingClientTools && !payload->pendingClientTools->calls.isEmpty()) {
        // A run the server called done does not run its tools a second time.
        if (listedDone) {
            endRecovery(chatId);
        } else {
            // Nobody at this page asked for these calls: in ask mode each one is confirmed.
            ensureRun(chatId).confirmAllNextTools();
            handleFinal(std::move(payload), chatId);
        }
        return;
    }
    const bool asks = payload && payload->pendingApproval && !payload->pendingApproval->pending.isEmpty();
    if (!asks && (!payload || isBlank(payload->answer))) {
        endRecovery(chatId);
        return;
    }
    handleFinal(std::move(payload), chatId);
}

void ChatController::endRecovery(const QString &chatId)
{
    ensureRun(chatId).stopWatchdog();
    const std::optional<QString> before = m_statusBeforeRecovery.take(chatId);
    m_services.chats->setStatus(chatId, before);
    repaint(chatId);
    maybeDrainQueue(chatId);
}

QSet<QString> ChatController::rowsSinceLastQuestion(const QString &chatId) const
{
    QSet<QString> rows;
    const std::optional<Conversation> conversation = m_services.chats->byId(chatId);
    if (!conversation)
        return rows;
    for (qsizetype i = conversation->messages.size() - 1; i >= 0; --i) {
        const ChatMessage &m = conversation->messages.at(i);
        if (m.role == kUser)
            break;
        rows.insert(text::trimmed(m.content));
    }
    return rows;
}

// ---------------------------------------------------------------------------------------------
// Settling

std::optional<ToolsAsked> ChatController::handleFinal(std::optional<FinalPayload> payload, QString chatId,
                                                      AnswerSource from)
{
    if (!isShown())
        return std::nullopt;
    const SettleRoad road = settleRoad(from);
    ChatRun &run = ensureRun(chatId);
    if (road.takesManifest && payload && payload->sovereignty && payload->sovereignty->is_object()
        && m_services.sovereignty)
        m_services.sovereignty->setManifest(*payload->sovereignty);
    ChatStore &chats = *m_services.chats;

    if (!payload) {
        QStringList texts;
        std::optional<QString> errorId;
        for (const LoopEvent &e : run.events()) {
            if (e.kind != LoopKind::error)
                continue;
            const QString t = e.text();
            if (!isBlank(t))
                texts << t;
            if (!errorId && e.payload.is_object())
                errorId = e.errorId();
        }
        QString message = texts.join(QLatin1Char('\n'));
        if (message.isEmpty())
            message = L10nX::tr(QStringLiteral("run_ended_unexpectedly"));
        stop_plan::settleWithoutAnswer(chats, chatId, message, errorId, run.stopped());
        run.stopWatchdog();
        run.dropLoop();
        repaint(chatId);
        maybeDrainQueue(chatId);
        return std::nullopt;
    }

    if (road.showsProgress) {
        run.learnAnswerRunId(payload->runId);
        ClientToolRound::showProgress(run, *payload,
                                      payload->traceCursor < 0 ? payload->trace.size() : payload->traceCursor);
        repaint(chatId);
    }
    const bool asksTools = payload->pendingClientTools && !payload->pendingClientTools->calls.isEmpty();
    const bool asksApproval = payload->pendingApproval && !payload->pendingApproval->pending.isEmpty();
    // A stop that came with the last frame: neither tools nor an approval follow.
    if (run.stopped() && (asksTools || asksApproval)) {
        run.stopWatchdog();
        run.dropLoop();
        run.dropApproval();
        repaint(chatId);
        return std::nullopt;
    }

    if (asksApproval && (road.approvalFirst || !asksTools)) {
        run.dropLoop();
        run.holdApproval(*payload->pendingApproval);
        repaint(chatId);
        scrollToEnd();
        return std::nullopt;
    }

    if (asksTools) {
        if (road.callerRunsTools) {
            run.dropApproval();
            repaint(chatId);
            return ToolsAsked{*payload->pendingClientTools, payload->trace.size(), false};
        }
        // The stream showed the calls already; the watchdog keeps running and the chat stays
        // "running" while the tools do their work.
        repaint(chatId);
        async::spawn(runTools(scopeOf(chatId), ToolsAsked{*payload->pendingClientTools, payload->traceCursor, true}));
        return std::nullopt;
    }

    if (road.showsFinalReasoning) {
        const QString reasoning = text::trimmed(payload->finalReasoning);
        if (!reasoning.isEmpty())
            run.appendEvent(LoopEvent{LoopKind::think, Json{{"text", json::toStd(reasoning)}}});
    }
    if (!isBlank(payload->answer)) {
        // The payload as it is, not a copy of it, is the message's assurance.
        chats.addMessageTo(chatId, kAssistant, payload->answer, payload);
        ackAnswer(chatId, *payload);
        if (road.scansArtifactLinks)
            m_toolRound->writtenFiles().recordDocumentLinks(chatId, payload->answer);
    } else if (road.tellsBlankAnswer) {
        const QString reason = text::trimmed(payload->stopReason);
        QString why;
        if (!reason.isEmpty())
            why = QStringLiteral(" \u00B7 ") + reason;
        chats.addMessageTo(chatId, kAssistant,
                           L10nX::tr(QStringLiteral("run_no_answer"), {{QStringLiteral("why"), why}}));
    }
    chats.setStatus(chatId, QStringLiteral("done"));
    run.stopWatchdog();
    run.dropLoop();
    run.dropApproval();
    repaint(chatId);
    scrollToEnd();
    maybeDrainQueue(chatId);
    return std::nullopt;
}

QCoro::Task<> ChatController::runTools(TurnScope scope, ToolsAsked tools)
{
    const QPointer<ChatController> self(this);
    auto round = m_toolRound->run(scope, std::move(tools.request), tools.cursor, tools.announced);
    ClientToolRound::End end = co_await std::move(round);
    if (!self)
        co_return;
    if (end.answer)
        handleFinal(std::move(end.answer), scope.chatId(), AnswerSource::tools);
    else if (end.failed)
        maybeDrainQueue(scope.chatId());
}

void ChatController::ackAnswer(const QString &chatId, const FinalPayload &payload)
{
    const bool exists = m_services.chats->byId(chatId).has_value();
    if (const std::optional<QString> id = server_transcript::ackFor(payload, exists))
        async::spawn(ApiClient(m_services.session).ackTurn(chatId, *id));
}

// ---------------------------------------------------------------------------------------------
// Stopping, running again, recovering

void ChatController::stop()
{
    if (!isShown())
        return;
    const std::optional<QString> activeId = m_services.chats->activeId();
    ChatRun *run = recordFor(activeId);
    if (!run)
        return;
    run->stop([this](const RunStop &told) {
        if (told.serverStop)
            async::spawn(ApiClient(m_services.session).stopRun(*told.serverStop));
        for (const QString &id : told.settled)
            m_settled->insert(id);
    });
    m_statusBeforeRecovery.remove(*activeId);
    m_services.chats->setStatus(*activeId, QStringLiteral("done"));
    repaint(*activeId);
}

void ChatController::runAgain(const QString &chatId)
{
    if (!isShown())
        return;
    ChatRun *run = recordFor(chatId);
    const std::optional<Conversation> conversation = m_services.chats->byId(chatId);
    if (!run || !conversation || run->working() || run->pendingApproval())
        return;
    QString prompt = run->lastPrompt() && !isBlank(*run->lastPrompt()) ? *run->lastPrompt() : QString();
    if (prompt.isEmpty())
        for (qsizetype i = conversation->messages.size() - 1; i >= 0; --i)
            if (conversation->messages.at(i).role == kUser) {
                prompt = conversation->messages.at(i).content;
                break;
            }
    if (isBlank(prompt))
        return;
    run->hideStoppedMarker();
    repaint(chatId);
    async::spawn(send(prompt, chatId));
}

QCoro::Task<> ChatController::recoverRuns()
{
    const QPointer<ChatController> self(this);
    if (!isShown() || m_recovering || !m_services.chats)
        co_return;
    m_recovering = true;
    const Account account = accountNow();
    // The chats must be the account's own before any of them is matched with a run.
    while (m_services.chats->isLoading() || !m_services.chats->accountKey()) {
        co_await async::sleepMs(50);
        if (!self || !isShown() || !sameAccount(account))
            co_return;
    }
    auto list = ApiClient(m_services.session).listRuns();
    const std::optional<QList<Json>> runs = co_await std::move(list);
    if (!self || !isShown() || !sameAccount(account) || !runs || runs->isEmpty())
        co_return;
    QSet<QString> busy;
    for (const auto &[chatId, run] : m_runs)
        if (run->working() || run->pendingApproval())
            busy.insert(chatId);
    QList<run_recovery::RecoverableChat> chats;
    for (const Conversation &c : m_services.chats->conversations()) {
        run_recovery::RecoverableChat chat{c.id, {}};
        for (const ChatMessage &m : c.messages)
            chat.rows.append({m.role, m.verdict.has_value() || m.modelUsed.has_value()});
        chats.append(std::move(chat));
    }
    Json listed = Json::array();
    for (const Json &r : *runs)
        listed.push_back(r);
    QList<run_recovery::RecoverTarget> targets = run_recovery::pickRunsToRecover(listed, chats, busy);
    targets.removeIf([this](const run_recovery::RecoverTarget &t) { return m_settled->contains(t.runId); });
    for (const run_recovery::RecoverTarget &t : targets)
        m_settled->insert(t.runId);
    for (const run_recovery::RecoverTarget &t : targets)
        async::spawn(recoverOne(t));
}

QCoro::Task<> ChatController::recoverOne(run_recovery::RecoverTarget target)
{
    if (!isShown())
        co_return;
    const std::optional<Conversation> conversation = m_services.chats->byId(target.chatId);
    if (!conversation)
        co_return;
    ChatRun &run = ensureRun(target.chatId);
    if (run.working() || run.pendingApproval())
        co_return;
    m_statusBeforeRecovery.insert(target.chatId, conversation->status);
    LoopRun *loop = LoopRun::attach(m_services.session, target.runId, this);
    const QString workspace = conversation->workspace && !conversation->workspace->isEmpty() ? *conversation->workspace
                                                                                             : defaultWorkspace();
    run.begin(RunOpening::reattached(loop, target.runId, workspace, conversation->model));
    repaint(target.chatId);
    m_services.chats->setStatus(target.chatId, QStringLiteral("running"));
    startWatchdog(run, target.chatId);
    co_await drive(QPointer<LoopRun>(loop), target.chatId, true, target.listedDone);
}

// ---------------------------------------------------------------------------------------------
// The approvals and the client-tool round

QCoro::Task<> ChatController::submitApproval(QMap<QString, bool> decisions, std::optional<QString> approvalId)
{
    const QPointer<ChatController> self(this);
    if (!isShown())
        co_return;
    const std::optional<QString> activeId = m_services.chats->activeId();
    if (!activeId)
        co_return;
    const QString chatId = *activeId;
    const TurnScope scope = scopeOf(chatId);
    auto posting = m_approvals->submit(scope, std::move(decisions), std::move(approvalId));
    Approvals::End end = co_await std::move(posting);
    using Kind = Approvals::End::Kind;
    if (!self || end.kind == Kind::none || end.kind == Kind::abandoned)
        co_return;
    if (end.kind == Kind::answered) {
        // Still submitting while the tools the approval led to run.
        if (std::optional<ToolsAsked> tools = handleFinal(std::move(end.answer), chatId, AnswerSource::approval)) {
            auto exchange = runTools(scope, std::move(*tools));
            co_await std::move(exchange);
            if (!self || !scope.current())
                co_return;
        }
    }
    ChatRun &run = scope.run();
    run.releaseApproval();
    repaint(chatId);
    maybeDrainQueue(chatId);
    scrollToEnd(false);
}

// ---------------------------------------------------------------------------------------------
// Telling the view

void ChatController::repaint(const QString &chatId)
{
    if (isShown())
        m_frame.markRun(chatId);
}

void ChatController::scrollToEnd(bool force)
{
    if (isShown())
        m_frame.requestScroll(force);
}

void ChatController::snack(const QString &text, int durationMs)
{
    snack(Notice::of(text, durationMs));
}

void ChatController::snack(Notice notice)
{
    if (isShown())
        Q_EMIT snackRequested(notice);
}

#include "moc_chat_controller.cpp"
